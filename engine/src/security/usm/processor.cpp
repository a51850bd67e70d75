// SNMPv3 message processing (RFC 3412) with the User-based Security Model
// (RFC 3414) behind the exchange's MessageProcessor seam.
//
// A received message ends the wait only when everything about it is right:
// a msgID we sent for this request, our user and the agent's engine ID, a
// digest made with our key, a time within the agent's window and a
// ScopedPDU that decrypts and decodes. Anything else is dropped and the
// wait goes on, so that forged, replayed or corrupted datagrams can neither
// end a request nor change its answer. Reports are the agent's refusals;
// they end the request with a library error, except those that tell us to
// resynchronise, after which the request is sent again once.
#include "security/usm/processor.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "message/v3.h"
#include "security/usm/authentication.h"
#include "security/usm/engine_cache.h"
#include "security/usm/keys.h"
#include "security/usm/privacy.h"
#include "security/usm/protocols.h"
#include "security/usm/reports.h"

namespace kestrum::usm {
namespace {

using message::is_confirmed;
using message::kFlagAuth;
using message::kFlagPriv;
using message::kFlagReportable;
using message::level_flags;
using message::PduOwner;

constexpr size_t kMaxEngineId = 32;
constexpr size_t kMaxUserName = 32;
// msgIDs remembered for one request: one per try and resend. A request
// retried more often than this accepts answers to its latest tries only.
constexpr size_t kRememberedTries = 32;

// msgIDs and request-ids of probes: random, so that answers to other
// requests and blind forgeries are unlikely to match.
int32_t random_id(RandomPool &random) {
    uint32_t value = 0;
    if (!random.take({reinterpret_cast<uint8_t *>(&value), sizeof value})) {
        // The random source failing is not a reason to stop talking; a
        // counter keeps msgIDs distinct.
        static std::atomic<uint32_t> counter{1};
        value = counter.fetch_add(1);
    }
    return static_cast<int32_t>(value & 0x7FFFFFFF);
}

class UsmProcessor final : public MessageProcessor {
public:
    ~UsmProcessor() override {
        // Plaintext of the last messages; the keys wipe themselves.
        scratch_.resize(scratch_.capacity());
        OPENSSL_cleanse(scratch_.data(), scratch_.size());
    }

    int init(const kestrum_session_record &record);

    bool needs_discovery() const override { return engine_id_.empty(); }
    int encode_discovery(std::vector<uint8_t> &wire) override;
    Verdict process_discovery(std::span<const uint8_t> wire, int *library_error) override;
    int encode_request(kestrum_pdu &request, std::vector<uint8_t> &wire) override;
    Verdict process_incoming(std::span<const uint8_t> wire, const kestrum_pdu &request,
                             kestrum_pdu **response, int *library_error) override;

private:
    // Takes the engine ID as the agent's and localises the keys for it.
    int adopt_engine_id(std::span<const uint8_t> engine_id);
    std::span<const uint8_t> context_engine_id() const {
        return context_engine_id_.empty() ? std::span<const uint8_t>(engine_id_) : context_engine_id_;
    }
    void remember(std::vector<int32_t> &ids, int32_t id);
    // A message carrying the auth flag is ours only if it names our user and
    // the agent's engine and its digest is made with our key.
    bool authentic(const message::V3Message &msg, std::span<const uint8_t> wire);
    // The plaintext ScopedPDU of a message that passed authentication.
    bool open_scoped_pdu(const message::V3Message &msg, bool authenticated, message::ScopedPdu &scoped);
    Verdict handle_report(const message::V3Message &msg, bool authenticated, const kestrum_pdu &report,
                          int *library_error);
    static void set_error(int *out, int code) {
        if (out) *out = code;
    }

    // What the session was opened with.
    std::string peer_;
    std::vector<uint8_t> user_;
    int level_ = KESTRUM_SEC_LEVEL_NOAUTH;
    const AuthProtocol *auth_ = nullptr;
    const PrivProtocol *priv_ = nullptr;
    SecretKey auth_ku_;
    SecretKey priv_ku_;
    std::vector<uint8_t> context_engine_id_;  // empty: the agent's engine ID
    std::vector<uint8_t> context_name_;
    bool engine_id_configured_ = false;

