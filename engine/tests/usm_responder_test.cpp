// SNMPv3 sessions through the whole exchange against a scripted agent on
// loopback that sends what a well-behaved agent never does: answers with a
// bad digest, answers replayed from earlier requests, Reports snmpsim cannot
// send.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "agent_process.h"
#include "kestrum/session.h"
#include "loopback_socket.h"
#include "security/usm/engine_cache.h"
#include "security/usm/processor.h"
#include "usm_test_support.h"

namespace {

using namespace usm_test;
using namespace std::chrono_literals;
using kestrum::test::make_request;
using kestrum::test::PduPtr;
using kestrum::test::string_value;

// A UDP socket on 127.0.0.1 served by a thread: discovery probes get the
// agent's Report, every other request goes to the script.
class V3Responder {
public:
    using Script = std::function<void(V3Responder &, const Received &)>;

    // The thread starts last, once fd_ and port_ are set, because serve() uses the socket at once.
    // The agent is held by reference and used from that thread, so it must be declared before the
    // responder and outlive it.
    V3Responder(FakeAgent &agent, Script script) : agent_(agent), script_(std::move(script)) {
        fd_ = kestrum::test::bind_loopback(SOCK_DGRAM, port_);
        thread_ = std::thread([this] { serve(); });
    }
    // Joining before the close keeps serve() from polling a descriptor that is already gone. The
    // join waits for a running script to return, or for at most one 20 ms poll.
    ~V3Responder() {
        stopping_ = true;
        thread_.join();
        close(fd_);
    }

    std::string peer() const { return "udp:127.0.0.1:" + std::to_string(port_); }
    FakeAgent &agent() { return agent_; }
    // Replies go to from_, the sender of the datagram being served. from_ has no lock, so call
    // this on the serving thread, which is where scripts run.
    void send(const std::vector<uint8_t> &wire) {
        sendto(fd_, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr *>(&from_), from_length_);
    }
    // Counts what reaches the script, retries included; discovery probes and requests the agent
    // cannot read are left out.
    int requests() const { return requests_; }

private:
    void serve() {
        std::vector<uint8_t> buffer(65535);
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            // recvfrom overwrites the length with the size of the sender's address, so it is set
            // back to the full capacity for each datagram.
            from_length_ = sizeof from_;
            const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr *>(&from_), &from_length_);
            if (n <= 0) continue;
            Received request;
            if (!agent_.read({buffer.data(), static_cast<size_t>(n)}, request)) continue;
            // An empty engine ID marks the probe. The Report carries the agent's engine ID, which
            // the session needs before it can localize its keys.
            if (request.engine_id.empty()) {
                send(agent_.report(request, usm_stat(kUnknownEngineIDs)));
                continue;
            }
            // Raised before the script runs, so a script reads the number of the request it is
            // answering, starting at 1.
            ++requests_;
            script_(*this, request);
        }
    }

    FakeAgent &agent_;
    Script script_;
    int fd_ = -1;
    uint16_t port_ = 0;
    sockaddr_storage from_{};
    socklen_t from_length_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

class Session {
public:
    // The timeout is in microseconds and applies to each try: with the defaults a request is sent
    // once and waits half a second.
    Session(const User &user, const std::string &peer, long timeout_us = 500000, int retries = 0,
            bool forget_engines = true) {
        // The cache is shared by the whole process, so clearing it makes this session discover the
        // agent. Sessions running side by side pass false, or each new one would drop what the
        // others learned.
        if (forget_engines) kestrum::usm::engine_cache().clear();
        kestrum_session_record record = record_for(user, {}, peer.c_str());
        record.timeout = timeout_us;
        record.retries = retries;
        handle_ = snmp_sess_open(&record);
        EXPECT_NE(handle_, nullptr) << kestrum_last_open_error();
    }
    ~Session() { snmp_sess_close(handle_); }

    // GET of sysName.0: the status, and the value on success.
    int get(std::string &value) {
        kestrum_pdu *raw = nullptr;
        const int status =
            snmp_sess_synch_response(handle_, make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.5.0"}), &raw);
        PduPtr response(raw);
        // The response is looked at only after status 0, since raw may still be null after a
        // failure.
        value = status == 0 && response->variables ? string_value(response->variables) : "";
        return status;
    }
    int library_errno() { return kestrum_sess_library_errno(handle_); }
    std::string error_text() {
        int system_errno = 0, library_errno = 0;
        char *text = nullptr;
        snmp_sess_error(handle_, &system_errno, &library_errno, &text);
        std::string copy = text ? text : "";
        free(text);
        return copy;
    }

private:
    void *handle_ = nullptr;
};

const std::vector<uint8_t> kEngineId = {0x80, 0x00, 0x4e, 0x20, 0x04, 'r', 'e', 's', 'p'};

// Before the genuine answer (or instead of it): one with a bad digest and
// the genuine answer to the previous request, replayed.
struct ForgingScript {
    std::atomic<bool> answer_genuinely{true};
    std::mutex lock;
    // The last genuine answer sent, as wire bytes; empty until the first request is answered, so
    // that request gets no replay.
    std::vector<uint8_t> previous;

