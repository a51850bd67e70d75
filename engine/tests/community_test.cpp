// Community messages and the PDU codec: exact encodings checked against
// pysnmp (the byte literals below were produced with it once), round trips of
// every value type, and a table of malformed messages that must be refused.
#include "message/community.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kestrum/session.h"
#include "message/pdu_codec.h"

namespace {

using kestrum::message::CommunityMessage;
using kestrum::message::decode_community_message;
using kestrum::message::encode_community_message;
using Bytes = std::vector<uint8_t>;
using Oid = std::vector<kestrum_oid>;

// A view of the characters without the terminating zero. It owns nothing, so the string must
// outlive it; the callers pass literals, which do.
std::span<const uint8_t> text(const char *s) {
    return {reinterpret_cast<const uint8_t *>(s), std::strlen(s)};
}

// Owns a decoded message's PDU.
struct Decoded {
    // Must stay declared before status: members are initialised in order of declaration, and the
    // initialiser of status already decodes into message.
    CommunityMessage message;
    int status = 0;
    explicit Decoded(const Bytes &wire) : status(decode_community_message(wire, message)) {}
    // Frees the PDU whether or not decoding worked; a refused message leaves a null pointer here.
    // Copying a Decoded would free the same PDU twice, so tests build each one in place.
    ~Decoded() { snmp_free_pdu(message.pdu); }
    // Walks the linked list to binding i, counted from 0, and gives null past the end. It reads
    // message.pdu without a check, so a test must first assert that status is 0.
    const kestrum_variable *var(size_t i) const {
        const kestrum_variable *v = message.pdu->variables;
        while (i-- > 0 && v != nullptr) v = v->next;
        return v;
    }
};

Oid name_of(const kestrum_variable *v) { return Oid(v->name, v->name + v->name_length); }

// ---- small builders for hand-made messages ----

Bytes tlv(uint8_t tag, const Bytes &content) {
    Bytes out = {tag};
    // Lengths below 128 fit in one byte. Longer ones get 0x82 and two bytes, high byte first: 300
    // becomes 82 01 2C. From 128 to 255 this is longer than necessary, as 200 becomes 82 00 C8.
    // Content above 65535 bytes does not fit this form.
    if (content.size() < 128) {
        out.push_back(static_cast<uint8_t>(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(content.size() >> 8));
        out.push_back(static_cast<uint8_t>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A complete name field: tag 6, length 8, then the content. The first content byte packs two arcs
// as 40 * 1 + 3 = 43, which is 0x2B.
const Bytes kName = {0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00};  // sysDescr.0
const Bytes kHeader = {0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00};      // id 1, no error

// The builders nest from the inside out: a value goes into a binding, the bindings into a response
// and the PDU into a message. Each takes finished fields with tag and length, so a test can put a
// malformed field at one level and keep the others correct.
Bytes binding(const Bytes &value) { return tlv(0x30, cat({kName, value})); }
Bytes response(const Bytes &bindings) { return tlv(0xA2, cat({kHeader, tlv(0x30, bindings)})); }
Bytes message(const Bytes &pdu) {
    // The version field holds 1, which is how SNMP v2c is written on the wire.
    return tlv(0x30, cat({{0x02, 0x01, 0x01}, tlv(0x04, {'p', 'u', 'b', 'l', 'i', 'c'}), pdu}));
}
Bytes with_value(const Bytes &value) { return message(response(binding(value))); }

// ---- encodings against pysnmp ----

TEST(CommunityEncode, GetBulkMatchesPysnmp) {
    const Bytes expected = {0x30, 0x37, 0x02, 0x01, 0x01, 0x04, 0x06, 0x70, 0x75, 0x62, 0x6C, 0x69,
                            0x63, 0xA5, 0x2A, 0x02, 0x02, 0x12, 0x34, 0x02, 0x01, 0x01, 0x02, 0x01,
                            0x0A, 0x30, 0x1E, 0x30, 0x0C, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01,
                            0x01, 0x01, 0x00, 0x05, 0x00, 0x30, 0x0E, 0x06, 0x0A, 0x2B, 0x06, 0x01,
                            0x02, 0x01, 0x02, 0x02, 0x01, 0x0A, 0x01, 0x05, 0x00};
    kestrum_pdu *pdu = snmp_pdu_create(KESTRUM_PDU_GETBULK);
    // Takes two bytes, so the expected 02 02 12 34 also fixes the byte order as high byte first.
    pdu->request_id = 0x1234;
    pdu->error_status = 1;  // non-repeaters
    pdu->error_index = 10;  // max-repetitions
    Oid a = {1, 3, 6, 1, 2, 1, 1, 1, 0}, b = {1, 3, 6, 1, 2, 1, 2, 2, 1, 10, 1};
    snmp_add_null_var(pdu, a.data(), a.size());
    snmp_add_null_var(pdu, b.data(), b.size());
    Bytes wire = {0xDE, 0xAD};  // cleared first
    ASSERT_EQ(encode_community_message(KESTRUM_VERSION_2C, text("public"), *pdu, wire), 0);
    EXPECT_EQ(wire, expected);
    snmp_free_pdu(pdu);
}

TEST(CommunityEncode, V1GetMatchesPysnmp) {
    // The version is written as 0 for v1. The test sets no error status or index, so the two zero
    // INTEGERs after the request id come from what snmp_pdu_create leaves in the PDU.
    const Bytes expected = {0x30, 0x27, 0x02, 0x01, 0x00, 0x04, 0x07, 0x70, 0x72, 0x69, 0x76,
                            0x61, 0x74, 0x65, 0xA0, 0x19, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00,
                            0x02, 0x01, 0x00, 0x30, 0x0E, 0x30, 0x0C, 0x06, 0x08, 0x2B, 0x06,
                            0x01, 0x02, 0x01, 0x01, 0x05, 0x00, 0x05, 0x00};
    kestrum_pdu *pdu = snmp_pdu_create(KESTRUM_PDU_GET);
    pdu->request_id = 1;
    Oid name = {1, 3, 6, 1, 2, 1, 1, 5, 0};
    snmp_add_null_var(pdu, name.data(), name.size());
    Bytes wire;
    ASSERT_EQ(encode_community_message(KESTRUM_VERSION_1, text("private"), *pdu, wire), 0);
    EXPECT_EQ(wire, expected);
    snmp_free_pdu(pdu);
}

TEST(CommunityEncode, RefusesWhatTheVersionOrRecordCannotCarry) {
    Oid name = {1, 3, 6, 1};
    Bytes wire;
    // The same PDU is refused under v1 and accepted under v2c, so the refusal depends on the
    // version and not on some other defect in the PDU.
    for (int command : {KESTRUM_PDU_GETBULK, KESTRUM_PDU_INFORM, KESTRUM_PDU_TRAP_V2, KESTRUM_PDU_REPORT}) {
        kestrum_pdu *pdu = snmp_pdu_create(command);
        snmp_add_null_var(pdu, name.data(), name.size());
        EXPECT_EQ(encode_community_message(KESTRUM_VERSION_1, text("public"), *pdu, wire),
                  KESTRUM_ERR_V2_IN_V1);
        EXPECT_EQ(encode_community_message(KESTRUM_VERSION_2C, text("public"), *pdu, wire), 0);
        snmp_free_pdu(pdu);
    }

    kestrum_pdu *get = snmp_pdu_create(KESTRUM_PDU_GET);
    snmp_add_null_var(get, name.data(), name.size());
    EXPECT_EQ(encode_community_message(KESTRUM_VERSION_3, text("public"), *get, wire),
              KESTRUM_ERR_BAD_VERSION);
    // The last v2c call of the loop filled wire, so an empty buffer here shows that a refused
    // version clears it as well.
    EXPECT_TRUE(wire.empty());

    // Each of these leaves the wire empty and reports an encoding error.
    auto refuses = [&](const char *what) {
        // Starts from a filled buffer, since otherwise a missing clear would go unnoticed.
        wire = {1, 2, 3};
        EXPECT_EQ(encode_community_message(KESTRUM_VERSION_2C, text("public"), *get, wire),
                  KESTRUM_ERR_ENCODE)
            << what;
        EXPECT_TRUE(wire.empty()) << what;
    };
    // One variable is broken in a different way at each step. Each step has to undo the previous
    // defect first, or the next refusal could be caused by the old one.
    kestrum_variable *v = get->variables;
    v->name[0] = 3;
    refuses("first arc 3");
    v->name[0] = 1;
    // snmp_add_null_var left no value behind, so only the type claims a number that is not there.
    v->type = KESTRUM_ASN_INTEGER;
    refuses("INTEGER without a value");
    v->type = KESTRUM_ASN_IPADDRESS;
    // Points the value at the variable's own inline storage, so the address bytes exist and only
    // the length of 3 is wrong.
    v->value.string = reinterpret_cast<uint8_t *>(v->value_inline);
    v->value_length = 3;
    refuses("IpAddress of 3 bytes");
    // Back to a valid NULL value, so that the PDU type is the only thing left to refuse. It also
    // drops the pointer into the inline storage before the PDU is freed.
    v->type = KESTRUM_ASN_NULL;
    v->value.raw = nullptr;
    v->value_length = 0;
    get->command = KESTRUM_PDU_TRAP_V1;
    refuses("v1 Trap");
    // For GETBULK error_index carries max-repetitions, and 2^40 needs more than 32 bits.
    get->command = KESTRUM_PDU_GETBULK;
    get->error_index = 1L << 40;
    refuses("max-repetitions beyond 32 bits");
    snmp_free_pdu(get);
}

// An OID value that the caller could not build (no buffer) goes out as NULL
// instead of claiming sub-identifiers it does not hold.
TEST(CommunityEncode, OidValueWithoutBufferGoesOutAsNull) {
    kestrum_pdu *set = snmp_pdu_create(KESTRUM_PDU_SET);
    Oid name = {1, 3, 6, 1};
    kestrum_variable *v = snmp_add_null_var(set, name.data(), name.size());
    v->type = KESTRUM_ASN_OBJECT_ID;
    // Claims a full-length OID while the value pointer stays null, so an encoder that trusted the
    // length would read through a null pointer.
    v->value_length = KESTRUM_MAX_OID_LEN * sizeof(kestrum_oid);
    Bytes wire;
    ASSERT_EQ(encode_community_message(KESTRUM_VERSION_2C, text("x"), *set, wire), 0);
    // The only binding ends the message, so its value is the last two bytes: tag 5 with length 0.
    EXPECT_EQ(Bytes(wire.end() - 2, wire.end()), (Bytes{0x05, 0x00}));
    snmp_free_pdu(set);
}

// ---- decoding ----

TEST(CommunityDecode, ResponseFromPysnmp) {
    const Bytes wire = {
        0x30, 0x81, 0xD6, 0x02, 0x01, 0x01, 0x04, 0x06, 0x70, 0x75, 0x62, 0x6C, 0x69, 0x63, 0xA2, 0x81, 0xC8,
        0x02, 0x01, 0xFB, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x81, 0xBC, 0x30, 0x15, 0x06, 0x08, 0x2B,
        0x06, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00, 0x04, 0x09, 0x4C, 0x69, 0x6E, 0x75, 0x78, 0x20, 0x62, 0x6F,
        0x78, 0x30, 0x0F, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x03, 0x00, 0x43, 0x03, 0x01, 0xE2,
        0x40, 0x30, 0x16, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x02, 0x00, 0x06, 0x0A, 0x2B, 0x06,
        0x01, 0x04, 0x01, 0xBF, 0x08, 0x03, 0x02, 0x0A, 0x30, 0x15, 0x06, 0x0B, 0x2B, 0x06, 0x01, 0x02, 0x01,
        0x1F, 0x01, 0x01, 0x01, 0x06, 0x01, 0x46, 0x06, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x15, 0x06,
        0x0D, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x04, 0x14, 0x01, 0x01, 0x7F, 0x00, 0x00, 0x01, 0x40, 0x04, 0x7F,
        0x00, 0x00, 0x01, 0x30, 0x0D, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x09, 0x00, 0x02, 0x01,
        0xFF, 0x30, 0x11, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x0A, 0x00, 0x42, 0x05, 0x00, 0xB2,
        0xD0, 0x5E, 0x00, 0x30, 0x0E, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x0B, 0x00, 0x44, 0x02,
        0x01, 0x02, 0x30, 0x0C, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x0C, 0x00, 0x81, 0x00, 0x30,
        0x0C, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x0D, 0x00, 0x82, 0x00};
    Decoded d(wire);
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.message.version, KESTRUM_VERSION_2C);
    EXPECT_EQ(std::string(d.message.community.begin(), d.message.community.end()), "public");
    const kestrum_pdu *pdu = d.message.pdu;
    EXPECT_EQ(pdu->command, KESTRUM_PDU_RESPONSE);
    EXPECT_EQ(pdu->version, KESTRUM_VERSION_2C);
    // The single content byte 0xFB is signed: 251 - 256 = -5.
    EXPECT_EQ(pdu->request_id, -5);
    EXPECT_EQ(pdu->error_status, 0);

    const kestrum_variable *v = d.var(0);
    EXPECT_EQ(name_of(v), (Oid{1, 3, 6, 1, 2, 1, 1, 1, 0}));
    EXPECT_EQ(v->type, KESTRUM_ASN_OCTET_STRING);
    EXPECT_EQ(std::string(v->value.string, v->value.string + v->value_length), "Linux box");

    v = d.var(1);
    EXPECT_EQ(v->type, KESTRUM_ASN_TIMETICKS);
    // The wire carries three bytes, 01 E2 40, but a decoded 32-bit number always takes 4 bytes in
    // the variable.
    EXPECT_EQ(v->value_length, 4u);
    EXPECT_EQ(*v->value.unsigned32, 123456u);

    v = d.var(2);
    EXPECT_EQ(v->type, KESTRUM_ASN_OBJECT_ID);
    // value_length counts bytes, not sub-identifiers, while name_length counts sub-identifiers.
    EXPECT_EQ(v->value_length, 10 * sizeof(kestrum_oid));
    // 8072 takes two bytes, BF 08: the low seven bits of each give 63 * 128 + 8.
    EXPECT_EQ(Oid(v->value.objid, v->value.objid + 10), (Oid{1, 3, 6, 1, 4, 1, 8072, 3, 2, 10}));

    v = d.var(3);
    EXPECT_EQ(v->type, KESTRUM_ASN_COUNTER64);
    EXPECT_EQ(v->value.counter64->value, 1ULL << 40);

    v = d.var(4);
    // The name has 14 sub-identifiers in 13 bytes, because the first byte holds the arcs 1 and 3
    // together.
    EXPECT_EQ(v->name_length, 14u);
    EXPECT_EQ(v->type, KESTRUM_ASN_IPADDRESS);
    EXPECT_EQ(Bytes(v->value.string, v->value.string + v->value_length), (Bytes{127, 0, 0, 1}));

    v = d.var(5);
    EXPECT_EQ(v->type, KESTRUM_ASN_INTEGER);
    EXPECT_EQ(v->value_length, 4u);
    // One byte, 0xFF, is sign-extended to the full 32 bits.
    EXPECT_EQ(*v->value.integer, -1);

    v = d.var(6);
    EXPECT_EQ(v->type, KESTRUM_ASN_GAUGE32);
    // Five content bytes, 00 B2 D0 5E 00: the leading zero keeps the set top bit of B2 from
    // reading as a minus sign, and must not count as a fifth significant byte.
    EXPECT_EQ(*v->value.unsigned32, 3000000000u);

    v = d.var(7);
    EXPECT_EQ(v->type, KESTRUM_ASN_OPAQUE);  // not a wrapped value: raw bytes
    EXPECT_EQ(Bytes(v->value.string, v->value.string + v->value_length), (Bytes{1, 2}));

    // The exception values carry their meaning in the tag alone, so there is no value pointer and
    // no length.
    for (size_t i : {8u, 9u}) {
        v = d.var(i);
        EXPECT_EQ(v->type, i == 8 ? KESTRUM_ASN_NO_SUCH_INSTANCE : KESTRUM_ASN_END_OF_MIB_VIEW);
        EXPECT_EQ(v->value.raw, nullptr);
        EXPECT_EQ(v->value_length, 0u);
    }
    EXPECT_EQ(d.var(10), nullptr);
}

// Every value type survives encode and decode, in inline and heap storage.
TEST(CommunityRoundTrip, EveryType) {
    kestrum_pdu *pdu = snmp_pdu_create(KESTRUM_PDU_RESPONSE);
    pdu->request_id = INT32_MIN;
    pdu->error_status = 18;
    pdu->error_index = 3;
    // The longest name allowed, with the largest sub-identifier, which takes five bytes of seven
    // bits each. The first two arcs are replaced because they share one encoded number, and a
    // first arc above 2 is refused by the encoder.
    Oid long_name(KESTRUM_MAX_OID_LEN, 4294967295u);
    long_name[0] = 1;
    long_name[1] = 3;
    // Under first arc 2 the second arc may exceed 39. Here the two are encoded together as 2 * 40
    // + 123456 = 123536.
    Oid long_oid_value(60, 123456);
    long_oid_value[0] = 2;
    std::string long_text(1000, 'x');
    // Exactly KESTRUM_VAR_INLINE_VALUE bytes, to test the edge of inline storage; long_text covers
    // heap storage.
    std::string inline_text(KESTRUM_VAR_INLINE_VALUE, 'y');

    int32_t int_min = INT32_MIN;
    uint32_t u32_max = UINT32_MAX;
    // The signed 64-bit type travels in the same unsigned struct, so INT64_MIN is stored by its
    // bit pattern.
    kestrum_counter64 c64 = {UINT64_MAX}, i64 = {static_cast<uint64_t>(INT64_MIN)};
    float f = -0.25f;
    double dbl = 6.02214076e23;
    uint8_t ip[4] = {192, 168, 0, 1};
    // The first byte of a BIT STRING value is the number of unused bits at the end: 4 here, so
    // just the upper half of 0xF0 counts.
    uint8_t bits[2] = {0x04, 0xF0};

    struct Value {
        uint8_t type;
        const void *bytes;
        size_t length;
    };
    // A null bytes pointer means a type without a value. The empty octet string is different: its
    // pointer is not null and its length is 0, and the decoder must keep the two apart.
    const std::vector<Value> values = {
        {KESTRUM_ASN_INTEGER, &int_min, 4},
        {KESTRUM_ASN_COUNTER32, &u32_max, 4},
        {KESTRUM_ASN_GAUGE32, &u32_max, 4},
        {KESTRUM_ASN_TIMETICKS, &u32_max, 4},
        {KESTRUM_ASN_UINTEGER32, &u32_max, 4},
        {KESTRUM_ASN_COUNTER64, &c64, 8},
        {KESTRUM_ASN_OPAQUE_COUNTER64, &c64, 8},
        {KESTRUM_ASN_OPAQUE_U64, &c64, 8},
        {KESTRUM_ASN_OPAQUE_I64, &i64, 8},
        {KESTRUM_ASN_OPAQUE_FLOAT, &f, 4},
        {KESTRUM_ASN_OPAQUE_DOUBLE, &dbl, 8},
        {KESTRUM_ASN_IPADDRESS, ip, 4},
        {KESTRUM_ASN_BIT_STRING, bits, 2},
        {KESTRUM_ASN_OCTET_STRING, long_text.data(), long_text.size()},
        {KESTRUM_ASN_OCTET_STRING, inline_text.data(), inline_text.size()},
        {KESTRUM_ASN_OCTET_STRING, "", 0},
        {KESTRUM_ASN_OPAQUE, "\x01\x02\x03", 3},
        {KESTRUM_ASN_OBJECT_ID, long_oid_value.data(), long_oid_value.size() * 4},
        {KESTRUM_ASN_NULL, nullptr, 0},
        {KESTRUM_ASN_NO_SUCH_OBJECT, nullptr, 0},
        {KESTRUM_ASN_NO_SUCH_INSTANCE, nullptr, 0},
        {KESTRUM_ASN_END_OF_MIB_VIEW, nullptr, 0},
    };
    for (const Value &value : values) {
        kestrum_variable *v = snmp_add_null_var(pdu, long_name.data(), long_name.size());
        v->type = value.type;
        if (value.bytes != nullptr) {
            // The extra byte keeps the request above zero for the empty string. The PDU takes the
            // buffer over, and the test frees it together with the PDU at the end.
            v->value.raw = kestrum_malloc(value.length + 1);
            std::memcpy(v->value.raw, value.bytes, value.length);
            v->value_length = value.length;
        }
    }
    Bytes wire;
    ASSERT_EQ(encode_community_message(KESTRUM_VERSION_2C, text("community"), *pdu, wire), 0);
    Decoded d(wire);
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.message.pdu->request_id, INT32_MIN);
    EXPECT_EQ(d.message.pdu->error_status, 18);
    EXPECT_EQ(d.message.pdu->error_index, 3);
    size_t i = 0;
    for (const Value &value : values) {
        // The index moves on here, so the failure messages below count from 1: "value 1" is the
        // first entry of the table.
        const kestrum_variable *v = d.var(i++);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(name_of(v), long_name);
        EXPECT_EQ(v->type, value.type) << "value " << i;
        ASSERT_EQ(v->value_length, value.length) << "value " << i;
        if (value.bytes == nullptr) {
            EXPECT_EQ(v->value.raw, nullptr);
        } else {
            ASSERT_NE(v->value.raw, nullptr);
            EXPECT_EQ(std::memcmp(v->value.raw, value.bytes, value.length), 0) << "value " << i;
        }
    }
    // By now i equals the number of values, so this shows that no extra binding was decoded.
    EXPECT_EQ(d.var(i), nullptr);
    snmp_free_pdu(pdu);
}

// Forms that strict BER frowns on but deployed agents send.
TEST(CommunityDecode, ToleratedForms) {
    // Non-minimal long-form lengths on every level.
    Bytes value = {0x04, 0x82, 0x00, 0x02, 'o', 'k'};
    Bytes vb = cat({{0x30, 0x82, 0x00, static_cast<uint8_t>(kName.size() + value.size())}, kName, value});
    Bytes list = cat({{0x30, 0x81, static_cast<uint8_t>(vb.size())}, vb});
    // The single length byte is enough as the sizes are small: the binding takes 20 bytes, the
    // list 23, and the PDU content 9 + 23 = 32, written as 81 20.
    Bytes pdu = cat({{0xA2, 0x81, static_cast<uint8_t>(kHeader.size() + list.size())}, kHeader, list});
    Decoded long_forms(message(pdu));
    ASSERT_EQ(long_forms.status, 0);
    EXPECT_EQ(long_forms.var(0)->value_length, 2u);

    // A padded INTEGER (as pyasn1 writes -2^31), and a Counter32 without its
    // leading zero byte.
    Decoded padded(with_value({0x02, 0x05, 0xFF, 0x80, 0x00, 0x00, 0x00}));
    ASSERT_EQ(padded.status, 0);
    // Five bytes are accepted because the first, 0xFF, merely repeats the sign. The value 00 80 00
    // 00 00 is just as long but means 2^31, and is refused in RejectsMalformedMessages.
    EXPECT_EQ(*padded.var(0)->value.integer, INT32_MIN);
    Decoded unpadded(with_value({0x41, 0x04, 0xFF, 0xFF, 0xFF, 0xFE}));
    ASSERT_EQ(unpadded.status, 0);
    // Read as a signed number, FF FF FF FE would be -2. Counter types are unsigned, so the result
    // is 2^32 - 2.
    EXPECT_EQ(*unpadded.var(0)->value.unsigned32, 4294967294u);

    // An empty OID value, and an unknown application tag kept as bytes.
    Decoded empty_oid(with_value({0x06, 0x00}));
    ASSERT_EQ(empty_oid.status, 0);
    EXPECT_EQ(empty_oid.var(0)->value_length, 0u);
    Decoded nsap(with_value({0x45, 0x02, 0x01, 0x02}));
    ASSERT_EQ(nsap.status, 0);
    // The unknown tag itself becomes the type, so a caller can still tell what was sent.
    EXPECT_EQ(nsap.var(0)->type, 0x45);
    EXPECT_EQ(nsap.var(0)->value_length, 2u);
}

TEST(CommunityDecode, OpaqueWrappedValues) {
    // The Opaque holds 7 bytes: the two-byte tag 9F 78, the length 04, and the float 3F C0 00 00,
    // which is 1.5 in IEEE 754. The decoded variable shows the inner type, not Opaque.
    Decoded f(with_value({0x44, 0x07, 0x9F, 0x78, 0x04, 0x3F, 0xC0, 0x00, 0x00}));
    ASSERT_EQ(f.status, 0);
    EXPECT_EQ(f.var(0)->type, KESTRUM_ASN_OPAQUE_FLOAT);
    EXPECT_EQ(f.var(0)->value_length, sizeof(float));
    EXPECT_EQ(*f.var(0)->value.float_value, 1.5f);

    Decoded i(with_value({0x44, 0x04, 0x9F, 0x7A, 0x01, 0x80}));
    ASSERT_EQ(i.status, 0);
    EXPECT_EQ(i.var(0)->type, KESTRUM_ASN_OPAQUE_I64);
    // The single byte 0x80 must be sign-extended to 64 bits before it is stored in the unsigned
    // field; the cast turns it back into -128.
    EXPECT_EQ(static_cast<int64_t>(i.var(0)->value.counter64->value), -128);

    // A malformed wrapped value stays a plain Opaque with its bytes.
    Decoded bad(with_value({0x44, 0x05, 0x9F, 0x78, 0x04, 0x3F, 0xC0}));
    ASSERT_EQ(bad.status, 0);
    EXPECT_EQ(bad.var(0)->type, KESTRUM_ASN_OPAQUE);
    // The inner length says 4 but only two bytes follow. All five bytes are kept, including the
    // inner tag and length.
    EXPECT_EQ(bad.var(0)->value_length, 5u);
}

TEST(CommunityDecode, V1TrapDecodesEmpty) {
    // A v1 Trap has a layout of its own: an OID, an agent address, two numbers and a time stamp
    // come before the bindings, where other PDUs have a request id and two error fields.
    Bytes trap = tlv(0xA4, cat({kName,
                                {0x40, 0x04, 127, 0, 0, 1},
                                {0x02, 0x01, 0x06},
                                {0x02, 0x01, 0x01},
                                {0x43, 0x01, 0x00},
                                tlv(0x30, binding({0x05, 0x00}))}));
    Bytes wire = tlv(0x30, cat({{0x02, 0x01, 0x00}, tlv(0x04, {'p'}), trap}));
    Decoded d(wire);
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.message.pdu->command, KESTRUM_PDU_TRAP_V1);
    // The wire does hold a binding, but the decoder accepts the message without taking any
    // variables from it.
    EXPECT_EQ(d.message.pdu->variables, nullptr);
    EXPECT_EQ(d.message.version, KESTRUM_VERSION_1);
}

TEST(CommunityDecode, ReportAndTrapV2Decode) {
    for (uint8_t tag : {KESTRUM_PDU_REPORT, KESTRUM_PDU_TRAP_V2, KESTRUM_PDU_INFORM}) {
        Decoded d(message(tlv(tag, cat({kHeader, tlv(0x30, binding({0x05, 0x00}))}))));
        ASSERT_EQ(d.status, 0);
        // The command constants are the PDU tag bytes themselves, so no mapping between them is
        // needed.
        EXPECT_EQ(d.message.pdu->command, tag);
    }
}

TEST(CommunityDecode, RejectsMalformedMessages) {
    const Bytes good = with_value({0x02, 0x01, 0x05});
    Bytes indefinite = good;
    // Byte 1 is the whole outer length, as the message is shorter than 128 bytes. With the two
    // zero bytes appended, the outer field is a properly closed indefinite form, so it is refused
    // for the form and not for a missing end.
    indefinite[1] = 0x80;
    indefinite.insert(indefinite.end(), {0x00, 0x00});
    Bytes oid129 = {0x29};
    oid129.insert(oid129.end(), KESTRUM_MAX_OID_LEN - 1, 0x01);  // 1.1 and 127 more

    struct Case {
        const char *what;
        Bytes wire;
    };
    // Several rows sit just past a limit. The sub-identifier 90 80 80 80 00 is 16 * 2^28 = 2^32,
    // one more than 32 bits hold. The INTEGER 00 80 00 00 00 is 2^31, one above the largest signed
    // value. The outer length past the end claims good.size() - 1 bytes where good.size() - 2
    // follow.
    const std::vector<Case> cases = {
        {"empty input", {}},
        {"cut off by one byte", Bytes(good.begin(), good.end() - 1)},
        {"trailing garbage", cat({good, {0x00}})},
        {"a second message behind the first", cat({good, good})},
        {"indefinite length", indefinite},
        {"outer length past the end",
         cat({{0x30, static_cast<uint8_t>(good.size() - 1)}, Bytes(good.begin() + 2, good.end())})},
        {"not a SEQUENCE", cat({{0x31}, Bytes(good.begin() + 1, good.end())})},
        {"version not an INTEGER",
         tlv(0x30, cat({{0x04, 0x01, 0x01}, tlv(0x04, {'p'}), response(binding({0x05, 0x00}))}))},
        {"negative version",
         tlv(0x30, cat({{0x02, 0x01, 0xFF}, tlv(0x04, {'p'}), response(binding({0x05, 0x00}))}))},
        {"community not an OCTET STRING",
         tlv(0x30, cat({{0x02, 0x01, 0x01}, tlv(0x06, {0x2B}), response(binding({0x05, 0x00}))}))},
        {"no PDU", tlv(0x30, cat({{0x02, 0x01, 0x01}, tlv(0x04, {'p'})}))},
        {"unknown PDU tag", message(tlv(0xA9, cat({kHeader, tlv(0x30, {})})))},
        {"something after the PDU",
         tlv(0x30, cat({{0x02, 0x01, 0x01}, tlv(0x04, {'p'}), response({}), {0x05, 0x00}}))},
        {"request id of 5 bytes",
         message(tlv(0xA2, cat({{0x02, 0x05, 0x01, 0, 0, 0, 0, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00},
                                tlv(0x30, {})})))},
        {"empty request id",
         message(tlv(0xA2, cat({{0x02, 0x00, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00}, tlv(0x30, {})})))},
        {"error index missing",
         message(tlv(0xA2, cat({{0x02, 0x01, 0x01, 0x02, 0x01, 0x00}, tlv(0x30, {})})))},
        {"something after the bindings", message(tlv(0xA2, cat({kHeader, tlv(0x30, {}), {0x05, 0x00}})))},
        {"bindings not a SEQUENCE", message(tlv(0xA2, cat({kHeader, tlv(0x31, {})})))},
        {"binding not a SEQUENCE", message(response(tlv(0x31, cat({kName, {0x05, 0x00}}))))},
        {"binding without value", message(response(tlv(0x30, kName)))},
        {"binding with two values", message(response(tlv(0x30, cat({kName, {0x05, 0x00, 0x05, 0x00}}))))},
        {"binding name not an OID", message(response(tlv(0x30, {0x04, 0x01, 0x2B, 0x05, 0x00})))},
        {"binding length shorter than its content",
         message(response(cat({{0x30, static_cast<uint8_t>(kName.size())}, kName, {0x05, 0x00}})))},
        {"value length past the binding", message(response(tlv(0x30, cat({kName, {0x04, 0x05, 'a'}}))))},
        {"name with an overflowing sub-identifier",
         message(response(tlv(0x30, {0x06, 0x06, 0x2B, 0x90, 0x80, 0x80, 0x80, 0x00, 0x05, 0x00})))},
        {"name of 129 sub-identifiers",
         message(response(tlv(0x30, cat({tlv(0x06, cat({oid129, {0x01}})), {0x05, 0x00}}))))},
        {"OID value of 129 sub-identifiers", with_value(tlv(0x06, cat({oid129, {0x01}})))},
        {"OID value cut off in a sub-identifier", with_value({0x06, 0x02, 0x2B, 0x86})},
        {"OID value with 0x80 padding", with_value({0x06, 0x03, 0x2B, 0x80, 0x01})},
        {"INTEGER out of range", with_value({0x02, 0x05, 0x00, 0x80, 0x00, 0x00, 0x00})},
        {"empty INTEGER", with_value({0x02, 0x00})},
        {"Counter32 of 2^32", with_value({0x41, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00})},
        {"Gauge32 of 6 significant bytes", with_value({0x42, 0x06, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00})},
        {"TimeTicks empty", with_value({0x43, 0x00})},
        {"Counter64 of 2^64", with_value({0x46, 0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"NULL with content", with_value({0x05, 0x01, 0x00})},
        {"noSuchObject with content", with_value({0x80, 0x01, 0x00})},
        {"IpAddress of 3 bytes", with_value({0x40, 0x03, 127, 0, 1})},
        {"BIT STRING without its unused-bits byte", with_value({0x03, 0x00})},
        {"BIT STRING with 8 unused bits", with_value({0x03, 0x02, 0x08, 0xFF})},
        {"multi-byte tag", with_value({0x1F, 0x81, 0x01, 0x00})},
        // The tags of values taken out of an Opaque, on their own: kept as
        // bytes they would be read as a number of 4 or 8 bytes.
        {"a float's tag outside an Opaque", with_value({0x78, 0x02, 0x01, 0x68})},
        {"a signed 64-bit value's tag outside an Opaque", with_value({0x7A, 0x01, 0x05})},
        {"a Counter64's tag outside an Opaque", with_value({0x76, 0x00})},
        {"length of 9 bytes", with_value({0x04, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const Case &c : cases) {
        CommunityMessage out;
        // Any non-null value will do here; it is never followed, and serves to show that the
        // decoder resets the pointer on failure.
        out.pdu = reinterpret_cast<kestrum_pdu *>(&out);  // must come back null
        EXPECT_EQ(decode_community_message(c.wire, out), KESTRUM_ERR_DECODE) << c.what;
        EXPECT_EQ(out.pdu, nullptr) << c.what;
        snmp_free_pdu(out.pdu);
    }
    // The unchanged message decodes, so the rows made from it fail because of their change and not
    // because of the base message.
    Decoded control(good);
    EXPECT_EQ(control.status, 0);
}

// Every prefix of a valid message is refused, and no single-byte change of
// it makes the decoder read outside the message (the sanitizers watch).
TEST(CommunityDecode, TruncationsAndMutations) {
    // 300 bytes need a two-byte length, which every enclosing level then needs as well, so the
    // loops below also hit bytes inside long-form lengths.
    Bytes big(300, 'z');
    const Bytes good = message(response(cat({binding({0x02, 0x01, 0x05}), binding(tlv(0x04, big)),
                                             binding({0x44, 0x07, 0x9F, 0x78, 0x04, 0x3F, 0xC0, 0x00, 0x00}),
                                             binding({0x06, 0x03, 0x2B, 0x06, 0x01})})));
    // Covers each length from empty to one byte short. Nothing is freed here, as a refusal must
    // leave no PDU behind.
    for (size_t length = 0; length < good.size(); ++length) {
        Bytes prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
        CommunityMessage out;
        EXPECT_NE(decode_community_message(prefix, out), 0) << length;
        EXPECT_EQ(out.pdu, nullptr);
    }
    for (size_t at = 0; at < good.size(); ++at) {
        // Chosen with length bytes in mind: 0x7F is the longest short form, 0x80 the indefinite
        // form, and 0x81 and 0x84 announce one and four further length bytes.
        for (uint8_t replacement : {0x00, 0x01, 0x7F, 0x80, 0x81, 0x84, 0xFF}) {
            Bytes mutated = good;
            mutated[at] = replacement;
            CommunityMessage out;
            // The result is not checked, because a change inside a text or number can leave a
            // valid message. A PDU that was decoded must still be freed, or a leak checker would
            // report it.
            if (decode_community_message(mutated, out) == 0) snmp_free_pdu(out.pdu);
        }
    }
}

TEST(CommunityDecode, InlineStorageForTypicalVariables) {
    Decoded d(with_value({0x04, 0x03, 'a', 'b', 'c'}));
    ASSERT_EQ(d.status, 0);
    const kestrum_variable *v = d.var(0);
    // Both pointers lead into the variable itself when the data is small. A plain byte copy of
    // such a struct would therefore still point into the original.
    EXPECT_EQ(v->name, v->name_inline);
    EXPECT_EQ(v->value.raw, static_cast<const void *>(v->value_inline));
}

}  // namespace
