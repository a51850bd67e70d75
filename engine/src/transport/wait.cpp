/*
 * Blocks on one descriptor until it is ready, a deadline passes or the installed interrupt check
 * asks to stop. wait_for loops over wait_once, which does a single ppoll; an InterruptWatch made
 * for that wait sets how long the ppoll may last and runs the check when it ends without
 * readiness. The check is one atomic pointer shared by the process and copied when a watch is
 * made, so installing another affects waits that start afterwards.
 */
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

InterruptWatch::InterruptWatch()
    : check_(installed_check.load(std::memory_order_acquire)), sliced_(check_ != nullptr) {}

Clock::time_point InterruptWatch::next_wake(Clock::time_point deadline) const {
    if (!sliced_) return deadline;
    const Clock::time_point slice_end = Clock::now() + interrupt_check_interval;
    return slice_end < deadline ? slice_end : deadline;
}

bool InterruptWatch::stop_requested() {
    if (check_ == nullptr) return false;
    switch (check_()) {
        case KESTRUM_INTERRUPT_STOP:
            return true;
        case KESTRUM_INTERRUPT_NOT_WATCHED:
            // check_ stays set, so a wake caused by a signal still makes the check; only the
            // periodic wakes end.
            sliced_ = false;
            return false;
        default:
            return false;
    }
}

Failure interrupted_failure() {
    return {KESTRUM_ERR_INTERRUPTED, 0, snmp_api_errstring(KESTRUM_ERR_INTERRUPTED)};
}

Readiness wait_for(int fd, Clock::time_point deadline, bool for_writing) {
    InterruptWatch watch;
    for (;;) {
        Readiness r = wait_once(fd, watch.next_wake(deadline), for_writing);
        if (r != Readiness::timeout) return r;
        // A slice ran out or a signal came: the caller may want to stop.
        if (watch.stop_requested()) return Readiness::interrupted;
        // A slice's end and a signal also come back as timeout, so the clock decides whether the
        // deadline has really passed.
        if (Clock::now() >= deadline) return Readiness::timeout;
    }
}

Readiness wait_once(int fd, Clock::time_point until, bool for_writing) {
    pollfd entry{fd, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
    auto left = until - Clock::now();
    // A deadline already past becomes a zero wait, which still polls once; ppoll refuses a
    // negative time with EINVAL.
    if (left < Clock::duration::zero()) left = Clock::duration::zero();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    int n = ppoll(&entry, 1, &wait, nullptr);
    if (n > 0) return Readiness::ready;  // POLLERR and POLLHUP too: the next call reports them
    if (n < 0 && errno != EINTR) return Readiness::failed;
    return Readiness::timeout;
}

std::string system_error_text(const char *what, int error) {
    char buffer[256];
    // The GNU strerror_r returns the text (maybe not in buffer).
    const char *text = strerror_r(error, buffer, sizeof buffer);
    return std::string(what) + ": " + text;
}

}  // namespace kestrum::transport
