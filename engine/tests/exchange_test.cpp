// The synchronous exchange: what it does with each verdict of a message
// processor, and how community sessions match answers to their requests
// against scripted agents on loopback.
#include "session/exchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>

#include "kestrum/session.h"
#include "udp_responder.h"

namespace {

using namespace std::chrono_literals;
using kestrum::MessageProcessor;
using kestrum::Verdict;
using kestrum::session::ExchangeLimits;
using kestrum::session::run_exchange;
using kestrum::test::make_request;
using kestrum::test::PduPtr;
using kestrum::test::UdpResponder;
using kestrum::test::variables;
using kestrum::transport::Clock;
using kestrum::transport::Failure;
using kestrum::transport::Received;

// ---- the exchange loop against a scripted transport and processor ----

// Delivers, after each send, the replies queued for it; then times out at once.
class ScriptedTransport : public kestrum::transport::Transport {
public:
    // Each message handed to send, discovery and requests alike, in order. The tests compare it to
    // see what went out and how often.
    std::vector<std::vector<uint8_t>> sent;
    // One entry per send, whatever is sent. An empty entry lets that send go unanswered, and once
    // the queue runs out all further sends do.
    std::deque<std::vector<std::vector<uint8_t>>> replies_per_send;

    kestrum::transport::Style style() const override { return kestrum::transport::Style::datagram; }
    int send(std::span<const uint8_t> message, Failure &) override {
        sent.emplace_back(message.begin(), message.end());
        // Replies not yet read belong to the send before and are dropped, so each try sees only
        // what was scripted for it.
        pending_.clear();
        if (!replies_per_send.empty()) {
            for (auto &r : replies_per_send.front()) pending_.push_back(r);
            replies_per_send.pop_front();
        }
        return 0;
    }
    // Ignores the deadline and reports a time-out as soon as nothing is pending, so the tests run
    // through their retries without waiting.
    Received receive(Clock::time_point, std::span<const uint8_t> &message, Failure &) override {
        if (pending_.empty()) return Received::timeout;
        // Copied before the pop because message is only a view: it must point at bytes that stay
        // alive until the next receive.
        current_ = pending_.front();
        pending_.pop_front();
        message = current_;
        return Received::message;
    }
    const std::string &peer_text() const override { return text_; }

private:
    std::deque<std::vector<uint8_t>> pending_;
    std::vector<uint8_t> current_;
    std::string text_ = "scripted";
};

// Encodes a request as {'R', try number} and discovery as {'D'}; judges a
// message by its first byte: 'a' accept, 'd' drop, 'r' resend, 'f' fail,
// and for discovery 'A' accept.
class ScriptedProcessor : public MessageProcessor {
public:
    // Counts down by one for each accepted discovery reply; needs_discovery holds while it is
    // above zero.
    int discovery_rounds_needed = 0;
    // When not zero, encode_request returns it and leaves both the wire and the counter alone.
    int encode_error = 0;
    // Becomes the second byte of each request, so the sent list shows whether a try was encoded
    // afresh or the old bytes were sent again.
    int encodings = 0;

