// The SNMPv3 / USM work per message, apart from the network: encoding a
// 10-variable GET (digest and encryption included) and judging its
// 10-variable answer (decoding, digest check, decryption, time window),
// per protocol combination; and the one-off cost of a password-to-key
// derivation. Prints nanoseconds per message.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kestrum/session.h"
#include "kestrum/usm.h"
#include "message/v3.h"
#include "pdu/variable.h"
#include "security/usm/authentication.h"
#include "security/usm/keys.h"
#include "security/usm/privacy.h"
#include "security/usm/processor.h"

namespace {

using namespace kestrum;
using namespace kestrum::usm;
using Clock = std::chrono::steady_clock;

// Shared by the session record and the Agent. Localized keys depend on the engine id, so both
// sides must use the same one or the digests would not match.
const std::vector<uint8_t> kEngineId = {0x80, 0x00, 0x1f, 0x88, 0x04, 'b', 'e', 'n', 'c', 'h'};
const std::string kPass = "bench-pass-phrase";

struct Combination {
    const char *name;
    int level;
    int auth;
    int priv;
};

// Turns the pass phrase into the key that is not yet bound to an engine; localize_key and
// localize_priv_key do that afterwards. This is the slow step, so run() and Agent do it before any
// message is timed.
SecretKey ku(const AuthProtocol &auth) {
    SecretKey key;
    password_to_key(auth, {reinterpret_cast<const uint8_t *>(kPass.data()), kPass.size()}, key);
    return key;
}

// The agent's side: answers a request with 10 OCTET STRING values.
class Agent {
public:
    // Derives the agent's keys from the same pass phrase and engine id as the session's. Below
    // authNoPriv it sets no key at all, and privacy gets one at authPriv only.
    explicit Agent(const Combination &c) : level_(c.level) {
        if (c.level < KESTRUM_SEC_LEVEL_AUTHNOPRIV) return;
        const AuthProtocol &auth = *find_auth(c.auth);
        SecretKey kul;
        localize_key(auth, kEngineId, ku(auth).view(), kul);
        authenticator_.set_key(auth, kul);
        if (c.level == KESTRUM_SEC_LEVEL_AUTHPRIV) {
            SecretKey key;
            localize_priv_key(auth, *find_priv(c.priv), kEngineId, ku(auth).view(), key);
            privacy_.set_key(*find_priv(c.priv), key);
        }
    }

