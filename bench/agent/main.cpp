// bench_agent: a fast SNMP responder for loopback benchmarks.
//
//   bench_agent [--port N] [--bind ADDRESS] [--objects N] [--threads N]
//               [--community TEXT] [--v3-user NAME] [--v3-auth-pass TEXT]
//               [--v3-priv-pass TEXT] [--v3-engine-id HEX] [--v3-boots N]
//               [--lifetime SECONDS] [--with-parent 0|1] [--poll-us N]
//               [--own-workers N]
//
// Serves the synthetic table of dataset.h over SNMPv2c (any community
// unless --community is given) and over SNMPv3 authPriv with HMAC-SHA-96
// and AES-128 for one user. With --port 0 the system picks the port. When
// every socket is bound, the port is printed on stdout on a line of its own.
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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "common/receive.h"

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
};

[[noreturn]] void usage(const char *message) {
    std::fprintf(stderr, "bench_agent: %s\n", message);
    std::fprintf(
        stderr,
        "usage: bench_agent [--port N] [--bind ADDRESS] [--objects N] [--threads N] [--community TEXT]\n"
        "                   [--v3-user NAME] [--v3-auth-pass TEXT] [--v3-priv-pass TEXT]\n"
        "                   [--v3-engine-id HEX] [--v3-boots N] [--lifetime SECONDS] [--with-parent 0|1]\n"
        "                   [--poll-us N] [--own-workers N]\n");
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

// A UDP socket bound to the address and port, sharing the port with the
// other workers. Returns the descriptor, or -1 with a message.
int open_socket(const std::string &address, int port, bool ipv6) {
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    int buffer = 4 << 20;  // parallel managers may send bursts
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    // Wake up now and then to notice that the agent is stopping.
    timeval tick{0, 200'000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    int rc;
    if (ipv6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr) != 1) return close(fd), -1;
        rc = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return close(fd), -1;
        rc = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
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

// Answers requests on fd until the agent stops. own_peer: the socket is
// connected to one manager, and the worker also stops once it is quiet.
void serve(int fd, Service &service, bool own_peer) {
    UsmResponder usm(service.data, service.usm_config, service.salt_seed.fetch_add(uint64_t{1} << 48));
    MessageBuffer buffer;
    std::vector<uint8_t> request(65536);
    sockaddr_storage peer{};
    RecentPeers recent;
    bool idle = true;  // no polling until the first request, nor after a quiet tick
    unsigned quiet_ticks = 0;
    while (!stopping.load(std::memory_order_relaxed)) {
        socklen_t peer_length = sizeof peer;
        ssize_t n = bench::receive_polling_first(fd, request.data(), request.size(),
                                                 idle ? std::chrono::microseconds(0) : service.poll,
                                                 reinterpret_cast<sockaddr *>(&peer), &peer_length);
        idle = n <= 0;
        if (n <= 0) {  // the wake-up tick, or an interrupted call
            if (own_peer && ++quiet_ticks >= QUIET_TICKS_OF_OWN_WORKER) return;
            continue;
        }
        quiet_ticks = 0;
        bench::tlv::Bytes message(request.data(), static_cast<size_t>(n));
        // The version sits at a fixed place in every message we answer:
        // 30 len 02 01 <version>, len in one, two or three bytes.
        std::span<const uint8_t> answer;
        size_t at = message.size() > 1 && message[1] >= 0x80 ? 2 + (message[1] & 0x7F) : 2;
        if (message.size() > at + 2 && message[0] == 0x30 && message[at] == 0x02 && message[at + 1] == 0x01) {
            uint8_t version = message[at + 2];
            if (version == 1)
                answer = service.community.answer(message, buffer);
            else if (version == 3)
                answer = usm.answer(message, buffer);
        }
        if (answer.empty()) continue;
        // A manager that asks again from the same port gets a worker of its
        // own; one that opens a socket per request never does, so that it
        // is not kept waiting while one is set up for nothing.
        if (!own_peer && recent.seen_before(peer, peer_length)) give_own_worker(peer, peer_length, service);
        // Always to the sender: a datagram of another manager may have
        // reached a new socket before it was connected.
        sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&peer), peer_length);
    }
}

void serve_own_peer(int fd, sockaddr_storage peer, socklen_t peer_length, Service &service) {
    serve(fd, service, true);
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
    std::vector<int> sockets;
    int port = options.port;
    for (unsigned i = 0; i < options.threads; ++i) {
        int fd = open_socket(options.bind, port, ipv6);
        if (fd < 0) return 1;
        if (port == 0) port = bound_port(fd);
        sockets.push_back(fd);
    }

    FlowTable flows(options.own_workers);
    std::atomic<uint64_t> salt_seed{
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
    Service service{data,         community, usm_config, std::chrono::microseconds(options.poll_us),
                    options.bind, port,      ipv6,       flows,
                    salt_seed};
    std::vector<std::thread> workers;
    for (int fd : sockets) workers.emplace_back(serve, fd, std::ref(service), false);

    std::printf("%d\n", port);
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
