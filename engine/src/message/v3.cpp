// SNMPv3 message encoding and decoding; see v3.h for the layout.
#include "message/v3.h"

#include "ber/ber.h"
#include "kestrum/session.h"
#include "message/pdu_codec.h"

namespace kestrum::message {

namespace {

// Zero bytes standing in for the digest until it is computed; the longest
// digest (HMAC-SHA-512) is 48 bytes.
constexpr uint8_t kZeros[64] = {};

// The RFC 3412 / 3414 ceiling of msgID, msgMaxSize, boots and time.
constexpr int32_t kMaxInt = 0x7FFFFFFF;

// msgVersion and msgGlobalData.
void write_global_data(ber::Writer &writer, const V3Header &header) {
    // The version stands directly in the message, before the SEQUENCE that holds the other header
    // fields.
    writer.integer(KESTRUM_ASN_INTEGER, KESTRUM_VERSION_3);
    ber::Writer::Marker global = writer.begin(KESTRUM_ASN_SEQUENCE);
    writer.integer(KESTRUM_ASN_INTEGER, header.msg_id);
    writer.integer(KESTRUM_ASN_INTEGER, header.max_size);
    // The flags are an OCTET STRING of one byte, so the header's field is passed as a one-byte
    // span.
    writer.octets(KESTRUM_ASN_OCTET_STRING, {&header.flags, 1});
    writer.integer(KESTRUM_ASN_INTEGER, header.security_model);
    writer.end(global);
}

// msgVersion, msgGlobalData and msgSecurityParameters: everything before the
// ScopedPDU. Returns the auth parameters' offset, relative to the writer's
// start, before the enclosing message is closed.
size_t write_head(ber::Writer &writer, const V3Header &header, const UsmParameters &usm, size_t auth_length) {
    write_global_data(writer, header);

    // The security parameters are a SEQUENCE packed inside an OCTET STRING, hence two nested
    // markers. The receiver can skip the string without knowing the security model.
    ber::Writer::Marker wrapper = writer.begin(KESTRUM_ASN_OCTET_STRING);
    ber::Writer::Marker params = writer.begin(KESTRUM_ASN_SEQUENCE);
    writer.octets(KESTRUM_ASN_OCTET_STRING, usm.engine_id);
    writer.integer(KESTRUM_ASN_INTEGER, usm.boots);
    writer.integer(KESTRUM_ASN_INTEGER, usm.time);
    writer.octets(KESTRUM_ASN_OCTET_STRING, usm.user_name);
    // Header and content are written separately so that the offset taken between them is that of
    // the first digest byte, not of the tag. An auth_length of 0 gives an empty string.
    writer.header(KESTRUM_ASN_OCTET_STRING, auth_length);
    size_t auth_offset = writer.size();
    // The digest is computed with this field set to zero, so the zeros must be in place before the
    // caller authenticates the message.
    writer.raw({kZeros, auth_length});
    writer.octets(KESTRUM_ASN_OCTET_STRING, usm.priv_params);
    // Closing a constructed value moves its content up when its length needs
    // more than one byte; the digest's place moves with it.
    auth_offset += writer.end(params);
    // Each closing can add its own shift. If params holds 126 bytes, its length fits in one byte
    // and nothing moves, but with tag and length it makes 128 bytes for wrapper, whose length then
    // needs a second byte: the offset grows by 1.
    auth_offset += writer.end(wrapper);
    return auth_offset;
}

int check_outgoing(const UsmParameters &usm, size_t auth_length) {
    // The first test keeps write_head from reading past kZeros. The others refuse boots and time
    // above 2147483647, which decode_usm_parameters would reject as well.
    if (auth_length > sizeof kZeros || usm.boots > static_cast<uint32_t>(kMaxInt) ||
        usm.time > static_cast<uint32_t>(kMaxInt)) {
        return KESTRUM_ERR_ENCODE;
    }
    return 0;
}

// The ScopedPDU: contextEngineID, contextName and the PDU. When the PDU
// cannot be encoded, the writer is finished and wire, its vector, emptied.
int write_scoped_pdu(ber::Writer &writer, std::vector<uint8_t> &wire, const ScopedPduFields &scope,
                     const kestrum_pdu &pdu) {
    ber::Writer::Marker scoped = writer.begin(KESTRUM_ASN_SEQUENCE);
    writer.octets(KESTRUM_ASN_OCTET_STRING, scope.context_engine_id);
    writer.octets(KESTRUM_ASN_OCTET_STRING, scope.context_name);
    if (int status = encode_pdu(pdu, writer)) {
        // The writer still works on wire, so it is finished before the vector is cleared. The
        // caller is then left with an empty buffer rather than part of a message.
        writer.finish();
        wire.clear();
        return status;
    }
    writer.end(scoped);
    return 0;
}

// The sign is tested only after a successful read, so value is never judged when nothing was
// decoded. It is used for msgID, boots and time, where -1 is malformed.
bool read_non_negative(ber::Reader &reader, int32_t &value) {
    return reader.read_int32(KESTRUM_ASN_INTEGER, value) && value >= 0;
}

int decode_usm_parameters(std::span<const uint8_t> bytes, UsmParameters &usm) {
    ber::Reader outer(bytes);
    ber::Reader params;
    int32_t boots = 0;
    int32_t time = 0;
    // Reads the fields in wire order and stops at the first mismatch, which may leave usm partly
    // filled. Engine ID and user name are limited to 32 bytes; the authentication and privacy
    // parameters are handed on at the length received.
    if (!outer.enter(KESTRUM_ASN_SEQUENCE, params) || !outer.empty() ||
        !params.read_octets(KESTRUM_ASN_OCTET_STRING, usm.engine_id) || usm.engine_id.size() > 32 ||
        !read_non_negative(params, boots) || !read_non_negative(params, time) ||
        !params.read_octets(KESTRUM_ASN_OCTET_STRING, usm.user_name) || usm.user_name.size() > 32 ||
        !params.read_octets(KESTRUM_ASN_OCTET_STRING, usm.auth_params) ||
        !params.read_octets(KESTRUM_ASN_OCTET_STRING, usm.priv_params) || !params.empty()) {
        return KESTRUM_ERR_DECODE;
    }
    usm.boots = static_cast<uint32_t>(boots);
    usm.time = static_cast<uint32_t>(time);
    return 0;
}

}  // namespace

int encode_v3_plain(const V3Header &header, const UsmParameters &usm, size_t auth_length,
                    const ScopedPduFields &scope, const kestrum_pdu &pdu, std::vector<uint8_t> &wire,
                    V3Layout &layout) {
    wire.clear();
    if (int status = check_outgoing(usm, auth_length)) return status;
    ber::Writer writer(wire);
    ber::Writer::Marker message = writer.begin(KESTRUM_ASN_SEQUENCE);
    size_t auth_offset = write_head(writer, header, usm, auth_length);
    if (int status = write_scoped_pdu(writer, wire, scope, pdu)) return status;
    // Closing the message may move everything once more. A body of 300 bytes needs the length 82
    // 01 2C, two bytes more than the short form, so the digest's place moves up by 2.
    auth_offset += writer.end(message);
    writer.finish();
    layout = V3Layout{auth_offset, 0};
    return 0;
}

int encode_v3_tunneled(const V3Header &header, const ScopedPduFields &scope, const kestrum_pdu &pdu,
                       std::vector<uint8_t> &wire) {
    wire.clear();
    ber::Writer writer(wire);
    ber::Writer::Marker message = writer.begin(KESTRUM_ASN_SEQUENCE);
    write_global_data(writer, header);
    // A header of length 0 is the complete empty string; no content follows, and the ScopedPDU
    // comes next.
    writer.header(KESTRUM_ASN_OCTET_STRING, 0);
    if (int status = write_scoped_pdu(writer, wire, scope, pdu)) return status;
    writer.end(message);
    writer.finish();
    return 0;
}

int encode_v3_encrypted(const V3Header &header, const UsmParameters &usm, size_t auth_length,
                        size_t encrypted_length, std::vector<uint8_t> &wire, V3Layout &layout) {
    wire.clear();
    if (int status = check_outgoing(usm, auth_length)) return status;
    ber::Writer writer(wire);
    ber::Writer::Marker message = writer.begin(KESTRUM_ASN_SEQUENCE);
    size_t auth_offset = write_head(writer, header, usm, auth_length);
    // The length is fixed here, before the ciphertext exists, so encrypted_length must be the
    // exact size the caller will write, any cipher padding included.
    writer.header(KESTRUM_ASN_OCTET_STRING, encrypted_length);
    size_t data_offset = writer.size();
    writer.append(encrypted_length);
    // Both places lie inside the message and move by the same amount. data_offset was taken after
    // the security parameters were closed, so it needs only this last correction.
    const size_t moved = writer.end(message);
    writer.finish();
    // The caller has to write the ciphertext at data_offset before computing the digest, because
    // the digest covers the whole message.
    layout = V3Layout{auth_offset + moved, data_offset + moved};
    return 0;
}

int encode_scoped_pdu(const ScopedPduFields &scope, const kestrum_pdu &pdu, std::vector<uint8_t> &out) {
    out.clear();
    ber::Writer writer(out);
    // out is passed twice, as the writer's buffer and as the vector to empty if the PDU cannot be
    // encoded.
    if (int status = write_scoped_pdu(writer, out, scope, pdu)) return status;
    writer.finish();
    return 0;
}

int decode_v3_message(std::span<const uint8_t> wire, V3Message &out) {
    // Clears what an earlier message left in a reused object; encrypted, for one, is only ever set
    // to true below.
    out = V3Message{};
    ber::Reader outer(wire);
    ber::Reader message;
    ber::Reader global;
    int32_t version = 0;
    std::span<const uint8_t> flags;
    // Every field is checked as it is read, in wire order. 484 is the smallest msgMaxSize that RFC
    // 3412 allows, and msgFlags must be exactly one byte, which makes the later flags[0] valid.
    if (!outer.enter(KESTRUM_ASN_SEQUENCE, message) || !outer.empty() ||
        !message.read_int32(KESTRUM_ASN_INTEGER, version) || version != KESTRUM_VERSION_3 ||
        !message.enter(KESTRUM_ASN_SEQUENCE, global) || !read_non_negative(global, out.header.msg_id) ||
        !global.read_int32(KESTRUM_ASN_INTEGER, out.header.max_size) || out.header.max_size < 484 ||
        !global.read_octets(KESTRUM_ASN_OCTET_STRING, flags) || flags.size() != 1 ||
        !global.read_int32(KESTRUM_ASN_INTEGER, out.header.security_model) || out.header.security_model < 1 ||
        !global.empty() || !message.read_octets(KESTRUM_ASN_OCTET_STRING, out.security_parameters)) {
        return KESTRUM_ERR_DECODE;
    }
    out.header.flags = flags[0];
    // Privacy without authentication is not a valid combination (RFC 3412 7.2).
    if ((out.header.flags & (kFlagAuth | kFlagPriv)) == kFlagPriv) return KESTRUM_ERR_DECODE;
    // For any other model usm stays empty, and the raw bytes remain available in
    // security_parameters.
    if (out.header.security_model == KESTRUM_SEC_MODEL_USM &&
        decode_usm_parameters(out.security_parameters, out.usm) != 0) {
        return KESTRUM_ERR_DECODE;
    }

    // Taken before the read because data.content starts after the tag and length, while a
    // plaintext ScopedPDU is passed on with both.
    const uint8_t *data_start = message.position();
    ber::Tlv data;
    if (!message.read(data) || !message.empty()) return KESTRUM_ERR_DECODE;
    if (data.tag == KESTRUM_ASN_OCTET_STRING) {
        out.encrypted = true;
        out.data = data.content;
    } else if (data.tag == KESTRUM_ASN_SEQUENCE) {
        // Spans from the tag to the end of the content. For 30 05 and five bytes that is 7 bytes,
        // and decode_scoped_pdu needs the first two to enter the SEQUENCE.
        out.data = {data_start, static_cast<size_t>(data.content.data() + data.content.size() - data_start)};
    } else {
        return KESTRUM_ERR_DECODE;
    }
    return 0;
}

int decode_scoped_pdu(std::span<const uint8_t> bytes, ScopedPdu &out) {
    out = ScopedPdu{};
    ber::Reader outer(bytes);
    ber::Reader scoped;
    std::span<const uint8_t> context_engine_id;
    std::span<const uint8_t> context_name;
    if (!outer.enter(KESTRUM_ASN_SEQUENCE, scoped) ||
        !scoped.read_octets(KESTRUM_ASN_OCTET_STRING, context_engine_id) ||
        !scoped.read_octets(KESTRUM_ASN_OCTET_STRING, context_name)) {
        return KESTRUM_ERR_DECODE;
    }
    kestrum_pdu *pdu = nullptr;
    if (int status = decode_pdu(scoped, &pdu)) return status;
    // Padding may follow the SEQUENCE, but inside it nothing may follow the PDU. The PDU already
    // exists at this point, so it must be freed before the error is returned.
    if (!scoped.empty()) {
        snmp_free_pdu(pdu);
        return KESTRUM_ERR_DECODE;
    }
    pdu->version = KESTRUM_VERSION_3;
    // out is filled only after every check has passed, so a failure leaves its pdu null. The two
    // context spans point into bytes, which must outlive them, while the PDU is a separate
    // allocation.
    out.context_engine_id = context_engine_id;
    out.context_name = context_name;
    out.pdu = pdu;
    return 0;
}

}  // namespace kestrum::message
