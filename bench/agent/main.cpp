// bench_agent: a fast SNMP responder for loopback benchmarks.
//
//   bench_agent [--port N] [--bind ADDRESS] [--objects N] [--threads N]
//               [--community TEXT] [--v3-user NAME] [--v3-auth-pass TEXT]
//               [--v3-priv-pass TEXT] [--v3-engine-id HEX] [--v3-boots N]
//               [--lifetime SECONDS] [--with-parent 0|1] [--poll-us N]
//               [--own-workers N] [--delay-us N] [--endpoints N]
//
// Serves the synthetic table of dataset.h over SNMPv2c (any community
// unless --community is given) and over SNMPv3 authPriv with HMAC-SHA-96
// and AES-128 for one user. With --port 0 the system picks the port. When
// every socket is bound, the port is printed on stdout on a line of its own
// (with --endpoints N, the N ports, separated by spaces).
// Each of --threads workers has its own socket on the same port
// (SO_REUSEPORT), so the kernel spreads managers over them. A manager that
// asks again from the same port then gets a worker and a socket of its own
// (up to --own-workers of them at a time, 64 by default; see flows.h), so
// that managers at once never wait for each other; it goes after a quiet
// second. The agent stops on SIGINT or SIGTERM, after --lifetime seconds (an
// hour by default), and with --with-parent 1 also when the process that
// started it goes away.
// A worker that has just answered polls its socket for the next request
// for up to --poll-us microseconds (2000 by default) before it sleeps, so
// that a busy worker answers in a few microseconds instead of first waiting
// to be woken by the system.
// With --delay-us N every answer is held for N microseconds after its
// request came, in the worker's queue of answers due, so that managers see
// a round trip of N microseconds (plus the agent's few) as from a device
// some way off; the worker goes on taking requests meanwhile.
// With --endpoints N the agent listens on N ports, as N agents with the same
// data: one socket each, spread over the --threads workers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/community.h"
#include "agent/dataset.h"
#include "agent/flows.h"
#include "agent/usm_responder.h"

namespace {

using namespace bench::agent;

struct Options {
    int port = 0;
    std::string bind = "127.0.0.1";
    size_t objects = 10000;
    unsigned threads = 1;
    std::string community;
    std::string v3_user = "bench";
    std::string v3_auth_pass = "bench-auth-pass";
    std::string v3_priv_pass = "bench-priv-pass";
    // Enterprise 99999, format 4 (text): "bench-agent".
    std::string v3_engine_id = "8001869f0462656e63682d6167656e74";
    uint32_t v3_boots = 1;
    double lifetime = 3600;
    bool with_parent = false;
    unsigned poll_us = 2000;
    unsigned own_workers = 64;
    unsigned delay_us = 0;
    unsigned endpoints = 1;
};

[[noreturn]] void usage(const char *message) {
    std::fprintf(stderr, "bench_agent: %s\n", message);
    std::fprintf(
        stderr,
        "usage: bench_agent [--port N] [--bind ADDRESS] [--objects N] [--threads N] [--community TEXT]\n"
        "                   [--v3-user NAME] [--v3-auth-pass TEXT] [--v3-priv-pass TEXT]\n"
        "                   [--v3-engine-id HEX] [--v3-boots N] [--lifetime SECONDS] [--with-parent 0|1]\n"
        "                   [--poll-us N] [--own-workers N] [--delay-us N] [--endpoints N]\n");
    std::exit(2);
}

unsigned long long number(const char *flag, const char *text, unsigned long long low,
                          unsigned long long high) {
    char *end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno || !end || *end || value < low || value > high) {
        std::string message = std::string("bad value for ") + flag + ": " + text;
        usage(message.c_str());
    }
    return value;
}