    // The agent's engine and the keys localised for it.
    std::vector<uint8_t> engine_id_;
    Authenticator authenticator_;
    Privacy privacy_;

    // The request in flight.
    bool have_request_ = false;
    int32_t request_id_ = 0;
    std::vector<int32_t> msg_ids_;
    std::vector<int32_t> discovery_ids_;
    bool engine_resent_ = false;
    bool time_resent_ = false;

    // Plaintext ScopedPDUs on their way into and out of the cipher.
    std::vector<uint8_t> scratch_;
    RandomPool random_;
};

int UsmProcessor::init(const kestrum_session_record &record) {
    if (record.security_model != KESTRUM_SEC_MODEL_USM && record.security_model != KESTRUM_SEC_MODEL_ANY) {
        return KESTRUM_ERR_UNKNOWN_SEC_MODEL;
    }
    if (!record.security_name || record.security_name_length == 0 ||
        record.security_name_length > kMaxUserName) {
        return KESTRUM_ERR_BAD_SEC_NAME;
    }
    level_ = record.security_level;
    if (level_ < KESTRUM_SEC_LEVEL_NOAUTH || level_ > KESTRUM_SEC_LEVEL_AUTHPRIV) {
        return KESTRUM_ERR_BAD_SEC_LEVEL;
    }
    if (record.security_engine_id_length > kMaxEngineId || record.context_engine_id_length > kMaxEngineId ||
        (record.security_engine_id_length && !record.security_engine_id) ||
        (record.context_engine_id_length && !record.context_engine_id)) {
        return KESTRUM_ERR_BAD_ENGINE_ID;
    }

    peer_ = record.peer_name ? record.peer_name : "";
    const auto *name = reinterpret_cast<const uint8_t *>(record.security_name);
    user_.assign(name, name + record.security_name_length);
    if (record.context_name && record.context_name_length) {
        const auto *context = reinterpret_cast<const uint8_t *>(record.context_name);
        context_name_.assign(context, context + record.context_name_length);
    }
    if (record.context_engine_id_length) {
        context_engine_id_.assign(record.context_engine_id,
                                  record.context_engine_id + record.context_engine_id_length);
    }

    if (level_ >= KESTRUM_SEC_LEVEL_AUTHNOPRIV) {
        auth_ = find_auth(record.auth_protocol, record.auth_protocol_length);
        if (!auth_ || !auth_->digest) return KESTRUM_ERR_UNSUPPORTED_AUTH;
        // The record carries Ku, the hash output of the protocol; anything
        // else means no key was derived for it.
        if (record.auth_key_length != auth_->key_length) return KESTRUM_ERR_KEY_GENERATION;
        std::copy_n(record.auth_key, auth_->key_length, auth_ku_.bytes.begin());
        auth_ku_.length = auth_->key_length;
    }
    if (level_ == KESTRUM_SEC_LEVEL_AUTHPRIV) {
        priv_ = find_priv(record.priv_protocol, record.priv_protocol_length);
        if (!priv_ || !priv_->cipher) return KESTRUM_ERR_UNSUPPORTED_PRIV;
        if (!cipher_for(*priv_)) return KESTRUM_ERR_CRYPTO_UNAVAILABLE;
        if (record.priv_key_length != auth_->key_length) return KESTRUM_ERR_KEY_GENERATION;
        std::copy_n(record.priv_key, auth_->key_length, priv_ku_.bytes.begin());
        priv_ku_.length = auth_->key_length;
    }

    msg_ids_.reserve(kRememberedTries);
    if (record.security_engine_id_length) {
        engine_id_configured_ = true;
        const std::span<const uint8_t> engine_id(record.security_engine_id, record.security_engine_id_length);
        if (record.engine_boots || record.engine_time) {
            engine_cache().seed(engine_id, record.engine_boots, record.engine_time);
        }
        return adopt_engine_id(engine_id);
    }
    if (auto known = engine_cache().engine_id(peer_)) return adopt_engine_id(*known);
    return KESTRUM_ERR_SUCCESS;
}

int UsmProcessor::adopt_engine_id(std::span<const uint8_t> engine_id) {
    if (engine_id.empty() || engine_id.size() > kMaxEngineId) return KESTRUM_ERR_BAD_ENGINE_ID;
    engine_id_.assign(engine_id.begin(), engine_id.end());
    authenticator_.clear();
    privacy_.clear();
    if (auth_) {
        SecretKey kul;
        int rc = localize_key(*auth_, engine_id_, auth_ku_.view(), kul);
        if (rc != KESTRUM_ERR_SUCCESS) return rc;
        if (!authenticator_.set_key(*auth_, kul)) return KESTRUM_ERR_CRYPTO_UNAVAILABLE;
    }
    if (priv_) {
        SecretKey key;
        int rc = localize_priv_key(*auth_, *priv_, engine_id_, priv_ku_.view(), key);
        if (rc != KESTRUM_ERR_SUCCESS) return rc;
        if (!privacy_.set_key(*priv_, key)) return KESTRUM_ERR_CRYPTO_UNAVAILABLE;
    }
    return KESTRUM_ERR_SUCCESS;
}

void UsmProcessor::remember(std::vector<int32_t> &ids, int32_t id) {
    if (ids.size() == kRememberedTries) ids.erase(ids.begin());
    ids.push_back(id);
}

// The discovery probe (RFC 3414 4): unauthenticated, reportable, no engine
// ID, no user, an empty GET. The agent answers with a Report that carries
// its engine ID, boots and time.
int UsmProcessor::encode_discovery(std::vector<uint8_t> &wire) {
    message::V3Header header;
    header.msg_id = random_id(random_);
    header.flags = kFlagReportable;
    kestrum_pdu probe{};
    probe.version = KESTRUM_VERSION_3;
    probe.command = KESTRUM_PDU_GET;
    probe.request_id = random_id(random_);
    message::V3Layout layout;
    int rc = message::encode_v3_plain(header, message::UsmParameters{}, 0, message::ScopedPduFields{}, probe,
                                      wire, layout);
    if (rc == KESTRUM_ERR_SUCCESS) remember(discovery_ids_, header.msg_id);
    return rc;
}

Verdict UsmProcessor::process_discovery(std::span<const uint8_t> wire, int *library_error) {
    message::V3Message msg;
    if (message::decode_v3_message(wire, msg) != 0 || msg.header.security_model != KESTRUM_SEC_MODEL_USM ||
        msg.encrypted ||
        std::find(discovery_ids_.begin(), discovery_ids_.end(), msg.header.msg_id) == discovery_ids_.end()) {
        return Verdict::drop;
    }
    message::ScopedPdu scoped;
    if (message::decode_scoped_pdu(msg.data, scoped) != 0) return Verdict::drop;
    PduOwner pdu(scoped.pdu);
    if ((pdu->command != KESTRUM_PDU_REPORT && pdu->command != KESTRUM_PDU_RESPONSE) ||
        msg.usm.engine_id.empty()) {
        return Verdict::drop;
    }
    if (int rc = adopt_engine_id(msg.usm.engine_id)) {
        engine_id_.clear();
        set_error(library_error, rc);
        return Verdict::fail;
    }
    discovery_ids_.clear();
    engine_cache().remember_engine_id(peer_, engine_id_);
    engine_cache().seed(engine_id_, msg.usm.boots, msg.usm.time);
    return Verdict::accept;
}

int UsmProcessor::encode_request(kestrum_pdu &request, std::vector<uint8_t> &wire) {
    wire.clear();
    if (engine_id_.empty()) return KESTRUM_ERR_DISCOVERY;
    if (!have_request_ || request.request_id != request_id_) {
        have_request_ = true;
        request_id_ = request.request_id;
        msg_ids_.clear();
        engine_resent_ = false;
        time_resent_ = false;
    }

    message::V3Header header;
    header.msg_id = random_id(random_);
    header.flags = level_flags(level_) | (is_confirmed(request.command) ? kFlagReportable : 0);
    message::UsmParameters usm;
    usm.engine_id = engine_id_;
    usm.user_name = user_;
    // Unauthenticated messages carry no time (RFC 3414 3.1 step 6).
    if (level_ >= KESTRUM_SEC_LEVEL_AUTHNOPRIV) {
        if (auto clock = engine_cache().clock(engine_id_)) {
            usm.boots = clock->boots;
            usm.time = clock->time;
        }
    }
    const message::ScopedPduFields scope{context_engine_id(), context_name_};
    const size_t digest_length = authenticator_.digest_length();

    message::V3Layout layout;
    int rc;
    if (level_ == KESTRUM_SEC_LEVEL_AUTHPRIV) {
        rc = message::encode_scoped_pdu(scope, request, scratch_);
        if (rc != KESTRUM_ERR_SUCCESS) return rc;
        uint8_t salt[kSaltLength];
        if (!privacy_.make_salt(usm.boots, random_, salt)) return KESTRUM_ERR_CRYPTO_UNAVAILABLE;
        usm.priv_params = salt;
        rc = message::encode_v3_encrypted(header, usm, digest_length,
                                          privacy_.encrypted_length(scratch_.size()), wire, layout);
        if (rc == KESTRUM_ERR_SUCCESS &&
            !privacy_.encrypt(scratch_, salt, usm.boots, usm.time, wire.data() + layout.data_offset)) {
            rc = KESTRUM_ERR_ENCODE;
        }
    } else {
        rc = message::encode_v3_plain(header, usm, digest_length, scope, request, wire, layout);
    }
    if (rc == KESTRUM_ERR_SUCCESS && level_ >= KESTRUM_SEC_LEVEL_AUTHNOPRIV &&
        !authenticator_.sign(wire, layout.auth_offset)) {
        rc = KESTRUM_ERR_ENCODE;
    }
    if (rc != KESTRUM_ERR_SUCCESS) {
        wire.clear();
        return rc;
    }
    remember(msg_ids_, header.msg_id);
    return KESTRUM_ERR_SUCCESS;
}

bool UsmProcessor::authentic(const message::V3Message &msg, std::span<const uint8_t> wire) {
    if (level_ < KESTRUM_SEC_LEVEL_AUTHNOPRIV || !authenticator_.ready() ||
        !std::ranges::equal(msg.usm.engine_id, engine_id_) || !std::ranges::equal(msg.usm.user_name, user_) ||
        msg.usm.auth_params.size() != authenticator_.digest_length()) {
        return false;
    }
    return authenticator_.verify(wire, static_cast<size_t>(msg.usm.auth_params.data() - wire.data()));
}

bool UsmProcessor::open_scoped_pdu(const message::V3Message &msg, bool authenticated,
                                   message::ScopedPdu &scoped) {
    const bool private_flag = msg.header.flags & kFlagPriv;
    if (msg.encrypted != private_flag) return false;
    std::span<const uint8_t> plain = msg.data;
    if (msg.encrypted) {
        // Encrypted only for an authenticated user with privacy: ours.
        if (!authenticated || level_ != KESTRUM_SEC_LEVEL_AUTHPRIV ||
            !privacy_.decrypt(msg.data, msg.usm.priv_params, msg.usm.boots, msg.usm.time, scratch_)) {
            return false;
        }
        plain = scratch_;
    }
    return message::decode_scoped_pdu(plain, scoped) == 0;
}

Verdict UsmProcessor::process_incoming(std::span<const uint8_t> wire, const kestrum_pdu &request,
                                       kestrum_pdu **response, int *library_error) {
    if (response) *response = nullptr;
    message::V3Message msg;
    if (message::decode_v3_message(wire, msg) != 0 || msg.header.security_model != KESTRUM_SEC_MODEL_USM ||
        std::find(msg_ids_.begin(), msg_ids_.end(), msg.header.msg_id) == msg_ids_.end()) {
        return Verdict::drop;
    }
    const bool authenticated = msg.header.flags & kFlagAuth;
    if (authenticated && !authentic(msg, wire)) return Verdict::drop;
    message::ScopedPdu scoped;
    if (!open_scoped_pdu(msg, authenticated, scoped)) return Verdict::drop;
    PduOwner pdu(scoped.pdu);

    if (pdu->command == KESTRUM_PDU_REPORT) return handle_report(msg, authenticated, *pdu, library_error);
    if (pdu->command != KESTRUM_PDU_RESPONSE) return Verdict::drop;
    // The answer comes at our level, for our user, from the agent's engine,
    // in the context we asked, to this request (RFC 3412 7.2.12).
    if ((msg.header.flags & (kFlagAuth | kFlagPriv)) != level_flags(level_) ||
        !std::ranges::equal(msg.usm.user_name, user_) || !std::ranges::equal(msg.usm.engine_id, engine_id_) ||
        !std::ranges::equal(scoped.context_engine_id, context_engine_id()) ||
        !std::ranges::equal(scoped.context_name, context_name_) || pdu->request_id != request.request_id) {
        return Verdict::drop;
    }
    if (authenticated && !engine_cache().check_timeliness(engine_id_, msg.usm.boots, msg.usm.time)) {
        return Verdict::drop;
    }
    if (response) *response = pdu.release();
    return Verdict::accept;
}

Verdict UsmProcessor::handle_report(const message::V3Message &msg, bool authenticated,
                                    const kestrum_pdu &report, int *library_error) {
    ReportKind kind = classify_report(report);
    // A refusal from an engine other than the one we address says, whatever
    // its counter, that we address the wrong engine (some agents count an
    // unknown engine ID as an unknown user).
    const std::span<const uint8_t> reported = msg.usm.engine_id;
    if (kind != ReportKind::not_in_time_window && !reported.empty() &&
        !std::ranges::equal(reported, engine_id_)) {
        kind = ReportKind::unknown_engine_id;
    }
    switch (kind) {
        case ReportKind::unknown_engine_id: {
            // An engine ID we discovered may have gone stale (the agent was
            // replaced): take the one the Report names and try once more. One
            // the caller gave is the caller's mistake.
            if (!engine_id_configured_ && !engine_resent_ && !reported.empty() &&
                !std::ranges::equal(reported, engine_id_)) {
                engine_resent_ = true;
                if (int rc = adopt_engine_id(reported)) {
                    set_error(library_error, rc);
                    return Verdict::fail;
                }
                engine_cache().remember_engine_id(peer_, engine_id_);
                engine_cache().seed(engine_id_, msg.usm.boots, msg.usm.time);
                return Verdict::resend;
            }
            set_error(library_error, KESTRUM_ERR_UNKNOWN_ENGINE_ID);
            return Verdict::fail;
        }
        case ReportKind::not_in_time_window:
            // Only a Report made with our key may move our clock of the
            // agent; anyone could send an unauthenticated one.
            if (!authenticated) return Verdict::drop;
            engine_cache().resynchronise(engine_id_, msg.usm.boots, msg.usm.time);
            if (!time_resent_) {
                time_resent_ = true;
                return Verdict::resend;
            }
            set_error(library_error, KESTRUM_ERR_NOT_IN_TIME_WINDOW);
            return Verdict::fail;
        default:
            // Refusals come unauthenticated (the agent could not check us):
            // what ties them to us is the msgID of this request.
            set_error(library_error, report_error(kind));
            return Verdict::fail;
    }
}

}  // namespace

std::unique_ptr<MessageProcessor> make_usm_processor(const kestrum_session_record &record,
                                                     int *library_error) {
    auto processor = std::make_unique<UsmProcessor>();
    const int rc = processor->init(record);
    if (rc != KESTRUM_ERR_SUCCESS) {
        if (library_error) *library_error = rc;
        return nullptr;
    }
    return processor;
}

}  // namespace kestrum::usm