    bool needs_discovery() const override { return discovery_rounds_needed > 0; }
    int encode_discovery(std::vector<uint8_t> &wire) override {
        wire = {'D'};
        return 0;
    }
    // Looks at the first byte without a length check, so scripts must not queue empty messages. A
    // reply other than 'A' leaves the count of rounds as it was.
    Verdict process_discovery(std::span<const uint8_t> wire, int *) override {
        if (wire[0] != 'A') return Verdict::drop;
        --discovery_rounds_needed;
        return Verdict::accept;
    }
    int encode_request(kestrum_pdu &, std::vector<uint8_t> &wire) override {
        if (encode_error) return encode_error;
        wire = {'R', static_cast<uint8_t>(++encodings)};
        return 0;
    }
    // Only 'a' creates a response, which then belongs to the caller, and only 'f' sets the library
    // error. 'd' and unlisted bytes fall to the default and are dropped.
    Verdict process_incoming(std::span<const uint8_t> wire, const kestrum_pdu &, kestrum_pdu **response,
                             int *library_error) override {
        switch (wire[0]) {
            case 'a':
                *response = snmp_pdu_create(KESTRUM_PDU_RESPONSE);
                return Verdict::accept;
            case 'r':
                return Verdict::resend;
            case 'f':
                *library_error = KESTRUM_ERR_UNKNOWN_USER;
                return Verdict::fail;
            default:
                return Verdict::drop;
        }
    }
};

// What run_exchange returned and reported, with the response owned so that a failing test does not
// leak it.
struct Outcome {
    int result;
    Failure failure;
    PduPtr response;
};

Outcome exchange(ScriptedTransport &transport, ScriptedProcessor &processor, int retries = 2) {
    // run_exchange takes the request by reference, so it is owned and freed here.
    PduPtr request(make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.1.0"}));
    std::vector<uint8_t> wire;
    kestrum_pdu *response = nullptr;
    Outcome outcome;
    // retries counts the tries after the first. The 10 ms have no effect on the running time,
    // because the scripted transport does not wait.
    outcome.result = run_exchange(transport, processor, *request, ExchangeLimits{retries, 10ms}, wire,
                                  &response, outcome.failure);
    outcome.response.reset(response);
    return outcome;
}

using Bytes = std::vector<std::vector<uint8_t>>;

TEST(ExchangeLoop, RetriesWithAFreshEncodingEachTryThenTimesOut) {
    ScriptedTransport transport;
    ScriptedProcessor processor;
    Outcome o = exchange(transport, processor, 2);
    EXPECT_EQ(o.result, 2);
    EXPECT_EQ(o.failure.library_error, KESTRUM_ERR_TIMEOUT);
    EXPECT_EQ(o.failure.text, "timeout");
    // Two retries make three sends. The numbers 1, 2 and 3 show that each was encoded anew; resent
    // bytes would repeat {'R', 1}.
    EXPECT_EQ(transport.sent, (Bytes{{'R', 1}, {'R', 2}, {'R', 3}}));
    EXPECT_FALSE(o.response);
}

TEST(ExchangeLoop, FollowsEachVerdict) {
    {  // drops are skipped, the accept ends the exchange
        ScriptedTransport transport;
        ScriptedProcessor processor;
        // The braces nest as sends, then messages, then bytes: one send that is answered by three
        // messages.
        transport.replies_per_send = {{{'d'}, {'d'}, {'a'}}};
        Outcome o = exchange(transport, processor);
        EXPECT_EQ(o.result, 0);
        EXPECT_TRUE(o.response);
        EXPECT_EQ(transport.sent.size(), 1u);
    }
    {  // resend: encoded and sent again at once, without using up a retry
        ScriptedTransport transport;
        ScriptedProcessor processor;
        transport.replies_per_send = {{{'r'}}, {{'a'}}};
        // With no retries allowed, the second send can only come from the resend verdict. If that
        // used up a try, the 'a' would not be reached.
        Outcome o = exchange(transport, processor, 0);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(transport.sent, (Bytes{{'R', 1}, {'R', 2}}));
    }
    {  // fail: ends with the processor's error
        ScriptedTransport transport;
        ScriptedProcessor processor;
        // The 'a' behind the 'f' would make the exchange succeed if the loop read on after a
        // failure.
        transport.replies_per_send = {{{'d'}, {'f'}, {'a'}}};
        Outcome o = exchange(transport, processor);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.failure.library_error, KESTRUM_ERR_UNKNOWN_USER);
        EXPECT_EQ(o.failure.text, snmp_api_errstring(KESTRUM_ERR_UNKNOWN_USER));
        EXPECT_FALSE(o.response);
    }
    {  // an encoding error: nothing is sent
        ScriptedTransport transport;
        ScriptedProcessor processor;
        processor.encode_error = KESTRUM_ERR_V2_IN_V1;
        Outcome o = exchange(transport, processor);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.failure.library_error, KESTRUM_ERR_V2_IN_V1);
        // The text names the command of the request at hand, a GET here, while the error code is
        // the same as for a refused GETBULK.
        EXPECT_EQ(o.failure.text, "GET requests do not exist in SNMPv1");
        EXPECT_TRUE(transport.sent.empty());
    }
}

