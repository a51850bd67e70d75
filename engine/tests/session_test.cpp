// Opening and closing sessions, handles that name no session, error texts,
// and the transport configuration containers.
#include "kestrum/session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "agent_process.h"
#include "loopback_socket.h"
#include "session/registry.h"

namespace {

using kestrum::test::make_request;

// A UDP port on loopback that is bound (so nobody else takes it) but never answers.
struct SilentPort {
    // Bound in the constructor and closed in the destructor, so the port stays reserved for as
    // long as the object lives. Nothing here reads from the socket, and a test may open and close
    // sessions towards it without a reply coming in.
    int fd;
    uint16_t port;
    // bind_loopback returns the descriptor and hands back the port it bound through its second
    // argument, so port has no value until this call.
    SilentPort() { fd = kestrum::test::bind_loopback(SOCK_DGRAM, port); }
    ~SilentPort() { close(fd); }
    std::string peer() const { return "udp:127.0.0.1:" + std::to_string(port); }
};

// The record only borrows the characters of peer. The string must outlive each open that uses the
// record, which is why the tests keep it in a named variable instead of passing agent.peer()
// straight in.
kestrum_session_record record_for(const std::string &peer) {
    kestrum_session_record record;
    snmp_sess_init(&record);
    record.peer_name = peer.c_str();
    return record;
}

TEST(SessionInit, FillsTheLibraryDefaults) {
    kestrum_session_record record;
    // Filling the record with a non-zero pattern first means that a field snmp_sess_init fails to
    // set shows up as garbage, not as a zero that happens to look right.
    std::memset(&record, 0xA5, sizeof record);
    snmp_sess_init(&record);
    EXPECT_EQ(record.version, KESTRUM_VERSION_2C);
    // -1 in retries and timeout stands for "not chosen by the caller". The open turns it into the
    // real default, as the next test checks through limits().
    EXPECT_EQ(record.retries, -1);
    EXPECT_EQ(record.timeout, -1);
    // The length has to be right before the bytes are compared, hence the ASSERT. It counts the
    // six letters of "public" without a terminator.
    ASSERT_EQ(record.community_length, 6u);
    EXPECT_EQ(std::memcmp(record.community, "public", 6), 0);
    EXPECT_EQ(record.peer_name, nullptr);
    EXPECT_EQ(record.local_port, 0);
    EXPECT_EQ(record.transport_config, nullptr);
    EXPECT_EQ(record.security_name, nullptr);
    EXPECT_EQ(record.auth_key_length, 0u);
}

TEST(SessionOpen, CopiesWhatItKeepsAndAppliesTheDefaults) {
    SilentPort agent;
    std::string peer = agent.peer();
    std::string community = "secret";
    kestrum_session_record record = record_for(peer);
    // The community travels as bytes plus a length, so both fields must be set together; changing
    // only the pointer would leave the length of "public" from record_for.
    record.community = reinterpret_cast<const uint8_t *>(community.data());
    record.community_length = community.size();
    void *handle = snmp_sess_open(&record);
    ASSERT_NE(handle, nullptr) << kestrum_last_open_error();
    // The caller's buffers may go right after the open.
    peer.assign(peer.size(), 'x');
    community.assign(community.size(), 'y');

    auto session = kestrum::session::Registry::instance().find(handle);
    ASSERT_TRUE(session);
    // record_for left both fields at -1, so seeing the library constants here proves that the open
    // resolved them.
    EXPECT_EQ(session->limits().retries, KESTRUM_DEFAULT_RETRIES);
    EXPECT_EQ(session->limits().timeout, std::chrono::microseconds(KESTRUM_DEFAULT_TIMEOUT_US));
    // The close reports 1 although the local session pointer still shares ownership; success means
    // the handle was known, not that the object is already destroyed.
    EXPECT_EQ(snmp_sess_close(handle), 1);
}

// One row of the failure table: the inputs that go into the record, then the expected code and a
// fragment of the expected text. The peer is a std::string held in the row, so the pointer in the
// record stays valid throughout the open.
struct OpenFailure {
    const char *what;
    long version;
    std::string peer;
    int security_model;
    int code;
    // Matched as a substring, so a row can quote just the telling part of a longer message.
    std::string says;
};

TEST(SessionOpen, FailsWithACodeAndADetailedTextPerThread) {
    // A DNS label may hold at most 63 characters, so one of 64 is rejected before a query is sent,
    // and the result does not depend on the network.
    const std::string unresolvable = std::string(64, 'q') + ".invalid";  // fails without a DNS query
    const OpenFailure cases[] = {
        {"bad version", 2, "127.0.0.1", 0, KESTRUM_ERR_BAD_VERSION, "unsupported SNMP version code 2"},
        {"no peer", KESTRUM_VERSION_2C, "", 0, KESTRUM_ERR_UNKNOWN_HOST, "no peer name given"},
        {"unknown host", KESTRUM_VERSION_2C, unresolvable, 0, KESTRUM_ERR_UNKNOWN_HOST,
         "unknown host '" + unresolvable + "'"},
        {"malformed", KESTRUM_VERSION_1, "[::1", 0, KESTRUM_ERR_UNKNOWN_HOST, "missing ']'"},
        {"tunnel without our certificate", KESTRUM_VERSION_3, "tls:127.0.0.1", KESTRUM_SEC_MODEL_TSM,
         KESTRUM_ERR_TUNNEL, "a tls: session needs our certificate (OurIdentity"},
        {"tunnel under USM", KESTRUM_VERSION_3, "dtls:127.0.0.1", KESTRUM_SEC_MODEL_USM,
         KESTRUM_ERR_UNKNOWN_SEC_MODEL, "carries SNMPv3 under the Transport Security Model only"},
        {"tunnel for SNMPv2c", KESTRUM_VERSION_2C, "tls:127.0.0.1", 0, KESTRUM_ERR_UNKNOWN_SEC_MODEL,
         "carries SNMPv3 under the Transport Security Model only"},
        {"tsm over udp", KESTRUM_VERSION_3, "127.0.0.1", KESTRUM_SEC_MODEL_TSM, KESTRUM_ERR_UNKNOWN_SEC_MODEL,
         "needs a tls, dtls or ssh transport"},
    };
    for (const OpenFailure &c : cases) {
        SCOPED_TRACE(c.what);
        kestrum_session_record record = record_for(c.peer);
        record.version = c.version;
        record.security_model = c.security_model;
        record.security_level = KESTRUM_SEC_LEVEL_AUTHPRIV;
        // Cleared before each open so that the code checked below must come from this row and not
        // from the one before.
        snmp_errno = 0;
        EXPECT_EQ(snmp_sess_open(&record), nullptr);
        EXPECT_EQ(snmp_errno, c.code);
        EXPECT_NE(std::string(kestrum_last_open_error()).find(c.says), std::string::npos)
            << kestrum_last_open_error();
    }
    EXPECT_EQ(snmp_sess_open(nullptr), nullptr);

    // Both the code and the text belong to the thread that failed.
    std::thread([] {
        // The calling thread has just gone through a series of failed opens, yet a new thread
        // starts with code 0 and an empty text. Sharing either between threads would make these
        // checks fail.
        EXPECT_EQ(snmp_errno, 0);
        EXPECT_STREQ(kestrum_last_open_error(), "");
    }).join();
}

TEST(SessionHandles, AHandleThatNamesNoSessionIsTreatedLikeNull) {
    SilentPort agent;
    std::string peer = agent.peer();
    kestrum_session_record record = record_for(peer);
    void *handle = snmp_sess_open(&record);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(snmp_sess_close(handle), 1);

    void *made_up = reinterpret_cast<void *>(uintptr_t{0x1234});
    // Three ways of naming no session: a handle that was valid once, a number that was never
    // handed out, and null. All must give the same results, and a lookup must not dereference the
    // value to find out.
    for (void *h : {handle, made_up, static_cast<void *>(nullptr)}) {
        EXPECT_EQ(snmp_sess_close(h), 0);  // closed already, or never open: harmless

        // The exchange frees the request (the leak checker watches) and
        // reports error -4.
        kestrum_pdu *response = reinterpret_cast<kestrum_pdu *>(&agent);  // must be cleared
        snmp_errno = 0;
        EXPECT_EQ(
            snmp_sess_synch_response(h, make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.1.0"}), &response), 1);
        EXPECT_EQ(response, nullptr);
        EXPECT_EQ(snmp_errno, KESTRUM_ERR_NO_SUCH_SESSION);

        // 99 is neither expected result, so both variables must really have been written by
        // snmp_sess_error.
        int system_errno = 99, library_errno = 99;
        char *text = nullptr;
        snmp_sess_error(h, &system_errno, &library_errno, &text);
        EXPECT_EQ(system_errno, 0);
        EXPECT_EQ(library_errno, KESTRUM_ERR_NO_SUCH_SESSION);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "no such session");
        // The text is allocated for the caller, who releases it with free.
        free(text);
        EXPECT_EQ(kestrum_sess_library_errno(h), KESTRUM_ERR_NO_SUCH_SESSION);
    }
}

// A thread remembers the session it found last; that memory must neither
// find a closed session nor keep it open, also when another thread closed it.
TEST(SessionHandles, ASessionFoundBeforeIsGoneOnceClosed) {
    SilentPort agent;
    std::string peer = agent.peer();
    kestrum_session_record record = record_for(peer);
    auto &registry = kestrum::session::Registry::instance();
    void *first = snmp_sess_open(&record);
    void *second = snmp_sess_open(&record);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    // A weak pointer watches the session without owning it. Holding the shared pointer from find
    // would keep the session alive and make the expired() checks after the close fail.
    std::weak_ptr<kestrum::session::Session> first_alive = registry.find(first);
    ASSERT_FALSE(first_alive.expired());
    // Found in turn, each is itself, and again after a session was opened.
    for (int i = 0; i < 3; ++i) {
        // Alternating between two handles makes the remembered session the wrong one at each
        // switch, so a lookup that trusted it without comparing handles would return the other
        // session.
        EXPECT_EQ(registry.find(first), first_alive.lock());
        EXPECT_NE(registry.find(second), nullptr);
        EXPECT_NE(registry.find(second), registry.find(first));
    }
    void *third = snmp_sess_open(&record);
    EXPECT_EQ(registry.find(first), first_alive.lock());

    // Closed here, right after this thread found it.
    ASSERT_EQ(snmp_sess_close(first), 1);
    // Expiry directly after the close shows that the last owner is gone: neither the registry nor
    // this thread's memory of its last lookup still holds the session.
    EXPECT_TRUE(first_alive.expired());
    EXPECT_EQ(registry.find(first), nullptr);
    kestrum_pdu *response = nullptr;
    EXPECT_EQ(
        snmp_sess_synch_response(first, make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.1.0"}), &response), 1);
    EXPECT_EQ(snmp_errno, KESTRUM_ERR_NO_SUCH_SESSION);

    // Closed by another thread after this one found it.
    std::weak_ptr<kestrum::session::Session> second_alive = registry.find(second);
    // The join comes before the checks, so the close has completed by then. This thread's own
    // memory was not touched by the closing thread and still has to give the session up.
    std::thread([second] { EXPECT_EQ(snmp_sess_close(second), 1); }).join();
    EXPECT_TRUE(second_alive.expired());
    EXPECT_EQ(registry.find(second), nullptr);

    // Closing the other two sessions must leave this one reachable.
    EXPECT_NE(registry.find(third), nullptr);
    snmp_sess_close(third);
    EXPECT_EQ(registry.find(third), nullptr);
}

TEST(SessionHandles, AreNeverReusedAndNotNeighbours) {
    SilentPort agent;
    std::string peer = agent.peer();
    kestrum_session_record record = record_for(peer);
    std::set<uintptr_t> seen;
    uintptr_t previous = 0;
    int neighbours = 0;
    for (int i = 0; i < 500; ++i) {
        void *handle = snmp_sess_open(&record);
        ASSERT_NE(handle, nullptr);
        auto value = reinterpret_cast<uintptr_t>(handle);
        EXPECT_TRUE(seen.insert(value).second) << "handle " << value << " came back";
        // The subtraction is unsigned, so the one in the wrong direction wraps to a huge number
        // and only the true distance can be small. With previous 0x6000 and value 0x5800 the
        // second difference is 0x800, which counts; with value 0x5000 it is exactly 4096, which
        // does not. The first pass has no previous handle and is skipped.
        if (previous && (value - previous < 4096 || previous - value < 4096)) ++neighbours;
        previous = value;
        // Closing within the loop gives each following open the chance to hand out the same value
        // again, which the set would catch.
        snmp_sess_close(handle);
    }
    EXPECT_EQ(neighbours, 0);
}

TEST(ErrorTexts, CoverEveryLibraryCodeAndEveryErrorStatus) {
    std::set<std::string> texts;
    // Library codes run downwards from 0 to KESTRUM_ERR_LAST inclusive, so a new code must extend
    // that limit and bring a text no other code uses.
    for (int code = 0; code >= KESTRUM_ERR_LAST; --code) {
        std::string text = snmp_api_errstring(code);
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_TRUE(texts.insert(text).second) << "two codes share '" << text << "'";
    }
    EXPECT_STREQ(snmp_api_errstring(KESTRUM_ERR_NO_SUCH_SESSION), "no such session");
    // The codes just outside the range on either side, one below the last and a positive one, fall
    // back to a common text.
    EXPECT_STREQ(snmp_api_errstring(KESTRUM_ERR_LAST - 1), "unknown library error code");
    EXPECT_STREQ(snmp_api_errstring(5), "unknown library error code");

    // Indexed by the error status itself, so the order matters: entry 0 is noError and entry 18 is
    // inconsistentName.
    const char *names[] = {"noError",
                           "tooBig",
                           "noSuchName",
                           "badValue",
                           "readOnly",
                           "genErr",
                           "noAccess",
                           "wrongType",
                           "wrongLength",
                           "wrongEncoding",
                           "wrongValue",
                           "noCreation",
                           "inconsistentValue",
                           "resourceUnavailable",
                           "commitFailed",
                           "undoFailed",
                           "authorizationError",
                           "notWritable",
                           "inconsistentName"};
    for (long status = 0; status <= 18; ++status) {
        std::string prefix = std::string("(") + names[status] + ") ";
        // rfind with start position 0 can match only at the beginning, so this is a prefix test:
        // status 1 must begin with "(tooBig) ".
        EXPECT_EQ(std::string(snmp_errstring(status)).rfind(prefix, 0), 0u) << snmp_errstring(status);
    }
    EXPECT_STREQ(snmp_errstring(1), "(tooBig) Response message would have been too large.");
    for (long unknown : {-1L, 19L, 1000L}) {
        EXPECT_NE(std::string(snmp_errstring(unknown)).find("unknown error status"), std::string::npos);
    }
}

// The handle must name an open session, since the result of find is dereferenced unchecked. The
// entries are returned by value and stay usable after the session is closed.
std::vector<std::pair<std::string, std::string>> entries_of(void *handle) {
    return kestrum::session::Registry::instance().find(handle)->transport_config();
}

TEST(TransportConfig, KeepsInsertionOrderAndTheOpenCopiesTheEntries) {
    kestrum_container_init_list();
    kestrum_container_init_list();  // harmless twice
    EXPECT_EQ(kestrum_container_find("transport_configuration:sorted"), nullptr);
    EXPECT_EQ(kestrum_container_find(nullptr), nullptr);

    kestrum_container *container = kestrum_container_find("transport_configuration:fifo");
    ASSERT_NE(container, nullptr);
    container->compare = kestrum_transport_config_compare;
    char value[] = "/tmp/peer.pem";
    // The keys are deliberately not in alphabetical order; sorting would put localCert first. The
    // expected list below therefore shows that insertion order wins even with a compare function
    // set.
    for (const char *key : {"peerCert", "localCert", "their_hostname"}) {
        EXPECT_EQ(CONTAINER_INSERT(container, kestrum_transport_create_config(key, value)), 0);
    }
    value[0] = 'X';  // the entries hold their own copies
    // Inserting a null entry, or inserting into a null container, reports a non-zero result where
    // success is 0.
    EXPECT_NE(CONTAINER_INSERT(container, nullptr), 0);
    EXPECT_NE(CONTAINER_INSERT(nullptr, nullptr), 0);

    SilentPort agent;
    std::string peer = agent.peer();
    kestrum_session_record record = record_for(peer);
    record.transport_config = container;
    void *handle = snmp_sess_open(&record);
    ASSERT_NE(handle, nullptr);
    // Freed before the session's entries are read, so the comparison below can succeed only if the
    // open made its own copies.
    kestrum_container_free(container);  // the caller's to free, after the open as before

    using Entries = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(entries_of(handle), (Entries{{"peerCert", "/tmp/peer.pem"},
                                           {"localCert", "/tmp/peer.pem"},
                                           {"their_hostname", "/tmp/peer.pem"}}));
    snmp_sess_close(handle);

    kestrum_transport_config *a = kestrum_transport_create_config("a", "1");
    // A null value is accepted and stored as an empty string, whereas a null key yields no entry
    // at all.
    kestrum_transport_config *b = kestrum_transport_create_config("b", nullptr);
    EXPECT_LT(kestrum_transport_config_compare(a, b), 0);
    EXPECT_GT(kestrum_transport_config_compare(b, a), 0);
    EXPECT_EQ(kestrum_transport_config_compare(a, a), 0);
    EXPECT_STREQ(b->value, "");
    EXPECT_EQ(kestrum_transport_create_config(nullptr, "v"), nullptr);
    kestrum_container *holder = kestrum_container_find("transport_configuration:fifo");
    // Inserting passes ownership to the container, so a and b must not be used, or freed
    // separately, once holder is freed.
    CONTAINER_INSERT(holder, a);
    CONTAINER_INSERT(holder, b);
    kestrum_container_free(holder);  // frees the entries too
    kestrum_container_free(nullptr);
}

}  // namespace
