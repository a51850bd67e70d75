// SNMP over TLS (TCP) and DTLS (UDP), RFC 6353: one connection per session,
// kept across requests and set up again when it breaks. On TLS, messages
// are framed by their BER length however the stream cuts them; on DTLS,
// one message travels in one record.
#pragma once

#include <memory>
#include <vector>

#include "transport/message_framer.h"
#include "transport/socket_address.h"
#include "transport/stream_receive.h"
#include "transport/tls_context.h"
#include "transport/transport.h"
#include "transport/tunnel_settings.h"
#include "transport/wait.h"

namespace kestrum::transport {

class TlsTransport final : public Transport {
public:
    // Connects and shakes hands within io_timeout, verifying the agent.
    // Null with failure filled in when the settings cannot work, the agent
    // cannot be reached, the handshake fails or the agent is not verified.
    static std::unique_ptr<TlsTransport> open(bool datagram, const SocketAddress &peer, uint16_t local_port,
                                              std::string peer_text, const std::string &host,
                                              const TunnelSettings &settings, Clock::duration io_timeout,
                                              Failure &failure);
    ~TlsTransport() override;

    Style style() const override { return datagram_ ? Style::datagram : Style::stream; }
    // Sets the connection up again first when it has broken since the last
    // exchange.
    int send(std::span<const uint8_t> message, Failure &failure) override;
    Received receive(Clock::time_point deadline, std::span<const uint8_t> &message,
                     Failure &failure) override;
    const std::string &peer_text() const override { return peer_text_; }

private:
    TlsTransport(bool datagram, const SocketAddress &peer, uint16_t local_port, std::string peer_text,
                 Clock::duration io_timeout);

    int connect(Failure &failure);
    int connect_socket(Failure &failure);
    int handshake(Failure &failure);
    void disconnect();
    enum class Pending { open, closed, refused };
    // Takes in what has arrived without waiting. closed: the agent closed
    // the connection; refused: it sent an alert, which failure tells.
    Pending take_pending(Failure &failure);
    // The words for a connection the agent closed before it answered
    // anything on it: under TLS 1.3 its refusal of our certificate comes
    // after our side of the handshake, and an agent that closes at once
    // may take the alert with it.
    Failure closed_after_handshake(int library_error) const;
    static bool is_closed(int error);
    // TLS: takes in what the connection brings, waiting no longer than
    // until wake. DTLS: the next record's message.
    Intake take_in(Clock::time_point wake, Failure &failure);
    Received receive_record(Clock::time_point deadline, std::span<const uint8_t> &message, Failure &failure);
    // Ends the connection after a read that SSL_get_error judged neither
    // done nor waiting, with failure filled in: lost when the agent closed
    // it and it may be set up again, failed otherwise.
    Received end_after_read(int error, Failure &failure);
    // Waits as SSL_get_error asks; false at the deadline or on failure.
    Readiness wait_as_asked(int error, Clock::time_point deadline);
    // The failure of a read or write that SSL_get_error judged.
    Failure broken(int error, const char *what);

    bool datagram_;
    SocketAddress peer_;
    uint16_t local_port_;
    std::string peer_text_;
    Clock::duration io_timeout_;
    SslContext context_;
    PeerCheck check_;
    int fd_ = -1;
    SSL *ssl_ = nullptr;
    bool fresh_ = false;                    // no message has come on this connection yet
    MessageFramer framer_;                  // TLS
    std::vector<uint8_t> datagram_buffer_;  // DTLS: the last record's message
};

}  // namespace kestrum::transport
