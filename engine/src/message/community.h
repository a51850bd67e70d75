// SNMPv1 / SNMPv2c community messages (RFC 1157, RFC 1901).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrum/pdu.h"

namespace kestrum::message {

// Encodes the message SEQUENCE { version, community, PDU } into wire
// (cleared first). Returns 0 or a negative library error code.
int encode_community_message(long version, std::span<const uint8_t> community, const kestrum_pdu &pdu,
                             std::vector<uint8_t> &wire);

struct CommunityMessage {
    long version = 0;
    std::span<const uint8_t> community;  // points into the decoded wire bytes
    kestrum_pdu *pdu = nullptr;          // newly allocated; the caller frees it with snmp_free_pdu
};

// Decodes one whole message strictly (nothing may follow it). Returns 0, or
// a negative library error code (KESTRUM_ERR_DECODE) with out.pdu null.
int decode_community_message(std::span<const uint8_t> wire, CommunityMessage &out);

}  // namespace kestrum::message