TEST(ExchangeLoop, AnAgentThatKeepsAskingForResendsIsCutOff) {
    ScriptedTransport transport;
    ScriptedProcessor processor;
    // Has to be more than the sends the loop allows. If the script ran out first, the exchange
    // would end in a time-out and not in the error this test is about.
    for (int i = 0; i < 20; ++i) transport.replies_per_send.push_back({{'r'}});
    Outcome o = exchange(transport, processor);
    EXPECT_EQ(o.result, 1);
    EXPECT_NE(o.failure.text.find("kept asking"), std::string::npos) << o.failure.text;
    // The first send plus max_resends repeats; the next demand for a resend ends the exchange.
    EXPECT_EQ(transport.sent.size(), size_t(kestrum::session::max_resends) + 1);
}

TEST(ExchangeLoop, DiscoversFirstWhenTheProcessorNeedsIt) {
    {  // two rounds (engine ID, then time), each retried on time-out, then the request
        ScriptedTransport transport;
        ScriptedProcessor processor;
        processor.discovery_rounds_needed = 2;
        // The first 'D' gets no answer and is retried. The second gets 'x', which is dropped, then
        // 'A', leaving one round. The third gets 'A', leaving none, and the fourth send is the
        // request, still numbered 1 because discovery does not go through encode_request.
        transport.replies_per_send = {{}, {{'x'}, {'A'}}, {{'A'}}, {{'a'}}};
        Outcome o = exchange(transport, processor);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(transport.sent, (Bytes{{'D'}, {'D'}, {'D'}, {'R', 1}}));
    }
    {  // discovery that is never answered is a time-out; no request goes out
        ScriptedTransport transport;
        ScriptedProcessor processor;
        processor.discovery_rounds_needed = 1;
        Outcome o = exchange(transport, processor, 1);
        EXPECT_EQ(o.result, 2);
        // One retry means two discovery sends, and the absence of an 'R' shows that the request
        // waits for discovery to finish.
        EXPECT_EQ(transport.sent, (Bytes{{'D'}, {'D'}}));
    }
    {  // a processor that never finishes discovering is stopped
        ScriptedTransport transport;
        ScriptedProcessor processor;
        // Far more rounds than the loop permits, so each reply is accepted and yet discovery is
        // not done. The loop's own limit has to end it, with an error and not a time-out.
        processor.discovery_rounds_needed = 100;
        for (int i = 0; i < 10; ++i) transport.replies_per_send.push_back({{'A'}});
        Outcome o = exchange(transport, processor);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.failure.library_error, KESTRUM_ERR_DISCOVERY);
        EXPECT_EQ(transport.sent.size(), size_t(kestrum::session::max_discovery_rounds));
    }
}

