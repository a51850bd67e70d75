/*
 * Runs read_modules in a forked child and gathers what it writes to a pipe, so that a crash or
 * hang there ends the child and not the host. The parent reads until the pipe closes or stays
 * silent too long, then reaps the child and turns its exit status into the failure text. Where no
 * pipe or child can be had, or the environment asks for it, the plan is read in the calling
 * process under a lock.
 */
#include "mib/isolated_read.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kestrum::mib {

namespace {

// A reader that sends nothing for this long is taken to hang.
constexpr int kSilenceLimitMs = 10000;

// A write may take only part of the data: if 60 of 100 bytes go out, the loop goes on with the
// remaining 40.
bool write_all(int fd, const char *data, size_t length) {
    while (length > 0) {
        ssize_t sent = ::write(fd, data, length);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

[[noreturn]] void run_child(const ReadPlan &plan, int fd) {
    // A crash here is expected now and then: die quietly, without a core
    // file or the host's crash handlers.
    struct rlimit no_core {
        0, 0
    };
    setrlimit(RLIMIT_CORE, &no_core);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(sig, SIG_DFL);
    // With SIGPIPE ignored, writing after the parent has closed its end fails with an error that
    // write_all returns as false.
    signal(SIGPIPE, SIG_IGN);

    wire::Writer out;
    bool connected = true;
    std::function<void()> flush = [&]() {
        // After one failed write, later flushes only empty the buffer.
        if (connected) connected = write_all(fd, out.buffer().data(), out.buffer().size());
        out.buffer().clear();
    };
    read_modules(plan, out, flush);
    // Skips the exit handlers and stdio buffers inherited from the parent, which exit() would run
    // and flush a second time.
    _exit(0);
}

std::string describe_exit(int status) {
    if (WIFSIGNALED(status)) return std::string("crashed (") + strsignal(WTERMSIG(status)) + ")";
    if (WIFEXITED(status)) return "stopped early (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    return "stopped early";
}

ReadOutcome read_in_process(const ReadPlan &plan) {
    // libsmi is one global parser.
    static std::mutex lock;
    std::lock_guard guard(lock);
    wire::Writer out;
    read_modules(plan, out, [] {});
    release_reader_state();
    return ReadOutcome{std::move(out.buffer()), {}};
}

}  // namespace

ReadOutcome read_isolated(const ReadPlan &plan) {
    const char *in_process = std::getenv("KESTRUM_MIB_IN_PROCESS");
    if (in_process != nullptr && in_process[0] != '\0' && in_process[0] != '0') return read_in_process(plan);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return read_in_process(plan);
    pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return read_in_process(plan);
    }
    if (child == 0) {
        close(fds[0]);
        run_child(plan, fds[1]);
    }
    // The parent's copy of the write end must go, or read would never see the end of the stream
    // once the child exits.
    close(fds[1]);

    ReadOutcome outcome;
    bool timed_out = false;
    char chunk[65536];
    for (;;) {
        pollfd waiting{fds[0], POLLIN, 0};
        // The limit starts afresh with each wait, so a long read is fine as long as no single
        // pause reaches ten seconds.
        int ready = poll(&waiting, 1, kSilenceLimitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            timed_out = true;
            break;
        }
        ssize_t got = ::read(fds[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        outcome.stream.append(chunk, static_cast<size_t>(got));
    }
    close(fds[0]);
    // Must come before waitpid, which would otherwise block on a child that hangs.
    if (timed_out) kill(child, SIGKILL);

    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);

    // Checked first, because the SIGKILL sent above would otherwise be described as a crash.
    if (timed_out) {
        outcome.failure = "hung";
    } else if (waited == child && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        outcome.failure = describe_exit(status);
    }
    // When the host reaps children itself (SIGCHLD ignored), the exit status
    // is lost; the caller still sees from the stream whether the end came.
    return outcome;
}

}  // namespace kestrum::mib
