#include "transport/tcp_transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>

#include "kestrum/session.h"
#include "transport/connect.h"
#include "transport/udp_transport.h"
#include "transport/wait.h"

namespace kestrum::transport {

std::unique_ptr<TcpTransport> TcpTransport::open(const SocketAddress &peer, uint16_t local_port,
                                                 std::string peer_text, Clock::duration connect_timeout,
                                                 Failure &failure) {
    std::unique_ptr<TcpTransport> t(
        new TcpTransport(peer, local_port, std::move(peer_text), connect_timeout));
    if (t->connect(failure) != 0) return nullptr;
    return t;
}

TcpTransport::TcpTransport(const SocketAddress &peer, uint16_t local_port, std::string peer_text,
                           Clock::duration connect_timeout)
    : peer_(peer), local_port_(local_port), peer_text_(std::move(peer_text)), io_timeout_(connect_timeout) {}

TcpTransport::~TcpTransport() { disconnect(); }

void TcpTransport::disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    framer_.clear();
}

int TcpTransport::connect(Failure &failure) {
    disconnect();
    int fd = open_connected_socket(peer_, local_port_, false, io_timeout_, peer_text_, failure);
    if (fd < 0) return failure.library_error;
    fd_ = fd;
    return 0;
}

bool TcpTransport::take_pending() {
    for (;;) {
        std::span<uint8_t> room = framer_.room();
        ssize_t n = ::recv(fd_, room.data(), room.size(), MSG_DONTWAIT);
        if (n > 0) {
            framer_.commit(static_cast<size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

int TcpTransport::send(std::span<const uint8_t> message, Failure &failure) {
    // Late answers of earlier requests stay buffered (they are dropped by
    // request id); a connection the peer closed meanwhile is replaced.
    if (fd_ >= 0 && !take_pending()) disconnect();
    if (fd_ < 0 && connect(failure) != 0) return failure.library_error;

    const Clock::time_point deadline = Clock::now() + io_timeout_;
    size_t sent = 0;
    while (sent < message.size()) {
        ssize_t n = ::send(fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        int error = errno;
        if (n < 0 && error == EINTR) continue;
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            Readiness r = wait_for(fd_, deadline, true);
            if (r == Readiness::ready) continue;
            if (r == Readiness::interrupted) {
                disconnect();  // a message cut short leaves the stream out of step
                failure = interrupted_failure();
                return KESTRUM_ERR_INTERRUPTED;
            }
            error = r == Readiness::timeout ? ETIMEDOUT : errno;
        }
        disconnect();
        failure = {KESTRUM_ERR_SEND, error,
                   system_error_text(("cannot send to " + peer_text_).c_str(), error)};
        return KESTRUM_ERR_SEND;
    }
    return 0;
}

Received TcpTransport::receive(Clock::time_point deadline, std::span<const uint8_t> &message,
                               Failure &failure) {
    for (;;) {
        if (fd_ < 0) {
            failure = {KESTRUM_ERR_RECEIVE, ENOTCONN, "the connection to " + peer_text_ + " is closed"};
            return Received::failed;
        }
        switch (framer_.next(message)) {
            case MessageFramer::Next::message:
                return Received::message;
            case MessageFramer::Next::malformed:
                disconnect();
                failure = {KESTRUM_ERR_RECEIVE, 0,
                           "the stream from " + peer_text_ + " does not carry well-framed SNMP messages"};
                return Received::failed;
            case MessageFramer::Next::need_more:
                break;
        }
        Readiness r = wait_for(fd_, deadline);
        if (r == Readiness::timeout) return Received::timeout;
        if (r == Readiness::interrupted) return Received::interrupted;
        if (r == Readiness::failed) {
            failure = {KESTRUM_ERR_RECEIVE, errno, system_error_text("cannot wait for the answer", errno)};
            return Received::failed;
        }
        std::span<uint8_t> room = framer_.room();
        ssize_t n = ::recv(fd_, room.data(), room.size(), MSG_DONTWAIT);
        if (n > 0) {
            framer_.commit(static_cast<size_t>(n));
        } else if (n == 0) {
            disconnect();
            failure = {KESTRUM_ERR_RECEIVE, 0, peer_text_ + " closed the connection"};
            return Received::failed;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            int error = errno;
            disconnect();
            failure = {KESTRUM_ERR_RECEIVE, error,
                       system_error_text(("cannot receive from " + peer_text_).c_str(), error)};
            return Received::failed;
        }
    }
}

Received TcpTransport::receive_now(std::span<const uint8_t> &message, Failure &failure) {
    for (;;) {
        if (fd_ < 0) {
            failure = {KESTRUM_ERR_RECEIVE, ENOTCONN, "the connection to " + peer_text_ + " is closed"};
            return Received::failed;
        }
        switch (framer_.next(message)) {
            case MessageFramer::Next::message:
                return Received::message;
            case MessageFramer::Next::malformed:
                disconnect();
                failure = {KESTRUM_ERR_RECEIVE, 0,
                           "the stream from " + peer_text_ + " does not carry well-framed SNMP messages"};
                return Received::failed;
            case MessageFramer::Next::need_more:
                break;
        }
        std::span<uint8_t> room = framer_.room();
        ssize_t n = ::recv(fd_, room.data(), room.size(), MSG_DONTWAIT);
        if (n > 0) {
            framer_.commit(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::timeout;
        int error = n == 0 ? 0 : errno;
        disconnect();
        failure = {KESTRUM_ERR_RECEIVE, error,
                   error == 0 ? peer_text_ + " closed the connection"
                              : system_error_text(("cannot receive from " + peer_text_).c_str(), error)};
        return Received::failed;
    }
}

}  // namespace kestrum::transport