Options parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view flag = argv[i];
        if (i + 1 >= argc) usage("every flag takes a value");
        const char *value = argv[++i];
        if (flag == "--port")
            o.port = static_cast<int>(number("--port", value, 0, 65535));
        else if (flag == "--bind")
            o.bind = value;
        else if (flag == "--objects")
            o.objects = number("--objects", value, 1, 10'000'000);
        else if (flag == "--threads")
            o.threads = static_cast<unsigned>(number("--threads", value, 1, 256));
        else if (flag == "--community")
            o.community = value;
        else if (flag == "--v3-user")
            o.v3_user = value;
        else if (flag == "--v3-auth-pass")
            o.v3_auth_pass = value;
        else if (flag == "--v3-priv-pass")
            o.v3_priv_pass = value;
        else if (flag == "--v3-engine-id")
            o.v3_engine_id = value;
        else if (flag == "--v3-boots")
            o.v3_boots = static_cast<uint32_t>(number("--v3-boots", value, 0, 0x7FFFFFFE));
        else if (flag == "--with-parent")
            o.with_parent = number("--with-parent", value, 0, 1) == 1;
        else if (flag == "--own-workers")
            o.own_workers = static_cast<unsigned>(number("--own-workers", value, 0, 1024));
        else if (flag == "--poll-us")
            o.poll_us = static_cast<unsigned>(number("--poll-us", value, 0, 1'000'000));
        else if (flag == "--delay-us")
            o.delay_us = static_cast<unsigned>(number("--delay-us", value, 0, 10'000'000));
        else if (flag == "--endpoints")
            o.endpoints = static_cast<unsigned>(number("--endpoints", value, 1, 16384));
        else if (flag == "--lifetime")
            o.lifetime = static_cast<double>(number("--lifetime", value, 1, 7 * 24 * 3600));
        else
            usage(("unknown flag " + std::string(flag)).c_str());
    }
    if (o.v3_auth_pass.size() < 8 || o.v3_priv_pass.size() < 8)
        usage("pass phrases need at least 8 characters");
    return o;
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    if (text.size() % 2 || text.size() < 10 || text.size() > 64) return std::nullopt;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(std::string(text.substr(i, 2)).c_str(), "%2x", &value) != 1) return std::nullopt;
        out.push_back(static_cast<uint8_t>(value));
    }
    return out;
}

// Binds fd to the address and port; returns bind()'s result.
int bind_to(int fd, const std::string &address, int port, bool ipv6) {
    if (ipv6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr) != 1) return -1;
        return bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return -1;
    return bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
}

int bound_port(int fd);

// A port that no socket uses, from the system, or -1. Asked for with
// SO_REUSEPORT set, the system may hand out a port that sockets of another
// process of the same user already share, and part of that process's
// managers' requests would then reach this agent; a socket without it gets
// a port of its own, which is free again once it is closed.
int free_port(const std::string &address, bool ipv6) {
    int probe = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (probe < 0) return -1;
    int port = bind_to(probe, address, 0, ipv6) == 0 ? bound_port(probe) : -1;
    close(probe);
    return port;
}

// A UDP socket bound to the address and port (0: a free one); with shared,
// it shares the port with the other workers' sockets. Returns the
// descriptor, or -1 with a message.
int open_socket(const std::string &address, int port, bool ipv6, bool shared = true) {
    if (port == 0) port = free_port(address, ipv6);
    if (port < 0) return -1;
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    if (shared) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    int buffer = 4 << 20;  // parallel managers may send bursts
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    int rc = bind_to(fd, address, port, ipv6);
    if (rc != 0) {
        std::fprintf(stderr, "bench_agent: cannot bind %s:%d: %s\n", address.c_str(), port,
                     std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int bound_port(int fd) {
    sockaddr_storage sa{};
    socklen_t length = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &length);
    if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&sa)->sin_port);
}

std::atomic<bool> stopping{false};

void on_signal(int) { stopping.store(true); }

// What every worker serves, and how.
struct Service {
    const Dataset &data;
    const CommunityResponder &community;
    const UsmConfig &usm_config;
    std::chrono::microseconds poll;
    std::chrono::microseconds delay;  // how long each answer is held
    // Where managers reach the agent, for the sockets of their own workers.
    std::string bind;
    int port;
    bool ipv6;
    FlowTable &flows;
    std::atomic<uint64_t> &salt_seed;
};

