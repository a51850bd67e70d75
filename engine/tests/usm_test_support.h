// A scripted SNMPv3 agent for the USM tests: reads requests the way an
// agent must (digest, decryption, ScopedPDU) and writes answers in any shape
// a test wants, well-formed or not.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kestrum/session.h"
#include "message/v3.h"
#include "pdu/variable.h"
#include "security/usm/authentication.h"
#include "security/usm/keys.h"
#include "security/usm/privacy.h"
#include "security/usm/protocols.h"

namespace usm_test {

using namespace kestrum;
using namespace kestrum::usm;

struct PduFree {
    void operator()(kestrum_pdu *pdu) const { snmp_free_pdu(pdu); }
};
using Pdu = std::unique_ptr<kestrum_pdu, PduFree>;

inline std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Ku of a pass phrase for an authentication protocol.
inline SecretKey ku_of(int auth_type, std::string_view passphrase) {
    // This key is not yet bound to an engine: FakeAgent localizes it with its engine ID, while a
    // session record gets it as it is. auth_type must be one that find_auth knows.
    SecretKey ku;
    EXPECT_EQ(password_to_key(*find_auth(auth_type), bytes(passphrase), ku), 0);
    return ku;
}

// A user as the session sees it: name, level, protocols and pass phrases.
struct User {
    std::string name = "alice";
    int level = KESTRUM_SEC_LEVEL_AUTHPRIV;
    int auth = KESTRUM_AUTH_SHA1;
    int priv = KESTRUM_PRIV_AES128;
    std::string auth_pass = "auth-pass-phrase";
    std::string priv_pass = "priv-pass-phrase";
};

// A session record for the user (the strings it points to live in user and
// the caller's engine ID).
inline kestrum_session_record record_for(const User &user, const std::vector<uint8_t> &engine_id,
                                         const char *peer = "udp:127.0.0.1:16100") {
    kestrum_session_record record{};
    record.version = KESTRUM_VERSION_3;
    record.peer_name = peer;
    record.security_model = KESTRUM_SEC_MODEL_USM;
    record.security_level = user.level;
    record.security_name = user.name.c_str();
    record.security_name_length = user.name.size();
    // An empty engine ID becomes null, which leaves the session to discover it.
    record.security_engine_id = engine_id.empty() ? nullptr : engine_id.data();
    record.security_engine_id_length = engine_id.size();
    // Both protocols are looked up whatever the level, so user.auth and user.priv must be known
    // types even for a user without authentication or privacy.
    const AuthProtocol *auth = find_auth(user.auth);
    record.auth_protocol = const_cast<kestrum_oid *>(auth->oid.data());
    record.auth_protocol_length = auth->oid.size();
    const PrivProtocol *priv = find_priv(user.priv);
    record.priv_protocol = const_cast<kestrum_oid *>(priv->oid.data());
    record.priv_protocol_length = priv->oid.size();
    if (auth->digest) {
        SecretKey a = ku_of(user.auth, user.auth_pass);
        std::memcpy(record.auth_key, a.bytes.data(), a.length);
        record.auth_key_length = a.length;
        // The privacy pass phrase is also hashed with the authentication protocol, as USM
        // prescribes. FakeAgent does the same, so both ends arrive at the same key.
        SecretKey p = ku_of(user.auth, user.priv_pass);
        std::memcpy(record.priv_key, p.bytes.data(), p.length);
        record.priv_key_length = p.length;
    }
    return record;
}

// One request as the agent read it.
struct Received {
    // The byte fields are copies, so a request stays usable after the receive buffer and the
    // agent's scratch_ are reused.
    message::V3Header header;
    std::vector<uint8_t> engine_id;
    std::vector<uint8_t> user;
    uint32_t boots = 0;
    uint32_t time = 0;
    std::vector<uint8_t> context_engine_id;
    std::vector<uint8_t> context_name;
    Pdu pdu;
};

// How an answer deviates from the genuine one.
struct Answer {
    int command = KESTRUM_PDU_RESPONSE;
    std::vector<kestrum_oid> oid = {1, 3, 6, 1, 2, 1, 1, 5, 0};
    std::string value = "answer";
    int level = -1;                                           // -1: the user's level
    // The pointers tell "not set" from "empty": null takes the default, while a pointer to an
    // empty vector sends an empty engine ID. What they point to must live until answer() returns.
    const std::vector<uint8_t> *engine_id = nullptr;          // null: the agent's
    const std::string *user = nullptr;                        // null: the user's name
    int64_t msg_id = -1;                                      // -1: the request's
    int64_t request_id = -1;                                  // -1: the request's
    // Wider than the 32-bit fields they fill, so -1 stays apart from every value boots and time
    // can take.
    int64_t boots = -1, time = -1;                            // -1: the agent's
    const std::vector<uint8_t> *context_engine_id = nullptr;  // null: as asked
    bool corrupt_digest = false;
    bool garbage_ciphertext = false;  // well-signed, but not an encryption of a ScopedPDU
};

// read() and answer() share scratch_ and the keys without a lock, so calls must not overlap.
// V3Responder keeps to this by making them on its serving thread.
class FakeAgent {
public:
    // Only the keys the user's level needs are set. They are localized to engine_id, so an answer
    // sent under another engine ID is still signed with this agent's key.
    FakeAgent(std::vector<uint8_t> engine_id, User user, uint32_t boots = 7, uint32_t time = 1000)
        : engine_id_(std::move(engine_id)), user_(std::move(user)), boots_(boots), time_(time) {
        if (user_.level >= KESTRUM_SEC_LEVEL_AUTHNOPRIV) {
            const AuthProtocol &auth = *find_auth(user_.auth);
            SecretKey kul;
            EXPECT_EQ(localize_key(auth, engine_id_, ku_of(user_.auth, user_.auth_pass).view(), kul), 0);
            EXPECT_TRUE(authenticator_.set_key(auth, kul));
            if (user_.level == KESTRUM_SEC_LEVEL_AUTHPRIV) {
                SecretKey key;
                EXPECT_EQ(localize_priv_key(auth, *find_priv(user_.priv), engine_id_,
                                            ku_of(user_.auth, user_.priv_pass).view(), key),
                          0);
                EXPECT_TRUE(privacy_.set_key(*find_priv(user_.priv), key));
            }
        }
    }

