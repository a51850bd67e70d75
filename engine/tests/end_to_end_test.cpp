// Community sessions against snmpsim, an independent agent, over UDP on
// 127.0.0.1 and ::1, and over TCP through the relay.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "agent_process.h"
#include "kestrum/session.h"
#include "loopback_socket.h"

namespace {

using namespace std::chrono_literals;
using kestrum::test::make_request;
using kestrum::test::oid_text;
using kestrum::test::PduPtr;
using kestrum::test::Snmpsim;
using kestrum::test::string_value;
using kestrum::test::variables;

// Sorted by OID, as snmpsim needs for GETNEXT.
const char *const agent_data =
    "1.3.6.1.2.1.1.1.0|4|kestrum test agent\n"
    "1.3.6.1.2.1.1.2.0|6|1.3.6.1.4.1.99999\n"
    "1.3.6.1.2.1.1.3.0|67|123456\n"
    "1.3.6.1.2.1.1.4.0|4:writecache|value=nobody\n"
    "1.3.6.1.2.1.1.5.0|4|agent-name\n"
    "1.3.6.1.2.1.2.1.0|2|2\n"
    "1.3.6.1.2.1.2.2.1.2.1|4|lo\n"
    "1.3.6.1.2.1.2.2.1.2.2|4|eth0\n"
    "1.3.6.1.2.1.2.2.1.10.1|65|1000\n"
    "1.3.6.1.2.1.2.2.1.10.2|65|2000\n";

// One agent per address family for the whole test program.
Snmpsim &agent(bool ipv6) {
    // Filled on first use and kept until the program ends, so tests share an agent and see what
    // earlier ones wrote to it. The reference handed out stays valid because the map holds
    // pointers and no entry is removed.
    static std::map<bool, std::unique_ptr<Snmpsim>> agents;
    // The lookup inserts a null pointer for a new family, and the next line fills it. If starting
    // the agent throws, the slot stays null and the next call tries again.
    auto &a = agents[ipv6];
    if (!a) a = std::make_unique<Snmpsim>(std::map<std::string, std::string>{{"public", agent_data}}, ipv6);
    return *a;
}

class Session {
public:
    // The time-out is in microseconds and the retries come on top of the first try, so the
    // defaults allow two tries of two seconds each.
    Session(const std::string &peer, long version, const char *community = "public",
            long timeout_us = 2000000, int retries = 1) {
        kestrum_session_record record;
        // Must come before the assignments below, because it initialises the whole record and
        // would overwrite them.
        snmp_sess_init(&record);
        // Only borrows the caller's text. That is enough even for a temporary argument, which
        // lives until the constructor has returned.
        record.peer_name = peer.c_str();
        record.version = version;
        record.timeout = timeout_us;
        record.retries = retries;
        record.community = reinterpret_cast<const uint8_t *>(community);
        record.community_length = std::strlen(community);
        handle_ = snmp_sess_open(&record);
        // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return from the function and
        // cannot be used in a constructor.
        EXPECT_NE(handle_, nullptr) << kestrum_last_open_error();
    }
    ~Session() { snmp_sess_close(handle_); }

