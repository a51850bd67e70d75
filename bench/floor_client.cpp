// floor_client: the least a manager can do for each benchmark scenario, so
// that the Python clients can be compared against a floor.
//
//   floor_client --port N [--host ADDRESS] --scenario walk|bulkwalk|get
//                [--repeat N] [--budget SECONDS] [--threads N] [--gets N]
//                [--max-repetitions N] [--oid DOTTED] [--community TEXT]
//                [--v3-user NAME --v3-auth-pass TEXT --v3-priv-pass TEXT]
//                [--poll-us N]
//
// Requests are laid out once and only patched per message (request id,
// the OID to continue from); answers are read no further than needed: the
// request id, the error status and, per binding, its name and value tag.
// SNMPv3 messages are encrypted, signed, checked and decrypted like any
// manager must, with the keys derived once. Each wait for an answer polls
// the socket for up to --poll-us microseconds (50, like kestrum) before it
// sleeps. After one untimed warm-up run, each of --repeat runs is timed
// (fewer when --budget seconds are used up); with --threads N, each run is
// N walks at once, one socket each. Prints one JSON line:
// {"seconds": [...], "cpu": [...], "counts": [...]}: each timed run's wall
// time and the process's user+system time in it, and the objects (walks) or
// values (gets) each thread got in the last run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/receive.h"
#include "common/tlv.h"
#include "common/usm_crypto.h"

namespace {

using bench::tlv::BackWriter;
using bench::tlv::Bytes;
using bench::tlv::Cursor;
namespace tlv = bench::tlv;
namespace usm = bench::usm;
using Clock = std::chrono::steady_clock;

enum class Scenario { walk, bulkwalk, get };

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    Scenario scenario = Scenario::walk;
    int repeat = 5;
    double budget = 1e9;
    int threads = 1;
    int gets = 1000;
    int max_repetitions = 25;
    std::string oid = "1.3.6.1.4.1.99999.1.1.1.2.1";  // what the GETs ask for
    std::string community = "public";
    std::string v3_user, v3_auth_pass, v3_priv_pass;
    std::chrono::microseconds poll{50};  // how long a wait polls before it sleeps
    bool v3() const { return !v3_user.empty(); }
};

[[noreturn]] void die(const std::string &message) {
    std::fprintf(stderr, "floor_client: %s\n", message.c_str());
    std::exit(1);
}

Options parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i += 2) {
        std::string_view flag = argv[i];
        if (i + 1 >= argc) die("every flag takes a value");
        std::string value = argv[i + 1];
        if (flag == "--host")
            o.host = value;
        else if (flag == "--port")
            o.port = std::stoi(value);
        else if (flag == "--scenario") {
            if (value == "walk")
                o.scenario = Scenario::walk;
            else if (value == "bulkwalk")
                o.scenario = Scenario::bulkwalk;
            else if (value == "get")
                o.scenario = Scenario::get;
            else
                die("unknown scenario " + value);
        } else if (flag == "--repeat")
            o.repeat = std::stoi(value);
        else if (flag == "--budget")
            o.budget = std::stod(value);
        else if (flag == "--threads")
            o.threads = std::stoi(value);
        else if (flag == "--gets")
            o.gets = std::stoi(value);
        else if (flag == "--max-repetitions")
            o.max_repetitions = std::stoi(value);
        else if (flag == "--oid")
            o.oid = value;
        else if (flag == "--community")
            o.community = value;
        else if (flag == "--poll-us")
            o.poll = std::chrono::microseconds(std::stoi(value));
        else if (flag == "--v3-user")
            o.v3_user = value;
        else if (flag == "--v3-auth-pass")
            o.v3_auth_pass = value;
        else if (flag == "--v3-priv-pass")
            o.v3_priv_pass = value;
        else
            die("unknown flag " + std::string(flag));
    }
    if (o.port <= 0 || o.port > 65535) die("--port is needed");
    if (o.repeat < 1 || o.threads < 1 || o.threads > 64 || o.gets < 1 || o.max_repetitions < 1 ||
        o.poll.count() < 0 || o.max_repetitions > 127)
        die("a count is out of range");
    return o;
}

