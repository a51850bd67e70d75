// The OID output format that a request switches for its own length reaches
// no other thread: every thread sees the value set at start-up, or its own.
// Built with -DKESTRUM_SANITIZE=thread this is also a data-race check.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kestrum/print.h"
#include "kestrum/session.h"
#include "kestrum/settings.h"
#include "udp_responder.h"

namespace {

using kestrum::test::make_request;
using kestrum::test::PduPtr;
using kestrum::test::UdpResponder;

int format() { return kestrum_ds_get_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT); }
void set_format(int value) {
    ASSERT_EQ(kestrum_ds_set_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT, value), 0);
}

// The format this thread reads from another, fresh thread.
int format_in_another_thread() {
    int seen = -1;
    std::thread([&] { seen = format(); }).join();
    return seen;
}

std::string print(const kestrum_oid *oid, size_t length) {
    uint8_t *buffer = nullptr;
    size_t size = 0, written = 0;
    int overflow = 0;
    kestrum_sprint_realloc_objid_tree(&buffer, &size, &written, 1, &overflow, oid, length);
    std::string text = buffer ? std::string(reinterpret_cast<char *>(buffer), written) : std::string();
    kestrum_free(buffer);
    return text;
}

// Set by every thread that opens a session, so atomic.
std::atomic<bool> opened_a_session{false};

void *open_session(const std::string &peer) {
    kestrum_session_record record;
    snmp_sess_init(&record);
    record.peer_name = peer.c_str();
    record.timeout = 2000000;
    record.retries = 2;
    void *handle = snmp_sess_open(&record);
    EXPECT_NE(handle, nullptr) << kestrum_last_open_error();
    opened_a_session = true;
    return handle;
}

TEST(OutputFormatThreads, BeforeTheFirstSessionASetIsTheProcesses) {
    if (opened_a_session) GTEST_SKIP() << "a session is open already in this process";
    std::thread([] { set_format(KESTRUM_OID_OUTPUT_FULL); }).join();
    EXPECT_EQ(format(), KESTRUM_OID_OUTPUT_FULL);
    set_format(KESTRUM_OID_OUTPUT_SUFFIX);  // as start-up leaves it
    EXPECT_EQ(format_in_another_thread(), KESTRUM_OID_OUTPUT_SUFFIX);
}

TEST(OutputFormatThreads, OnceASessionIsOpenASetIsTheCallingThreadsOnly) {
    UdpResponder agent(UdpResponder::answer_all());
    void *handle = open_session(agent.peer());
    const int start = format();

    // Main thread switches; nobody else sees it.
    set_format(KESTRUM_OID_OUTPUT_NUMERIC);
    EXPECT_EQ(format(), KESTRUM_OID_OUTPUT_NUMERIC);
    EXPECT_EQ(format_in_another_thread(), start);

    // Another thread switches while main holds its own value.
    std::thread([&] {
        EXPECT_EQ(format(), start);
        set_format(KESTRUM_OID_OUTPUT_FULL);
        EXPECT_EQ(format(), KESTRUM_OID_OUTPUT_FULL);
    }).join();
    EXPECT_EQ(format(), KESTRUM_OID_OUTPUT_NUMERIC);

    // Setting the start-up value again drops the thread's own; any other
    // value, even the one before start-up, is the thread's own again.
    set_format(start);
    EXPECT_EQ(format(), start);
    const int other =
        start == KESTRUM_OID_OUTPUT_MODULE ? KESTRUM_OID_OUTPUT_SUFFIX : KESTRUM_OID_OUTPUT_MODULE;
    set_format(other);
    EXPECT_EQ(format(), other);
    EXPECT_EQ(format_in_another_thread(), start);
    set_format(start);

    // A group or id beside the format stays process-wide.
    std::thread([] {
        kestrum_ds_set_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT + 1, 7);
    }).join();
    EXPECT_EQ(kestrum_ds_get_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT + 1), 7);
    kestrum_ds_set_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT + 1, 0);
    snmp_sess_close(handle);
}

// Each thread runs requests on its own session the way a walk does: the
// format switched before the exchange, the answer's names printed after
// it, the saved value restored. Threads that switch to full names or
// numbers run beside threads that never switch; every printed name must be
// the one its own thread's format gives.
TEST(OutputFormatThreads, RequestsSwitchingTheFormatDoNotChangeOtherThreadsNames) {
    UdpResponder agent(UdpResponder::answer_all());
    void *first = open_session(agent.peer());
    const int start = format();
    const kestrum_oid name[] = {1, 3, 6, 1, 2, 1, 1, 5, 0};
    const size_t name_length = std::size(name);

    // 0: the thread keeps the start-up format.
    const std::array<int, 3> formats{0, KESTRUM_OID_OUTPUT_FULL, KESTRUM_OID_OUTPUT_NUMERIC};
    std::array<std::string, 3> expected;
    for (size_t f = 0; f < formats.size(); ++f) {
        if (formats[f]) set_format(formats[f]);
        expected[f] = print(name, name_length);
        set_format(start);
    }
    ASSERT_NE(expected[0], expected[1]);
    ASSERT_NE(expected[0], expected[2]);
    ASSERT_NE(expected[1], expected[2]);

    constexpr int threads = 9, requests = 200;
    std::vector<std::string> problems(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const size_t f = static_cast<size_t>(t) % formats.size();
            void *handle = open_session(agent.peer());
            for (int i = 0; i < requests && problems[t].empty(); ++i) {
                const int saved = format();
                if (formats[f]) set_format(formats[f]);
                kestrum_pdu *raw = nullptr;
                int result = snmp_sess_synch_response(
                    handle, make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.5.0"}), &raw);
                PduPtr response(raw);
                if (result != 0 || !response->variables) {
                    problems[t] = "no answer: " + std::to_string(result);
                    break;
                }
                std::string printed = print(response->variables->name, response->variables->name_length);
                set_format(saved);
                if (saved != start)
                    problems[t] = "found format " + std::to_string(saved) + " before switching";
                if (printed != expected[f]) problems[t] = "printed " + printed + ", expected " + expected[f];
            }
            snmp_sess_close(handle);
        });
    }
    for (auto &w : workers) w.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;
    EXPECT_EQ(format(), start);
    snmp_sess_close(first);
}

}  // namespace
