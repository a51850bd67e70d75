// GETNEXT round trips through the engine on loopback.
//
// A responder thread in this process answers every request with the same
// answer (sysDescr.0 = "Linux box"), carrying over the request id byte for
// byte, so that the agent costs next to nothing and the figure is the
// engine's: build the request, encode, send, wait, receive, decode, free.
//
//   roundtrip_bench [round trips] [threads]
//
// With several threads, each has its own session and its own responder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrum/pdu.h"
#include "kestrum/session.h"

namespace {

// The tag-length-value at p, or false when it does not fit in n bytes.
bool read_tlv(const uint8_t *p, size_t n, size_t &header, size_t &length) {
    if (n < 2) return false;
    header = 2;
    length = p[1];
    if (length & 0x80) {
        size_t count = length & 0x7F;
        if (count == 0 || count > 2 || n < 2 + count) return false;
        header += count;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | p[2 + i];
    }
    return header + length <= n;
}

// The request id's whole TLV inside a community message, or an empty span.
std::pair<const uint8_t *, size_t> request_id_tlv(const uint8_t *p, size_t n) {
    size_t h, l;
    if (!read_tlv(p, n, h, l)) return {nullptr, 0};  // message
    p += h;
    n = l;
    for (int skip = 0; skip < 2; ++skip) {  // version, community
        if (!read_tlv(p, n, h, l)) return {nullptr, 0};
        p += h + l;
        n -= h + l;
    }
    if (!read_tlv(p, n, h, l)) return {nullptr, 0};  // the PDU
    p += h;
    n = l;
    if (!read_tlv(p, n, h, l) || p[0] != 0x02) return {nullptr, 0};
    return {p, h + l};
}

class Responder {
public:
    Responder() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t length = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Responder() {
        stopping_ = true;
        thread_.join();
        close(fd_);
    }
    std::string peer() const { return "udp:127.0.0.1:" + std::to_string(port_); }

private:
    void serve() {
        // The fixed parts of the answer.
        static const uint8_t version_community[] = {0x02, 0x01, 0x01, 0x04, 0x06, 'p',
                                                    'u',  'b',  'l',  'i',  'c'};
        static const uint8_t status_index[] = {0x02, 0x01, 0x00, 0x02, 0x01, 0x00};
        static const uint8_t varbinds[] = {0x30, 0x17, 0x30, 0x15, 0x06, 0x08, 0x2B, 0x06, 0x01,
                                           0x02, 0x01, 0x01, 0x01, 0x00, 0x04, 0x09, 'L',  'i',
                                           'n',  'u',  'x',  ' ',  'b',  'o',  'x'};
        uint8_t in[2048], out[256];
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            sockaddr_storage from;
            socklen_t from_length = sizeof from;
            ssize_t n = recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr *>(&from), &from_length);
            if (n <= 0) continue;
            auto [id, id_length] = request_id_tlv(in, static_cast<size_t>(n));
            if (!id) continue;
            size_t pdu_length = id_length + sizeof status_index + sizeof varbinds;
            size_t message_length = sizeof version_community + 2 + pdu_length;
            uint8_t *w = out;
            *w++ = 0x30;
            *w++ = static_cast<uint8_t>(message_length);
            w = static_cast<uint8_t *>(std::memcpy(w, version_community, sizeof version_community)) +
                sizeof version_community;
            *w++ = 0xA2;
            *w++ = static_cast<uint8_t>(pdu_length);
            w = static_cast<uint8_t *>(std::memcpy(w, id, id_length)) + id_length;
            w = static_cast<uint8_t *>(std::memcpy(w, status_index, sizeof status_index)) +
                sizeof status_index;
            w = static_cast<uint8_t *>(std::memcpy(w, varbinds, sizeof varbinds)) + sizeof varbinds;
            sendto(fd_, out, static_cast<size_t>(w - out), 0, reinterpret_cast<sockaddr *>(&from),
                   from_length);
        }
    }

    int fd_;
    uint16_t port_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Runs round trips on a session of its own; returns how many succeeded.
long run(const std::string &peer, long round_trips) {
    kestrum_session_record record;
    snmp_sess_init(&record);
    record.peer_name = peer.c_str();
    record.timeout = 1000000;
    record.retries = 3;
    void *session = snmp_sess_open(&record);
    if (!session) {
        std::fprintf(stderr, "cannot open a session: %s\n", kestrum_last_open_error());
        return 0;
    }
    static const kestrum_oid system[] = {1, 3, 6, 1, 2, 1, 1};
    long good = 0;
    for (long i = 0; i < round_trips; ++i) {
        kestrum_pdu *request = snmp_pdu_create(KESTRUM_PDU_GETNEXT);
        snmp_add_null_var(request, system, sizeof system / sizeof system[0]);
        kestrum_pdu *response = nullptr;
        if (snmp_sess_synch_response(session, request, &response) == 0 && response->variables) ++good;
        snmp_free_pdu(response);
    }
    snmp_sess_close(session);
    return good;
}

}  // namespace

int main(int argc, char **argv) {
    long round_trips = argc > 1 ? std::atol(argv[1]) : 50000;
    int threads = argc > 2 ? std::atoi(argv[2]) : 1;
    if (round_trips <= 0 || threads <= 0) {
        std::fprintf(stderr, "usage: %s [round trips] [threads]\n", argv[0]);
        return 2;
    }

    std::vector<std::unique_ptr<Responder>> responders;
    for (int t = 0; t < threads; ++t) responders.push_back(std::make_unique<Responder>());
    for (auto &r : responders) run(r->peer(), 1000);  // warm up: page in, fill caches

    std::atomic<long> good{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] { good += run(responders[t]->peer(), round_trips); });
    }
    for (auto &w : workers) w.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    long total = round_trips * threads;
    std::printf("GETNEXT round trips on loopback: %ld in %.3f s with %d thread%s (%ld answered)\n", total,
                seconds, threads, threads == 1 ? "" : "s", good.load());
    std::printf("  %.0f round trips per second, %.2f us per round trip per thread\n", total / seconds,
                seconds * 1e6 / round_trips);
    return good == total ? 0 : 1;
}
