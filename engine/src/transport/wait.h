// Waiting on a socket until a deadline, to the microsecond, and the check
// for a caller's wish to stop that every wait makes.
#pragma once

#include "kestrum/session.h"
#include "transport/transport.h"

namespace kestrum::transport {

enum class Readiness { ready, timeout, failed, interrupted };

// While an interrupt check is installed, a wait wakes this often to make
// it: short enough that a caller who wants to stop is heard at once, long
// enough that a thread waiting for a silent agent costs nothing to speak of.
constexpr std::chrono::milliseconds interrupt_check_interval{50};

// Installs the process's interrupt check (null: none; waits then sleep
// until their deadline).
void set_interrupt_check(kestrum_interrupt_check check);

// Whether the installed check asks the waiting thread to stop; false when
// none is installed.
bool interrupt_requested();

// When a wait that must end by deadline next wakes to make the check: the
// deadline itself when no check is installed.
Clock::time_point next_check(Clock::time_point deadline);

// The failure of a wait that the interrupt check stopped.
Failure interrupted_failure();

// Waits until fd is readable (or writable, when for_writing) or the deadline
// passes, making the interrupt check every interrupt_check_interval and
// whenever a signal interrupts the wait. On failed, errno tells why.
Readiness wait_for(int fd, Clock::time_point deadline, bool for_writing = false);

// "what: the system's text for the error" for failure texts.
std::string system_error_text(const char *what, int error);

}  // namespace kestrum::transport
