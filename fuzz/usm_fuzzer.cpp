// SNMPv3 messages with the User-based Security Model: the message decoder,
// the ScopedPDU decoder and the USM processor's judgement of an answer, at
// every security level.
//
// The input chooses the user's protocols and level and what comes back:
//   raw         the rest is the whole message, as it arrives;
//   answer      the rest is a plaintext ScopedPDU that the target wraps in a
//               message answering the request just encoded (its msgID, the
//               engine's clock), encrypted and signed with the user's keys
//               as the flags say, so that mutations reach past the digest
//               and the decryption into the ScopedPDU and the judgement of
//               its PDU (Reports included);
//   discovery   the same for the answer to an engine-ID discovery probe.
// A few bits make the answer deviate: another msgID, flags, user, engine
// clock or digest.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ber/ber.h"
#include "fuzz_support.h"
#include "message/v3.h"
#include "security/usm/authentication.h"
#include "security/usm/engine_cache.h"
#include "security/usm/keys.h"
#include "security/usm/privacy.h"
#include "security/usm/processor.h"
#include "security/usm/protocols.h"

namespace {

using namespace kestrum;
using namespace kestrum::usm;
using Bytes = std::span<const uint8_t>;

constexpr int kAuthChoices[] = {KESTRUM_AUTH_MD5, KESTRUM_AUTH_SHA1, KESTRUM_AUTH_SHA256,
                                KESTRUM_AUTH_SHA512};
constexpr int kPrivChoices[] = {KESTRUM_PRIV_AES128, KESTRUM_PRIV_DES, KESTRUM_PRIV_AES256,
                                KESTRUM_PRIV_AES256C, KESTRUM_PRIV_3DES};
constexpr uint32_t kBoots = 7;
constexpr uint32_t kTime = 1000;
constexpr int32_t kRequestId = 0x1234;
const std::vector<uint8_t> kEngineId = {0x80, 0x00, 0x1f, 0x88, 0x80, 'k', 'e', 's', 't', 'r', 'u', 'm'};
const std::string kUser = "fuzz-user";

// Ku of the pass phrases, derived once per protocol (a megabyte of hashing).
const SecretKey &ku_of(int auth_type, bool privacy) {
    static std::array<std::unique_ptr<SecretKey>, 2 * (KESTRUM_AUTH_SHA512 + 1)> cache;
    auto &slot = cache[2 * auth_type + privacy];
    if (!slot) {
        slot = std::make_unique<SecretKey>();
        const std::string pass = privacy ? "fuzz privacy pass" : "fuzz authentication pass";
        FUZZ_CHECK(password_to_key(*find_auth(auth_type),
                                   {reinterpret_cast<const uint8_t *>(pass.data()), pass.size()},
                                   *slot) == 0);
    }
    return *slot;
}

struct User {
    int level;
    const AuthProtocol *auth;
    const PrivProtocol *priv;
};

kestrum_session_record record_for(const User &user, bool engine_known) {
    kestrum_session_record record{};
    record.version = KESTRUM_VERSION_3;
    record.peer_name = "udp:127.0.0.1:16161";
    record.security_model = KESTRUM_SEC_MODEL_USM;
    record.security_level = user.level;
    record.security_name = kUser.c_str();
    record.security_name_length = kUser.size();
    if (engine_known) {
        record.security_engine_id = kEngineId.data();
        record.security_engine_id_length = kEngineId.size();
        record.engine_boots = kBoots;
        record.engine_time = kTime;
    }
    if (user.level >= KESTRUM_SEC_LEVEL_AUTHNOPRIV) {
        record.auth_protocol = const_cast<kestrum_oid *>(user.auth->oid.data());
        record.auth_protocol_length = user.auth->oid.size();
        const SecretKey &ku = ku_of(user.auth->type, false);
        std::memcpy(record.auth_key, ku.bytes.data(), ku.length);
        record.auth_key_length = ku.length;
    }
    if (user.level == KESTRUM_SEC_LEVEL_AUTHPRIV) {
        record.priv_protocol = const_cast<kestrum_oid *>(user.priv->oid.data());
        record.priv_protocol_length = user.priv->oid.size();
        const SecretKey &ku = ku_of(user.auth->type, true);
        std::memcpy(record.priv_key, ku.bytes.data(), ku.length);
        record.priv_key_length = ku.length;
    }
    return record;
}

// The agent's side of the user's keys for an engine.
struct AgentKeys {
    Authenticator authenticator;
    Privacy privacy;
    AgentKeys(const User &user, Bytes engine_id) {
        if (user.level < KESTRUM_SEC_LEVEL_AUTHNOPRIV || engine_id.empty()) return;
        SecretKey kul;
        FUZZ_CHECK(localize_key(*user.auth, engine_id, ku_of(user.auth->type, false).view(), kul) == 0);
        FUZZ_CHECK(authenticator.set_key(*user.auth, kul));
        if (user.level < KESTRUM_SEC_LEVEL_AUTHPRIV) return;
        SecretKey key;
        FUZZ_CHECK(localize_priv_key(*user.auth, *user.priv, engine_id, ku_of(user.auth->type, true).view(),
                                     key) == 0);
        FUZZ_CHECK(privacy.set_key(*user.priv, key));
    }
};

struct AnswerFields {
    int32_t msg_id = 0;
    uint8_t flags = 0;
    std::vector<uint8_t> engine_id;
    uint32_t boots = kBoots, time = kTime;
    std::string user = kUser;
    std::array<uint8_t, kSaltLength> salt{};
    bool corrupt_digest = false;
};

// The message: SEQUENCE { 3, header, USM parameters, data }, where data is
// the ScopedPDU as given, or an OCTET STRING of it encrypted when the flags
// ask for privacy (as given, unencrypted, when the keys have none); signed
// when the flags ask for authentication and the keys can.
std::vector<uint8_t> make_answer(const AnswerFields &f, Bytes scoped_pdu, AgentKeys &keys) {
    const bool sign = (f.flags & message::kFlagAuth) && keys.authenticator.ready();
    const bool encrypt = (f.flags & message::kFlagPriv) && keys.privacy.ready();
    const size_t digest_length = sign ? keys.authenticator.digest_length() : 0;

    std::vector<uint8_t> head;
    {
        ber::Writer w(head);
        w.integer(KESTRUM_ASN_INTEGER, 3);
        auto header = w.begin(KESTRUM_ASN_SEQUENCE);
        w.integer(KESTRUM_ASN_INTEGER, f.msg_id);
        w.integer(KESTRUM_ASN_INTEGER, message::kMaxMessageSize);
        w.octets(KESTRUM_ASN_OCTET_STRING, {&f.flags, 1});
        w.integer(KESTRUM_ASN_INTEGER, KESTRUM_SEC_MODEL_USM);
        w.end(header);
    }
    std::vector<uint8_t> security;
    size_t auth_in_security;
    {
        ber::Writer w(security);
        auto wrapper = w.begin(KESTRUM_ASN_OCTET_STRING);
        auto usm = w.begin(KESTRUM_ASN_SEQUENCE);
        w.octets(KESTRUM_ASN_OCTET_STRING, f.engine_id);
        w.integer(KESTRUM_ASN_INTEGER, f.boots);
        w.integer(KESTRUM_ASN_INTEGER, f.time);
        w.octets(KESTRUM_ASN_OCTET_STRING, {reinterpret_cast<const uint8_t *>(f.user.data()), f.user.size()});
        w.header(KESTRUM_ASN_OCTET_STRING, digest_length);
        auth_in_security = w.size();
        std::memset(w.append(digest_length), 0, digest_length);
        if (encrypt) {
            w.octets(KESTRUM_ASN_OCTET_STRING, f.salt);
        } else {
            w.octets(KESTRUM_ASN_OCTET_STRING, {});
        }
        auth_in_security += w.end(usm);
        auth_in_security += w.end(wrapper);
    }
    std::vector<uint8_t> data;
    if (encrypt) {
        std::vector<uint8_t> plain(scoped_pdu.begin(), scoped_pdu.end());
        const size_t length = keys.privacy.encrypted_length(plain.size());
        ber::Writer w(data);
        w.header(KESTRUM_ASN_OCTET_STRING, length);
        uint8_t *out = w.append(length);
        FUZZ_CHECK(keys.privacy.encrypt(plain, f.salt, f.boots, f.time, out));
    } else if (f.flags & message::kFlagPriv) {
        ber::Writer w(data);
        w.octets(KESTRUM_ASN_OCTET_STRING, scoped_pdu);
    } else {
        data.assign(scoped_pdu.begin(), scoped_pdu.end());
    }

    std::vector<uint8_t> wire;
    size_t auth_offset;
    {
        ber::Writer w(wire);
        w.header(KESTRUM_ASN_SEQUENCE, head.size() + security.size() + data.size());
        auth_offset = w.size() + head.size() + auth_in_security;
        w.raw(head);
        w.raw(security);
        w.raw(data);
    }
    if (sign) {
        FUZZ_CHECK(keys.authenticator.sign(wire, auth_offset));
        if (f.corrupt_digest) wire[auth_offset] ^= 0x01;
    }
    return wire;
}

void expect_sane(Verdict verdict, kestrum_pdu *response, int library_error) {
    if (verdict == Verdict::accept) {
        FUZZ_CHECK(response != nullptr && response->command == KESTRUM_PDU_RESPONSE);
        FUZZ_CHECK(response->request_id == kRequestId);
    } else {
        FUZZ_CHECK(response == nullptr);
    }
    if (verdict == Verdict::fail) FUZZ_CHECK(library_error < 0);
    snmp_free_pdu(response);
}

bool reeder(const PrivProtocol *priv) { return priv->extension == KeyExtension::reeder; }

// A user with its session's processor and the agent's keys for kEngineId,
// made once: localising a key by the Reeder extension derives a key from a
// pass phrase again, a megabyte of hashing.
struct Setup {
    User user{};
    std::unique_ptr<MessageProcessor> processor;
    std::unique_ptr<AgentKeys> keys;
};

Setup *setup_for(int level, size_t auth_index, size_t priv_index) {
    static std::unique_ptr<Setup> setups[3][std::size(kAuthChoices)][std::size(kPrivChoices)];
    auto &slot = setups[level - KESTRUM_SEC_LEVEL_NOAUTH][auth_index][priv_index];
    if (!slot) {
        slot = std::make_unique<Setup>();
        slot->user = {level, find_auth(kAuthChoices[auth_index]), find_priv(kPrivChoices[priv_index])};
        const kestrum_session_record record = record_for(slot->user, true);
        int library_error = 0;
        slot->processor = make_usm_processor(record, &library_error);
        if (slot->processor) slot->keys = std::make_unique<AgentKeys>(slot->user, kEngineId);
    }
    // A cipher this OpenSSL lacks (DES without the legacy provider).
    return slot->processor ? slot.get() : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    const int level = KESTRUM_SEC_LEVEL_NOAUTH + input.ConsumeIntegralInRange<int>(0, 2);
    const size_t auth_index = input.ConsumeIntegralInRange<size_t>(0, std::size(kAuthChoices) - 1);
    size_t priv_index = input.ConsumeIntegralInRange<size_t>(0, std::size(kPrivChoices) - 1);
    const int mode = input.ConsumeIntegralInRange<int>(0, 2);
    const uint8_t deviations = input.ConsumeIntegral<uint8_t>();
    const bool discovery = mode == 2;
    // A discovery localises the keys for the engine the answer names: keep
    // to protocols that do so cheaply.
    if (discovery && reeder(find_priv(kPrivChoices[priv_index]))) priv_index = 0;

    Setup *setup = setup_for(level, auth_index, priv_index);
    if (!setup) return 0;
    const User &user = setup->user;

    // Every input starts from the same knowledge of the agent's engine.
    engine_cache().clear();
    engine_cache().seed(kEngineId, kBoots, kTime);

    std::unique_ptr<MessageProcessor> discovering;
    MessageProcessor *processor = setup->processor.get();
    kestrum_fuzz::Pdu request_owner(snmp_pdu_create(KESTRUM_PDU_GET));
    FUZZ_CHECK(request_owner != nullptr);
    kestrum_pdu &request = *request_owner;
    request.version = KESTRUM_VERSION_3;
    std::vector<uint8_t> sent;
    if (discovery) {
        const kestrum_session_record record = record_for(user, false);
        int library_error = 0;
        discovering = make_usm_processor(record, &library_error);
        FUZZ_CHECK(discovering && discovering->needs_discovery());
        processor = discovering.get();
        FUZZ_CHECK(processor->encode_discovery(sent) == 0);
    } else {
        const kestrum_oid name[] = {1, 3, 6, 1, 2, 1, 1, 1, 0};
        FUZZ_CHECK(snmp_add_null_var(&request, name, std::size(name)) != nullptr);
        // Another request first, so that what the processor remembers of
        // earlier inputs' tries is forgotten.
        request.request_id = kRequestId + 1;
        FUZZ_CHECK(processor->encode_request(request, sent) == 0);
        request.request_id = kRequestId;
        FUZZ_CHECK(processor->encode_request(request, sent) == 0);
    }
    message::V3Message ours;
    FUZZ_CHECK(message::decode_v3_message(sent, ours) == 0);

    int library_error = 0;
    if (mode == 0) {
        const std::vector<uint8_t> wire = input.ConsumeRemainingBytes<uint8_t>();
        kestrum_pdu *response = nullptr;
        Verdict verdict = kestrum_fuzz::judge(*processor, wire, request, &response, &library_error);
        expect_sane(verdict, response, library_error);
    } else {
        AnswerFields fields;
        fields.msg_id = (deviations & 0x01) ? input.ConsumeIntegral<int32_t>() : ours.header.msg_id;
        fields.flags = (deviations & 0x02)
                           ? input.ConsumeIntegral<uint8_t>()
                           : static_cast<uint8_t>(ours.header.flags & ~message::kFlagReportable);
        if (deviations & 0x04) fields.user = input.ConsumeRandomLengthString(40);
        if (deviations & 0x08) {
            fields.boots = input.ConsumeIntegral<uint32_t>();
            fields.time = input.ConsumeIntegral<uint32_t>();
        }
        fields.corrupt_digest = deviations & 0x10;
        const bool other_engine = discovery || (deviations & 0x20);
        if (other_engine) {
            fields.engine_id = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 40));
        } else {
            fields.engine_id = kEngineId;
        }
        for (uint8_t &byte : fields.salt) byte = input.ConsumeIntegral<uint8_t>();
        const std::vector<uint8_t> scoped_pdu = input.ConsumeRemainingBytes<uint8_t>();
        // Another engine's answer is signed with the keys localised for it,
        // except under the costly extension, where kEngineId's keys stand in.
        std::unique_ptr<AgentKeys> own_keys;
        AgentKeys *keys = setup->keys.get();
        if (other_engine && !reeder(user.priv)) {
            own_keys = std::make_unique<AgentKeys>(user, fields.engine_id);
            keys = own_keys.get();
        }
        const std::vector<uint8_t> wire = make_answer(fields, scoped_pdu, *keys);
        if (discovery) {
            Verdict verdict = processor->process_discovery(wire, &library_error);
            if (verdict == Verdict::accept) FUZZ_CHECK(!processor->needs_discovery());
            if (verdict == Verdict::fail) FUZZ_CHECK(library_error < 0);
        } else {
            kestrum_pdu *response = nullptr;
            Verdict verdict = kestrum_fuzz::judge(*processor, wire, request, &response, &library_error);
            // At a level with authentication nothing unsigned, or signed
            // with another key, is ever taken.
            if (verdict == Verdict::accept && user.level >= KESTRUM_SEC_LEVEL_AUTHNOPRIV) {
                FUZZ_CHECK(!fields.corrupt_digest && (fields.flags & message::kFlagAuth));
            }
            expect_sane(verdict, response, library_error);
            if (verdict == Verdict::resend) FUZZ_CHECK(processor->encode_request(request, sent) == 0);
        }
    }
    return 0;
}