// The managers a shared worker answered last. Several managers can share a
// worker and take turns, so more than the last one is kept.
class RecentPeers {
public:
    // Whether the peer is among them; when not, it takes the oldest one's place.
    bool seen_before(const sockaddr_storage &peer, socklen_t length) {
        for (size_t i = 0; i < KEPT; ++i)
            if (lengths_[i] == length && std::memcmp(&peers_[i], &peer, length) == 0) return true;
        peers_[next_] = peer;
        lengths_[next_] = length;
        next_ = (next_ + 1) % KEPT;
        return false;
    }

private:
    static constexpr size_t KEPT = 16;
    sockaddr_storage peers_[KEPT]{};
    socklen_t lengths_[KEPT]{};
    size_t next_ = 0;
};

// A worker of its own stops after this many quiet wake-up ticks in a row
// (one second), so that a manager that has gone leaves no thread behind.
constexpr unsigned QUIET_TICKS_OF_OWN_WORKER = 5;
constexpr auto TICK = std::chrono::milliseconds(200);

void serve_own_peer(int fd, sockaddr_storage peer, socklen_t peer_length, Service &service);

// Starts a worker of its own for the manager at peer, when it has none yet
// and there is room. Called before the answer goes out, so that the
// requests that follow reach the new socket.
void give_own_worker(const sockaddr_storage &peer, socklen_t peer_length, Service &service) {
    const auto *address = reinterpret_cast<const sockaddr *>(&peer);
    if (!service.flows.claim(address, peer_length)) return;
    int fd = open_socket(service.bind, service.port, service.ipv6);
    if (fd >= 0 && connect(fd, address, peer_length) == 0) {
        try {
            std::thread(serve_own_peer, fd, peer, peer_length, std::ref(service)).detach();
            return;
        } catch (const std::system_error &) {
        }
    }
    if (fd >= 0) close(fd);
    service.flows.release(address, peer_length);  // the shared workers go on serving it
}

// Answers requests on its sockets until the agent stops. own_peer: the one
// socket is connected to one manager, and the worker also stops once it is
// quiet. With a delay, each answer waits in the worker's queue until it is
// due; the delay is the same for every answer, so the queue is in order of
// the times due and its front is always the next to go.
class Worker {
public:
    Worker(std::vector<int> fds, Service &service, bool own_peer)
        : fds_(std::move(fds)),
          service_(service),
          own_peer_(own_peer),
          usm_(service.data, service.usm_config, service.salt_seed.fetch_add(uint64_t{1} << 48)) {
        for (int fd : fds_) waits_.push_back(pollfd{fd, POLLIN, 0});
    }