TEST(ExchangeLoop, OverlappedWorkRunsOnceAfterTheFirstSendingOrAtTheEnd) {
    struct Count {
        ScriptedTransport *transport;
        int runs = 0;
        size_t sent_when_run = 0;
        // A static function taking an untyped pointer, because the exchange takes the work as a
        // function together with its context.
        static void run(void *self) {
            auto *c = static_cast<Count *>(self);
            ++c->runs;
            // The number of sends so far tells at which point of the exchange the work was run.
            c->sent_when_run = c->transport->sent.size();
        }
    };
    auto exchange_with_work = [](ScriptedTransport &transport, ScriptedProcessor &processor, Count &count) {
        PduPtr request(make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.1.0"}));
        std::vector<uint8_t> wire;
        kestrum_pdu *response = nullptr;
        Failure failure;
        int result = run_exchange(transport, processor, *request, ExchangeLimits{2, 10ms}, wire, &response,
                                  failure, {Count::run, &count});
        snmp_free_pdu(response);
        return result;
    };
    {  // discovery first, then the request: the work follows the request's first sending only
        ScriptedTransport transport;
        ScriptedProcessor processor;
        processor.discovery_rounds_needed = 1;
        // Send 1 is the discovery and is answered. Send 2 is the request and times out, send 3 is
        // told to resend, and send 4 is accepted. The work must run at a count of 2 and not again
        // after sends 3 and 4.
        transport.replies_per_send = {{{'A'}}, {}, {{'r'}}, {{'a'}}};
        Count count{&transport};
        EXPECT_EQ(exchange_with_work(transport, processor, count), 0);
        EXPECT_EQ(count.runs, 1);
        EXPECT_EQ(count.sent_when_run, 2u);  // the discovery and the request
        EXPECT_EQ(transport.sent.size(), 4u);
    }
    {  // nothing goes out: the work still runs, once
        ScriptedTransport transport;
        ScriptedProcessor processor;
        // A caller can rely on the work having been done whatever the result, so it runs at the
        // end even though no send took place.
        processor.encode_error = KESTRUM_ERR_V2_IN_V1;
        Count count{&transport};
        EXPECT_EQ(exchange_with_work(transport, processor, count), 1);
        EXPECT_EQ(count.runs, 1);
        EXPECT_EQ(count.sent_when_run, 0u);
    }
}

// ---- community sessions against scripted agents ----

struct Session {
    // Open to the tests, since some of them pass it straight to library calls that this wrapper
    // does not cover.
    void *handle = nullptr;
    Session(const std::string &peer, long version, long timeout_us, int retries,
            const char *community = "public") {
        kestrum_session_record record;
        // Initialises the whole record, so it has to run before the fields are set.
        snmp_sess_init(&record);
        record.peer_name = peer.c_str();
        record.version = version;
        record.timeout = timeout_us;
        record.retries = retries;
        record.community = reinterpret_cast<const uint8_t *>(community);
        record.community_length = std::strlen(community);
        handle = snmp_sess_open(&record);
        EXPECT_NE(handle, nullptr) << kestrum_last_open_error();
    }
    ~Session() { snmp_sess_close(handle); }

    int request(kestrum_pdu *pdu, PduPtr &response) {
        // Null unless the library stores an answer, so a failure also clears whatever response
        // held before.
        kestrum_pdu *raw = nullptr;
        int result = snmp_sess_synch_response(handle, pdu, &raw);
        response.reset(raw);
        return result;
    }
    // Returns the code and the text as a pair, so that one comparison checks both.
    std::pair<int, std::string> error() {
        int system_errno, library_errno;
        char *text;
        snmp_sess_error(handle, &system_errno, &library_errno, &text);
        // The pair takes its own copy of the text, which is then freed.
        std::pair<int, std::string> e{library_errno, text};
        free(text);
        return e;
    }
};

TEST(CommunityExchange, AcceptsOnlyTheAnswerThatMatchesTheRequest) {
    for (long version : {KESTRUM_VERSION_1, KESTRUM_VERSION_2C}) {
        SCOPED_TRACE(version);
        // Eight messages that must be dropped come before the right one. As the session has no
        // retries, treating one of them as the answer or as a failure would end the exchange
        // wrongly.
        UdpResponder agent([](UdpResponder &r, const UdpResponder::Request &q) {
            r.send_raw(q, UdpResponder::answer(q), true);                                // from another port
            r.send_raw(q, UdpResponder::answer(q, KESTRUM_PDU_RESPONSE, 1));             // another request id
            r.send_raw(q, UdpResponder::answer(q, KESTRUM_PDU_RESPONSE, 0, "private"));  // another community
            // On the wire SNMPv1 is 0 and v2c is 1, so 1 - q.version is the other of the two.
            r.send_raw(q, UdpResponder::answer(q, KESTRUM_PDU_RESPONSE, 0, nullptr, 1 - q.version));
            r.send_raw(q, UdpResponder::answer(q, KESTRUM_PDU_TRAP_V2));  // a Trap with the same id
            r.send_raw(q, UdpResponder::answer(q, KESTRUM_PDU_REPORT));
            // The header announces three bytes of content, but only two follow.
            r.send_raw(q, {0x30, 0x03, 0x02, 0x01});  // truncated garbage
            r.send_raw(q, {});                        // an empty datagram
            r.reply(q);
        });
        Session session(agent.peer(), version, 2000000, 0);
        PduPtr response;
        ASSERT_EQ(session.request(make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.6.0"}),
                                  response),
                  0)
            << session.error().second;
        auto vars = variables(response.get());
        ASSERT_EQ(vars.size(), 2u);
        EXPECT_EQ(kestrum::test::string_value(vars[0]), "value of 1.3.6.1.2.1.1.5.0");
        EXPECT_EQ(kestrum::test::string_value(vars[1]), "value of 1.3.6.1.2.1.1.6.0");
        EXPECT_EQ(response->command, KESTRUM_PDU_RESPONSE);
        // Shows that the dropped messages did not make the session send its request again.
        EXPECT_EQ(agent.requests(), 1);
        EXPECT_EQ(session.error().first, 0);
    }
}

TEST(CommunityExchange, DroppedMessagesDoNotRestartTheClock) {
    // An agent that answers every request with a stream of wrong ids.
    UdpResponder agent([](UdpResponder &r, const UdpResponder::Request &q) {
        for (int i = 1; i <= 15; ++i) {
            // i starts at 1, so the id is off by at least one in each message and none of them
            // matches.
            r.send_raw(q, UdpResponder::answer(q, KESTRUM_PDU_RESPONSE, i));
            std::this_thread::sleep_for(20ms);
        }
    });
    // Two tries of 150 ms, against a stream that lasts 15 times 20 ms, or 300 ms, per request.
    // Messages keep arriving throughout the first try, so a deadline renewed by each of them would
    // not pass in time.
    Session session(agent.peer(), KESTRUM_VERSION_2C, 150000, 1);
    PduPtr response;
    auto start = Clock::now();
    EXPECT_EQ(session.request(make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.1.0"}), response), 2);
    auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 290ms);
    EXPECT_LT(elapsed, 1500ms);  // generous; restarting the clock per message would take far longer
}

TEST(CommunityExchange, TimesOutAfterEveryRetryWithTheSameRequestId) {
    UdpResponder silent([](UdpResponder &, const UdpResponder::Request &) {});
    Session session(silent.peer(), KESTRUM_VERSION_2C, 200000, 2);
    PduPtr response;
    auto start = Clock::now();
    // Cleared first, so that the value checked below must have been set by this request.
    snmp_errno = 0;
    EXPECT_EQ(session.request(make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.1.0"}), response), 2);
    auto elapsed = Clock::now() - start;
    // 600 ms in all, less 10 ms for timer rounding.
    EXPECT_GE(elapsed, 590ms);  // 3 tries of 200 ms
    EXPECT_LT(elapsed, 2000ms);
    EXPECT_FALSE(response);
    EXPECT_EQ(session.error(), (std::pair<int, std::string>{KESTRUM_ERR_TIMEOUT, "timeout"}));
    EXPECT_EQ(kestrum_sess_library_errno(session.handle), KESTRUM_ERR_TIMEOUT);
    EXPECT_EQ(snmp_errno, KESTRUM_ERR_TIMEOUT);

    // The responder works on its own, so it gets a moment to record the last datagram before the
    // ids are read.
    std::this_thread::sleep_for(50ms);
    std::vector<int32_t> ids = silent.request_ids();
    ASSERT_EQ(ids.size(), 3u);
    // A retry repeats the request id, so a late answer to an earlier try still counts as the
    // answer to this request.
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[1], ids[2]);
    EXPECT_GT(ids[0], 0);

    // The next request gets a new id.
    EXPECT_EQ(session.request(make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.1.0"}), response), 2);
    std::this_thread::sleep_for(50ms);
    // The last recorded id belongs to the second request. A fresh one keeps late answers to the
    // first request from matching it.
    EXPECT_NE(silent.request_ids().back(), ids[0]);
}

TEST(CommunityExchange, RefusesGetBulkOnSnmpV1WithoutSendingAnything) {
    UdpResponder agent(UdpResponder::answer_all());
    Session session(agent.peer(), KESTRUM_VERSION_1, 200000, 0);
    PduPtr response;
    kestrum_pdu *bulk = make_request(KESTRUM_PDU_GETBULK, {"1.3.6.1.2.1.1"});
    bulk->error_index = 5;
    EXPECT_EQ(session.request(bulk, response), 1);
    EXPECT_EQ(session.error(),
              (std::pair<int, std::string>{KESTRUM_ERR_V2_IN_V1, "GETBULK requests do not exist in SNMPv1"}));
    // Gives a datagram sent by mistake time to arrive; without the wait a count of zero would
    // prove little.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(agent.requests(), 0);

    // The session stays usable, and a success clears the error.
    ASSERT_EQ(session.request(make_request(KESTRUM_PDU_GETNEXT, {"1.3.6.1.2.1.1"}), response), 0);
    EXPECT_EQ(session.error(), (std::pair<int, std::string>{0, ""}));
}

TEST(CommunityExchange, WorksOverIpv6AndKeepsTheCallersRequestId) {
    UdpResponder agent(UdpResponder::answer_all(), true);
    Session session(agent.peer(), KESTRUM_VERSION_2C, 1000000, 0);
    PduPtr response;
    kestrum_pdu *get = make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.1.0"});
    // An id set by the caller is sent as it is and not replaced by a new one, so the answer
    // carries it too.
    get->request_id = 4242;
    ASSERT_EQ(session.request(get, response), 0) << session.error().second;
    EXPECT_EQ(response->request_id, 4242);
    EXPECT_EQ(response->version, KESTRUM_VERSION_2C);
}

TEST(CommunityExchange, OverlappedWorkMayUseOtherSessionsButNotItsOwn) {
    UdpResponder agent([](UdpResponder &r, const UdpResponder::Request &q) { r.reply(q); });
    Session walking(agent.peer(), KESTRUM_VERSION_2C, 1'000'000, 0);
    Session other(agent.peer(), KESTRUM_VERSION_2C, 1'000'000, 0);
    struct Inside {
        Session *walking, *other;
        // Starts at -1, which is not among the results 0, 1 and 2 seen in these tests, so work
        // that never ran would show up.
        int own_result = -1, other_result = -1;
        static void run(void *self) {
            auto *in = static_cast<Inside *>(self);
            PduPtr answer;
            // This session is in the middle of the exchange that called us, and waiting for its
            // turn here would wait forever. The request has to fail with 1 at once.
            in->own_result =
                in->walking->request(make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.5.0"}), answer);
            // A different session has its own turn and its own exchange, so this one completes
            // while the outer request is still waiting.
            in->other_result =
                in->other->request(make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.5.0"}), answer);
        }
    } inside{&walking, &other};
    kestrum_pdu *response = nullptr;
    int result = snmp_sess_synch_response_overlapped(walking.handle,
                                                     make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.1.0"}),
                                                     &response, Inside::run, &inside);
    // Takes over the response so that it is freed even when a check below fails.
    PduPtr held(response);
    EXPECT_EQ(result, 0);  // the interrupted exchange itself is answered
    EXPECT_EQ(inside.own_result, 1);
    EXPECT_EQ(inside.other_result, 0);
    // The outer request and the one from the other session; the refused one did not reach the
    // agent.
    EXPECT_EQ(agent.requests(), 2);
    // Afterwards the session works as before.
    PduPtr again;
    EXPECT_EQ(walking.request(make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.1.0"}), again), 0);
}

// ---- the interrupt check ----

// Stops the waits of the threads that ask for it, once asked to.
std::atomic<bool> stop_every_thread{false};
// Each thread has its own copy, so setting it stops only the thread that set it. This works
// because the check is called on the waiting thread itself.
thread_local bool stop_this_thread = false;
// The check is a plain function without a context argument, so its state has to live outside it.
// The condition covers both flags: || binds tighter than the conditional operator.
int stop_when_asked() {
    return stop_every_thread.load() || stop_this_thread ? KESTRUM_INTERRUPT_STOP : KESTRUM_INTERRUPT_GO_ON;
}

// Installs stop_when_asked for one test.
struct InterruptCheck {
    InterruptCheck() {
        // Reset before the check is installed, so a flag left set by an earlier test cannot stop
        // the first wait of this one.
        stop_every_thread = false;
        kestrum_set_interrupt_check(stop_when_asked);
    }
    // The check applies to the whole process, so it is removed again even when an ASSERT leaves
    // the test early.
    ~InterruptCheck() { kestrum_set_interrupt_check(nullptr); }
};

TEST(InterruptedExchange, EndsAtOnceWithoutRetriesAndTheNextRequestGetsItsOwnAnswer) {
    InterruptCheck check;
    // The first request's answer comes late, after the second request.
    std::atomic<int> seen{0};
    UdpResponder agent([&](UdpResponder &r, const UdpResponder::Request &q) {
        // The request goes out at about 0 ms and is interrupted at about 100 ms. Its answer comes
        // at about 400 ms, when the session is already waiting for the second one and has to drop
        // it by its id.
        if (seen++ == 0) std::this_thread::sleep_for(400ms);
        r.reply(q);
    });
    Session session(agent.peer(), KESTRUM_VERSION_2C, 10'000'000, 2);
    std::thread asker([] {
        std::this_thread::sleep_for(100ms);
        stop_every_thread = true;
    });
    PduPtr response;
    kestrum_pdu *first = make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.5.0"});
    auto start = Clock::now();
    EXPECT_EQ(session.request(first, response), 1);
    EXPECT_LT(Clock::now() - start, 5s);  // the try alone lasts 10 s, and two more would follow
    // Joined before the flag is cleared below. A thread still running could set it again and stop
    // the second request.
    asker.join();
    EXPECT_FALSE(response);
    EXPECT_EQ(session.error(), (std::pair<int, std::string>{KESTRUM_ERR_INTERRUPTED, "interrupted"}));

    stop_every_thread = false;
    kestrum_pdu *second = make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.6.0"});
    ASSERT_EQ(session.request(second, response), 0) << session.error().second;
    auto vars = variables(response.get());
    ASSERT_EQ(vars.size(), 1u);
    // The value names the second OID, so the late answer to the first request was not taken for
    // it.
    EXPECT_EQ(kestrum::test::string_value(vars[0]), "value of 1.3.6.1.2.1.1.6.0");
    EXPECT_EQ(agent.requests(), 2);  // the interrupted request was sent once
}

TEST(InterruptedExchange, AThreadWaitingForItsTurnOnASessionCanBeStopped) {
    InterruptCheck check;
    UdpResponder silent([](UdpResponder &, const UdpResponder::Request &) {});
    Session session(silent.peer(), KESTRUM_VERSION_2C, 2'000'000, 0);
    std::atomic<bool> waiting_done{false}, turn_taker_first{false};
    // Does not set its own stop flag, so its request runs the full 2 s to a time-out while it
    // holds the session.
    std::thread waiting([&] {
        PduPtr response;
        EXPECT_EQ(session.request(make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.5.0"}), response), 2);
        waiting_done = true;
    });
    // The test needs the other thread to have its turn already; otherwise this thread could get
    // the session first.
    std::this_thread::sleep_for(100ms);  // the first thread's exchange is under way
    stop_this_thread = true;
    PduPtr response;
    // A result of 1 is the interruption. If the stop came only after the other's turn, this call
    // would last nearly 2 s.
    EXPECT_EQ(session.request(make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.6.0"}), response), 1);
    // Read before the join, since waiting_done is true in any case once the thread has ended.
    turn_taker_first = !waiting_done;
    stop_this_thread = false;
    waiting.join();
    EXPECT_TRUE(turn_taker_first);  // it did not wait for the other's time-out
    // Only the first thread's request was sent; the other was stopped before its turn came.
    EXPECT_EQ(silent.requests(), 1);
}

}  // namespace
