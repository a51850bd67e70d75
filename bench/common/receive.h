// Receiving a datagram the way the benchmark's programs do: polling the
// socket first, for a while, before sleeping in the kernel.
//
// A thread asleep in recv() is woken by the system some microseconds after
// its datagram arrived (ten and more on a virtual machine). The agent polls
// so that its answers take a few microseconds, whichever of its threads a
// manager lands on; the floor polls the way kestrum's own waits do (up to
// 50 microseconds), so that it stays the least a manager can take.
#pragma once

#include <sched.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>

namespace bench {

// recvfrom(), trying without waiting until poll has passed, then waiting
// as the socket's own time-out says. from and from_length may be null.
inline ssize_t receive_polling_first(int fd, void *buffer, size_t size, std::chrono::microseconds poll,
                                     sockaddr *from = nullptr, socklen_t *from_length = nullptr) {
    const socklen_t length = from_length != nullptr ? *from_length : 0;
    if (poll.count() > 0) {
        const auto ends = std::chrono::steady_clock::now() + poll;
        do {
            if (from_length != nullptr) *from_length = length;
            ssize_t n = recvfrom(fd, buffer, size, MSG_DONTWAIT, from, from_length);
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
            sched_yield();  // lets a peer that shares this processor run
        } while (std::chrono::steady_clock::now() < ends);
    }
    if (from_length != nullptr) *from_length = length;
    return recvfrom(fd, buffer, size, 0, from, from_length);
}

}  // namespace bench
