#include "transport/wait.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

namespace kestrum::transport {

Readiness wait_for(int fd, Clock::time_point deadline, bool for_writing) {
    pollfd entry{fd, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
    for (;;) {
        auto left = deadline - Clock::now();
        if (left < Clock::duration::zero()) left = Clock::duration::zero();
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        int n = ppoll(&entry, 1, &wait, nullptr);
        if (n > 0) return Readiness::ready;  // POLLERR and POLLHUP too: the next call reports them
        if (n == 0) return Readiness::timeout;
        if (errno != EINTR) return Readiness::failed;
    }
}

std::string system_error_text(const char *what, int error) {
    char buffer[256];
    // The GNU strerror_r returns the text (maybe not in buffer).
    const char *text = strerror_r(error, buffer, sizeof buffer);
    return std::string(what) + ": " + text;
}

}  // namespace kestrum::transport
