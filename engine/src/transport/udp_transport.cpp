#include "transport/udp_transport.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

#include "kestrum/session.h"
#include "transport/wait.h"

namespace kestrum::transport {

namespace {
constexpr size_t max_datagram = 65535;
}

int bind_local_port(int fd, int family, uint16_t port, Failure &failure) {
    if (port == 0) return 0;
    SocketAddress local;
    if (family == AF_INET6) {
        auto &a = reinterpret_cast<sockaddr_in6 &>(local.storage);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        local.length = sizeof a;
    } else {
        auto &a = reinterpret_cast<sockaddr_in &>(local.storage);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        local.length = sizeof a;
    }
    if (::bind(fd, local.get(), local.length) == 0) return 0;
    failure = {KESTRUM_ERR_BAD_LOCAL_PORT, errno,
               system_error_text(("cannot bind local port " + std::to_string(port)).c_str(), errno)};
    return KESTRUM_ERR_BAD_LOCAL_PORT;
}

std::unique_ptr<UdpTransport> UdpTransport::open(const SocketAddress &peer, uint16_t local_port,
                                                 std::string peer_text, Failure &failure) {
    int fd = ::socket(peer.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failure = {KESTRUM_ERR_NO_SOCKET, errno, system_error_text("cannot create a UDP socket", errno)};
        return nullptr;
    }
    if (bind_local_port(fd, peer.family(), local_port, failure) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<UdpTransport>(new UdpTransport(fd, peer, std::move(peer_text)));
}

UdpTransport::UdpTransport(int fd, const SocketAddress &peer, std::string peer_text)
    : fd_(fd), peer_(peer), peer_text_(std::move(peer_text)), buffer_(max_datagram) {}

UdpTransport::~UdpTransport() { ::close(fd_); }

SocketAddress UdpTransport::local_address() const {
    SocketAddress local;
    local.length = sizeof local.storage;
    if (::getsockname(fd_, local.get(), &local.length) != 0) local = SocketAddress{};
    return local;
}

int UdpTransport::send(std::span<const uint8_t> message, Failure &failure) {
    for (;;) {
        ssize_t n = ::sendto(fd_, message.data(), message.size(), 0, peer_.get(), peer_.length);
        if (n == static_cast<ssize_t>(message.size())) return 0;
        if (n < 0 && errno == EINTR) continue;
        int error = n < 0 ? errno : EMSGSIZE;
        int code = error == EMSGSIZE ? KESTRUM_ERR_TOO_LONG : KESTRUM_ERR_SEND;
        failure = {code, error, system_error_text(("cannot send to " + peer_text_).c_str(), error)};
        return code;
    }
}

Received UdpTransport::receive(Clock::time_point deadline, std::span<const uint8_t> &message,
                               Failure &failure) {
    bool wait_first = true;
    for (;;) {
        if (wait_first) {
            Readiness r = wait_for(fd_, deadline);
            if (r == Readiness::timeout) return Received::timeout;
            if (r == Readiness::failed) {
                failure = {KESTRUM_ERR_RECEIVE, errno, system_error_text("cannot wait for the answer", errno)};
                return Received::failed;
            }
        }
        SocketAddress from;
        from.length = sizeof from.storage;
        ssize_t n = ::recvfrom(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_TRUNC, from.get(),
                               &from.length);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                wait_first = true;
                continue;
            }
            // ICMP errors can reach an unconnected socket on some systems;
            // like a lost datagram, they only leave the wait to time out.
            if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) {
                wait_first = true;
                continue;
            }
            failure = {KESTRUM_ERR_RECEIVE, errno,
                       system_error_text(("cannot receive from " + peer_text_).c_str(), errno)};
            return Received::failed;
        }
        bool foreign = !same_endpoint(from, peer_);
        bool cut_short = static_cast<size_t>(n) > buffer_.size();
        if (foreign || cut_short) {
            // Dropped. Another datagram may be queued behind it, so look
            // before waiting; but a stream of strangers' datagrams must not
            // hold the wait open past its deadline.
            if (Clock::now() >= deadline) return Received::timeout;
            wait_first = false;
            continue;
        }
        message = std::span<const uint8_t>(buffer_.data(), static_cast<size_t>(n));
        return Received::message;
    }
}

}  // namespace kestrum::transport
