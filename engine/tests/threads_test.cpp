// Sessions used from many threads: parallel requests on separate sessions,
// turns taken on a shared one, and a close while another thread waits.
// Built with -DKESTRUM_SANITIZE=thread this is the data-race check.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kestrum/session.h"
#include "udp_responder.h"

namespace {

using namespace std::chrono_literals;
using kestrum::test::make_request;
using kestrum::test::oid_text;
using kestrum::test::PduPtr;
using kestrum::test::string_value;
using kestrum::test::UdpResponder;

void *open_session(const std::string &peer, long timeout_us, int retries = 0) {
    kestrum_session_record record;
    snmp_sess_init(&record);
    record.peer_name = peer.c_str();
    record.timeout = timeout_us;
    record.retries = retries;
    void *handle = snmp_sess_open(&record);
    // A failed open is recorded but does not end the test, because this helper returns a value and
    // the fatal assertions need a void function. The caller then gets the null handle.
    EXPECT_NE(handle, nullptr) << kestrum_last_open_error();
    return handle;
}

// Sends one GET of name; true when the answer is the responder's for name.
bool get_matches(void *handle, const std::string &name, std::string *problem) {
    kestrum_pdu *raw = nullptr;
    int result = snmp_sess_synch_response(handle, make_request(KESTRUM_PDU_GET, {name}), &raw);
    // Takes over the response straight after the call, so the early returns below need no free of
    // their own.
    PduPtr response(raw);
    // Checked before the response is touched: raw started as null and may still be null when the
    // exchange failed.
    if (result != 0) {
        *problem = "result " + std::to_string(result) + " for " + name;
        return false;
    }
    const kestrum_variable *v = response->variables;
    // Both the name and the value are compared with what was asked, so an answer meant for another
    // thread's request counts as wrong. The null test comes first because the other two read
    // through v.
    if (!v || oid_text(v->name, v->name_length) != name || string_value(v) != "value of " + name) {
        *problem = "wrong answer for " + name;
        return false;
    }
    // The problem text is left alone on success. It therefore keeps the last failure, and stays
    // empty if there was none, which the callers' final checks build on.
    return true;
}

TEST(Threads, EightThreadsOnTheirOwnSessions) {
    UdpResponder agent(UdpResponder::answer_all());
    constexpr int threads = 8, requests = 300;
    std::atomic<int> good{0};
    // One slot per thread, sized before the threads start: each worker writes its own element and
    // the vector never reallocates, so no lock is needed.
    std::vector<std::string> problems(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            void *handle = open_session(agent.peer(), 2000000, 2);
            for (int i = 0; i < requests; ++i) {
                // The name encodes thread and request, so no two requests ask for the same thing:
                // thread 3 on pass 17 asks for 1.3.6.1.4.1.9999.3.17.
                if (get_matches(handle, "1.3.6.1.4.1.9999." + std::to_string(t) + "." + std::to_string(i),
                                &problems[t])) {
                    ++good;
                }
            }
            snmp_sess_close(handle);
        });
    }
    for (auto &w : workers) w.join();
    EXPECT_EQ(good, threads * requests);
    for (const std::string &p : problems) EXPECT_EQ(p, "");
}

