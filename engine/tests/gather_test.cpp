// The gather driver against scripted agents on loopback: each job's
// exchange ends in one call of the step, jobs on one session in order, the
// bound on sessions in flight, time-outs beside answers, follow-up
// requests from the step, unknown handles, a step that stops the run, and a
// session another thread holds.
#include "kestrum/gather.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrum/session.h"
#include "udp_responder.h"

namespace {

using namespace std::chrono_literals;
using kestrum::test::make_request;
using kestrum::test::oid_text;
using kestrum::test::UdpResponder;
using kestrum::test::variables;

struct SessionCloser {
    void operator()(void *handle) const { snmp_sess_close(handle); }
};
using SessionPtr = std::unique_ptr<void, SessionCloser>;

// The record borrows the characters of peer, which stay valid until snmp_sess_open returns. A null
// from the open gives an empty pointer whose deleter never runs, so a test can check it with
// ASSERT_TRUE. With the default of no retries a request is sent once, which lets the tests count
// requests exactly.
SessionPtr open_session(const std::string &peer, long timeout_us = 1000000, int retries = 0) {
    kestrum_session_record record;
    snmp_sess_init(&record);
    record.peer_name = peer.c_str();
    record.timeout = timeout_us;
    record.retries = retries;
    return SessionPtr(snmp_sess_open(&record));
}

// What the step saw, in the order it saw it.
struct Step {
    // Index into the list given to kestrum_gather, and equally into handles, because run fills
    // both in the same order. A follow-up request reports under the number of the job it came
    // from, so one number can appear twice.
    size_t job;
    // The tests expect 0 for an answer, 1 for a request that was refused and 2 for a time-out.
    int result;
    std::string first_name;  // of the answer's first variable, "" without an answer
    std::string error_text;
};

// Serves as the context of one run: run fills handles, then the gather calls step with those
// indexes. A recorder is good for a single run, since a second one would append to handles while
// job numbers start again at 0.
struct Recorder {
    std::vector<Step> steps;
    std::vector<void *> handles;  // of each job, for the session's error
    // Jobs whose first answer is followed by one more request, on this name.
    std::vector<std::string> follow_up;

    // Stops the run after this many steps (0: never), first trying a
    // synchronous request on the job's session, which the run holds.
    size_t stop_after = 0;
    int request_inside = -1;
    std::string error_inside;

    // Static because the gather takes a plain function pointer and hands the recorder back as
    // context. What it returns steers the gather: a request is sent for the same job, null lets
    // the session move on.
    static kestrum_pdu *step(void *context, size_t job, int result, kestrum_pdu *response, int *stop) {
        auto *self = static_cast<Recorder *>(context);
        // This step is not in the list yet, hence the + 1: with stop_after at 1 the list is empty
        // and 0 + 1 matches on the very first call.
        if (self->stop_after != 0 && self->steps.size() + 1 == self->stop_after) {
            kestrum_pdu *inner = nullptr;
            self->request_inside = snmp_sess_synch_response(
                self->handles[job], make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.1.0"}), &inner);
            snmp_free_pdu(inner);
            char *text = nullptr;
            // Read straight after the refused request, while its error is still the last one on
            // the session.
            snmp_sess_error(self->handles[job], nullptr, nullptr, &text);
            self->error_inside = text ? text : "";
            std::free(text);
            *stop = 1;
        }
        Step seen{job, result, "", ""};
        // The name is copied out as text here because the response is freed a few lines below.
        // After a time-out there is no response and the name stays empty.
        if (response && response->variables)
            seen.first_name = oid_text(response->variables->name, response->variables->name_length);
        char *text = nullptr;
        snmp_sess_error(self->handles[job], nullptr, nullptr, &text);
        seen.error_text = text ? text : "";
        std::free(text);
        snmp_free_pdu(response);
        self->steps.push_back(seen);
        // follow_up may be shorter than the job list; jobs beyond its end have no follow-up.
        if (job < self->follow_up.size() && !self->follow_up[job].empty()) {
            std::string name = self->follow_up[job];
            // Cleared before the request goes out, because its answer comes back with the same job
            // number. If the name stayed, each answer would ask again and the run would not end.
            self->follow_up[job].clear();
            return make_request(KESTRUM_PDU_GET, {name});
        }
        return nullptr;
    }

    int run(std::vector<std::pair<void *, std::string>> jobs, size_t concurrency) {
        std::vector<kestrum_gather_job> list;
        for (auto &[handle, name] : jobs) {
            handles.push_back(handle);
            list.push_back({handle, make_request(KESTRUM_PDU_GET, {name})});
        }
        return kestrum_gather(list.data(), list.size(), concurrency, step, this);
    }
};

// Answers after a pause, counting the requests that wait at once across
// every responder that shares the counter.
struct InFlight {
    std::atomic<int> now{0};
    std::atomic<int> most{0};

