// SNMPv3 sessions used from many threads at once against snmpsim: sessions
// that discover the same agent together, sessions that take the engine from
// what the others learned, and GET, GETNEXT and SET running side by side,
// each thread on its own object. The engine IDs and clocks learned are
// shared by every session of the process; built with
// -DKESTRUM_SANITIZE=thread this is the data-race check of that sharing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "kestrum/session.h"
#include "kestrum/usm.h"
#include "security/usm/engine_cache.h"

namespace {

using kestrum::test::add_string_var;
using kestrum::test::make_request;
using kestrum::test::oid_text;
using kestrum::test::PduPtr;
using kestrum::test::Snmpsim;
using kestrum::test::string_value;

constexpr int kThreads = 8;
const char *const kAuthPass = "auth-pass-phrase";
const char *const kPrivPass = "priv-pass-phrase";

// The object thread t writes.
std::string own_object(int t) { return "1.3.6.1.4.1.99999.1." + std::to_string(t) + ".0"; }

std::string agent_data() {
    std::string data =
        "1.3.6.1.2.1.1.1.0|4|threads test agent\n"
        "1.3.6.1.2.1.1.3.0|67|4242\n"
        "1.3.6.1.2.1.1.5.0|4|v3-agent\n";
    for (int t = 0; t < kThreads; ++t) data += own_object(t) + "|4:writecache|value=initial\n";
    return data;
}

// One user per security level and protocol family, as snmpsim is told.
struct User {
    const char *name;
    int level;
    const char *auth;  // kestrum's and snmpsim's name
    const char *priv;
};
const User kUsers[] = {
    {"plain", KESTRUM_SEC_LEVEL_NOAUTH, nullptr, nullptr},
    {"sha256", KESTRUM_SEC_LEVEL_AUTHNOPRIV, "SHA256", nullptr},
    {"sha-aes", KESTRUM_SEC_LEVEL_AUTHPRIV, "SHA", "AES"},
    {"sha512-aes256", KESTRUM_SEC_LEVEL_AUTHPRIV, "SHA512", "AES256"},
};

std::vector<std::string> user_args() {
    std::vector<std::string> args;
    for (const User &user : kUsers) {
        args.push_back(std::string("--v3-user=") + user.name);
        if (user.auth) {
            args.push_back(std::string("--v3-auth-proto=") + user.auth);
            args.push_back(std::string("--v3-auth-key=") + kAuthPass);
        }
        if (user.priv) {
            args.push_back(std::string("--v3-priv-proto=") + user.priv);
            args.push_back(std::string("--v3-priv-key=") + kPrivPass);
        }
    }
    return args;
}

Snmpsim &agent() {
    static Snmpsim sim({{"", agent_data()}}, false, user_args());
    return sim;
}

void *open_v3(const User &user, const std::string &peer) {
    kestrum_session_record record;
    snmp_sess_init(&record);
    record.version = KESTRUM_VERSION_3;
    record.peer_name = peer.c_str();
    record.timeout = 2000000;
    record.retries = 2;
    record.security_model = KESTRUM_SEC_MODEL_USM;
    record.security_level = user.level;
    record.security_name = user.name;
    record.security_name_length = std::strlen(user.name);
    const int auth = usm_lookup_auth_type(user.auth ? user.auth : "SHA");
    const int priv = usm_lookup_priv_type(user.priv ? user.priv : "AES");
    record.auth_protocol = const_cast<kestrum_oid *>(sc_get_auth_oid(auth, &record.auth_protocol_length));
    record.priv_protocol = const_cast<kestrum_oid *>(sc_get_priv_oid(priv, &record.priv_protocol_length));
    auto derive = [&](const char *pass, uint8_t *key, size_t *length) {
        *length = KESTRUM_MAX_KEY_LEN;
        EXPECT_EQ(generate_Ku(record.auth_protocol, record.auth_protocol_length,
                              reinterpret_cast<const uint8_t *>(pass), std::strlen(pass), key, length),
                  0);
    };
    if (user.level >= KESTRUM_SEC_LEVEL_AUTHNOPRIV)
        derive(kAuthPass, record.auth_key, &record.auth_key_length);
    if (user.level == KESTRUM_SEC_LEVEL_AUTHPRIV) derive(kPrivPass, record.priv_key, &record.priv_key_length);
    void *handle = snmp_sess_open(&record);
    EXPECT_NE(handle, nullptr) << kestrum_last_open_error();
    return handle;
}

// One request; the name and text value of each answer variable, or why there
// was no answer.
std::string exchange(void *handle, kestrum_pdu *request) {
    kestrum_pdu *raw = nullptr;
    int result = snmp_sess_synch_response(handle, request, &raw);
    PduPtr response(raw);
    if (result != 0) return "failed with " + std::to_string(kestrum_sess_library_errno(handle));
    if (response->error_status != 0) return "error status " + std::to_string(response->error_status);
    std::string text;
    for (const kestrum_variable *v = response->variables; v; v = v->next) {
        text += oid_text(v->name, v->name_length) + "=";
        text += v->type == KESTRUM_ASN_OCTET_STRING ? string_value(v) : "type " + std::to_string(v->type);
        text += ";";
    }
    return text;
}

// Runs a mix of requests on its own session; the first wrong result, or "".
std::string run_thread(int t, int rounds, const std::string &peer) {
    void *handle = open_v3(kUsers[t % std::size(kUsers)], peer);
    if (handle == nullptr) return "no session";
    const std::string mine = own_object(t);
    std::string problem;
    auto expect = [&](const std::string &what, kestrum_pdu *request, const std::string &wanted) {
        std::string got = exchange(handle, request);
        if (problem.empty() && got != wanted) problem = what + ": got " + got + ", wanted " + wanted;
    };
    for (int i = 0; i < rounds && problem.empty(); ++i) {
        expect("GET", make_request(KESTRUM_PDU_GET, {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.5.0"}),
               "1.3.6.1.2.1.1.1.0=threads test agent;1.3.6.1.2.1.1.5.0=v3-agent;");
        expect("GETNEXT", make_request(KESTRUM_PDU_GETNEXT, {"1.3.6.1.2.1.1.4"}),
               "1.3.6.1.2.1.1.5.0=v3-agent;");
        const std::string value = "thread " + std::to_string(t) + " round " + std::to_string(i);
        kestrum_pdu *set = snmp_pdu_create(KESTRUM_PDU_SET);
        add_string_var(set, mine, value);
        expect("SET", set, mine + "=" + value + ";");
        expect("GET own", make_request(KESTRUM_PDU_GET, {mine}), mine + "=" + value + ";");
    }
    snmp_sess_close(handle);
    return problem;
}

// kThreads threads at once. Staggered: every other thread opens a little
// later, while the first ones discover the agent and fill the cache.
void run_threads(int rounds, bool staggered) {
    const std::string peer = agent().peer();
    std::vector<std::string> problems(kThreads);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            if (staggered && t % 2) std::this_thread::sleep_for(std::chrono::milliseconds(5 * t));
            problems[t] = run_thread(t, rounds, peer);
        });
    }
    for (auto &w : workers) w.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;
}

TEST(UsmThreads, SessionsDiscoveringTheSameAgentTogether) {
    agent();  // started before the cache is cleared and the threads run
    kestrum::usm::engine_cache().clear();
    run_threads(5, false);
}

TEST(UsmThreads, SessionsTakingTheEngineOthersLearnWhileTheyRun) {
    agent();
    kestrum::usm::engine_cache().clear();
    run_threads(5, true);
}

}  // namespace