// Dotted text to encoded OID content.
std::vector<uint8_t> encode_oid(const std::string &dotted) {
    std::vector<uint32_t> arcs;
    for (size_t at = 0; at <= dotted.size();) {
        size_t dot = dotted.find('.', at);
        if (dot == std::string::npos) dot = dotted.size();
        if (dot > at) arcs.push_back(static_cast<uint32_t>(std::stoul(dotted.substr(at, dot - at))));
        at = dot + 1;
    }
    if (arcs.size() < 2) die("bad OID " + dotted);
    std::vector<uint8_t> out;
    auto put = [&out](uint32_t value) {
        uint8_t bytes[5];
        int n = 0;
        do {
            bytes[n++] = value & 0x7F;
            value >>= 7;
        } while (value);
        while (n--) out.push_back(static_cast<uint8_t>(bytes[n] | (n ? 0x80 : 0)));
    };
    put(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
    return out;
}

// A connected UDP socket with a one-second receive time-out.
int connect_socket(const Options &o) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(o.port));
    if (inet_pton(AF_INET, o.host.c_str(), &sa.sin_addr) != 1) die("bad host " + o.host);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) die("cannot open a socket");
    timeval timeout{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// What the manager needs from an answer's PDU: whether it is the answer to
// this request, and per binding its name and value tag.
struct Binding {
    Bytes name;
    uint8_t value_tag;
};

// Reads Response PDU { request-id, error-status, error-index, bindings },
// calling on_binding for each binding. False when it is not the answer to
// the request with this id (wrong id, an error status, malformed).
template <typename OnBinding>
bool read_response_pdu(Cursor &cursor, const uint8_t request_id[4], OnBinding &&on_binding) {
    Cursor pdu, list;
    Bytes id, status, ignored;
    if (!cursor.enter(tlv::kResponse, pdu) || !pdu.expect(tlv::kInteger, id) || id.size() != 4 ||
        std::memcmp(id.data(), request_id, 4) != 0 || !pdu.expect(tlv::kInteger, status) ||
        status.size() != 1 || status[0] != 0 || !pdu.expect(tlv::kInteger, ignored) ||
        !pdu.enter(tlv::kSequence, list))
        return false;
    while (!list.empty()) {
        Cursor binding;
        Bytes name, value;
        uint8_t tag = 0;
        if (!list.enter(tlv::kSequence, binding) || !binding.expect(tlv::kOid, name) ||
            !binding.next(tag, value))
            return false;
        on_binding(Binding{name, tag});
    }
    return true;
}

// One manager: its socket and, for SNMPv3, what discovery taught it.
class Manager {
public:
    explicit Manager(const Options &options) : o_(options), fd_(connect_socket(options)) {
        request_id_ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this) >> 4) & 0x3FFFFFFF;
        if (o_.v3()) discover();
    }
    ~Manager() { close(fd_); }

    // One GETNEXT or GETBULK walk of the table; returns the objects found.
    size_t walk(bool bulk) {
        const Bytes root(tlv::kTableRoot, sizeof tlv::kTableRoot);
        std::vector<uint8_t> next(root.begin(), root.end());
        size_t count = 0;
        for (;;) {
            bool done = false;
            size_t before = count;
            exchange(bulk ? tlv::kGetBulkRequest : tlv::kGetNextRequest, 0, bulk ? o_.max_repetitions : 0,
                     next, [&](const Binding &b) {
                         if (done) return;
                         if (b.value_tag == tlv::kEndOfMibView || !tlv::oid_within(b.name, root)) {
                             done = true;
                             return;
                         }
                         ++count;
                         next.assign(b.name.begin(), b.name.end());
                     });
            if (done) return count;
            if (count == before) die("the agent returned no progress");
        }
    }

    // n GETs of one object; returns how many came back with a value.
    size_t gets(int n, const std::vector<uint8_t> &oid) {
        size_t count = 0;
        for (int i = 0; i < n; ++i)
            exchange(tlv::kGetRequest, 0, 0, oid, [&](const Binding &b) {
                if (b.value_tag != tlv::kNoSuchObject && b.value_tag != tlv::kNoSuchInstance) ++count;
            });
        return count;
    }

