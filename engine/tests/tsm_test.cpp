// Messages under the Transport Security Model, fingerprints, and the
// security name's transport prefix.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kestrum/session.h"
#include "message/v3.h"
#include "security/tsm/processor.h"
#include "transport/tls_context.h"

namespace {

using namespace kestrum;

TEST(TunneledMessage, CarriesEmptySecurityParametersAndAPlainScopedPdu) {
    kestrum_pdu *pdu = snmp_pdu_create(KESTRUM_PDU_GET);
    const kestrum_oid name[] = {1, 3, 6, 1, 2, 1, 1, 1, 0};
    // 9 is the number of ids in the name, not its size in bytes.
    snmp_add_null_var(pdu, name, 9);
    pdu->request_id = 77;
    message::V3Header header;
    header.msg_id = 1234;
    // The three flags together make the 0x07 that is expected after decoding.
    header.flags = message::kFlagAuth | message::kFlagPriv | message::kFlagReportable;
    header.security_model = KESTRUM_SEC_MODEL_TSM;
    const uint8_t engine[] = {0x80, 0, 0, 0, 4};
    const uint8_t context[] = {'c', 't', 'x'};
    std::vector<uint8_t> wire;
    ASSERT_EQ(message::encode_v3_tunneled(header, {engine, context}, *pdu, wire), 0);
    // Encoding only reads the PDU, so it still belongs to the test. It can be freed before
    // decoding, which works from the wire bytes alone.
    snmp_free_pdu(pdu);

    message::V3Message decoded;
    ASSERT_EQ(message::decode_v3_message(wire, decoded), 0);
    EXPECT_EQ(decoded.header.msg_id, 1234);
    EXPECT_EQ(decoded.header.security_model, KESTRUM_SEC_MODEL_TSM);
    EXPECT_EQ(decoded.header.flags, 0x07);
    EXPECT_TRUE(decoded.security_parameters.empty());
    EXPECT_FALSE(decoded.encrypted);  // authPriv, yet the tunnel did the encrypting
    message::ScopedPdu scoped;
    // The data goes straight to the scoped PDU decoder with no decryption step in between, which
    // works only if it was written in plain form.
    ASSERT_EQ(message::decode_scoped_pdu(decoded.data, scoped), 0);
    EXPECT_EQ(std::vector<uint8_t>(scoped.context_engine_id.begin(), scoped.context_engine_id.end()),
              std::vector<uint8_t>(engine, engine + 5));
    EXPECT_EQ(scoped.pdu->request_id, 77);
    // The decoded PDU belongs to the caller and has to be freed here.
    snmp_free_pdu(scoped.pdu);
}

// The hash comes from a name, from a leading hash byte or, with neither, from the length: 32 bytes
// or 20 bytes, the latter written as 40 digits without colons. A name has to agree with the
// length, so 32 bytes marked SHA1 are refused. "AB:C" fails because its last byte has just one
// digit.
TEST(Fingerprint, TakesEveryWrittenForm) {
    const std::string hex32 =
        "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
    struct Case {
        std::string text;
        bool parses;
        int hash_size;
    };
    const Case cases[] = {
        {hex32, true, 32},
        {"SHA256:" + hex32, true, 32},
        {"sha-256:" + hex32, true, 32},
        {"04:" + hex32, true, 32},  // RFC 6353's hash byte
        {"abcdef0123456789abcdef0123456789abcdef01", true, 20},
        {"SHA1:" + hex32, false, 0},  // the length does not fit the hash
        {"MD4:" + hex32, false, 0},
        {"AB:C", false, 0},
        {"not a fingerprint", false, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        transport::Fingerprint fingerprint;
        ASSERT_EQ(transport::parse_fingerprint(c.text, fingerprint), c.parses);
        // A refused text leaves no hash or bytes to check.
        if (!c.parses) continue;
        EXPECT_EQ(EVP_MD_get_size(fingerprint.hash), c.hash_size);
        EXPECT_EQ(fingerprint.bytes.size(), static_cast<size_t>(c.hash_size));
        // Shows that the prefix was taken off: for "04:" followed by 32 bytes, the first stored
        // byte is 0xAB and not 0x04.
        EXPECT_EQ(fingerprint.bytes[0], 0xAB);
    }
}

TEST(TransportPrefix, IsCheckedAndTakenOffOnlyWhenAskedFor) {
    struct Case {
        const char *name;
        const char *transport;
        bool use_prefix;
        int code;
        // Null marks the rows that must fail; for those the error text is checked instead of the
        // name.
        const char *tunnel_name;
    };
    // The two codes tell two mistakes apart. UNKNOWN is for a name without a prefix or with one
    // that is no tunnel, such as "udp". INVALID is for a real tunnel prefix that does not fit the
    // transport in use, such as "ssh" over dtls. With the option off, the name passes through
    // whole, prefix included.
    const Case cases[] = {
        {"tls:manager", "tls", false, 0, "tls:manager"},
        {"tls:manager", "tls", true, 0, "manager"},
        {"ssh:operator", "ssh", true, 0, "operator"},
        {"manager", "tls", true, KESTRUM_ERR_TSM_UNKNOWN_PREFIX, nullptr},
        {"udp:manager", "tls", true, KESTRUM_ERR_TSM_UNKNOWN_PREFIX, nullptr},
        {"ssh:manager", "dtls", true, KESTRUM_ERR_TSM_INVALID_PREFIX, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kestrum_session_record record;
        snmp_sess_init(&record);
        record.security_name = c.name;
        // The record carries the length next to the pointer, so the two have to be set together.
        record.security_name_length = std::strlen(c.name);
        std::string name;
        std::string error;
        EXPECT_EQ(tsm::tunnel_security_name(record, c.transport, c.use_prefix, name, &error), c.code);
        if (c.tunnel_name) {
            EXPECT_EQ(name, c.tunnel_name);
        } else {
            EXPECT_NE(error.find(c.name), std::string::npos) << error;
        }
    }
}

TEST(TsmProcessor, RefusesALevelNoTunnelGives) {
    kestrum_session_record record;
    snmp_sess_init(&record);
    record.version = KESTRUM_VERSION_3;
    record.security_model = KESTRUM_SEC_MODEL_TSM;
    record.security_level = 4;
    int code = 0;
    std::string error;
    EXPECT_EQ(tsm::make_tsm_processor(record, &code, &error), nullptr);
    EXPECT_EQ(code, KESTRUM_ERR_BAD_SEC_LEVEL);
    EXPECT_NE(error.find("security level 4"), std::string::npos) << error;
    // Only the level changes in the record, so the success that follows shows that the level alone
    // caused the refusal.
    record.security_level = KESTRUM_SEC_LEVEL_AUTHPRIV;
    EXPECT_NE(tsm::make_tsm_processor(record, &code, &error), nullptr);
}

}  // namespace