    // Sends the request; on success the answer is in response.
    int send(kestrum_pdu *request, PduPtr &response) {
        // Starts as null so that a failed request empties response, even when the caller passes
        // one that still holds an earlier answer.
        kestrum_pdu *raw = nullptr;
        int result = snmp_sess_synch_response(handle_, request, &raw);
        response.reset(raw);
        return result;
    }
    std::string error_text() {
        int system_errno, library_errno;
        char *text;
        snmp_sess_error(handle_, &system_errno, &library_errno, &text);
        // The text is the caller's to free, so it is copied into a string before it is released.
        std::string copy = text;
        free(text);
        return copy;
    }
    int library_errno() { return kestrum_sess_library_errno(handle_); }

private:
    void *handle_;
};

// ipv6 and tcp are independent of each other; the four combinations are listed at the
// instantiation below.
struct Transport {
    const char *name;  // for test names
    bool ipv6;
    bool tcp;
};

// GoogleTest finds this through the namespace of Transport, so it has to stay beside the type.
// Without it, failures would show the parameter as raw bytes.
void PrintTo(const Transport &t, std::ostream *out) { *out << t.name; }

class AgainstSnmpsim : public testing::TestWithParam<Transport> {
protected:
    // For TCP the address is that of a relay in front of the same UDP agent, one per family. The
    // agent is asked for first, so its static map is built before the relays' map and destroyed
    // after it: a relay does not outlive its agent.
    std::string peer() {
        Snmpsim &sim = agent(GetParam().ipv6);
        if (!GetParam().tcp) return sim.peer();
        static std::map<bool, std::unique_ptr<kestrum::test::TcpRelay>> relays;
        auto &relay = relays[GetParam().ipv6];
        if (!relay) relay = std::make_unique<kestrum::test::TcpRelay>(sim.port(), GetParam().ipv6);
        return relay->peer();
    }
};

TEST_P(AgainstSnmpsim, GetReadsValuesOverV1AndV2c) {
    for (long version : {KESTRUM_VERSION_1, KESTRUM_VERSION_2C}) {
        // Names the version in failure messages, which would otherwise look the same for both
        // rounds of the loop.
        SCOPED_TRACE(version);
        Session session(peer(), version);
        PduPtr response;
        ASSERT_EQ(
            session.send(make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.3.0"}), response),
            0)
            << session.error_text();
        EXPECT_EQ(response->error_status, 0);
        EXPECT_EQ(response->version, version);
        auto vars = variables(response.get());
        ASSERT_EQ(vars.size(), 2u);
        EXPECT_EQ(oid_text(vars[0]->name, vars[0]->name_length), "1.3.6.1.2.1.1.1.0");
        EXPECT_EQ(vars[0]->type, KESTRUM_ASN_OCTET_STRING);
        EXPECT_EQ(string_value(vars[0]), "kestrum test agent");
        EXPECT_EQ(vars[1]->type, KESTRUM_ASN_TIMETICKS);
        EXPECT_EQ(*vars[1]->value.unsigned32, 123456u);
    }
}

TEST_P(AgainstSnmpsim, GetOfAMissingObjectFollowsTheVersion) {
    PduPtr response;
    Session v1(peer(), KESTRUM_VERSION_1);
    ASSERT_EQ(v1.send(make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.99.0"}), response),
              0);
    // SNMPv1 can only fail the request as a whole. The index counts from 1, so 2 points at the
    // second name, the missing one.
    EXPECT_EQ(response->error_status, 2);  // noSuchName
    EXPECT_EQ(response->error_index, 2);

    Session v2c(peer(), KESTRUM_VERSION_2C);
    ASSERT_EQ(v2c.send(make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.99.0"}), response), 0);
    // In v2c a missing object is no error of the request: the status stays 0 and the variable's
    // own type carries the exception.
    EXPECT_EQ(response->error_status, 0);
    ASSERT_EQ(variables(response.get()).size(), 1u);
    // snmpsim says noSuchInstance where noSuchObject would do as well.
    EXPECT_TRUE(response->variables->type == KESTRUM_ASN_NO_SUCH_OBJECT ||
                response->variables->type == KESTRUM_ASN_NO_SUCH_INSTANCE)
        << int(response->variables->type);
}

TEST_P(AgainstSnmpsim, GetNextWalksInOrder) {
    Session session(peer(), KESTRUM_VERSION_2C);
    std::vector<std::string> seen;
    // A column without a row number, so the first GETNEXT lands on its first row.
    std::string next = "1.3.6.1.2.1.2.2.1.2";
    for (int i = 0; i < 3; ++i) {
        PduPtr response;
        ASSERT_EQ(session.send(make_request(KESTRUM_PDU_GETNEXT, {next}), response), 0)
            << session.error_text();
        // Each answer's name is the next question. The rows .2.1 and .2.2 use up column 2, so the
        // third step moves on to .10.1, the first row of the next column in the data.
        next = oid_text(response->variables->name, response->variables->name_length);
        seen.push_back(next);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1.3.6.1.2.1.2.2.1.2.1", "1.3.6.1.2.1.2.2.1.2.2",
                                              "1.3.6.1.2.1.2.2.1.10.1"}));
}

TEST_P(AgainstSnmpsim, GetBulkOnV2cAndRefusedOnV1) {
    Session v2c(peer(), KESTRUM_VERSION_2C);
    kestrum_pdu *bulk = make_request(KESTRUM_PDU_GETBULK, {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.2.2.1.2"});
    // GETBULK carries its two counts in the fields other requests use for the error status and
    // index. With 1 and 3, the first name gets one successor and the second gets three, which
    // makes the four names expected below.
    bulk->error_status = 1;  // non-repeaters
    bulk->error_index = 3;   // max-repetitions
    PduPtr response;
    ASSERT_EQ(v2c.send(bulk, response), 0) << v2c.error_text();
    std::vector<std::string> names;
    for (const kestrum_variable *v : variables(response.get()))
        names.push_back(oid_text(v->name, v->name_length));
    EXPECT_EQ(names, (std::vector<std::string>{"1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.2.2.1.2.1",
                                               "1.3.6.1.2.1.2.2.1.2.2", "1.3.6.1.2.1.2.2.1.10.1"}));

    Session v1(peer(), KESTRUM_VERSION_1);
    // A result of 1 is an error, as opposed to 2 for a time-out. response still holds the v2c
    // answer here, so the check that it is empty also shows that the failure cleared it.
    EXPECT_EQ(v1.send(make_request(KESTRUM_PDU_GETBULK, {"1.3.6.1.2.1.1"}), response), 1);
    EXPECT_EQ(v1.library_errno(), KESTRUM_ERR_V2_IN_V1);
    EXPECT_FALSE(response);
}

TEST_P(AgainstSnmpsim, SetWritesAValueThatGetReadsBack) {
    Session session(peer(), KESTRUM_VERSION_2C);
    // The transport's name is part of the value because udp and tcp share one agent, as do udp6
    // and tcp6. With a fixed text, a value left by the other transport could hide a SET that did
    // nothing.
    const std::string value = "ops@" + std::string(GetParam().name);
    kestrum_pdu *set = snmp_pdu_create(KESTRUM_PDU_SET);
    kestrum::test::add_string_var(set, "1.3.6.1.2.1.1.4.0", value);
    PduPtr response;
    ASSERT_EQ(session.send(set, response), 0) << session.error_text();
    EXPECT_EQ(response->error_status, 0);
    ASSERT_EQ(session.send(make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.4.0"}), response), 0);
    EXPECT_EQ(string_value(response->variables), value);
}

TEST_P(AgainstSnmpsim, AWrongCommunityTimesOut) {
    // snmpsim drops requests for communities it has no data for.
    Session session(peer(), KESTRUM_VERSION_2C, "nosuchcommunity", 300000, 1);
    PduPtr response;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(session.send(make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.1.0"}), response), 2);
    // Two tries of 300 ms make 600 ms; the 10 ms less leaves room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 590ms);
    EXPECT_EQ(session.library_errno(), KESTRUM_ERR_TIMEOUT);
    EXPECT_EQ(session.error_text(), "timeout");
}

INSTANTIATE_TEST_SUITE_P(Transports, AgainstSnmpsim,
                         testing::Values(Transport{"udp", false, false}, Transport{"udp6", true, false},
                                         Transport{"tcp", false, true}, Transport{"tcp6", true, true}),
                         [](const testing::TestParamInfo<Transport> &info) {
                             // Becomes the last part of the test's name, so it must be unique and
                             // hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST(AgainstNothing, ATimeOutHonoursTheTimeOutAndTheRetries) {
    // A port that was just free: nothing answers there.
    uint16_t port;
    // The system picks a free port and bind_loopback reports it through port. Closing the socket
    // at once leaves the number with no listener behind it.
    close(kestrum::test::bind_loopback(SOCK_DGRAM, port));
    Session session("127.0.0.1:" + std::to_string(port), KESTRUM_VERSION_2C, "public", 250000, 3);
    PduPtr response;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(session.send(make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.1.0"}), response), 2);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 990ms);  // 4 tries of 250 ms
    // Loose enough for a slow machine, yet it would catch a wait that doubles with each try: 250 +
    // 500 + 1000 + 2000 ms is 3.75 s.
    EXPECT_LT(elapsed, 3s);
    EXPECT_EQ(session.library_errno(), KESTRUM_ERR_TIMEOUT);
}

}  // namespace
