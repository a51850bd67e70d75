// SNMP over TCP (RFC 3430), IPv4 and IPv6: one connection per session,
// messages framed by their BER length.
#pragma once

#include <memory>

#include "transport/message_framer.h"
#include "transport/socket_address.h"
#include "transport/stream_receive.h"
#include "transport/transport.h"

namespace kestrum::transport {

class TcpTransport final : public Transport {
public:
    // Connects within connect_timeout. Null with failure filled in when the
    // socket cannot be made or bound, or the peer cannot be reached.
    static std::unique_ptr<TcpTransport> open(const SocketAddress &peer, uint16_t local_port,
                                              std::string peer_text, Clock::duration connect_timeout,
                                              Failure &failure);
    ~TcpTransport() override;

    Style style() const override { return Style::stream; }
    // Reconnects first when the peer has closed the connection since the
    // last exchange.
    int send(std::span<const uint8_t> message, Failure &failure) override;
    Received receive(Clock::time_point deadline, std::span<const uint8_t> &message,
                     Failure &failure) override;
    int descriptor() const override { return fd_; }
    Received receive_now(std::span<const uint8_t> &message, Failure &failure) override;
    const std::string &peer_text() const override { return peer_text_; }

private:
    TcpTransport(const SocketAddress &peer, uint16_t local_port, std::string peer_text,
                 Clock::duration connect_timeout);

    int connect(Failure &failure);
    void disconnect();
    // One read of what has arrived, without waiting; closes the connection
    // when the peer has closed or reset it.
    Intake take_in(Failure &failure);
    // Waits no longer than until wake for something to read, then reads it.
    Intake wait_and_take_in(Clock::time_point wake, Failure &failure);
    // Takes in all that has arrived without waiting; closes the connection
    // when the peer has closed or reset it.
    void take_pending();

    int fd_ = -1;
    SocketAddress peer_;
    uint16_t local_port_;
    std::string peer_text_;
    Clock::duration io_timeout_;  // for connecting and for a send that cannot go out at once
    MessageFramer framer_;
};

}  // namespace kestrum::transport
