#include "transport/wait.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kestrum::transport {

namespace {
std::atomic<kestrum_interrupt_check> installed_check{nullptr};
}

void set_interrupt_check(kestrum_interrupt_check check) {
    installed_check.store(check, std::memory_order_release);
}

bool interrupt_requested() {
    kestrum_interrupt_check check = installed_check.load(std::memory_order_acquire);
    return check != nullptr && check() != 0;
}

Clock::time_point next_check(Clock::time_point deadline) {
    if (installed_check.load(std::memory_order_relaxed) == nullptr) return deadline;
    const Clock::time_point slice_end = Clock::now() + interrupt_check_interval;
    return slice_end < deadline ? slice_end : deadline;
}

Failure interrupted_failure() {
    return {KESTRUM_ERR_INTERRUPTED, 0, snmp_api_errstring(KESTRUM_ERR_INTERRUPTED)};
}

Readiness wait_for(int fd, Clock::time_point deadline, bool for_writing) {
    pollfd entry{fd, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
    for (;;) {
        const Clock::time_point wake = next_check(deadline);
        auto left = wake - Clock::now();
        if (left < Clock::duration::zero()) left = Clock::duration::zero();
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        int n = ppoll(&entry, 1, &wait, nullptr);
        if (n > 0) return Readiness::ready;  // POLLERR and POLLHUP too: the next call reports them
        if (n < 0 && errno != EINTR) return Readiness::failed;
        // A slice ran out or a signal came: the caller may want to stop.
        if (interrupt_requested()) return Readiness::interrupted;
        if (n == 0 && wake >= deadline) return Readiness::timeout;
    }
}

std::string system_error_text(const char *what, int error) {
    char buffer[256];
    // The GNU strerror_r returns the text (maybe not in buffer).
    const char *text = strerror_r(error, buffer, sizeof buffer);
    return std::string(what) + ": " + text;
}

}  // namespace kestrum::transport
