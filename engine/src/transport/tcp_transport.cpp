/*
 * Carries messages over one TCP connection that is replaced when it breaks. Sending first drains
 * what has arrived, which also reveals a connection the peer has closed, then reconnects if needed
 * and writes the whole message before one deadline. Receiving hands the shared framer and a read
 * step to receive_framed. Reads land in framer_ through take_in, and errors there or in send close
 * the socket through disconnect, so fd_ below zero means there is no connection.
 */
#include "transport/tcp_transport.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

#include "kestrum/session.h"
#include "transport/connect.h"
#include "transport/wait.h"

namespace kestrum::transport {

std::unique_ptr<TcpTransport> TcpTransport::open(const SocketAddress &peer, uint16_t local_port,
                                                 std::string peer_text, Clock::duration connect_timeout,
                                                 Failure &failure) {
    std::unique_ptr<TcpTransport> t(
        new TcpTransport(peer, local_port, std::move(peer_text), connect_timeout));
    // On failure the half-made object is destroyed here; its fd_ is still -1, so nothing is
    // closed.
    if (t->connect(failure) != 0) return nullptr;
    return t;
}

TcpTransport::TcpTransport(const SocketAddress &peer, uint16_t local_port, std::string peer_text,
                           Clock::duration connect_timeout)
    : peer_(peer), local_port_(local_port), peer_text_(std::move(peer_text)), io_timeout_(connect_timeout) {}

TcpTransport::~TcpTransport() { disconnect(); }

// Safe to repeat: with fd_ at -1 only the framer is cleared. Bytes of a half-received message must
// go with their socket, or the next connection's first bytes would be read as their continuation.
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

// The result steers the callers' loops: more means read again, none means nothing is waiting,
// failed means the connection is gone.
Intake TcpTransport::take_in(Failure &failure) {
    std::span<uint8_t> room = framer_.room();
    ssize_t n = ::recv(fd_, room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
        framer_.commit(static_cast<size_t>(n));
        return Intake::more;
    }
    // A signal cut the read short before any data came, so the caller is told to try again.
    if (n < 0 && errno == EINTR) return Intake::more;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Intake::none;
    // A result of 0 is the peer's orderly close and carries no errno. The error is saved before
    // disconnect, whose close may change errno.
    int error = n == 0 ? 0 : errno;
    disconnect();
    failure = {KESTRUM_ERR_RECEIVE, error,
               error == 0 ? peer_text_ + " closed the connection"
                          : system_error_text(("cannot receive from " + peer_text_).c_str(), error)};
    return Intake::failed;
}

Intake TcpTransport::wait_and_take_in(Clock::time_point wake, Failure &failure) {
    switch (wait_once(fd_, wake)) {
        case Readiness::ready:
            return take_in(failure);
        case Readiness::failed:
            failure = failed_wait();
            return Intake::failed;
        // A timeout and an interruption both count as nothing read, and the connection stays open.
        default:
            return Intake::none;
    }
}

void TcpTransport::take_pending() {
    Failure ignored;  // a closed connection is set up again by the send
    while (take_in(ignored) == Intake::more) continue;
}

int TcpTransport::send(std::span<const uint8_t> message, Failure &failure) {
    // Late answers of earlier requests stay buffered (they are dropped by
    // request id); a connection the peer closed meanwhile is replaced.
    if (fd_ >= 0) take_pending();
    // Covers both a connection just found closed and one lost in an earlier call.
    if (fd_ < 0 && connect(failure) != 0) return failure.library_error;

    // The deadline starts after connecting and spans all partial writes; progress does not extend
    // it.
    const Clock::time_point deadline = Clock::now() + io_timeout_;
    size_t sent = 0;
    while (sent < message.size()) {
        // The kernel may take only part: of 1000 bytes it may accept 600, and the next round
        // offers the remaining 400. MSG_NOSIGNAL turns a broken connection into an error instead
        // of a SIGPIPE.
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
            // A timeout sets no errno of its own, so ETIMEDOUT stands in for it in the message.
            error = r == Readiness::timeout ? ETIMEDOUT : errno;
        }
        // Part of the message may already be out, so the stream cannot be reused.
        disconnect();
        failure = {KESTRUM_ERR_SEND, error,
                   system_error_text(("cannot send to " + peer_text_).c_str(), error)};
        return KESTRUM_ERR_SEND;
    }
    return 0;
}

Received TcpTransport::receive(Clock::time_point deadline, std::span<const uint8_t> &message,
                               Failure &failure) {
    if (fd_ < 0) {
        failure = closed_connection(peer_text_);
        return Received::failed;
    }
    return receive_framed(
        framer_, deadline, message, failure, peer_text_, "stream",
        [&](Clock::time_point wake) { return wait_and_take_in(wake, failure); }, [this] { disconnect(); });
}

// Differs from receive in that the deadline is already due and the read step ignores its wake
// time, calling take_in directly without waiting.
Received TcpTransport::receive_now(std::span<const uint8_t> &message, Failure &failure) {
    if (fd_ < 0) {
        failure = closed_connection(peer_text_);
        return Received::failed;
    }
    return receive_framed(
        framer_, Clock::now(), message, failure, peer_text_, "stream",
        [&](Clock::time_point) { return take_in(failure); }, [this] { disconnect(); });
}

}  // namespace kestrum::transport
