// PDU encoder and decoder; the value layout is described in pdu_codec.h.
#include "message/pdu_codec.h"

#include <cstring>
#include <limits>

#include "kestrum/session.h"
#include "pdu/variable.h"

namespace kestrum::message {

namespace {

using ber::Reader;
using ber::Tlv;
using ber::Writer;

// ---- encoding ----

bool fits_int32(long value) {
    // Where long is 64 bits, this stops an error_status or error_index such as 2147483648 from
    // being encoded; where long is 32 bits it is true for every value.
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// Scalars are read with memcpy: a caller's value buffer need not be aligned.
template <typename T>
bool read_scalar(const kestrum_variable &v, T &out) {
    // The length must equal the C type's size exactly. An INTEGER stored as an 8-byte long is
    // refused, instead of four of its bytes being sent as the number.
    if (v.value.raw == nullptr || v.value_length != sizeof(T)) return false;
    std::memcpy(&out, v.value.raw, sizeof(T));
    return true;
}

// A 64-bit integer wrapped inside an Opaque: 0x44 len 0x9F type len content.
void put_opaque_integer(Writer &w, uint8_t type, uint64_t bits, bool is_signed) {
    // Eight value bytes plus one leading zero, which an unsigned value with bit 63 set needs.
    uint8_t content[9];
    size_t length;
    if (is_signed) {
        auto value = static_cast<int64_t>(bits);
        length = 8;
        while (length > 1) {
            // The shift leaves the first byte of the current length and the sign bit of the next.
            // If they are all 0 or all 1, the first byte adds nothing and is dropped. For 128 at
            // length 2, 128 >> 7 is 1, so both bytes stay (00 80); for -128 the result is -1, so
            // one byte (80) is enough.
            int64_t top9 = value >> (8 * (length - 1) - 1);
            if (top9 != 0 && top9 != -1) break;
            --length;
        }
        for (size_t i = 0; i < length; ++i) content[i] = static_cast<uint8_t>(bits >> (8 * (length - 1 - i)));
    } else {
        // Counts the bytes needed, at least one so that zero still has content. Testing bytes < 8
        // first also keeps the shift below 64, where it would be undefined.
        size_t bytes = 1;
        while (bytes < 8 && (bits >> (8 * bytes)) != 0) ++bytes;
        // BER integers are signed, so an unsigned value whose top bit is set needs a zero byte in
        // front. 128 takes one byte but goes out as 00 80; 127 stays 7F.
        bool pad = (bits >> (8 * bytes - 1)) & 1;
        length = bytes + pad;
        uint8_t *p = content;
        if (pad) *p++ = 0;
        for (size_t i = bytes; i-- > 0;) *p++ = static_cast<uint8_t>(bits >> (8 * i));
    }
    // The extra 3 bytes are the prefix, the inner type and the inner length. With at most 9
    // content bytes, the inner length fits in one byte. A wrapped counter64 of 128 has outer
    // length 5: 9F 76 02 00 80.
    w.header(KESTRUM_ASN_OPAQUE, 3 + length);
    uint8_t *p = w.append(3 + length);
    p[0] = ber::kOpaqueTagPrefix;
    p[1] = type;
    p[2] = static_cast<uint8_t>(length);
    std::memcpy(p + 3, content, length);
}

// A float or double wrapped inside an Opaque, big-endian IEEE 754.
void put_opaque_real(Writer &w, uint8_t type, uint64_t bits, size_t length) {
    w.header(KESTRUM_ASN_OPAQUE, 3 + length);
    uint8_t *p = w.append(3 + length);
    p[0] = ber::kOpaqueTagPrefix;
    p[1] = type;
    p[2] = static_cast<uint8_t>(length);
    // Shifting the bit pattern gives the same byte order on every host. The float 1.0 has the bits
    // 3F800000 and is written as 3F 80 00 00.
    for (size_t i = 0; i < length; ++i) p[3 + i] = static_cast<uint8_t>(bits >> (8 * (length - 1 - i)));
}

// The variable's type chooses both the member of the value that is read and the BER form. False
// means that the stored value does not fit its type, and encode_pdu turns it into
// KESTRUM_ERR_ENCODE.
bool encode_value(const kestrum_variable &v, Writer &w) {
    switch (v.type) {
        case KESTRUM_ASN_INTEGER: {
            int32_t value;
            if (!read_scalar(v, value)) return false;
            w.integer(v.type, value);
            return true;
        }
        case KESTRUM_ASN_COUNTER32:
        case KESTRUM_ASN_GAUGE32:
        case KESTRUM_ASN_TIMETICKS:
        case KESTRUM_ASN_UINTEGER32: {
            uint32_t value;
            if (!read_scalar(v, value)) return false;
            w.unsigned_integer(v.type, value);
            return true;
        }
        case KESTRUM_ASN_COUNTER64: {
            kestrum_counter64 value;
            if (!read_scalar(v, value)) return false;
            w.unsigned_integer(v.type, value.value);
            return true;
        }
        case KESTRUM_ASN_OPAQUE_COUNTER64:
        case KESTRUM_ASN_OPAQUE_U64:
        case KESTRUM_ASN_OPAQUE_I64: {
            kestrum_counter64 value;
            if (!read_scalar(v, value)) return false;
            // All three types share the kestrum_counter64 record, and only the I64 tag makes its
            // bits signed. With all 64 bits set, I64 is -1 and takes one content byte, FF, while
            // U64 takes nine, 00 and eight FF.
            put_opaque_integer(w, v.type, value.value, v.type == KESTRUM_ASN_OPAQUE_I64);
            return true;
        }
        case KESTRUM_ASN_OPAQUE_FLOAT: {
            float value;
            if (!read_scalar(v, value)) return false;
            uint32_t bits;
            // Copies the IEEE bit pattern. A plain conversion to an integer would send 1 for 1.5,
            // and reading through a cast pointer would break the aliasing rules.
            std::memcpy(&bits, &value, sizeof bits);
            put_opaque_real(w, v.type, bits, 4);
            return true;
        }
        case KESTRUM_ASN_OPAQUE_DOUBLE: {
            double value;
            if (!read_scalar(v, value)) return false;
            uint64_t bits;
            std::memcpy(&bits, &value, sizeof bits);
            put_opaque_real(w, v.type, bits, 8);
            return true;
        }
        case KESTRUM_ASN_OBJECT_ID:
            // An OID value that could not be built (no buffer) goes out as
            // NULL, so that the agent rather than the encoder rejects it.
            if (v.value.objid == nullptr) {
                w.null();
                return true;
            }
            // value_length counts bytes, not sub-ids. With 4-byte sub-ids, 12 bytes are three of
            // them, and 10 bytes are refused rather than rounded down.
            if (v.value_length % sizeof(kestrum_oid) != 0) return false;
            return w.oid(v.type, v.value.objid, v.value_length / sizeof(kestrum_oid));
        case KESTRUM_ASN_IPADDRESS:
            if (v.value.string == nullptr || v.value_length != 4) return false;
            w.octets(v.type, {v.value.string, 4});
            return true;
        case KESTRUM_ASN_NULL:
        case KESTRUM_ASN_NO_SUCH_OBJECT:
        case KESTRUM_ASN_NO_SUCH_INSTANCE:
        case KESTRUM_ASN_END_OF_MIB_VIEW:
            // The tag itself is the whole message here, so v.type is passed on to keep
            // noSuchObject, noSuchInstance and endOfMibView apart. Any value left in the record is
            // ignored.
            w.null(v.type);
            return true;
        default:
            // OCTET STRING, BIT STRING, Opaque, and any other tag: the bytes.
            if (v.value.string == nullptr && v.value_length > 0) return false;
            // A null buffer reaches this line only with length 0, and goes out as an empty value.
            w.octets(v.type, {v.value.string, v.value.string ? v.value_length : 0});
            return true;
    }
}

// Tests the full int before encode_pdu narrows it to a one-byte tag; otherwise 0x1A0 would be cut
// to 0xA0. The v1 Trap is absent because its fields do not follow the layout written below.
bool is_encodable_command(int command) {
    switch (command) {
        case KESTRUM_PDU_GET:
        case KESTRUM_PDU_GETNEXT:
        case KESTRUM_PDU_RESPONSE:
        case KESTRUM_PDU_SET:
        case KESTRUM_PDU_GETBULK:
        case KESTRUM_PDU_INFORM:
        case KESTRUM_PDU_TRAP_V2:
        case KESTRUM_PDU_REPORT:
            return true;
        default:
            return false;
    }
}

// ---- decoding ----

int decode_value(const Tlv &tlv, kestrum_variable &v) {
    // Provisional for an Opaque: if a wrapped number is found inside, its own type replaces this
    // one further down.
    v.type = tlv.tag;
    const std::span<const uint8_t> content = tlv.content;
    switch (tlv.tag) {
        case KESTRUM_ASN_INTEGER: {
            int32_t value;
            if (!ber::decode_int32(content, value)) return KESTRUM_ERR_DECODE;
            *static_cast<int32_t *>(pdu::value_storage(v, sizeof value)) = value;
            return 0;
        }
        case KESTRUM_ASN_COUNTER32:
        case KESTRUM_ASN_GAUGE32:
        case KESTRUM_ASN_TIMETICKS:
        case KESTRUM_ASN_UINTEGER32: {
            uint32_t value;
            if (!ber::decode_uint32(content, value)) return KESTRUM_ERR_DECODE;
            *static_cast<uint32_t *>(pdu::value_storage(v, sizeof value)) = value;
            return 0;
        }
        case KESTRUM_ASN_COUNTER64: {
            uint64_t value;
            if (!ber::decode_uint64(content, value)) return KESTRUM_ERR_DECODE;
            static_cast<kestrum_counter64 *>(pdu::value_storage(v, sizeof(kestrum_counter64)))->value = value;
            return 0;
        }
        case KESTRUM_ASN_OBJECT_ID: {
            // Content of n bytes holds at most n + 1 sub-identifiers: a value
            // whose bound fits the inline room is decoded without counting.
            size_t count = content.size() + 1;
            if (count * sizeof(kestrum_oid) > sizeof v.value_inline) count = ber::oid_count(content);
            // Refused before storage is requested, so an oversized OID in a message cannot cause
            // an allocation of its size.
            if (count > KESTRUM_MAX_OID_LEN) return KESTRUM_ERR_DECODE;
            auto *sub_ids = static_cast<kestrum_oid *>(pdu::value_storage(v, count * sizeof(kestrum_oid)));
            if (sub_ids == nullptr) return KESTRUM_ERR_NO_MEMORY;
            if (!ber::decode_oid(content, sub_ids, count, count)) return KESTRUM_ERR_DECODE;
            // count went in as the available room and is now the number decoded, which may be
            // smaller. 1.3.6.1.4.1.2021 has 7 content bytes because 2021 takes two, so the bound
            // is 8 but the stored length covers 7 sub-ids.
            v.value_length = count * sizeof(kestrum_oid);
            return 0;
        }
        case KESTRUM_ASN_NULL:
        case KESTRUM_ASN_NO_SUCH_OBJECT:
        case KESTRUM_ASN_NO_SUCH_INSTANCE:
        case KESTRUM_ASN_END_OF_MIB_VIEW:
            // These types have no content, so even one byte makes the message malformed. No
            // storage is requested for them.
            return content.empty() ? 0 : KESTRUM_ERR_DECODE;
        case KESTRUM_ASN_IPADDRESS:
            if (content.size() != 4) return KESTRUM_ERR_DECODE;
            break;
        case KESTRUM_ASN_BIT_STRING:
            // The first content byte counts the unused bits of the last one.
            if (content.empty() || content[0] > 7) return KESTRUM_ERR_DECODE;
            break;
        case KESTRUM_ASN_OPAQUE: {
            ber::OpaqueValue inner;
            if (!ber::decode_opaque_inner(content, inner)) break;  // a plain Opaque
            // The inner type takes the place of the Opaque tag. Readers then see a plain number,
            // and encode_value knows from the same type to wrap it again.
            v.type = inner.type;
            if (inner.type == KESTRUM_ASN_OPAQUE_FLOAT) {
                *static_cast<float *>(pdu::value_storage(v, sizeof(float))) = inner.float_value;
            } else if (inner.type == KESTRUM_ASN_OPAQUE_DOUBLE) {
                *static_cast<double *>(pdu::value_storage(v, sizeof(double))) = inner.double_value;
            } else {
                // Signed and unsigned values are both kept as 64 raw bits; v.type tells a reader
                // whether to take them as two's complement.
                static_cast<kestrum_counter64 *>(pdu::value_storage(v, sizeof(kestrum_counter64)))->value =
                    inner.integer;
            }
            return 0;
        }
        case KESTRUM_ASN_OPAQUE_COUNTER64:
        case KESTRUM_ASN_OPAQUE_FLOAT:
        case KESTRUM_ASN_OPAQUE_DOUBLE:
        case KESTRUM_ASN_OPAQUE_I64:
        case KESTRUM_ASN_OPAQUE_U64:
            // In a record these tags mean a value taken out of an Opaque, and
            // readers take its number by them; no SNMP value carries them
            // outside an Opaque, so kept as bytes they would be misread.
            return KESTRUM_ERR_DECODE;
        default:
            break;
    }
    // The value is its content bytes (OCTET STRING and the rest).
    void *bytes = pdu::value_storage(v, content.size());
    if (bytes == nullptr) return KESTRUM_ERR_NO_MEMORY;
    // An empty value has nothing to copy, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!content.empty()) std::memcpy(bytes, content.data(), content.size());
    return 0;
}

// Reads one name and value pair from list and moves it on to the next. On an error v may be half
// filled, which is acceptable because decode_pdu has already linked it and frees it with the PDU.
int decode_variable(Reader &list, kestrum_variable &v) {
    std::span<const uint8_t> name;
    Tlv value;
    if (!list.read_pair(KESTRUM_ASN_SEQUENCE, KESTRUM_ASN_OBJECT_ID, name, value)) return KESTRUM_ERR_DECODE;
    // Content of n bytes holds at most n + 1 sub-identifiers: short names go
    // straight into the inline room without counting them first.
    size_t count = name.size() < KESTRUM_VAR_INLINE_OID ? name.size() + 1 : ber::oid_count(name);
    if (count > KESTRUM_MAX_OID_LEN) return KESTRUM_ERR_DECODE;
    kestrum_oid *sub_ids = pdu::name_storage(v, count);
    if (sub_ids == nullptr) return KESTRUM_ERR_NO_MEMORY;
    if (!ber::decode_oid(name, sub_ids, count, count)) return KESTRUM_ERR_DECODE;
    // Replaces the upper bound used for the storage with the number of sub-ids actually decoded.
    v.name_length = count;
    return decode_value(value, v);
}

bool is_decodable_command(uint8_t tag) {
    // Relies on the command tags being consecutive. The v1 Trap lies inside that range and has to
    // be excluded by name; decode_pdu deals with it before calling this.
    return (tag >= KESTRUM_PDU_GET && tag <= KESTRUM_PDU_REPORT) && tag != KESTRUM_PDU_TRAP_V1;
}

}  // namespace

// Each begin opens a value whose length is not yet known, and the matching end fills it in. They
// must therefore close from the inside out: binding, list, body. An early return leaves markers
// open, which is why the result is unusable after an error.
int encode_pdu(const kestrum_pdu &pdu, Writer &w) {
    if (!is_encodable_command(pdu.command) || !fits_int32(pdu.error_status) || !fits_int32(pdu.error_index)) {
        return KESTRUM_ERR_ENCODE;
    }
    Writer::Marker body = w.begin(static_cast<uint8_t>(pdu.command));
    w.integer(KESTRUM_ASN_INTEGER, pdu.request_id);
    w.integer(KESTRUM_ASN_INTEGER, pdu.error_status);
    w.integer(KESTRUM_ASN_INTEGER, pdu.error_index);
    Writer::Marker list = w.begin(KESTRUM_ASN_SEQUENCE);
    for (const kestrum_variable *v = pdu.variables; v != nullptr; v = v->next) {
        // A null name is tolerated only with length 0; otherwise the OID encoder would read
        // through the null pointer.
        if (v->name == nullptr && v->name_length > 0) return KESTRUM_ERR_ENCODE;
        Writer::Marker binding = w.begin(KESTRUM_ASN_SEQUENCE);
        if (!w.oid(KESTRUM_ASN_OBJECT_ID, v->name, v->name_length) || !encode_value(*v, w)) {
            return KESTRUM_ERR_ENCODE;
        }
        w.end(binding);
    }
    // A PDU without variables still gets its list, as an empty SEQUENCE, because the decoder
    // requires one.
    w.end(list);
    w.end(body);
    return 0;
}

int decode_pdu(Reader &reader, kestrum_pdu **out) {
    *out = nullptr;
    Tlv whole;
    if (!reader.read(whole)) return KESTRUM_ERR_DECODE;
    if (whole.tag == KESTRUM_PDU_TRAP_V1) {
        // Not an answer to anything a manager sends: kept as an empty record
        // so that the exchange can recognise and ignore it.
        *out = snmp_pdu_create(KESTRUM_PDU_TRAP_V1);
        return *out != nullptr ? 0 : KESTRUM_ERR_NO_MEMORY;
    }
    if (!is_decodable_command(whole.tag)) return KESTRUM_ERR_DECODE;

    Reader body(whole.content);
    int32_t request_id, error_status, error_index;
    Reader list;
    // Each read moves body forward, so the order of these tests is the order of the fields on the
    // wire. All of them are checked before a record is created, so a malformed PDU costs no
    // allocation and needs no clean-up.
    if (!body.read_int32(KESTRUM_ASN_INTEGER, request_id) ||
        !body.read_int32(KESTRUM_ASN_INTEGER, error_status) ||
        !body.read_int32(KESTRUM_ASN_INTEGER, error_index) || !body.enter(KESTRUM_ASN_SEQUENCE, list) ||
        !body.empty()) {
        return KESTRUM_ERR_DECODE;
    }

    kestrum_pdu *pdu = snmp_pdu_create(whole.tag);
    if (pdu == nullptr) return KESTRUM_ERR_NO_MEMORY;
    pdu->request_id = request_id;
    pdu->error_status = error_status;
    pdu->error_index = error_index;

    pdu::RecordSource records;
    // tail points at the link to fill next: first pdu->variables, then the next field of the last
    // record. This keeps the bindings in wire order, on which error_index depends, with no special
    // case for the first.
    kestrum_variable **tail = &pdu->variables;
    while (!list.empty()) {
        kestrum_variable *v = records.take();
        if (v == nullptr) {
            snmp_free_pdu(pdu);
            return KESTRUM_ERR_NO_MEMORY;
        }
        *tail = v;  // linked first, so that freeing the PDU frees it on failure
        tail = &v->next;
        int status = decode_variable(list, *v);
        // One bad binding rejects the whole PDU. The caller gets the status and *out stays null,
        // not a shortened list.
        if (status != 0) {
            snmp_free_pdu(pdu);
            return status;
        }
    }
    *out = pdu;
    return 0;
}

}  // namespace kestrum::message
