// SNMP over SSH (RFC 5592) with libssh: one SSH connection per session, a
// session channel running the "snmp" subsystem, messages framed on it by
// their BER length. The SSH user is the session's security name; we log in
// with a public key, and the agent's host key is checked against a pinned
// fingerprint or a known_hosts file.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <memory>
#include <string>

#include "transport/message_framer.h"
#include "transport/stream_receive.h"
#include "transport/transport.h"
#include "transport/tunnel_settings.h"

namespace kestrum::transport {

class SshTransport final : public Transport {
public:
    // Connects, checks the host key, logs in and opens the subsystem within
    // io_timeout. Null with failure filled in.
    static std::unique_ptr<SshTransport> open(const std::string &host, uint16_t port, std::string peer_text,
                                              const TunnelSettings &settings, Clock::duration io_timeout,
                                              Failure &failure);
    ~SshTransport() override;

    Style style() const override { return Style::stream; }
    // Sets the connection up again first when it has broken since the last
    // exchange.
    int send(std::span<const uint8_t> message, Failure &failure) override;
    Received receive(Clock::time_point deadline, std::span<const uint8_t> &message,
                     Failure &failure) override;
    const std::string &peer_text() const override { return peer_text_; }

private:
    SshTransport(const std::string &host, uint16_t port, std::string peer_text,
                 const TunnelSettings &settings, Clock::duration io_timeout);

    int connect(Failure &failure);
    void disconnect();
    bool check_host_key(Failure &failure);
    bool log_in(Failure &failure);
    // Takes in what has arrived without waiting; false when the channel is
    // closed.
    bool take_pending();
    // Takes in what the channel brings, waiting no longer than until wake.
    Intake take_in(Clock::time_point wake, Failure &failure);
    std::string error_text() const;

    std::string host_;
    uint16_t port_;
    std::string peer_text_;
    TunnelSettings settings_;
    Clock::duration io_timeout_;
    ssh_session session_ = nullptr;
    ssh_channel channel_ = nullptr;
    ssh_callbacks_struct callbacks_{};
    MessageFramer framer_;
};

}  // namespace kestrum::transport
