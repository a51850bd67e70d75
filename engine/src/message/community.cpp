// SNMPv1 / SNMPv2c messages: SEQUENCE { version, community, PDU }.
#include "message/community.h"

#include "ber/ber.h"
#include "kestrum/session.h"
#include "message/pdu_codec.h"

namespace kestrum::message {

namespace {

// PDUs that SNMPv1 does not have (RFC 3416 added them).
bool is_v2_only(int command) {
    switch (command) {
        case KESTRUM_PDU_GETBULK:
        case KESTRUM_PDU_INFORM:
        case KESTRUM_PDU_TRAP_V2:
        case KESTRUM_PDU_REPORT:
            return true;
        default:
            return false;
    }
}

}  // namespace

int encode_community_message(long version, std::span<const uint8_t> community, const kestrum_pdu &pdu,
                             std::vector<uint8_t> &wire) {
    // Emptied before the checks, so a refused version or command also leaves no bytes of an
    // earlier message behind.
    wire.clear();
    if (version != KESTRUM_VERSION_1 && version != KESTRUM_VERSION_2C) return KESTRUM_ERR_BAD_VERSION;
    // For example, a GETBULK under SNMPv1 is refused here, while the same PDU under SNMPv2c goes
    // on to be encoded.
    if (version == KESTRUM_VERSION_1 && is_v2_only(pdu.command)) return KESTRUM_ERR_V2_IN_V1;

    ber::Writer writer(wire);
    ber::Writer::Marker message = writer.begin(KESTRUM_ASN_SEQUENCE);
    writer.integer(KESTRUM_ASN_INTEGER, version);
    writer.octets(KESTRUM_ASN_OCTET_STRING, community);
    int status = encode_pdu(pdu, writer);
    // By now the version and community are already written, so the buffer is emptied again and the
    // caller never finds part of a message.
    if (status != 0) {
        writer.finish();
        wire.clear();
        return status;
    }
    writer.end(message);
    writer.finish();
    return 0;
}

int decode_community_message(std::span<const uint8_t> wire, CommunityMessage &out) {
    // Filled in only after the last check, so every error return leaves the PDU pointer null.
    out = CommunityMessage{};
    ber::Reader outer(wire);
    ber::Reader message;
    if (!outer.enter(KESTRUM_ASN_SEQUENCE, message) || !outer.empty()) return KESTRUM_ERR_DECODE;

    int32_t version;
    std::span<const uint8_t> community;
    // Only a negative version fails here; an unknown one such as 7 passes, and the caller must
    // compare it with its own.
    if (!message.read_int32(KESTRUM_ASN_INTEGER, version) || version < 0 ||
        !message.read_octets(KESTRUM_ASN_OCTET_STRING, community)) {
        return KESTRUM_ERR_DECODE;
    }
    kestrum_pdu *pdu = nullptr;
    int status = decode_pdu(message, &pdu);
    if (status != 0) return status;
    // Bytes left inside the SEQUENCE after the PDU. The PDU is already allocated but not yet in
    // out, so it must be freed here.
    if (!message.empty()) {
        snmp_free_pdu(pdu);
        return KESTRUM_ERR_DECODE;
    }
    pdu->version = version;
    out.version = version;
    out.community = community;
    out.pdu = pdu;
    return 0;
}

}  // namespace kestrum::message