    // Builds the answer the processor will judge and leaves it in wire. The request's names are
    // taken from pdu, not from the received bytes, because those may be encrypted and are not
    // decrypted here. Runs outside the timed spans.
    void answer(const std::vector<uint8_t> &request, const kestrum_pdu &pdu, const std::string &user,
                std::vector<uint8_t> &wire) {
        message::V3Message msg;
        message::decode_v3_message(request, msg);
        message::V3Header header = msg.header;
        // The rest of the header is carried over from the request, but of the flags just auth and
        // priv stay: a response must not ask for a report.
        header.flags &= message::kFlagAuth | message::kFlagPriv;
        message::UsmParameters usm;
        usm.engine_id = kEngineId;
        // Boots and time equal the values run() puts in the session record, which keeps the answer
        // inside the time window.
        usm.boots = 1;
        usm.time = 100;
        usm.user_name = {reinterpret_cast<const uint8_t *>(user.data()), user.size()};
        kestrum_pdu *response = snmp_pdu_create(KESTRUM_PDU_RESPONSE);
        response->request_id = pdu.request_id;
        for (const kestrum_variable *v = pdu.variables; v; v = v->next) {
            kestrum_variable *out = snmp_add_null_var(response, v->name, v->name_length);
            const char text[] = "GigabitEthernet0/1";
            // The value is the 18 characters of text; sizeof counts the closing NUL too, hence the
            // - 1.
            std::memcpy(pdu::value_storage(*out, sizeof text - 1), text, sizeof text - 1);
            out->type = KESTRUM_ASN_OCTET_STRING;
        }
        const message::ScopedPduFields scope{kEngineId, {}};
        const size_t digest = authenticator_.digest_length();
        message::V3Layout layout;
        // The order matters: the scoped PDU is encoded first because its length decides the
        // encrypted length, and the salt is made before the header that carries it.
        // encode_v3_encrypted then lays out the message, and encrypt writes the ciphertext at
        // data_offset.
        if (level_ == KESTRUM_SEC_LEVEL_AUTHPRIV) {
            message::encode_scoped_pdu(scope, *response, plain_);
            uint8_t salt[kSaltLength];
            privacy_.make_salt(usm.boots, random_, salt);
            usm.priv_params = salt;
            message::encode_v3_encrypted(header, usm, digest, privacy_.encrypted_length(plain_.size()), wire,
                                         layout);
            // Salt, boots and time must be the ones in the message, since the receiver rebuilds
            // the cipher's initial vector from what it reads there.
            privacy_.encrypt(plain_, salt, usm.boots, usm.time, wire.data() + layout.data_offset);
        } else {
            message::encode_v3_plain(header, usm, digest, scope, *response, wire, layout);
        }
        // Signing comes last because the digest covers the whole message, ciphertext included. Its
        // place was set aside by passing digest to the encoder.
        if (digest) authenticator_.sign(wire, layout.auth_offset);
        snmp_free_pdu(response);
    }

private:
    int level_;
    Authenticator authenticator_;
    Privacy privacy_;
    RandomPool random_;
    std::vector<uint8_t> plain_;
};

// Times one combination with the processor on one side and Agent on the other, handing messages
// over in memory. Encoding and judging are summed separately, then averaged over rounds.
void run(const Combination &c, int rounds) {
    const std::string user = "bench";
    kestrum_session_record record{};
    record.version = KESTRUM_VERSION_3;
    record.peer_name = "udp:127.0.0.1:161";
    record.security_model = KESTRUM_SEC_MODEL_USM;
    record.security_level = c.level;
    record.security_name = user.c_str();
    record.security_name_length = user.size();
    record.security_engine_id = kEngineId.data();
    record.security_engine_id_length = kEngineId.size();
    record.engine_boots = 1;
    record.engine_time = 100;
    const AuthProtocol &auth = *find_auth(c.auth);
    const PrivProtocol &priv = *find_priv(c.priv);
    record.auth_protocol = const_cast<kestrum_oid *>(auth.oid.data());
    record.auth_protocol_length = auth.oid.size();
    record.priv_protocol = const_cast<kestrum_oid *>(priv.oid.data());
    record.priv_protocol_length = priv.oid.size();
    // Without an authentication digest there is no key to derive. Otherwise one key serves for
    // both authentication and privacy, as in Agent, and it goes in before localization.
    if (auth.digest) {
        SecretKey key = ku(auth);
        std::memcpy(record.auth_key, key.bytes.data(), key.length);
        std::memcpy(record.priv_key, key.bytes.data(), key.length);
        record.auth_key_length = record.priv_key_length = key.length;
    }
    int error = 0;
    auto processor = make_usm_processor(record, &error);
    if (!processor) {
        std::printf("%-18s cannot open: %s\n", c.name, snmp_api_errstring(error));
        // Gives up this combination alone; main goes on with the next.
        return;
    }
    Agent agent(c);

    kestrum_pdu *request = snmp_pdu_create(KESTRUM_PDU_GET);
    for (kestrum_oid i = 1; i <= 10; ++i) {
        const kestrum_oid name[] = {1, 3, 6, 1, 2, 1, 2, 2, 1, 2, i};
        snmp_add_null_var(request, name, std::size(name));
    }
    std::vector<uint8_t> wire, answer;
    Clock::duration encoding{}, judging{};
    for (int i = 0; i < rounds; ++i) {
        // A new id for each round, from 1 to rounds, which the answer has to repeat.
        request->request_id = i + 1;
        auto t0 = Clock::now();
        processor->encode_request(*request, wire);
        auto t1 = Clock::now();
        // Sits between t1 and t2, so the agent's own encoding, encryption and signing are in
        // neither sum.
        agent.answer(wire, *request, user, answer);
        kestrum_pdu *response = nullptr;
        auto t2 = Clock::now();
        Verdict verdict = processor->process_incoming(answer, *request, &response, &error);
        // Freed before t3 is read, so releasing the decoded answer counts as part of judging.
        snmp_free_pdu(response);
        auto t3 = Clock::now();
        if (verdict != Verdict::accept) {
            std::printf("%-18s answer not accepted\n", c.name);
            return;
        }
        encoding += t1 - t0;
        judging += t3 - t2;
    }
    snmp_free_pdu(request);
    // Average per message: 40 ms summed over 20,000 rounds prints as 2,000 ns.
    auto ns = [&](Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count() / rounds; };
    std::printf("%-18s encode %7.0f ns   judge %7.0f ns   both %7.0f ns   (%zu-byte request)\n", c.name,
                ns(encoding), ns(judging), ns(encoding + judging), wire.size());
}

}  // namespace

int main() {
    // The DES, 3DES and AES-128 rows all use SHA-1, so comparing them with the plain SHA row shows
    // what each cipher adds.
    const Combination combinations[] = {
        {"noAuthNoPriv", KESTRUM_SEC_LEVEL_NOAUTH, KESTRUM_AUTH_NONE, KESTRUM_PRIV_NONE},
        {"MD5", KESTRUM_SEC_LEVEL_AUTHNOPRIV, KESTRUM_AUTH_MD5, KESTRUM_PRIV_NONE},
        {"SHA", KESTRUM_SEC_LEVEL_AUTHNOPRIV, KESTRUM_AUTH_SHA1, KESTRUM_PRIV_NONE},
        {"SHA-512", KESTRUM_SEC_LEVEL_AUTHNOPRIV, KESTRUM_AUTH_SHA512, KESTRUM_PRIV_NONE},
        {"SHA/DES", KESTRUM_SEC_LEVEL_AUTHPRIV, KESTRUM_AUTH_SHA1, KESTRUM_PRIV_DES},
        {"SHA/3DES", KESTRUM_SEC_LEVEL_AUTHPRIV, KESTRUM_AUTH_SHA1, KESTRUM_PRIV_3DES},
        {"SHA/AES", KESTRUM_SEC_LEVEL_AUTHPRIV, KESTRUM_AUTH_SHA1, KESTRUM_PRIV_AES128},
        {"SHA-256/AES-256", KESTRUM_SEC_LEVEL_AUTHPRIV, KESTRUM_AUTH_SHA256, KESTRUM_PRIV_AES256},
    };
    for (const auto &c : combinations) run(c, 20000);

    std::printf("\npassword to key (1 MiB hashed), once per pass phrase at session open:\n");
    for (int type : {KESTRUM_AUTH_MD5, KESTRUM_AUTH_SHA1, KESTRUM_AUTH_SHA256, KESTRUM_AUTH_SHA512}) {
        const AuthProtocol &auth = *find_auth(type);
        // Few rounds are enough here, as one derivation hashes a whole mebibyte; the total is
        // divided by 20 to give microseconds per key.
        const int rounds = 20;
        auto t0 = Clock::now();
        for (int i = 0; i < rounds; ++i) ku(auth);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
        std::printf("  %-8s %8.0f us\n", std::string(auth.name).c_str(), us);
    }
    return 0;
}
