/*
 * Makes a non-blocking socket, binds it if a local port is wanted, and connects it while watching
 * the time-out and the interrupt check. Each failure after the socket exists closes it before
 * returning, so the caller owns a descriptor only on success. That descriptor stays non-blocking,
 * so later reads and writes must expect EAGAIN.
 */
#include "transport/connect.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>

#include "kestrum/session.h"
#include "transport/udp_transport.h"
#include "transport/wait.h"

namespace kestrum::transport {

int open_connected_socket(const SocketAddress &peer, uint16_t local_port, bool datagram,
                          Clock::duration timeout, const std::string &peer_text, Failure &failure) {
    const char *kind = datagram ? "UDP" : "TCP";
    // Non-blocking from the start, so that connect() returns at once and the wait below can apply
    // the time-out. SOCK_CLOEXEC keeps the descriptor out of programs started with exec.
    int fd = ::socket(peer.family(), (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        failure = {KESTRUM_ERR_NO_SOCKET, errno,
                   system_error_text((std::string("cannot create a ") + kind + " socket").c_str(), errno)};
        return -1;
    }
    if (local_port != 0) {
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // reconnecting from the same port
        // failure is already filled in by bind_local_port, so only the descriptor is left to
        // release.
        if (bind_local_port(fd, peer.family(), local_port, failure) != 0) {
            ::close(fd);
            return -1;
        }
    }
    int error = 0;
    if (::connect(fd, peer.get(), peer.length) != 0) {
        error = errno;
        // A TCP connect normally lands here. Connecting a UDP socket only sets its peer and
        // usually finishes at once.
        if (error == EINPROGRESS) {
            Readiness r = wait_for(fd, Clock::now() + timeout, true);
            if (r == Readiness::interrupted) {
                ::close(fd);
                failure = interrupted_failure();
                return -1;
            }
            if (r == Readiness::ready) {
                // Ready means finished, not connected. SO_ERROR replaces EINPROGRESS with the
                // outcome: 0 on success, or for example ECONNREFUSED.
                socklen_t length = sizeof error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            } else {
                // A time-out sets no errno of its own, so ETIMEDOUT stands in for it.
                error = r == Readiness::timeout ? ETIMEDOUT : errno;
            }
        }
    }
    if (error != 0) {
        ::close(fd);
        failure = {KESTRUM_ERR_CONNECT, error,
                   system_error_text(("cannot connect to " + peer_text).c_str(), error)};
        return -1;
    }
    if (!datagram) {
        // Requests are small and wait for their answers: send them at once.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd;
}

}  // namespace kestrum::transport