private:
    // Sends one request for one name and reads its answer, resending after
    // a second of silence (three times at most).
    template <typename OnBinding>
    void exchange(uint8_t command, int a, int b, const std::vector<uint8_t> &name, OnBinding &&on_binding) {
        request_id_ = (request_id_ + 1) & 0x7FFFFFFF;
        uint8_t id[4];
        usm::put_u32(id, request_id_);
        Bytes request =
            o_.v3() ? build_v3(command, id, a, b, name) : build_community(command, id, a, b, name);
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (send(fd_, request.data(), request.size(), 0) < 0) die("send failed");
            for (;;) {
                ssize_t n = bench::receive_polling_first(fd_, in_.data(), in_.size(), o_.poll);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // time-out: resend
                    die("recv failed");
                }
                Bytes answer(in_.data(), static_cast<size_t>(n));
                if (o_.v3() ? read_v3(answer, id, on_binding) : read_community(answer, id, on_binding))
                    return;
                // Not ours (a late answer to an earlier try): keep waiting.
            }
        }
        die("no answer from the agent");
    }

    // SEQUENCE { 1, community, PDU { id, a, b, { { name, NULL } } } },
    // written forward: every length is known from the name's.
    Bytes build_community(uint8_t command, const uint8_t id[4], int a, int b,
                          const std::vector<uint8_t> &name) {
        size_t binding = tlv::header_size(name.size()) + name.size() + 2;
        size_t list = tlv::header_size(binding) + binding;
        size_t pdu = 6 + 3 + 3 + tlv::header_size(list) + list;
        size_t message =
            3 + tlv::header_size(o_.community.size()) + o_.community.size() + tlv::header_size(pdu) + pdu;
        uint8_t *p = out_.data();
        p = tlv::put_header(p, tlv::kSequence, message);
        *p++ = 0x02, *p++ = 0x01, *p++ = 0x01;
        p = tlv::put_header(p, tlv::kOctetString, o_.community.size());
        std::memcpy(p, o_.community.data(), o_.community.size());
        p += o_.community.size();
        p = write_pdu(p, command, id, a, b, name, pdu, list, binding);
        return {out_.data(), static_cast<size_t>(p - out_.data())};
    }

    static uint8_t *write_pdu(uint8_t *p, uint8_t command, const uint8_t id[4], int a, int b,
                              const std::vector<uint8_t> &name, size_t pdu, size_t list, size_t binding) {
        p = tlv::put_header(p, command, pdu);
        *p++ = 0x02, *p++ = 0x04;
        std::memcpy(p, id, 4);
        p += 4;
        *p++ = 0x02, *p++ = 0x01, *p++ = static_cast<uint8_t>(a);
        *p++ = 0x02, *p++ = 0x01, *p++ = static_cast<uint8_t>(b);
        p = tlv::put_header(p, tlv::kSequence, list);
        p = tlv::put_header(p, tlv::kSequence, binding);
        p = tlv::put_header(p, tlv::kOid, name.size());
        std::memcpy(p, name.data(), name.size());
        p += name.size();
        *p++ = 0x05, *p++ = 0x00;
        return p;
    }

    template <typename OnBinding>
    bool read_community(Bytes answer, const uint8_t id[4], OnBinding &&on_binding) {
        Cursor outer(answer), top;
        Bytes ignored;
        return outer.enter(tlv::kSequence, top) && top.expect(tlv::kInteger, ignored) &&
               top.expect(tlv::kOctetString, ignored) && read_response_pdu(top, id, on_binding);
    }

    // ---- SNMPv3 ----

    uint32_t engine_time() const {
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - learned_at_).count();
        return engine_time_ + static_cast<uint32_t>(elapsed);
    }

    // The message around a ScopedPDU (or its ciphertext) that starts at w's
    // position and ends at end; signed when flags ask for authentication.
    Bytes wrap_v3(BackWriter &w, uint8_t *end, uint8_t flags, uint32_t time, Bytes salt) {
        uint8_t *security_end = w.position();
        w.tlv(tlv::kOctetString, salt);
        uint8_t *digest = nullptr;
        if (flags & 0x01) {
            digest = w.zeros(usm::kDigestLength);
            w.header(tlv::kOctetString, usm::kDigestLength);
        } else {
            w.header(tlv::kOctetString, 0);
        }
        w.tlv(tlv::kOctetString, Bytes(reinterpret_cast<const uint8_t *>(user_.data()), user_.size()));
        w.unsigned_tlv(tlv::kInteger, time);
        w.unsigned_tlv(tlv::kInteger, boots_);
        w.tlv(tlv::kOctetString, engine_id_);
        w.header(tlv::kSequence, static_cast<size_t>(security_end - w.position()));
        w.header(tlv::kOctetString, static_cast<size_t>(security_end - w.position()));
        uint8_t *global_end = w.position();
        w.int_tlv(tlv::kInteger, 3);
        w.byte(flags);
        w.header(tlv::kOctetString, 1);
        w.int_tlv(tlv::kInteger, 65507);
        w.int_tlv(tlv::kInteger, static_cast<int64_t>(request_id_));
        w.header(tlv::kSequence, static_cast<size_t>(global_end - w.position()));
        w.int_tlv(tlv::kInteger, 3);
        w.header(tlv::kSequence, static_cast<size_t>(end - w.position()));
        std::span<uint8_t> message(w.position(), end);
        if (digest) hmac_->sign(message, static_cast<size_t>(digest - w.position()));
        return message;
    }

    Bytes build_v3(uint8_t command, const uint8_t id[4], int a, int b, const std::vector<uint8_t> &name) {
        // The ScopedPDU forward at a fixed offset, leaving room in front for
        // the headers that are prepended after encryption.
        constexpr size_t kRoom = 512;
        size_t binding = tlv::header_size(name.size()) + name.size() + 2;
        size_t list = tlv::header_size(binding) + binding;
        size_t pdu = 6 + 3 + 3 + tlv::header_size(list) + list;
        size_t scoped =
            tlv::header_size(engine_id_.size()) + engine_id_.size() + 2 + tlv::header_size(pdu) + pdu;
        uint8_t *start = out_.data() + kRoom;
        uint8_t *p = tlv::put_header(start, tlv::kSequence, scoped);
        p = tlv::put_header(p, tlv::kOctetString, engine_id_.size());
        std::memcpy(p, engine_id_.data(), engine_id_.size());
        p += engine_id_.size();
        *p++ = tlv::kOctetString, *p++ = 0;
        p = write_pdu(p, command, id, a, b, name, pdu, list, binding);

        uint8_t salt[usm::kSaltLength];
        uint64_t salt_value = salt_++;
        usm::put_u32(salt, static_cast<uint32_t>(salt_value >> 32));
        usm::put_u32(salt + 4, static_cast<uint32_t>(salt_value));
        uint32_t time = engine_time();
        size_t length = static_cast<size_t>(p - start);
        if (!aes_->encrypt(boots_, time, salt, start, start, length)) die("encryption failed");
        BackWriter w(out_.data(), start);
        w.header(tlv::kOctetString, length);
        return wrap_v3(w, p, 0x07, time, Bytes(salt, sizeof salt));
    }

    template <typename OnBinding>
    bool read_v3(Bytes answer, const uint8_t id[4], OnBinding &&on_binding) {
        Cursor outer(answer), top, global, security, params;
        Bytes ignored, flags, security_bytes, auth, salt, cipher;
        uint64_t boots = 0, time = 0;
        int32_t msg_id = 0;
        if (!outer.enter(tlv::kSequence, top) || !top.expect(tlv::kInteger, ignored) ||
            !top.enter(tlv::kSequence, global) || !global.int32_value(msg_id) ||
            msg_id != static_cast<int32_t>(request_id_) || !global.expect(tlv::kInteger, ignored) ||
            !global.expect(tlv::kOctetString, flags) || flags.size() != 1 || (flags[0] & 0x03) != 0x03 ||
            !top.expect(tlv::kOctetString, security_bytes))
            return false;
        security = Cursor(security_bytes);
        if (!security.enter(tlv::kSequence, params) || !params.expect(tlv::kOctetString, ignored) ||
            !params.unsigned_value(tlv::kInteger, boots) || !params.unsigned_value(tlv::kInteger, time) ||
            !params.expect(tlv::kOctetString, ignored) || !params.expect(tlv::kOctetString, auth) ||
            auth.size() != usm::kDigestLength || !params.expect(tlv::kOctetString, salt) ||
            salt.size() != usm::kSaltLength || !top.expect(tlv::kOctetString, cipher))
            return false;
        if (!hmac_->verify(answer, static_cast<size_t>(auth.data() - answer.data()))) return false;
        if (!aes_->decrypt(static_cast<uint32_t>(boots), static_cast<uint32_t>(time),
                           std::span<const uint8_t, usm::kSaltLength>(salt.data(), usm::kSaltLength),
                           cipher.data(), plain_.data(), cipher.size()))
            return false;
        Cursor decrypted(plain_.data(), plain_.data() + cipher.size()), scoped;
        return decrypted.enter(tlv::kSequence, scoped) && scoped.expect(tlv::kOctetString, ignored) &&
               scoped.expect(tlv::kOctetString, ignored) && read_response_pdu(scoped, id, on_binding);
    }

    // RFC 3414 4: an unauthenticated, empty GET with no engine ID; the
    // agent's Report names its engine ID, boots and time.
    void discover() {
        // Built with the engine ID, user, boots and time all still empty.
        request_id_ = (request_id_ + 1) & 0x7FFFFFFF;
        uint8_t *end = out_.data() + out_.size();
        BackWriter w(out_.data(), end);
        w.header(tlv::kSequence, 0);  // no bindings
        w.int_tlv(tlv::kInteger, 0);
        w.int_tlv(tlv::kInteger, 0);
        w.int_tlv(tlv::kInteger, static_cast<int64_t>(request_id_));
        w.header(tlv::kGetRequest, static_cast<size_t>(end - w.position()));
        w.header(tlv::kOctetString, 0);  // contextName
        w.header(tlv::kOctetString, 0);  // contextEngineID
        w.header(tlv::kSequence, static_cast<size_t>(end - w.position()));
        Bytes probe = wrap_v3(w, end, 0x04, 0, {});
        if (send(fd_, probe.data(), probe.size(), 0) < 0) die("send failed");
        ssize_t n = recv(fd_, in_.data(), in_.size(), 0);
        if (n <= 0) die("no answer to discovery");
        Cursor outer(Bytes(in_.data(), static_cast<size_t>(n))), top, global, security, params;
        Bytes ignored, security_bytes, engine_id;
        uint64_t boots = 0, time = 0;
        if (!outer.enter(tlv::kSequence, top) || !top.expect(tlv::kInteger, ignored) ||
            !top.enter(tlv::kSequence, global) || !top.expect(tlv::kOctetString, security_bytes))
            die("bad discovery answer");
        security = Cursor(security_bytes);
        if (!security.enter(tlv::kSequence, params) || !params.expect(tlv::kOctetString, engine_id) ||
            !params.unsigned_value(tlv::kInteger, boots) || !params.unsigned_value(tlv::kInteger, time))
            die("bad discovery answer");
        engine_id_.assign(engine_id.begin(), engine_id.end());
        boots_ = static_cast<uint32_t>(boots);
        engine_time_ = static_cast<uint32_t>(time);
        learned_at_ = Clock::now();
        user_ = o_.v3_user;
        usm::LocalizedKeys keys = usm::derive_keys(o_.v3_auth_pass, o_.v3_priv_pass, engine_id_);
        hmac_ = std::make_unique<usm::HmacSha96>(std::span<const uint8_t, usm::kShaLength>(keys.auth));
        aes_ = std::make_unique<usm::AesCfb128>(std::span<const uint8_t, usm::kAesKeyLength>(keys.priv));
    }

    const Options &o_;
    int fd_;
    uint32_t request_id_ = 0;
    std::vector<uint8_t> out_ = std::vector<uint8_t>(65536);
    std::vector<uint8_t> in_ = std::vector<uint8_t>(65536);
    std::vector<uint8_t> plain_ = std::vector<uint8_t>(65536);
    // SNMPv3 only.
    std::string user_;
    std::vector<uint8_t> engine_id_;
    uint32_t boots_ = 0, engine_time_ = 0;
    Clock::time_point learned_at_;
    uint64_t salt_ = 0x0123456789ABCDEFull;
    std::unique_ptr<usm::HmacSha96> hmac_;
    std::unique_ptr<usm::AesCfb128> aes_;
};