TEST(Threads, RequestsOnDifferentSessionsWaitInParallel) {
    // Eight agents that each take 300 ms to answer. Requests on different
    // sessions must be in flight together: the agents see several of them at
    // once, where a shared lock would let them see only one at a time.
    std::atomic<int> in_flight{0}, most_in_flight{0};
    std::vector<std::unique_ptr<UdpResponder>> agents;
    for (int i = 0; i < 8; ++i) {
        agents.push_back(std::make_unique<UdpResponder>([&](UdpResponder &r, const UdpResponder::Request &q) {
            int now = ++in_flight;
            int seen = most_in_flight.load();
            // Raises the maximum to now without a lock. A failed exchange reloads seen: with now =
            // 3 and seen = 1, if another thread has stored 4, seen becomes 4 and the loop ends
            // with the larger value kept. A spurious failure just goes round again.
            while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(300ms);
            // The count drops before the reply leaves, so a request that is sent only after this
            // answer cannot overlap it in the count. Exchanges run strictly one after another
            // would therefore peak at 1.
            --in_flight;
            r.reply(q);
        }));
    }
    std::vector<void *> handles;
    for (auto &a : agents) handles.push_back(open_session(a->peer(), 3000000));
    std::atomic<int> good{0};
    std::vector<std::thread> workers;
    for (void *h : handles) {
        workers.emplace_back([&, h] {
            std::string problem;
            if (get_matches(h, "1.3.6.1.2.1.1.1.0", &problem)) ++good;
        });
    }
    for (auto &w : workers) w.join();
    EXPECT_EQ(good, 8);
    // Two is enough to rule out one-at-a-time waiting. Asking for eight would make the test depend
    // on how quickly the threads get scheduled.
    EXPECT_GE(most_in_flight.load(), 2);
    for (void *h : handles) snmp_sess_close(h);
}

TEST(Threads, ThreadsSharingASessionTakeTurns) {
    UdpResponder agent(UdpResponder::answer_all());
    void *handle = open_session(agent.peer(), 2000000, 2);
    std::atomic<int> good{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            std::string problem;
            for (int i = 0; i < 200; ++i) {
                if (get_matches(handle, "1.3.6.1.4.1.7." + std::to_string(t) + "." + std::to_string(i),
                                &problem)) {
                    ++good;
                }
            }
        });
    }
    for (auto &w : workers) w.join();
    EXPECT_EQ(good, 800);
    // The session may retry twice, so a lost answer could still end as a good result. The request
    // count would then exceed 4 * 200 = 800 and show it.
    EXPECT_EQ(agent.requests(), 800);  // no retries were needed: nobody stole another's answer
    snmp_sess_close(handle);
}

TEST(Threads, ClosingASessionWhileAnotherThreadWaitsIsSafe) {
    UdpResponder silent([](UdpResponder &, const UdpResponder::Request &) {});
    void *handle = open_session(silent.peer(), 500000);
    // Starts at a value that neither of the outcomes checked below uses, so a thread that stored
    // nothing cannot pass.
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        kestrum_pdu *raw = nullptr;
        result = snmp_sess_synch_response(handle, make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.1.0"}), &raw);
        snmp_free_pdu(raw);
    });
    // Gives the waiter time to get into its 500 ms wait. If the close came first, the waiter would
    // get 1, as the request on the closed handle does below, and not the time-out result 2.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(snmp_sess_close(handle), 1);
    // The second close happens while the waiter may still be in its exchange, and the handle must
    // already count as closed.
    EXPECT_EQ(snmp_sess_close(handle), 0);
    waiter.join();
    EXPECT_EQ(result, 2);  // the exchange ran to its time-out on the session it held
    kestrum_pdu *raw = nullptr;
    EXPECT_EQ(snmp_sess_synch_response(handle, make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.1.0"}), &raw),
              1);
    EXPECT_EQ(kestrum_sess_library_errno(handle), KESTRUM_ERR_NO_SUCH_SESSION);
}

// Opens and closes overlap here across 8 threads with 50 rounds each, so handles come and go while
// others are in use. 8 * 50 = 400 good answers are due.
TEST(Threads, OpeningAndClosingFromManyThreads) {
    UdpResponder agent(UdpResponder::answer_all());
    std::vector<std::thread> workers;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&] {
            std::string problem;
            for (int i = 0; i < 50; ++i) {
                void *h = open_session(agent.peer(), 2000000, 2);
                if (get_matches(h, "1.3.6.1.2.1.1.5.0", &problem)) ++good;
                snmp_sess_close(h);
            }
        });
    }
    for (auto &w : workers) w.join();
    EXPECT_EQ(good, 400);
}

}  // namespace