    void run() {
        using Clock = std::chrono::steady_clock;
        // Polling goes on until then: a request came in a while ago.
        Clock::time_point polling_until = Clock::time_point::min();
        unsigned quiet_ticks = 0;
        while (!stopping.load(std::memory_order_relaxed)) {
            // A worker that has just answered polls for the next request.
            if (send_due(Clock::now())) polling_until = Clock::now() + service_.poll;
            if (receive_waiting()) {
                polling_until = Clock::now() + service_.poll;
                quiet_ticks = 0;
                continue;
            }
            auto now = Clock::now();
            // While polling, also poll through the last stretch before the
            // next answer is due, so that it leaves on time.
            bool polling = now < polling_until || (!due_.empty() && service_.poll.count() > 0 &&
                                                   due_.front().at - now <= kWakeEarly);
            if (polling) {
                sched_yield();  // lets a peer that shares this processor run
                continue;
            }
            auto wake = now + TICK;
            if (!due_.empty()) {
                auto early = service_.poll.count() > 0 ? kWakeEarly : std::chrono::microseconds(0);
                wake = std::min(wake, due_.front().at - early);
            }
            auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now);
            if (wait.count() <= 0) continue;
            timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000),
                             static_cast<long>(wait.count() % 1'000'000'000)};
            int ready = ppoll(waits_.data(), waits_.size(), &timeout, nullptr);
            if (ready > 0) {
                if (fds_.size() == 1)
                    receive_one(0);
                else
                    receive_ready();
                polling_until = Clock::now() + service_.poll;
                quiet_ticks = 0;
            } else if (ready == 0 && due_.empty() && wake - now >= TICK) {
                if (own_peer_ && ++quiet_ticks >= QUIET_TICKS_OF_OWN_WORKER) return;
            }
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    // How long before an answer is due a polling worker stops sleeping: a
    // thread woken from sleep runs some ten to fifty microseconds late here.
    static constexpr std::chrono::microseconds kWakeEarly{200};

    struct Due {
        Clock::time_point at;
        int fd;
        sockaddr_storage peer;
        socklen_t peer_length;
        std::vector<uint8_t> bytes;
    };

    // Reads what waits on the sockets without sleeping; returns whether
    // anything came. One socket is tried directly; several through ppoll().
    bool receive_waiting() {
        if (fds_.size() == 1) return receive_one(0);
        timespec now{0, 0};
        return ppoll(waits_.data(), waits_.size(), &now, nullptr) > 0 && receive_ready();
    }

    // After ppoll() found sockets ready: drains each of them.
    bool receive_ready() {
        bool any = false;
        for (size_t i = 0; i < fds_.size(); ++i) {
            if (!(waits_[i].revents & POLLIN)) continue;
            waits_[i].revents = 0;
            while (receive_one(i)) any = true;
        }
        return any;
    }

    bool receive_one(size_t i) {
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        ssize_t n = recvfrom(fds_[i], request_.data(), request_.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&peer), &peer_length);
        if (n <= 0) return false;  // nothing waiting, or an interrupted call
        handle(fds_[i], static_cast<size_t>(n), peer, peer_length);
        return true;
    }

    void handle(int fd, size_t length, const sockaddr_storage &peer, socklen_t peer_length) {
        auto received = Clock::now();
        bench::tlv::Bytes message(request_.data(), length);
        // The version sits at a fixed place in every message we answer:
        // 30 len 02 01 <version>, len in one, two or three bytes.
        std::span<const uint8_t> answer;
        size_t at = message.size() > 1 && message[1] >= 0x80 ? 2 + (message[1] & 0x7F) : 2;
        if (message.size() > at + 2 && message[0] == 0x30 && message[at] == 0x02 && message[at + 1] == 0x01) {
            uint8_t version = message[at + 2];
            if (version == 1)
                answer = service_.community.answer(message, buffer_);
            else if (version == 3)
                answer = usm_.answer(message, buffer_);
        }
        if (answer.empty()) return;
        // A manager that asks again from the same port gets a worker of its
        // own; one that opens a socket per request never does, so that it
        // is not kept waiting while one is set up for nothing.
        if (!own_peer_ && recent_.seen_before(peer, peer_length))
            give_own_worker(peer, peer_length, service_);
        if (service_.delay.count() == 0) {
            // Always to the sender: a datagram of another manager may have
            // reached a new socket before it was connected.
            sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr *>(&peer),
                   peer_length);
            return;
        }
        std::vector<uint8_t> bytes;
        if (!spare_.empty()) {
            bytes = std::move(spare_.back());
            spare_.pop_back();
        }
        bytes.assign(answer.begin(), answer.end());
        due_.push_back(Due{received + service_.delay, fd, peer, peer_length, std::move(bytes)});
    }

    // Sends the answers due by now; returns whether there were any.
    bool send_due(Clock::time_point now) {
        bool any = false;
        while (!due_.empty() && due_.front().at <= now) {
            Due &d = due_.front();
            sendto(d.fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&d.peer),
                   d.peer_length);
            spare_.push_back(std::move(d.bytes));
            due_.pop_front();
            any = true;
        }
        return any;
    }

    std::vector<int> fds_;
    std::vector<pollfd> waits_;
    Service &service_;
    const bool own_peer_;
    UsmResponder usm_;
    MessageBuffer buffer_;
    std::vector<uint8_t> request_ = std::vector<uint8_t>(65536);
    RecentPeers recent_;
    std::deque<Due> due_;
    std::vector<std::vector<uint8_t>> spare_;
};