    const std::vector<uint8_t> &engine_id() const { return engine_id_; }
    uint32_t boots() const { return boots_; }
    uint32_t time() const { return time_; }
    // Affects later answers only: read() records the request's boots and time without comparing
    // them with this clock.
    void set_clock(uint32_t boots, uint32_t time) {
        boots_ = boots;
        time_ = time;
    }

    // Reads a request; false (with a test failure message) when it does not
    // authenticate, decrypt or decode.
    bool read(std::span<const uint8_t> wire, Received &out) {
        // The digest is checked before decryption, and decryption comes before the ScopedPDU is
        // decoded. out is filled along the way, so after false it may be partly filled and must
        // not be used.
        message::V3Message msg;
        if (message::decode_v3_message(wire, msg) != 0) return fail("request does not decode");
        out.header = msg.header;
        out.engine_id.assign(msg.usm.engine_id.begin(), msg.usm.engine_id.end());
        out.user.assign(msg.usm.user_name.begin(), msg.usm.user_name.end());
        out.boots = msg.usm.boots;
        out.time = msg.usm.time;
        // The message's own flag decides, so an unauthenticated discovery probe gets through even
        // when the user's level is authPriv.
        if (msg.header.flags & message::kFlagAuth) {
            if (msg.usm.auth_params.size() != authenticator_.digest_length()) return fail("digest length");
            // auth_params is a view into wire, so the pointer difference is the offset of the
            // digest field, which verify needs to find it within the whole message.
            if (!authenticator_.verify(wire, msg.usm.auth_params.data() - wire.data()))
                return fail("bad digest");
        }
        std::span<const uint8_t> plain = msg.data;
        if (msg.encrypted) {
            // Boots and time come from the request and not from the agent's clock, because the
            // sender encrypted with the values it put in the message.
            if (!privacy_.decrypt(msg.data, msg.usm.priv_params, msg.usm.boots, msg.usm.time, scratch_)) {
                return fail("cannot decrypt");
            }
            plain = scratch_;
        }
        message::ScopedPdu scoped;
        if (message::decode_scoped_pdu(plain, scoped) != 0) return fail("ScopedPDU does not decode");
        out.context_engine_id.assign(scoped.context_engine_id.begin(), scoped.context_engine_id.end());
        out.context_name.assign(scoped.context_name.begin(), scoped.context_name.end());
        out.pdu.reset(scoped.pdu);
        return true;
    }