    // On the second request the session receives "forged", then "genuine 1", then "genuine 2".
    // With the genuine answer last, the session has to get past both others first.
    void operator()(V3Responder &responder, const Received &request) {
        std::lock_guard guard(lock);
        // The message and request IDs match the current request, so the digest is what gives this
        // answer away. The replay below is the reverse: correctly signed, but with the IDs of an
        // earlier request.
        Answer forged{.value = "forged", .corrupt_digest = true};
        responder.send(responder.agent().answer(request, forged));
        if (!previous.empty()) responder.send(previous);
        std::vector<uint8_t> genuine =
            responder.agent().answer(request, {.value = "genuine " + std::to_string(responder.requests())});
        // Only answers sent are replayed later: an answer to an earlier try
        // of the same request would be a genuine one.
        if (answer_genuinely) {
            responder.send(genuine);
            previous = std::move(genuine);
        }
    }
};

TEST(UsmResponder, ForgedAndReplayedAnswersAreDroppedAndTheGenuineOneTaken) {
    User user;  // SHA / AES
    FakeAgent agent(kEngineId, user);
    ForgingScript script;
    // ForgingScript holds a mutex and an atomic, so it cannot be copied into a std::function. The
    // reference also lets a test change the flag the serving thread reads.
    V3Responder responder(agent, std::ref(script));
    Session session(user, responder.peer());
    for (int i = 1; i <= 3; ++i) {
        std::string value;
        ASSERT_EQ(session.get(value), 0) << session.error_text();
        // The number comes from the responder's count, so it equals i only when each request was
        // sent once and took its own answer.
        EXPECT_EQ(value, "genuine " + std::to_string(i));
    }
    EXPECT_EQ(responder.requests(), 3);  // no retries were needed
}

TEST(UsmResponder, ForgedAndReplayedAnswersAloneEndInATimeout) {
    User user;
    user.level = KESTRUM_SEC_LEVEL_AUTHNOPRIV;
    user.auth = KESTRUM_AUTH_SHA256;
    FakeAgent agent(kEngineId, user);
    ForgingScript script;
    V3Responder responder(agent, std::ref(script));
    Session session(user, responder.peer(), 300000, 1);
    std::string value;
    ASSERT_EQ(session.get(value), 0);  // answered genuinely, and kept for replay
    script.answer_genuinely = false;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(session.get(value), 2);
    // Two tries of 300 ms make 600 ms; the bound leaves 10 ms of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 590ms);  // both tries waited out
    EXPECT_EQ(session.library_errno(), KESTRUM_ERR_TIMEOUT);
    // One for the GET that was answered, two for the tries of the one that was not.
    EXPECT_EQ(responder.requests(), 3);
}

TEST(UsmResponder, RefusalReportsEndTheRequestWithTheirText) {
    struct Case {
        kestrum_oid counter;
        int error;
    } cases[] = {
        {kUnsupportedSecLevels, KESTRUM_ERR_UNSUPPORTED_SEC_LEVEL},
        {kDecryptionErrors, KESTRUM_ERR_DECRYPTION},
    };
    for (const auto &c : cases) {
        User user;
        FakeAgent agent(kEngineId, user);
        V3Responder responder(agent, [&](V3Responder &r, const Received &request) {
            r.send(r.agent().report(request, usm_stat(c.counter)));
        });
        // With 3 retries allowed, a session that ignored the Report would send again after 2 s and
        // raise the count above 1.
        Session session(user, responder.peer(), 2000000, 3);
        std::string value;
        EXPECT_EQ(session.get(value), 1);
        EXPECT_EQ(session.library_errno(), c.error);
        EXPECT_EQ(session.error_text(), snmp_api_errstring(c.error));
        EXPECT_EQ(responder.requests(), 1);  // ended at once: no retry
    }
}

TEST(UsmResponder, SessionsInParallelThreadsShareWhatDiscoveryLearns) {
    User user;
    FakeAgent agent(kEngineId, user);
    V3Responder responder(agent,
                          [](V3Responder &r, const Received &request) { r.send(r.agent().answer(request)); });
    kestrum::usm::engine_cache().clear();
    constexpr int kThreads = 8, kRequests = 25;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            Session session(user, responder.peer(), 2000000, 2, false);
            for (int i = 0; i < kRequests; ++i) {
                std::string value;
                // Threads count successes instead of asserting; after the joins the total must be
                // 8 * 25 = 200.
                if (session.get(value) == 0 && value == "answer") ++answered;
            }
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(answered, kThreads * kRequests);
    // A session opened now finds the engine already known.
    int error = 0;
    const std::string peer = responder.peer();
    kestrum_session_record record = record_for(user, {}, peer.c_str());
    // The record names no engine ID, so discovery can be skipped only with one taken from the
    // cache.
    EXPECT_FALSE(kestrum::usm::make_usm_processor(record, &error)->needs_discovery());
}

}  // namespace
