#include "transport/udp_transport.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "kestrum/session.h"
#include "transport/wait.h"

namespace kestrum::transport {

namespace {

Received out_of_memory(Failure &failure) {
    failure = {KESTRUM_ERR_RECEIVE, ENOMEM, system_error_text("cannot receive the answer", ENOMEM)};
    return Received::failed;
}

}  // namespace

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
    auto transport = std::unique_ptr<UdpTransport>(new UdpTransport(fd, peer, std::move(peer_text)));
    // A connected socket has its route looked up once instead of with every
    // datagram, and the kernel drops datagrams from anyone but the peer
    // before they reach us. Should connecting fail, every send names the peer.
    transport->connected_ = ::connect(fd, peer.get(), peer.length) == 0;
    return transport;
}

UdpTransport::UdpTransport(int fd, const SocketAddress &peer, std::string peer_text)
    : fd_(fd), peer_(peer), peer_text_(std::move(peer_text)) {}

UdpTransport::~UdpTransport() { ::close(fd_); }

uint8_t *UdpTransport::receive_buffer() {
    // Made at the thread's first receive; left uninitialised, so that only
    // the pages answers are written into become resident.
    thread_local std::unique_ptr<uint8_t[]> buffer;
    if (!buffer) buffer.reset(new (std::nothrow) uint8_t[buffer_size]);
    return buffer.get();
}

SocketAddress UdpTransport::local_address() const {
    SocketAddress local;
    local.length = sizeof local.storage;
    if (::getsockname(fd_, local.get(), &local.length) != 0) local = SocketAddress{};
    return local;
}

int UdpTransport::send(std::span<const uint8_t> message, Failure &failure) {
    bool stale_error_seen = false;
    for (;;) {
        ssize_t n = connected_ ? ::send(fd_, message.data(), message.size(), 0)
                               : ::sendto(fd_, message.data(), message.size(), 0, peer_.get(), peer_.length);
        if (n == static_cast<ssize_t>(message.size())) return 0;
        if (n < 0 && errno == EINTR) continue;
        // On a connected socket an ICMP error about an earlier datagram (the
        // peer's port was closed then) is reported by the next call: it says
        // nothing about this datagram, so it is sent again.
        if (n < 0 && connected_ && errno == ECONNREFUSED && !stale_error_seen) {
            stale_error_seen = true;
            continue;
        }
        int error = n < 0 ? errno : EMSGSIZE;
        int code = error == EMSGSIZE ? KESTRUM_ERR_TOO_LONG : KESTRUM_ERR_SEND;
        failure = {code, error, system_error_text(("cannot send to " + peer_text_).c_str(), error)};
        return code;
    }
}

bool UdpTransport::arm_receive_timeout(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // Short of until by more than a clock tick (the kernel may round this
    // time-out up to its tick), so that recvfrom never waits past a
    // deadline; the rest is left to a poll, which is exact.
    constexpr long long margin_ms = 10;
    long long wanted = left - margin_ms;
    if (wanted < margin_ms) return false;
    if (wanted != armed_timeout_ms_) {
        timeval tv{static_cast<time_t>(wanted / 1000), static_cast<suseconds_t>((wanted % 1000) * 1000)};
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
        armed_timeout_ms_ = wanted;
    }
    return true;
}

