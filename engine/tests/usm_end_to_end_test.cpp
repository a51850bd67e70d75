// SNMPv3 sessions with the User-based Security Model against snmpsim, an
// independent agent: one user per protocol combination it offers, the
// operations, and the ways a session can be refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "agent_process.h"
#include "kestrum/session.h"
#include "kestrum/usm.h"
#include "message/v3.h"
#include "security/usm/engine_cache.h"

namespace {

using kestrum::test::make_request;
using kestrum::test::oid_text;
using kestrum::test::PduPtr;
using kestrum::test::Snmpsim;
using kestrum::test::string_value;
using kestrum::test::variables;

// Each row is an OID, a type tag and a value, in ascending OID order. The tests depend on which
// rows are neighbours: there is no 1.3.6.1.2.1.1.2.0, so the step after 1.3.6.1.2.1.1.1.0 lands on
// 1.3.6.1.2.1.1.3.0. The row ending in 1.4.0 is tagged writecache, which is what lets a SET change
// it and a later GET read the new value.
const char *const kAgentData =
    "1.3.6.1.2.1.1.1.0|4|kestrum v3 test agent\n"
    "1.3.6.1.2.1.1.3.0|67|4242\n"
    "1.3.6.1.2.1.1.4.0|4:writecache|value=nobody\n"
    "1.3.6.1.2.1.1.5.0|4|v3-agent\n"
    "1.3.6.1.2.1.2.2.1.2.1|4|lo\n"
    "1.3.6.1.2.1.2.2.1.2.2|4|eth0\n"
    "1.3.6.1.2.1.2.2.1.10.1|65|1000\n";

// Shared by the agent's users and our sessions. It differs from the privacy pass phrase, so mixing
// up the two keys makes a request fail instead of passing unnoticed.
const char *const kAuthPass = "auth-pass-phrase";
const char *const kPrivPass = "priv-pass-phrase";

// snmpsim's protocol names.
const char *const kSimAuth[] = {"MD5", "SHA", "SHA224", "SHA256", "SHA384", "SHA512"};
const char *const kSimPriv[] = {"DES", "3DES", "AES", "AES192", "AES192BLMT", "AES256", "AES256BLMT"};

std::string lower(std::string text) {
    // std::tolower is undefined for negative values, which a plain char can hold, hence the step
    // through unsigned char.
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The user snmpsim knows for a combination: "sha256-aes192blmt", "md5", "plain".
std::string user_name(const char *auth, const char *priv) {
    // A null auth decides the result whatever priv is, because USM has no level with privacy but
    // without authentication.
    if (!auth) return "plain";
    return priv ? lower(auth) + "-" + lower(priv) : lower(auth);
}

// Builds 49 users: one plain, six with authentication alone, and 6 x 7 = 42 with privacy as well.
// The protocol and key options apply to the --v3-user before them, so each group has to stay
// together and begin with its user name.
std::vector<std::string> user_args() {
    std::vector<std::string> args{"--v3-user=plain"};
    for (const char *auth : kSimAuth) {
        args.push_back("--v3-user=" + user_name(auth, nullptr));
        args.push_back(std::string("--v3-auth-proto=") + auth);
        args.push_back(std::string("--v3-auth-key=") + kAuthPass);
        for (const char *priv : kSimPriv) {
            args.push_back("--v3-user=" + user_name(auth, priv));
            args.push_back(std::string("--v3-auth-proto=") + auth);
            args.push_back(std::string("--v3-auth-key=") + kAuthPass);
            args.push_back(std::string("--v3-priv-proto=") + priv);
            args.push_back(std::string("--v3-priv-key=") + kPrivPass);
        }
    }
    return args;
}

// The simulator starts on the first call and is then shared by the tests of this process, so a
// value written by one test is still there for the next.
Snmpsim &agent() {
    // The file without a name serves the empty context that v3 requests use.
    static Snmpsim sim({{"", kAgentData}}, false, user_args());
    return sim;
}

// The defaults describe a session that works: user_args() registers sha-aes with these protocols
// and pass phrases. A test changes just the fields it is about, so a refusal can be traced to that
// one change.
struct V3 {
    std::string user = "sha-aes";
    int level = KESTRUM_SEC_LEVEL_AUTHPRIV;
    std::string auth = "SHA";
    std::string priv = "AES";
    std::string auth_pass = kAuthPass;
    std::string priv_pass = kPrivPass;
    // Left empty, it is passed as a null pointer with length 0, and the session has to discover
    // the agent's ID by itself.
    std::vector<uint8_t> engine_id;
    long timeout_us = 1000000;
    int retries = 1;
};

// Opens the session in the constructor and closes it in the destructor. Copying is deleted because
// two owners would close the same handle twice.
class V3Session {
public:
    // The default argument is evaluated at each call that omits the peer, so the first session
    // also starts the agent. The checks in here are EXPECT and not ASSERT, since a fatal assertion
    // returns from its function with a value-less return that constructors do not allow.
    explicit V3Session(const V3 &v3, const std::string &peer = agent().peer()) {
        kestrum_session_record record;
        snmp_sess_init(&record);
        record.version = KESTRUM_VERSION_3;
        // The record borrows this pointer, as it does the user name and engine ID below. Both peer
        // and v3 live until the constructor is done, so the pointers are valid during
        // snmp_sess_open().
        record.peer_name = peer.c_str();
        record.timeout = v3.timeout_us;
        record.retries = v3.retries;
        record.security_model = KESTRUM_SEC_MODEL_USM;
        record.security_level = v3.level;
        record.security_name = v3.user.c_str();
        record.security_name_length = v3.user.size();
        record.security_engine_id = v3.engine_id.empty() ? nullptr : v3.engine_id.data();
        record.security_engine_id_length = v3.engine_id.size();
        // Looked up at every level, even without authentication, so v3.auth and v3.priv must hold
        // known names in any case; the defaults do.
        const int auth = usm_lookup_auth_type(v3.auth.c_str());
        const int priv = usm_lookup_priv_type(v3.priv.c_str());
        EXPECT_GE(auth, 0) << v3.auth;
        EXPECT_GE(priv, 0) << v3.priv;
        // The call writes the OID's length straight into the record. The const_cast is needed
        // because the lookup returns a pointer to const and the record field is not const.
        record.auth_protocol = const_cast<kestrum_oid *>(sc_get_auth_oid(auth, &record.auth_protocol_length));
        record.priv_protocol = const_cast<kestrum_oid *>(sc_get_priv_oid(priv, &record.priv_protocol_length));
        if (v3.level >= KESTRUM_SEC_LEVEL_AUTHNOPRIV) {
            // The length goes in as the capacity of the key buffer and comes back as the size of
            // the key, 20 bytes for SHA for example. It has to be set before the call.
            record.auth_key_length = sizeof record.auth_key;
            EXPECT_EQ(generate_Ku(record.auth_protocol, record.auth_protocol_length,
                                  reinterpret_cast<const uint8_t *>(v3.auth_pass.data()), v3.auth_pass.size(),
                                  record.auth_key, &record.auth_key_length),
                      0);
        }
        // The privacy pass phrase is hashed with the authentication protocol, as USM prescribes,
        // so auth_protocol in the next call is intended. The result, Ku, does not depend on the
        // engine ID and can therefore be made before the agent's ID is known.
        if (v3.level == KESTRUM_SEC_LEVEL_AUTHPRIV) {
            record.priv_key_length = sizeof record.priv_key;
            EXPECT_EQ(generate_Ku(record.auth_protocol, record.auth_protocol_length,
                                  reinterpret_cast<const uint8_t *>(v3.priv_pass.data()), v3.priv_pass.size(),
                                  record.priv_key, &record.priv_key_length),
                      0);
        }
        handle_ = snmp_sess_open(&record);
        EXPECT_NE(handle_, nullptr) << kestrum_last_open_error();
    }
    ~V3Session() { snmp_sess_close(handle_); }
    V3Session(const V3Session &) = delete;
    V3Session &operator=(const V3Session &) = delete;

    // Hands the request to the library; callers do not free it afterwards. raw starts as null, so
    // a call that delivers no answer leaves response empty and not holding the answer to an
    // earlier request.
    int send(kestrum_pdu *request, PduPtr &response) {
        kestrum_pdu *raw = nullptr;
        const int result = snmp_sess_synch_response(handle_, request, &raw);
        response.reset(raw);
        return result;
    }
    // The library allocates the text and leaves it to the caller, so it is copied into a string
    // and freed here. A null text becomes an empty string.
    std::string error_text() {
        int system_errno = 0, library_errno = 0;
        char *text = nullptr;
        snmp_sess_error(handle_, &system_errno, &library_errno, &text);
        std::string copy = text ? text : "";
        free(text);
        return copy;
    }
    int library_errno() { return kestrum_sess_library_errno(handle_); }

private:
    void *handle_ = nullptr;
};

// The agent's engine ID, asked with a discovery probe of our own.
std::vector<uint8_t> discover_engine_id(uint16_t port) {
    using namespace kestrum::message;
    V3Header header;
    header.msg_id = 4711;
    // The reportable flag permits the agent to answer a message it cannot accept with a Report,
    // and the Report's security parameters carry its engine ID. Authentication and privacy are not
    // flagged, since localised keys need the very ID being asked for.
    header.flags = kFlagReportable;
    kestrum_pdu probe{};
    probe.command = KESTRUM_PDU_GET;
    probe.request_id = 4711;
    std::vector<uint8_t> wire;
    V3Layout layout;
    EXPECT_EQ(encode_v3_plain(header, {}, 0, {}, probe, wire, layout), 0);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<uint8_t> engine_id;
    uint8_t buffer[2048];
    // UDP may lose the probe or the answer, so the same bytes go out up to five times with a wait
    // of up to one second each. The first non-empty engine ID ends the loop. After five failures
    // the result is empty, which the caller has to check.
    for (int attempt = 0; attempt < 5 && engine_id.empty(); ++attempt) {
        sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        V3Message msg;
        // A datagram that does not decode leaves engine_id empty, and the loop probes again.
        if (n > 0 && decode_v3_message({buffer, static_cast<size_t>(n)}, msg) == 0) {
            engine_id.assign(msg.usm.engine_id.begin(), msg.usm.engine_id.end());
        }
    }
    close(fd);
    return engine_id;
}

// On failure the result is the session's error text in angle brackets. It cannot equal the
// expected description, so a failed comparison prints the reason as well. Tests that expect a
// refusal pass status and ignore the text.
std::string get_sys_descr(V3Session &session, int *status = nullptr) {
    PduPtr response;
    const int result = session.send(make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.1.0"}), response);
    if (status) *status = result;
    if (result != 0 || !response || !response->variables) return "<" + session.error_text() + ">";
    return string_value(response->variables);
}

// Our name for each snmpsim privacy protocol. snmpsim's AES192 / AES256 use
// the Reeder key extension (our AES-192C / AES-256C); its BLMT variants the
// Blumenthal one (our AES-192 / AES-256). AesKeyExtensionsMatchSnmpsimsNames
// holds this to account.
std::string our_priv(const std::string &sim) {
    static const std::map<std::string, std::string> names{
        {"DES", "DES"},
        {"3DES", "3DES"},
        {"AES", "AES-128"},
        {"AES192", "AES-192C"},
        {"AES192BLMT", "AES-192"},
        {"AES256", "AES-256C"},
        {"AES256BLMT", "AES-256"},
    };
    // at() throws for a name missing from the table, so a protocol added to kSimPriv but not here
    // fails the test at once.
    return names.at(sim);
}

// Opens one session for each of the 49 users that user_args() registers, so the two loops here
// must stay in step with the loops there.
TEST(UsmAgainstSnmpsim, EveryProtocolCombinationReadsTheAgent) {
    {
        V3 v3;
        v3.user = "plain";
        v3.level = KESTRUM_SEC_LEVEL_NOAUTH;
        V3Session session(v3);
        EXPECT_EQ(get_sys_descr(session), "kestrum v3 test agent") << "noAuthNoPriv";
    }
    for (const char *auth : kSimAuth) {
        V3 v3;
        v3.user = user_name(auth, nullptr);
        v3.level = KESTRUM_SEC_LEVEL_AUTHNOPRIV;
        // snmpsim's authentication names can be used unchanged, because our lookup accepts SHA256
        // as well as SHA-256. The privacy names need our_priv().
        v3.auth = auth;
        V3Session session(v3);
        EXPECT_EQ(get_sys_descr(session), "kestrum v3 test agent") << v3.user;
        for (const char *priv : kSimPriv) {
            V3 v3;
            v3.user = user_name(auth, priv);
            v3.auth = auth;
            v3.priv = our_priv(priv);
            V3Session session(v3);
            EXPECT_EQ(get_sys_descr(session), "kestrum v3 test agent") << v3.user << " as " << v3.priv;
        }
    }
}

TEST(UsmAgainstSnmpsim, AesKeyExtensionsMatchSnmpsimsNames) {
    // With hashes shorter than the AES key the two extensions give different
    // keys: only the matching one decrypts.
    struct Case {
        const char *sim;
        const char *works;
        const char *fails;
    } cases[] = {
        {"AES192", "AES-192C", "AES-192"},
        {"AES192BLMT", "AES-192", "AES-192C"},
        {"AES256", "AES-256C", "AES-256"},
        {"AES256BLMT", "AES-256", "AES-256C"},
    };
    for (const auto &c : cases) {
        // MD5 gives 16 bytes and SHA 20, both fewer than the 24 of AES-192 and the 32 of AES-256,
        // so each case needs an extension. With SHA-256's 32 bytes nothing would be added, both
        // names would give the same key, and the session meant to fail would succeed.
        for (const char *auth : {"MD5", "SHA"}) {
            SCOPED_TRACE(std::string(auth) + "/" + c.sim);
            V3 v3;
            v3.user = user_name(auth, c.sim);
            v3.auth = auth;
            v3.priv = c.works;
            V3Session good(v3);
            EXPECT_EQ(get_sys_descr(good), "kestrum v3 test agent");
            // User, pass phrases and digest stay as they were, so authentication still succeeds
            // and the error must come from decryption, not from the digest.
            v3.priv = c.fails;
            V3Session bad(v3);
            int status = 0;
            get_sys_descr(bad, &status);
            EXPECT_NE(status, 0);
            EXPECT_EQ(bad.library_errno(), KESTRUM_ERR_DECRYPTION) << bad.error_text();
        }
    }
}

TEST(UsmAgainstSnmpsim, GetNextGetBulkAndSet) {
    V3 v3;
    v3.user = "sha256-aes256blmt";
    v3.auth = "SHA-256";
    v3.priv = "AES-256";
    V3Session session(v3);
    PduPtr response;

    // The request names a column without a row index, so the next object is the column's first
    // row.
    ASSERT_EQ(session.send(make_request(KESTRUM_PDU_GETNEXT, {"1.3.6.1.2.1.2.2.1.2"}), response), 0)
        << session.error_text();
    EXPECT_EQ(oid_text(response->variables->name, response->variables->name_length), "1.3.6.1.2.1.2.2.1.2.1");
    EXPECT_EQ(string_value(response->variables), "lo");

    // The first name is the non-repeater and steps once, to 1.3.6.1.2.1.1.3.0. The second repeats
    // twice and gives rows 1 and 2 of its column. That makes 1 + 2 = 3 variables, in this order.
    kestrum_pdu *bulk = make_request(KESTRUM_PDU_GETBULK, {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.2.2.1.2"});
    // GETBULK has no error fields; its two counts take their places in the PDU, hence the names of
    // the members set here.
    bulk->error_status = 1;  // non-repeaters
    bulk->error_index = 2;   // max-repetitions
    ASSERT_EQ(session.send(bulk, response), 0) << session.error_text();
    std::vector<std::string> names;
    for (const kestrum_variable *v : variables(response.get()))
        names.push_back(oid_text(v->name, v->name_length));
    EXPECT_EQ(names, (std::vector<std::string>{"1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.2.2.1.2.1",
                                               "1.3.6.1.2.1.2.2.1.2.2"}));

    kestrum_pdu *set = snmp_pdu_create(KESTRUM_PDU_SET);
    kestrum::test::add_string_var(set, "1.3.6.1.2.1.1.4.0", "ops@v3");
    ASSERT_EQ(session.send(set, response), 0) << session.error_text();
    EXPECT_EQ(response->error_status, 0);
    // The status of the SET just says that the agent accepted it. Reading the value back shows
    // that it arrived intact after encryption.
    ASSERT_EQ(session.send(make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.4.0"}), response), 0);
    EXPECT_EQ(string_value(response->variables), "ops@v3");
}

TEST(UsmAgainstSnmpsim, AGivenEngineIdSkipsDiscoveryAndTheClockIsSynchronised) {
    V3 v3;
    v3.user = "sha512-aes";
    v3.auth = "SHA-512";
    // The ID comes from a bare socket and not from a library session, so the session under test
    // learns it from its record alone.
    v3.engine_id = discover_engine_id(agent().port());
    ASSERT_FALSE(v3.engine_id.empty());
    // No boots or time given, and none learned by earlier sessions: the
    // agent's authenticated notInTimeWindow Report sets our clock, and the
    // request goes again.
    kestrum::usm::engine_cache().clear();
    V3Session session(v3);
    EXPECT_EQ(get_sys_descr(session), "kestrum v3 test agent");
    // The first read has to get past the Report and the resend. This one starts with the clock
    // already set.
    EXPECT_EQ(get_sys_descr(session), "kestrum v3 test agent");
}

TEST(UsmAgainstSnmpsim, RefusalsBecomeLibraryErrors) {
    V3 wrong_auth_pass;
    wrong_auth_pass.auth_pass = "not-the-pass-phrase";
    V3 wrong_priv_pass;
    wrong_priv_pass.priv_pass = "not-the-pass-phrase";
    V3 unknown_user;
    unknown_user.user = "nobody-of-ours";
    V3 level_above_the_users;
    level_above_the_users.user = "sha";  // an authNoPriv user
    V3 auth_for_a_plain_user;
    auth_for_a_plain_user.user = "plain";
    auth_for_a_plain_user.level = KESTRUM_SEC_LEVEL_AUTHNOPRIV;
    // A given engine ID skips discovery, so the request is sent under this foreign ID and the
    // agent has to refuse it.
    V3 wrong_engine_id;
    wrong_engine_id.engine_id = {0x80, 0x00, 0x1f, 0x88, 0x04, 'w', 'r', 'o', 'n', 'g'};

    struct Case {
        const char *what;
        // A reference, so the V3 objects above must outlive the table.
        const V3 &v3;
        int error;
    } cases[] = {
        {"wrong authentication pass phrase", wrong_auth_pass, KESTRUM_ERR_WRONG_DIGEST},
        {"wrong privacy pass phrase", wrong_priv_pass, KESTRUM_ERR_DECRYPTION},
        {"unknown user", unknown_user, KESTRUM_ERR_UNKNOWN_USER},
        {"wrong security engine ID", wrong_engine_id, KESTRUM_ERR_UNKNOWN_ENGINE_ID},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        V3Session session(c.v3);
        int status = 0;
        get_sys_descr(session, &status);
        EXPECT_EQ(status, 1);  // a failure, not a time-out
        EXPECT_EQ(session.library_errno(), c.error);
        // The session's text must be exactly the library's text for the code, with nothing added.
        EXPECT_EQ(session.error_text(), snmp_api_errstring(c.error));
    }

    // snmpsim builds its unsupportedSecLevels Report at the level of the
    // request, which the user does not have, and so never sends it: the
    // request times out (the Report itself is handled in
    // usm_responder_test).
    for (const V3 *v3 : {&level_above_the_users, &auth_for_a_plain_user}) {
        // A copy, so that the shared settings keep their values. The expected outcome is a
        // time-out, so each case waits 0.2 seconds for one try instead of one second for each of
        // two.
        V3 quick = *v3;
        quick.timeout_us = 200000;
        quick.retries = 0;
        V3Session session(quick);
        int status = 0;
        get_sys_descr(session, &status);
        // Status 2 stands for a time-out, where the refusals above give 1.
        EXPECT_EQ(status, 2) << v3->user;
        EXPECT_EQ(session.library_errno(), KESTRUM_ERR_TIMEOUT);
    }
}

}  // namespace