    // The script keeps a pointer to this object, so the tests declare the counter before the
    // agents: locals are destroyed in reverse order, and the counter must outlive the responders
    // that use it.
    UdpResponder::Script slow(std::chrono::milliseconds pause) {
        return [this, pause](UdpResponder &r, const UdpResponder::Request &request) {
            int n = ++now;
            // Raises the maximum without a lock. A failed exchange loads the current value into m:
            // with n at 3 and most at 2 it stores 3, but if another agent has stored 4 meanwhile,
            // m becomes 4 and the loop ends.
            for (int m = most; n > m && !most.compare_exchange_weak(m, n);) {
            }
            std::this_thread::sleep_for(pause);
            // Must come before the reply. Once the answer is out, the gather may start another
            // request, and a late decrement would count both and push the maximum over the bound.
            --now;
            r.reply(request);
        };
    }
};

TEST(Gather, JobsOnOneSessionRunInOrderAndSessionsRunAtOnce) {
    InFlight counter;
    std::vector<std::unique_ptr<UdpResponder>> agents;
    std::vector<SessionPtr> sessions;
    for (int i = 0; i < 4; ++i) {
        agents.push_back(std::make_unique<UdpResponder>(counter.slow(20ms)));
        sessions.push_back(open_session(agents.back()->peer()));
        ASSERT_TRUE(sessions.back());
    }
    // Three jobs per session, the sessions interleaved in the list.
    std::vector<std::pair<void *, std::string>> jobs;
    // With the sessions in the inner loop, job (k - 1) * 4 + s belongs to session s. Job 6 is
    // therefore the second request, k = 2, of session 2.
    for (int k = 1; k <= 3; ++k)
        for (auto &s : sessions) jobs.push_back({s.get(), "1.3.6.1.2.1.1." + std::to_string(k) + ".0"});
    Recorder recorder;
    ASSERT_EQ(recorder.run(jobs, 0), 0);

    ASSERT_EQ(recorder.steps.size(), jobs.size());
    std::vector<int> last_k(sessions.size(), 0);
    for (const Step &step : recorder.steps) {
        EXPECT_EQ(step.result, 0);
        EXPECT_EQ(step.first_name, jobs[step.job].second);
        // Undoes the numbering of the list: for job 6, 6 % 4 gives session 2 and 6 / 4 + 1 gives k
        // = 2. Requiring exactly one more than the last k catches a skipped or repeated job as
        // well as a swapped one.
        size_t session = step.job % sessions.size();
        int k = static_cast<int>(step.job / sessions.size()) + 1;
        EXPECT_EQ(k, last_k[session] + 1) << "job " << step.job << " out of its session's order";
        last_k[session] = k;
    }
    // All four sessions at once.
    EXPECT_EQ(counter.most, 4);
    for (auto &agent : agents) EXPECT_EQ(agent->requests(), 3);
}

TEST(Gather, NoMoreSessionsInFlightThanTheBound) {
    InFlight counter;
    std::vector<std::unique_ptr<UdpResponder>> agents;
    std::vector<SessionPtr> sessions;
    std::vector<std::pair<void *, std::string>> jobs;
    for (int i = 0; i < 7; ++i) {
        agents.push_back(std::make_unique<UdpResponder>(counter.slow(15ms)));
        sessions.push_back(open_session(agents.back()->peer()));
        jobs.push_back({sessions.back().get(), "1.3.6.1.2.1.1.5.0"});
    }
    Recorder recorder;
    ASSERT_EQ(recorder.run(jobs, 3), 0);
    ASSERT_EQ(recorder.steps.size(), jobs.size());
    for (const Step &step : recorder.steps) EXPECT_EQ(step.result, 0);
    // Exactly 3, not merely at most 3: the run must also make full use of the bound.
    EXPECT_EQ(counter.most, 3);
}

TEST(Gather, ASilentAgentTimesOutAfterItsRetriesWhileTheOthersAnswer) {
    UdpResponder silent([](UdpResponder &, const UdpResponder::Request &) {});
    UdpResponder answering(UdpResponder::answer_all());
    SessionPtr quiet = open_session(silent.peer(), 30000, 2);
    SessionPtr talking = open_session(answering.peer());
    Recorder recorder;
    ASSERT_EQ(recorder.run({{quiet.get(), "1.3.6.1.2.1.1.1.0"},
                            {talking.get(), "1.3.6.1.2.1.1.1.0"},
                            {talking.get(), "1.3.6.1.2.1.1.3.0"}},
                           0),
              0);
    ASSERT_EQ(recorder.steps.size(), 3u);
    for (const Step &step : recorder.steps) {
        if (step.job == 0) {
            EXPECT_EQ(step.result, 2);
            EXPECT_EQ(step.error_text, snmp_api_errstring(KESTRUM_ERR_TIMEOUT));
        } else {
            EXPECT_EQ(step.result, 0);
            EXPECT_EQ(step.error_text, "");
        }
    }
    EXPECT_EQ(recorder.steps.back().job, 0u);  // the answers did not wait for the silence
    EXPECT_EQ(silent.requests(), 3);           // the first try and two retries
    EXPECT_EQ(kestrum_sess_library_errno(quiet.get()), KESTRUM_ERR_TIMEOUT);
}

TEST(Gather, ARequestTheStepReturnsGoesBeforeTheSessionsNextJob) {
    UdpResponder agent(UdpResponder::answer_all());
    SessionPtr session = open_session(agent.peer());
    Recorder recorder;
    // One entry, so just job 0 has a follow-up. Two jobs then give three steps, with job numbers
    // 0, 0 and 1.
    recorder.follow_up = {"1.3.6.1.2.1.1.9.0"};
    ASSERT_EQ(recorder.run({{session.get(), "1.3.6.1.2.1.1.1.0"}, {session.get(), "1.3.6.1.2.1.1.2.0"}}, 0),
              0);
    ASSERT_EQ(recorder.steps.size(), 3u);
    EXPECT_EQ(recorder.steps[0].first_name, "1.3.6.1.2.1.1.1.0");
    EXPECT_EQ(recorder.steps[1].job, 0u);
    EXPECT_EQ(recorder.steps[1].first_name, "1.3.6.1.2.1.1.9.0");
    EXPECT_EQ(recorder.steps[2].first_name, "1.3.6.1.2.1.1.2.0");
}

TEST(Gather, AHandleThatNamesNoSessionFailsAsTheSingleCallDoes) {
    UdpResponder agent(UdpResponder::answer_all());
    SessionPtr session = open_session(agent.peer());
    // release gives up ownership, so the close on the next line is the only one; the smart pointer
    // would otherwise close the handle a second time.
    void *closed = open_session(agent.peer()).release();
    snmp_sess_close(closed);
    Recorder recorder;
    // With a bound of 1, a handle that fails must give its place back, or the good session would
    // never get its turn.
    ASSERT_EQ(recorder.run({{closed, "1.3.6.1.2.1.1.1.0"}, {session.get(), "1.3.6.1.2.1.1.1.0"}}, 1), 0);
    ASSERT_EQ(recorder.steps.size(), 2u);
    for (const Step &step : recorder.steps) {
        if (step.job == 0) {
            EXPECT_EQ(step.result, 1);
            EXPECT_EQ(step.error_text, snmp_api_errstring(KESTRUM_ERR_NO_SUCH_SESSION));
        } else {
            EXPECT_EQ(step.result, 0);
        }
    }
    // An empty list calls no step, which is why a null context is fine here although step
    // dereferences it.
    EXPECT_EQ(kestrum_gather(nullptr, 0, 0, Recorder::step, nullptr), 0);
}

TEST(Gather, AStepStopsTheRunAndItsSessionRefusesRequestsFromInsideIt) {
    InFlight counter;
    std::vector<std::unique_ptr<UdpResponder>> agents;
    std::vector<SessionPtr> sessions;
    std::vector<std::pair<void *, std::string>> jobs;
    for (int i = 0; i < 3; ++i) {
        // The first agent answers after 1 ms and the others after 50 ms, so the step that stops
        // the run comes while the other two sessions still have requests under way.
        agents.push_back(std::make_unique<UdpResponder>(counter.slow(i == 0 ? 1ms : 50ms)));
        sessions.push_back(open_session(agents.back()->peer()));
        for (int k = 0; k < 3; ++k) jobs.push_back({sessions.back().get(), "1.3.6.1.2.1.1.5.0"});
    }
    Recorder recorder;
    recorder.stop_after = 1;
    ASSERT_EQ(recorder.run(jobs, 0), KESTRUM_GATHER_STOPPED);
    ASSERT_EQ(recorder.steps.size(), 1u);
    EXPECT_EQ(recorder.request_inside, 1);
    EXPECT_NE(recorder.error_inside.find("a gather in the same thread holds the session"), std::string::npos)
        << recorder.error_inside;
    // Nothing is left holding the sessions: each answers a request again.
    for (auto &session : sessions) {
        kestrum_pdu *response = nullptr;
        EXPECT_EQ(snmp_sess_synch_response(session.get(),
                                           make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.1.0"}), &response),
                  0);
        snmp_free_pdu(response);
    }
}

TEST(Gather, ASessionAnotherThreadIsUsingIsWaitedFor) {
    InFlight counter;
    UdpResponder agent(counter.slow(30ms));
    SessionPtr session = open_session(agent.peer());
    std::atomic<int> other_result{-1};
    std::thread other([&] {
        kestrum_pdu *response = nullptr;
        other_result = snmp_sess_synch_response(
            session.get(), make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.1.0"}), &response);
        snmp_free_pdu(response);
    });
    while (agent.requests() == 0) std::this_thread::sleep_for(1ms);
    // The loop above ends once the agent has counted the other thread's request. The agent then
    // pauses for 30 ms, so the gather starts while that thread is still using the session.
    Recorder recorder;
    ASSERT_EQ(recorder.run({{session.get(), "1.3.6.1.2.1.1.5.0"}}, 0), 0);
    other.join();
    EXPECT_EQ(other_result, 0);
    ASSERT_EQ(recorder.steps.size(), 1u);
    EXPECT_EQ(recorder.steps[0].result, 0);
    // One request from each thread: waiting for the session caused no resend.
    EXPECT_EQ(agent.requests(), 2);
}

}  // namespace