void serve(std::vector<int> fds, Service &service, bool own_peer) {
    Worker(std::move(fds), service, own_peer).run();
}

void serve_own_peer(int fd, sockaddr_storage peer, socklen_t peer_length, Service &service) {
    serve({fd}, service, true);
    close(fd);
    service.flows.release(reinterpret_cast<const sockaddr *>(&peer), peer_length);
}

}  // namespace

int main(int argc, char **argv) {
    Options options = parse(argc, argv);
    auto engine_id = from_hex(options.v3_engine_id);
    if (!engine_id) usage("--v3-engine-id needs 5 to 32 bytes in hex");

    // Go when the process that started us goes (a harness that died).
    if (options.with_parent) prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Sleeps end when asked, not up to the default 50 microseconds later:
    // held answers must leave on time. Threads started later inherit it.
    prctl(PR_SET_TIMERSLACK, 1);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    Dataset data(options.objects);
    CommunityResponder community(data, options.community);
    UsmConfig usm_config;
    usm_config.engine_id = *engine_id;
    usm_config.user = options.v3_user;
    usm_config.keys =
        bench::usm::derive_keys(options.v3_auth_pass, options.v3_priv_pass, usm_config.engine_id);
    usm_config.boots = options.v3_boots;

    bool ipv6 = options.bind.find(':') != std::string::npos;
    // One endpoint: --threads sockets sharing its port. Several: a socket
    // each, on consecutive ports from --port, or wherever the system puts
    // them with --port 0.
    std::vector<int> sockets;
    std::vector<int> ports;
    unsigned count = options.endpoints > 1 ? options.endpoints : options.threads;
    for (unsigned i = 0; i < count; ++i) {
        int wanted = options.endpoints > 1 ? (options.port == 0 ? 0 : options.port + static_cast<int>(i))
                                           : (ports.empty() ? options.port : ports.front());
        int fd = open_socket(options.bind, wanted, ipv6, options.endpoints == 1);
        if (fd < 0) return 1;
        sockets.push_back(fd);
        if (options.endpoints > 1 || ports.empty()) ports.push_back(bound_port(fd));
    }

    // Own workers open their sockets on the one endpoint's port; with
    // several, managers are spread over the ports and get none.
    FlowTable flows(options.endpoints > 1 ? 0 : options.own_workers);
    std::atomic<uint64_t> salt_seed{
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
    Service service{data,
                    community,
                    usm_config,
                    std::chrono::microseconds(options.poll_us),
                    std::chrono::microseconds(options.delay_us),
                    options.bind,
                    ports.front(),
                    ipv6,
                    flows,
                    salt_seed};
    unsigned worker_count = std::min<unsigned>(options.threads, static_cast<unsigned>(sockets.size()));
    std::vector<std::vector<int>> shares(worker_count);
    for (size_t i = 0; i < sockets.size(); ++i) shares[i % worker_count].push_back(sockets[i]);
    std::vector<std::thread> workers;
    for (auto &share : shares) workers.emplace_back(serve, share, std::ref(service), false);

    for (size_t i = 0; i < ports.size(); ++i) std::printf("%s%d", i ? " " : "", ports[i]);
    std::printf("\n");
    std::fflush(stdout);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.lifetime);
    while (!stopping.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stopping.store(true);
    for (auto &worker : workers) worker.join();
    flows.wait_until_empty();  // the managers' own workers see the stop within a tick
    for (int fd : sockets) close(fd);
    return 0;
}
