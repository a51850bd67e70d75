// SNMPv3 messages (RFC 3412) with the User-based Security Model's security
// parameters (RFC 3414):
//
//   SEQUENCE { msgVersion 3,
//              SEQUENCE { msgID, msgMaxSize, msgFlags (1 byte), msgSecurityModel },
//              OCTET STRING { msgSecurityParameters },
//              ScopedPDU SEQUENCE { contextEngineID, contextName, PDU }
//                or OCTET STRING { encrypted ScopedPDU } }
//
//   UsmSecurityParameters ::= SEQUENCE { msgAuthoritativeEngineID,
//       msgAuthoritativeEngineBoots, msgAuthoritativeEngineTime, msgUserName,
//       msgAuthenticationParameters, msgPrivacyParameters }
//
// The encoder leaves the authentication parameters zero-filled and tells
// where they are, so the caller can compute the digest over the finished
// message and write it in place. Decoded fields are spans into the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kestrum/pdu.h"

namespace kestrum::message {

// msgFlags bits.
inline constexpr uint8_t kFlagAuth = 0x01;
inline constexpr uint8_t kFlagPriv = 0x02;
inline constexpr uint8_t kFlagReportable = 0x04;

// The auth and priv bits of msgFlags for a security level.
inline uint8_t level_flags(int level) {
    return level == KESTRUM_SEC_LEVEL_AUTHPRIV     ? kFlagAuth | kFlagPriv
           : level == KESTRUM_SEC_LEVEL_AUTHNOPRIV ? kFlagAuth
                                                   : 0;
}

// PDUs that expect an answer carry the reportable flag (RFC 3412 6.4).
inline bool is_confirmed(int command) {
    return command != KESTRUM_PDU_RESPONSE && command != KESTRUM_PDU_TRAP_V2 && command != KESTRUM_PDU_REPORT;
}

// A decoded PDU, freed with snmp_free_pdu.
struct PduDeleter {
    void operator()(kestrum_pdu *pdu) const { snmp_free_pdu(pdu); }
};
using PduOwner = std::unique_ptr<kestrum_pdu, PduDeleter>;

// The largest message we accept, announced as msgMaxSize: the largest UDP
// payload over IPv4.
inline constexpr int32_t kMaxMessageSize = 65507;

struct V3Header {
    int32_t msg_id = 0;
    int32_t max_size = kMaxMessageSize;
    uint8_t flags = 0;
    int32_t security_model = 3;
};

struct UsmParameters {
    std::span<const uint8_t> engine_id;
    uint32_t boots = 0;
    uint32_t time = 0;
    std::span<const uint8_t> user_name;
    std::span<const uint8_t> auth_params;  // decoding only: the digest as received
    std::span<const uint8_t> priv_params;
};

struct ScopedPduFields {
    std::span<const uint8_t> context_engine_id;
    std::span<const uint8_t> context_name;
};

// Where the caller's parts of an encoded message are, as offsets in the wire.
struct V3Layout {
    size_t auth_offset = 0;  // the zero-filled authentication parameters
    size_t data_offset = 0;  // the encrypted ScopedPDU (encode_v3_encrypted only)
};

// Encodes a message with a plaintext ScopedPDU into wire (cleared first),
// reserving auth_length zero bytes for the digest. 0 or a negative library
// error code.
int encode_v3_plain(const V3Header &header, const UsmParameters &usm, size_t auth_length,
                    const ScopedPduFields &scope, const kestrum_pdu &pdu, std::vector<uint8_t> &wire,
                    V3Layout &layout);

// Encodes a message whose ScopedPDU is encrypted: reserves encrypted_length
// bytes at layout.data_offset for the caller to fill with the ciphertext.
int encode_v3_encrypted(const V3Header &header, const UsmParameters &usm, size_t auth_length,
                        size_t encrypted_length, std::vector<uint8_t> &wire, V3Layout &layout);

// Encodes a message whose security parameters are an empty OCTET STRING and
// whose ScopedPDU travels in plaintext, as under the Transport Security
// Model (RFC 5591), where the tunnel authenticates and encrypts. 0 or a
// negative library error code.
int encode_v3_tunneled(const V3Header &header, const ScopedPduFields &scope, const kestrum_pdu &pdu,
                       std::vector<uint8_t> &wire);

// Encodes a ScopedPDU alone into out (cleared first): the plaintext that is
// then encrypted.
int encode_scoped_pdu(const ScopedPduFields &scope, const kestrum_pdu &pdu, std::vector<uint8_t> &out);

struct V3Message {
    V3Header header;
    UsmParameters usm;                             // when header.security_model is 3
    std::span<const uint8_t> security_parameters;  // the raw OCTET STRING content
    bool encrypted = false;
    // The ScopedPDU's whole encoding when plaintext; the ciphertext when
    // encrypted.
    std::span<const uint8_t> data;
};

// Decodes one whole message strictly (nothing may follow it); the USM
// parameters are decoded when the security model is 3. The PDU is not
// decoded here. 0 or KESTRUM_ERR_DECODE.
int decode_v3_message(std::span<const uint8_t> wire, V3Message &out);

struct ScopedPdu {
    std::span<const uint8_t> context_engine_id;
    std::span<const uint8_t> context_name;
    kestrum_pdu *pdu = nullptr;  // newly allocated; the caller frees it with snmp_free_pdu
};

// Decodes a ScopedPDU. Bytes after it are ignored: decrypted block-cipher
// output carries padding there. 0 or a negative library error code with
// out.pdu null.
int decode_scoped_pdu(std::span<const uint8_t> bytes, ScopedPdu &out);

}  // namespace kestrum::message
