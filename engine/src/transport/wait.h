// Waiting on a socket until a deadline, to the microsecond, and the checks
// for a caller's wish to stop that every wait makes.
#pragma once

#include "kestrum/session.h"
#include "transport/transport.h"

namespace kestrum::transport {

enum class Readiness { ready, timeout, failed, interrupted };

// While an interrupt check is installed, a wait wakes this often to make
// it: short enough that a caller who wants to stop is heard well within a
// fifth of a second, long enough that a thread waiting for a silent agent
// costs next to nothing.
constexpr std::chrono::milliseconds interrupt_check_interval{100};

// Installs the process's interrupt check (null: none).
void set_interrupt_check(kestrum_interrupt_check check);

// The interrupt checks of one wait: made after each slice of
// interrupt_check_interval and whenever a signal interrupts the wait, until
// the check says the thread is not watched; then only after a signal.
class InterruptWatch {
public:
    InterruptWatch();

    // When the wait is to wake next: the end of the slice, or deadline when
    // that comes first or nothing is to be checked.
    Clock::time_point next_wake(Clock::time_point deadline) const;

    // Makes the check; true when the wait is to stop.
    bool stop_requested();

private:
    kestrum_interrupt_check check_;
    bool sliced_;
};

// The failure of a wait that the interrupt check stopped.
Failure interrupted_failure();

// Waits until fd is readable (or writable, when for_writing) or the deadline
// passes, making the interrupt checks. On failed, errno tells why.
Readiness wait_for(int fd, Clock::time_point deadline, bool for_writing = false);

// One wait of that kind, until until at the most, making no check: timeout
// when until came or a signal cut the wait short. On failed, errno tells why.
Readiness wait_once(int fd, Clock::time_point until, bool for_writing = false);

// "what: the system's text for the error" for failure texts.
std::string system_error_text(const char *what, int error);

}  // namespace kestrum::transport
