// The library's log: printf-style messages with syslog priorities.
//
// Each message becomes exactly one line. Until a destination is chosen,
// warnings and worse go to standard error so that problems are never lost;
// after snmp_enable_stderrlog every message goes there. A handler installed
// with kestrum_set_log_handler takes precedence over both.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "kestrum/settings.h"

namespace {

std::atomic<bool> stderr_enabled{false};
std::atomic<kestrum_log_handler> handler{nullptr};

// Serialises output so that lines of concurrent messages never interleave
// and a handler is never entered twice at once.
std::mutex &output_lock() {
    static std::mutex lock;
    return lock;
}

// Set while this thread is delivering a message, so that a handler which logs
// itself cannot deadlock on the output lock.
thread_local bool delivering = false;

// Formats the message into one line: trailing line ends dropped, inner ones
// turned into spaces.
std::string format_line(const char *format, va_list args) {
    char small[512];
    va_list copy;
    va_copy(copy, args);
    int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string line;
    if (needed < 0) {
        line = "(log message could not be formatted)";
    } else if (static_cast<size_t>(needed) < sizeof small) {
        line.assign(small, static_cast<size_t>(needed));
    } else {
        line.resize(static_cast<size_t>(needed));
        std::vsnprintf(line.data(), line.size() + 1, format, args);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    for (char &c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return line;
}

void write_stderr(const std::string &line) {
    std::string out = line;
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

extern "C" {

void snmp_log(int priority, const char *format, ...) {
    if (format == nullptr) return;
    kestrum_log_handler current = handler.load(std::memory_order_acquire);
    bool to_stderr = stderr_enabled.load(std::memory_order_relaxed) || priority <= KESTRUM_LOG_WARNING;
    if (current == nullptr && !to_stderr) return;

    va_list args;
    va_start(args, format);
    std::string line = format_line(format, args);
    va_end(args);

    if (delivering) {
        // A message logged from inside a handler: bypass the handler.
        write_stderr(line);
        return;
    }
    std::lock_guard guard(output_lock());
    delivering = true;
    if (current != nullptr) {
        current(priority, line.c_str());
    } else {
        write_stderr(line);
    }
    delivering = false;
}

void snmp_enable_stderrlog(void) { stderr_enabled.store(true, std::memory_order_relaxed); }

void kestrum_set_log_handler(kestrum_log_handler new_handler) {
    handler.store(new_handler, std::memory_order_release);
}

}  // extern "C"