Received UdpTransport::receive(Clock::time_point deadline, std::span<const uint8_t> &message,
                               Failure &failure) {
    // How the next recvfrom waits: not at all while polling briefly (see
    // PollBudget), in the call itself (one system call per answer instead of
    // a poll and a read), after a poll, or not at all.
    enum class Wait { polling, in_receive, poll, none };
    Wait wait = Wait::in_receive;
    const Clock::time_point started = Clock::now();
    InterruptWatch watch;
    Clock::time_point polling_ends;
    if (poll_budget_.take()) {
        wait = Wait::polling;
        polling_ends = std::min(deadline, started + PollBudget::limit);
    }
    for (;;) {
        // A receive waits no longer than until the next interrupt check.
        if (wait == Wait::in_receive && !arm_receive_timeout(watch.next_wake(deadline))) wait = Wait::poll;
        if (wait == Wait::poll) {
            Readiness r = wait_for(fd_, deadline);
            if (r == Readiness::timeout) return Received::timeout;
            if (r == Readiness::interrupted) return Received::interrupted;
            if (r == Readiness::failed) {
                failure = {KESTRUM_ERR_RECEIVE, errno,
                           system_error_text("cannot wait for the answer", errno)};
                return Received::failed;
            }
        }
        // A connected socket gets datagrams from the peer alone, so the
        // sender's address is asked for only when the socket is not.
        SocketAddress from;
        from.length = sizeof from.storage;
        int flags = MSG_TRUNC | (wait == Wait::in_receive ? 0 : MSG_DONTWAIT);
        uint8_t *buffer = receive_buffer();
        if (!buffer) return out_of_memory(failure);
        ssize_t n = connected_ ? ::recv(fd_, buffer, buffer_size, flags)
                               : ::recvfrom(fd_, buffer, buffer_size, flags, from.get(), &from.length);
        if (n < 0) {
            int error = errno;
            // Nothing (yet), the receive time-out ran out, or a signal came:
            // after the interrupt check, wait again for what is left of the
            // time (in the receive while enough is left, then in a poll),
            // unless still polling briefly. ICMP errors can reach an
            // unconnected socket on some systems; like a lost datagram, they
            // only leave the wait to time out.
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNREFUSED ||
                error == EHOSTUNREACH || error == ENETUNREACH) {
                if (wait == Wait::in_receive && watch.stop_requested()) return Received::interrupted;
                if (wait != Wait::polling) {
                    wait = Wait::in_receive;
                } else if (Clock::now() >= polling_ends) {
                    wait = Wait::in_receive;
                } else {
                    // Lets an agent that shares this processor answer.
                    sched_yield();
                }
                continue;
            }
            failure = {KESTRUM_ERR_RECEIVE, error,
                       system_error_text(("cannot receive from " + peer_text_).c_str(), error)};
            return Received::failed;
        }
        bool foreign = !connected_ && !same_endpoint(from, peer_);
        bool cut_short = static_cast<size_t>(n) > buffer_size;
        if (foreign || cut_short) {
            // Dropped. Another datagram may be queued behind it, so look
            // before waiting; but a stream of strangers' datagrams must not
            // hold the wait open past its deadline.
            if (Clock::now() >= deadline) return Received::timeout;
            if (wait != Wait::polling) wait = Wait::none;
            continue;
        }
        poll_budget_.waited(Clock::now() - started);
        message = std::span<const uint8_t>(buffer, static_cast<size_t>(n));
        return Received::message;
    }
}

Received UdpTransport::receive_now(std::span<const uint8_t> &message, Failure &failure) {
    for (;;) {
        SocketAddress from;
        from.length = sizeof from.storage;
        uint8_t *buffer = receive_buffer();
        if (!buffer) return out_of_memory(failure);
        ssize_t n = connected_ ? ::recv(fd_, buffer, buffer_size, MSG_TRUNC | MSG_DONTWAIT)
                               : ::recvfrom(fd_, buffer, buffer_size, MSG_TRUNC | MSG_DONTWAIT, from.get(),
                                            &from.length);
        if (n < 0) {
            int error = errno;
            if (error == EINTR) continue;
            // Nothing there; an ICMP error, like a lost datagram, only
            // leaves the wait to time out (see receive).
            if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNREFUSED || error == EHOSTUNREACH ||
                error == ENETUNREACH)
                return Received::timeout;
            failure = {KESTRUM_ERR_RECEIVE, error,
                       system_error_text(("cannot receive from " + peer_text_).c_str(), error)};
            return Received::failed;
        }
        if ((!connected_ && !same_endpoint(from, peer_)) || static_cast<size_t>(n) > buffer_size)
            continue;  // a stranger's datagram, or one cut short: dropped
        message = std::span<const uint8_t>(buffer, static_cast<size_t>(n));
        return Received::message;
    }
}

}  // namespace kestrum::transport
