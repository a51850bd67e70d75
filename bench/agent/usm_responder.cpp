/*
 * Takes one SNMPv3 message through parsing, the security checks, optional decryption and the
 * lookup, and returns the finished reply as a view into the caller's MessageBuffer. Messages that
 * can't be parsed get no reply, and a failed security check gets a Report only if the sender set
 * the reportable flag. Replies are built from the inside out: PDU, ScopedPDU, encryption if used,
 * then the security and global headers, with the signature last because it covers the whole
 * message. The reply is valid only until that buffer is used again. The report counters are shared
 * by all responders, while the salt and plaintext buffer belong to one.
 */
#include "agent/usm_responder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

namespace bench::agent {

namespace {

constexpr uint8_t kFlagAuth = 0x01;
constexpr uint8_t kFlagPriv = 0x02;
constexpr uint8_t kFlagReportable = 0x04;
constexpr int32_t kUsmModel = 3;
constexpr int32_t kMaxMessage = 65507;
// RFC 3414 3.2 step 7: the time window, in seconds.
constexpr int64_t kTimeWindow = 150;
// Room for everything around the variable bindings: message, security and
// ScopedPDU headers, besides the engine ID and the names.
constexpr size_t kEnvelope = 160;

// The usmStats counters of RFC 3414, one per kind of refusal.
std::atomic<uint32_t> report_counts[7];

bool equal(tlv::Bytes a, tlv::Bytes b) {
    // The sizes are compared first, so memcmp never reads past the shorter operand.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

bool equal(tlv::Bytes a, const std::string &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// The Bytes members are views into the received message, which must outlive this struct. The
// position of auth inside the message is later used to locate the digest.
struct Incoming {
    int32_t msg_id = 0;
    int32_t max_size = 0;
    uint8_t flags = 0;
    tlv::Bytes engine_id;
    uint64_t boots = 0;
    uint64_t time = 0;
    tlv::Bytes user;
    tlv::Bytes auth;  // the digest field as received
    tlv::Bytes priv;  // the salt
    uint8_t data_tag = 0;
    tlv::Bytes data;  // ScopedPDU content (plaintext) or ciphertext
};

bool parse_message(tlv::Bytes message, Incoming &in) {
    tlv::Cursor outer(message), top, global, usm_params;
    int32_t version = 0, model = 0;
    tlv::Bytes flags, security;
    // The tests run left to right and each moves a cursor, so their order is the field order on
    // the wire. Bytes after the outer SEQUENCE make the message malformed.
    if (!outer.enter(tlv::kSequence, top) || !outer.empty() || !top.int32_value(version) || version != 3 ||
        !top.enter(tlv::kSequence, global) || !global.int32_value(in.msg_id) ||
        !global.int32_value(in.max_size) || !global.expect(tlv::kOctetString, flags) || flags.size() != 1 ||
        !global.int32_value(model) || model != kUsmModel || !top.expect(tlv::kOctetString, security))
        return false;
    in.flags = flags[0];
    tlv::Cursor security_cursor(security);
    if (!security_cursor.enter(tlv::kSequence, usm_params) ||
        !usm_params.expect(tlv::kOctetString, in.engine_id) ||
        !usm_params.unsigned_value(tlv::kInteger, in.boots) ||
        !usm_params.unsigned_value(tlv::kInteger, in.time) ||
        !usm_params.expect(tlv::kOctetString, in.user) || !usm_params.expect(tlv::kOctetString, in.auth) ||
        !usm_params.expect(tlv::kOctetString, in.priv))
        return false;
    return top.next(in.data_tag, in.data) && top.empty() &&
           (in.data_tag == tlv::kSequence || in.data_tag == tlv::kOctetString);
}

// The request-id of a plaintext ScopedPDU, for a Report about a message
// that is refused before its PDU is read; empty when it can't be had.
tlv::Bytes plain_request_id(const Incoming &in) {
    // An OCTET STRING here is ciphertext, so no request-id can be read from it and the Report
    // falls back to 0.
    if (in.data_tag != tlv::kSequence) return {};
    tlv::Cursor scoped(in.data);
    tlv::Bytes ignored;
    PduRequest request;
    if (!scoped.expect(tlv::kOctetString, ignored) || !scoped.expect(tlv::kOctetString, ignored) ||
        !parse_pdu(scoped, request))
        return {};
    return request.request_id;
}

// usmStats<kind>.0: 1.3.6.1.6.3.15.1.1.<kind>.0
std::array<uint8_t, 10> counter_oid(uint8_t kind) {
    return {0x2B, 0x06, 0x01, 0x06, 0x03, 0x0F, 0x01, 0x01, kind, 0x00};
}

}  // namespace

// data and config are kept by reference and must outlive the responder. Responders that share a
// privacy key need seeds far enough apart that their salt sequences don't meet.
UsmResponder::UsmResponder(const Dataset &data, const UsmConfig &config, uint64_t salt_seed)
    : data_(data),
      config_(config),
      hmac_(std::span<const uint8_t, usm::kShaLength>(config.keys.auth)),
      aes_(std::span<const uint8_t, usm::kAesKeyLength>(config.keys.priv)),
      salt_(salt_seed),
      plain_(MessageBuffer::kBodyCapacity) {}

uint32_t UsmResponder::engine_time() const {
    auto elapsed = std::chrono::steady_clock::now() - config_.started;
    // The count starts at 1, and whole seconds are truncated: 2.9 seconds after the start gives 3.
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) + 1;
}

std::span<const uint8_t> UsmResponder::finish(tlv::BackWriter &w, uint8_t *end, int32_t msg_id, uint8_t flags,
                                              tlv::Bytes user, uint32_t time, tlv::Bytes salt) {
    // msgSecurityParameters: OCTET STRING { SEQUENCE { engine ID, boots,
    // time, user, digest, salt } }.
    uint8_t *security_end = w.position();
    // The writer moves towards lower addresses, so the fields are added in reverse of their wire
    // order, starting with the salt.
    w.tlv(tlv::kOctetString, salt);
    uint8_t *digest = nullptr;
    if (flags & kFlagAuth) {
        // The digest field is reserved as zeros, since the HMAC is computed with the field zeroed.
        // The pointer stays valid because later headers go in front of it and move nothing.
        digest = w.zeros(usm::kDigestLength);
        w.header(tlv::kOctetString, usm::kDigestLength);
    } else {
        w.header(tlv::kOctetString, 0);
    }
    w.tlv(tlv::kOctetString, user);
    w.unsigned_tlv(tlv::kInteger, time);
    w.unsigned_tlv(tlv::kInteger, config_.boots);
    w.tlv(tlv::kOctetString, config_.engine_id);
    w.header(tlv::kSequence, static_cast<size_t>(security_end - w.position()));
    w.header(tlv::kOctetString, static_cast<size_t>(security_end - w.position()));
    // msgGlobalData.
    uint8_t *global_end = w.position();
    w.int_tlv(tlv::kInteger, kUsmModel);
    w.byte(flags);
    w.header(tlv::kOctetString, 1);
    w.int_tlv(tlv::kInteger, kMaxMessage);
    w.int_tlv(tlv::kInteger, msg_id);
    w.header(tlv::kSequence, static_cast<size_t>(global_end - w.position()));
    w.int_tlv(tlv::kInteger, 3);
    w.header(tlv::kSequence, static_cast<size_t>(end - w.position()));

    std::span<uint8_t> message(w.position(), end);
    // Signing has to be the last step: a change to any byte after it would invalidate the digest.
    // The offset tells the signer where the digest field lies in the message.
    if (digest) hmac_.sign(message, static_cast<size_t>(digest - w.position()));
    return message;
}

std::span<const uint8_t> UsmResponder::report(Report kind, int32_t msg_id, tlv::Bytes request_id,
                                              tlv::Bytes user, bool authenticated, MessageBuffer &buffer) {
    auto index = static_cast<uint8_t>(kind);
    // fetch_add returns the value before the addition, so adding 1 reports the count including
    // this refusal. Relaxed order is enough, as no other data depends on the counter.
    uint32_t count = report_counts[index].fetch_add(1, std::memory_order_relaxed) + 1;
    auto oid = counter_oid(index);
    uint8_t *end = nullptr;
    tlv::BackWriter w = write_report_pdu(request_id, oid, count, buffer, end);
    w.header(tlv::kOctetString, 0);  // contextName
    w.tlv(tlv::kOctetString, config_.engine_id);
    w.header(tlv::kSequence, static_cast<size_t>(end - w.position()));
    return finish(w, end, msg_id, authenticated ? kFlagAuth : 0, user, engine_time(), {});
}

std::span<const uint8_t> UsmResponder::answer(tlv::Bytes message, MessageBuffer &buffer) {
    Incoming in;
    if (!parse_message(message, in)) return {};
    bool reportable = (in.flags & kFlagReportable) != 0;
    bool auth = (in.flags & kFlagAuth) != 0;
    bool priv = (in.flags & kFlagPriv) != 0;
    if (priv && !auth) return {};  // an invalid combination (RFC 3412 7.2 step 5)

    // RFC 3414 3.2, in its order: engine ID, user, security level, digest,
    // time window, decryption.
    if (!equal(in.engine_id, config_.engine_id)) {
        if (!reportable) return {};
        return report(Report::unknown_engine_id, in.msg_id, plain_request_id(in), in.user, false, buffer);
    }
    if (!equal(in.user, config_.user)) {
        if (!reportable) return {};
        return report(Report::unknown_user_name, in.msg_id, plain_request_id(in), in.user, false, buffer);
    }
    // From here on auth is true, so every later reply except the wrong-digest Report is signed.
    if (!auth) {
        if (!reportable) return {};
        return report(Report::unsupported_sec_level, in.msg_id, plain_request_id(in), in.user, false, buffer);
    }
    if (in.auth.size() != usm::kDigestLength ||
        !hmac_.verify(message, static_cast<size_t>(in.auth.data() - message.data()))) {
        if (!reportable) return {};
        return report(Report::wrong_digest, in.msg_id, plain_request_id(in), in.user, false, buffer);
    }
    uint32_t time = engine_time();
    // Signed 64-bit arithmetic keeps the lower bound correct soon after the start: at time 10 it
    // is -140 rather than a huge unsigned number. At time 200, values from 50 to 350 are accepted.
    int64_t now = time;
    if (in.boots != config_.boots || in.boots >= 0x7FFFFFFF ||
        static_cast<int64_t>(in.time) < now - kTimeWindow ||
        static_cast<int64_t>(in.time) > now + kTimeWindow) {
        if (!reportable) return {};
        return report(Report::not_in_time_window, in.msg_id, plain_request_id(in), in.user, true, buffer);
    }

    tlv::Bytes scoped_content = in.data;
    if (priv) {
        // The size test keeps decryption inside plain_, and the salt length must be right before
        // the fixed-size span is made from it. The request's own boots and time go into the IV,
        // not the current ones.
        if (in.data_tag != tlv::kOctetString || in.priv.size() != usm::kSaltLength ||
            in.data.size() > plain_.size() ||
            !aes_.decrypt(static_cast<uint32_t>(in.boots), static_cast<uint32_t>(in.time),
                          std::span<const uint8_t, usm::kSaltLength>(in.priv.data(), usm::kSaltLength),
                          in.data.data(), plain_.data(), in.data.size()))
            return reportable ? report(Report::decryption_error, in.msg_id, {}, in.user, true, buffer)
                              : std::span<const uint8_t>{};
        // CFB adds no padding, but tolerate bytes after the ScopedPDU.
        tlv::Cursor decrypted(plain_.data(), plain_.data() + in.data.size());
        if (!decrypted.expect(tlv::kSequence, scoped_content))
            return reportable ? report(Report::decryption_error, in.msg_id, {}, in.user, true, buffer)
                              : std::span<const uint8_t>{};
    } else if (in.data_tag != tlv::kSequence) {
        return {};
    }

    // After decryption these views point into plain_, so it must stay untouched until the response
    // PDU has been written.
    tlv::Cursor scoped(scoped_content);
    tlv::Bytes context_engine_id, context_name;
    PduRequest request;
    if (!scoped.expect(tlv::kOctetString, context_engine_id) ||
        !scoped.expect(tlv::kOctetString, context_name) || !parse_pdu(scoped, request) ||
        !is_request(request.command))
        return {};

    // The sender's limit is held between 484 and 65507. With a limit of 1500, and 32 bytes of
    // engine ID, user and context fields in total, overhead is 192 and 1308 bytes remain for
    // bindings.
    size_t limit = static_cast<size_t>(std::min(std::max(in.max_size, 484), kMaxMessage));
    size_t overhead = kEnvelope + config_.engine_id.size() + in.user.size() + context_engine_id.size() +
                      context_name.size();
    size_t body_limit = limit > overhead ? limit - overhead : 0;
    uint8_t *end = nullptr;
    tlv::BackWriter w = write_response_pdu(data_, request, body_limit, buffer, end);
    w.tlv(tlv::kOctetString, context_name);
    w.tlv(tlv::kOctetString, context_engine_id);
    w.header(tlv::kSequence, static_cast<size_t>(end - w.position()));

    uint8_t salt[usm::kSaltLength];
    tlv::Bytes salt_view;
    if (priv) {
        // Each encrypted reply takes a new salt, because repeating an IV under one key would
        // reveal relations between plaintexts in CFB mode.
        uint64_t value = salt_++;
        usm::put_u32(salt, static_cast<uint32_t>(value >> 32));
        usm::put_u32(salt + 4, static_cast<uint32_t>(value));
        size_t length = static_cast<size_t>(end - w.position());
        // Encrypted in place; the IV takes the boots and time that the
        // message itself will carry.
        if (!aes_.encrypt(config_.boots, time, salt, w.position(), w.position(), length)) return {};
        w.header(tlv::kOctetString, length);
        salt_view = tlv::Bytes(salt, sizeof salt);
    }
    return finish(w, end, in.msg_id, in.flags & (kFlagAuth | kFlagPriv), in.user, time, salt_view);
}

}  // namespace bench::agent
