// Waiting on a socket until a deadline, to the microsecond.
#pragma once

#include "transport/transport.h"

namespace kestrum::transport {

enum class Readiness { ready, timeout, failed };

// Waits until fd is readable (or writable, when for_writing) or the deadline
// passes. Interrupted waits resume with the time that is left. On failed,
// errno tells why.
Readiness wait_for(int fd, Clock::time_point deadline, bool for_writing = false);

// "what: the system's text for the error" for failure texts.
std::string system_error_text(const char *what, int error);

}  // namespace kestrum::transport