    // Settles the header and USM fields first, then builds the PDU, encodes and encrypts it, and
    // signs last because the digest covers the finished message. The request must come from a
    // successful read(), since its PDU supplies the default request ID.
    std::vector<uint8_t> answer(const Received &request, const Answer &how = {}) {
        const int level = how.level >= 0 ? how.level : user_.level;
        message::V3Header header;
        header.msg_id = static_cast<int32_t>(how.msg_id >= 0 ? how.msg_id : request.header.msg_id);
        header.flags = level == KESTRUM_SEC_LEVEL_AUTHPRIV     ? message::kFlagAuth | message::kFlagPriv
                       : level == KESTRUM_SEC_LEVEL_AUTHNOPRIV ? message::kFlagAuth
                                                               : 0;
        // UsmParameters only views the name, so the bytes need a vector that lives until the
        // message is encoded.
        const std::vector<uint8_t> user_name = bytes(how.user ? *how.user : user_.name);
        message::UsmParameters usm;
        usm.engine_id = how.engine_id ? *how.engine_id : engine_id_;
        usm.boots = static_cast<uint32_t>(how.boots >= 0 ? how.boots : boots_);
        usm.time = static_cast<uint32_t>(how.time >= 0 ? how.time : time_);
        usm.user_name = user_name;

        kestrum_pdu *pdu = snmp_pdu_create(how.command);
        pdu->request_id =
            static_cast<int32_t>(how.request_id >= 0 ? how.request_id : request.pdu->request_id);
        kestrum_variable *variable = snmp_add_null_var(pdu, how.oid.data(), how.oid.size());
        // A Report carries its counter with the value 1, and how.value goes unused.
        if (how.command == KESTRUM_PDU_REPORT) {
            variable->type = KESTRUM_ASN_COUNTER32;
            *static_cast<uint32_t *>(pdu::value_storage(*variable, 4)) = 1;
        } else {
            variable->type = KESTRUM_ASN_OCTET_STRING;
            std::memcpy(pdu::value_storage(*variable, how.value.size()), how.value.data(), how.value.size());
        }
        Pdu owner(pdu);

        const message::ScopedPduFields scope{
            how.context_engine_id ? *how.context_engine_id : request.context_engine_id, request.context_name};
        const size_t digest = level >= KESTRUM_SEC_LEVEL_AUTHNOPRIV ? authenticator_.digest_length() : 0;
        std::vector<uint8_t> wire;
        message::V3Layout layout;
        if (level == KESTRUM_SEC_LEVEL_AUTHPRIV) {
            EXPECT_EQ(message::encode_scoped_pdu(scope, *pdu, scratch_), 0);
            uint8_t salt[kSaltLength];
            EXPECT_TRUE(privacy_.make_salt(usm.boots, random_, salt));
            usm.priv_params = salt;
            // The length must be known before encoding, since the enclosing length fields depend
            // on it. The ciphertext is then written into the room left at data_offset.
            const size_t length = privacy_.encrypted_length(scratch_.size());
            EXPECT_EQ(message::encode_v3_encrypted(header, usm, digest, length, wire, layout), 0);
            // The digest is computed afterwards over these filler bytes, so the message still
            // authenticates and the trouble starts only at decryption.
            if (how.garbage_ciphertext) {
                std::memset(wire.data() + layout.data_offset, 0x5A, length);
            } else {
                // Uses the same boots, time and salt as the message carries, since the receiver
                // decrypts with what it reads there.
                EXPECT_TRUE(
                    privacy_.encrypt(scratch_, salt, usm.boots, usm.time, wire.data() + layout.data_offset));
            }
        } else {
            EXPECT_EQ(message::encode_v3_plain(header, usm, digest, scope, *pdu, wire, layout), 0);
        }
        if (digest) {
            EXPECT_TRUE(authenticator_.sign(wire, layout.auth_offset));
            // Flipped after signing, and only one bit, so the message keeps its length and
            // structure and just the digest is wrong.
            if (how.corrupt_digest) wire[layout.auth_offset] ^= 0x01;
        }
        return wire;
    }

    // An unauthenticated Report carrying the agent's engine ID and clock,
    // such as the answer to a discovery probe.
    std::vector<uint8_t> report(const Received &request, std::vector<kestrum_oid> oid,
                                const std::vector<uint8_t> *engine_id = nullptr) {
        // The message ID, request ID and context are taken from the request. Without
        // authentication there is neither digest nor encryption, so a session that has no
        // localized keys yet can read it.
        Answer how;
        how.command = KESTRUM_PDU_REPORT;
        how.oid = std::move(oid);
        how.level = KESTRUM_SEC_LEVEL_NOAUTH;
        how.engine_id = engine_id;
        return answer(request, how);
    }

private:
    // Records the failure without stopping the test. The false reaches the caller of read(), and
    // V3Responder then sends no answer.
    bool fail(const char *what) {
        ADD_FAILURE() << "agent: " << what;
        return false;
    }

    std::vector<uint8_t> engine_id_;
    User user_;
    uint32_t boots_;
    uint32_t time_;
    Authenticator authenticator_;
    Privacy privacy_;
    RandomPool random_;
    // Holds a decrypted request or the ScopedPDU about to be encrypted; each use overwrites the
    // last.
    std::vector<uint8_t> scratch_;
};

// usmStats counters, as Reports name them.
inline std::vector<kestrum_oid> usm_stat(kestrum_oid which) { return {1, 3, 6, 1, 6, 3, 15, 1, 1, which, 0}; }
// usm_stat(kUnknownEngineIDs) gives 1.3.6.1.6.3.15.1.1.4.0, where the final 0 is the instance of a
// scalar object.
inline constexpr kestrum_oid kUnsupportedSecLevels = 1, kNotInTimeWindows = 2, kUnknownUserNames = 3,
                             kUnknownEngineIDs = 4, kWrongDigests = 5, kDecryptionErrors = 6;

}  // namespace usm_test
