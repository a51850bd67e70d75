// SNMP over UDP (RFC 3417), IPv4 and IPv6.
#pragma once

#include <memory>

#include "transport/poll_budget.h"
#include "transport/socket_address.h"
#include "transport/transport.h"

namespace kestrum::transport {

class UdpTransport final : public Transport {
public:
    // A socket of the peer's family, bound to local_port when that is not 0.
    // Null with failure filled in when the socket cannot be made or bound.
    static std::unique_ptr<UdpTransport> open(const SocketAddress &peer, uint16_t local_port,
                                              std::string peer_text, Failure &failure);
    ~UdpTransport() override;

    Style style() const override { return Style::datagram; }
    int send(std::span<const uint8_t> message, Failure &failure) override;
    Received receive(Clock::time_point deadline, std::span<const uint8_t> &message,
                     Failure &failure) override;
    int descriptor() const override { return fd_; }
    Received receive_now(std::span<const uint8_t> &message, Failure &failure) override;
    const std::string &peer_text() const override { return peer_text_; }

    // The local address the socket is bound to (after the first send when
    // no local port was asked for).
    SocketAddress local_address() const;

private:
    UdpTransport(int fd, const SocketAddress &peer, std::string peer_text);
    // Sets the socket's receive time-out to end just before until; false
    // when too little time is left for that to be worth it.
    bool arm_receive_timeout(Clock::time_point until);

    int fd_;
    bool connected_ = false;
    SocketAddress peer_;
    std::string peer_text_;
    // Datagrams are read into room for the largest one UDP can carry, one
    // per thread and shared by every UDP transport the thread reads (a
    // message is taken in before the thread's next receive): thousands of
    // open sessions would otherwise hold 64 KiB each, whose pages the heap
    // hands around until most of them are resident.
    static constexpr size_t buffer_size = 65535;
    static uint8_t *receive_buffer();
    long long armed_timeout_ms_ = 0;  // the socket's receive time-out; set only when it changes
    PollBudget poll_budget_;
};

// Binds fd to the any-address of its family on port (0: nothing to do).
// 0, or KESTRUM_ERR_BAD_LOCAL_PORT with failure filled in.
int bind_local_port(int fd, int family, uint16_t port, Failure &failure);

}  // namespace kestrum::transport