size_t run_one(Manager &manager, const Options &o, const std::vector<uint8_t> &get_oid) {
    switch (o.scenario) {
        case Scenario::walk:
            return manager.walk(false);
        case Scenario::bulkwalk:
            return manager.walk(true);
        case Scenario::get:
            return manager.gets(o.gets, get_oid);
    }
    return 0;
}

// One run: every manager at once, one thread each. Returns the seconds the
// whole run took; counts gets what each manager found.
double run_all(std::vector<std::unique_ptr<Manager>> &managers, const Options &o,
               const std::vector<uint8_t> &get_oid, std::vector<size_t> &counts) {
    counts.assign(managers.size(), 0);
    auto start = Clock::now();
    if (managers.size() == 1) {
        counts[0] = run_one(*managers[0], o, get_oid);
    } else {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < managers.size(); ++i)
            threads.emplace_back([&, i] { counts[i] = run_one(*managers[i], o, get_oid); });
        for (auto &thread : threads) thread.join();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// User and system time of the whole process so far, in seconds.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int main(int argc, char **argv) {
    Options o = parse(argc, argv);
    std::vector<uint8_t> get_oid = encode_oid(o.oid);
    std::vector<std::unique_ptr<Manager>> managers;
    for (int i = 0; i < o.threads; ++i) managers.push_back(std::make_unique<Manager>(o));

    std::vector<size_t> counts;
    run_all(managers, o, get_oid, counts);  // warm-up
    std::vector<double> seconds, cpu;
    double spent = 0;
    for (int i = 0; i < o.repeat && (i == 0 || spent < o.budget); ++i) {
        double cpu_before = cpu_seconds();
        seconds.push_back(run_all(managers, o, get_oid, counts));
        cpu.push_back(cpu_seconds() - cpu_before);
        spent += seconds.back();
    }

    std::printf("{\"seconds\": [");
    for (size_t i = 0; i < seconds.size(); ++i) std::printf("%s%.9f", i ? ", " : "", seconds[i]);
    std::printf("], \"cpu\": [");
    for (size_t i = 0; i < cpu.size(); ++i) std::printf("%s%.6f", i ? ", " : "", cpu[i]);
    std::printf("], \"counts\": [");
    for (size_t i = 0; i < counts.size(); ++i) std::printf("%s%zu", i ? ", " : "", counts[i]);
    std::printf("]}\n");
    return 0;
}
