/*
 * Wraps outgoing requests in the session's version and community, and decodes incoming bytes into
 * a PDU that is either handed to the caller or freed before the call returns.
 */
#include "message/community_processor.h"

#include <algorithm>

#include "message/community.h"

namespace kestrum::message {

CommunityProcessor::CommunityProcessor(long version, std::span<const uint8_t> community)
    : version_(version), community_(community.begin(), community.end()) {}

int CommunityProcessor::encode_request(kestrum_pdu &request, std::vector<uint8_t> &wire) {
    return encode_community_message(version_, community_, request, wire);
}

Verdict CommunityProcessor::process_incoming(std::span<const uint8_t> wire, const kestrum_pdu &request,
                                             kestrum_pdu **response, int * /*library_error*/) {
    CommunityMessage message;
    if (decode_community_message(wire, message) != 0) return Verdict::drop;
    // A successful decode guarantees a PDU to look at. The community is compared byte for byte
    // while the wire bytes it points into are still there.
    const bool ours = message.version == version_ && message.pdu->command == KESTRUM_PDU_RESPONSE &&
                      message.pdu->request_id == request.request_id &&
                      std::ranges::equal(message.community, community_);
    if (!ours) {
        snmp_free_pdu(message.pdu);
        return Verdict::drop;
    }
    *response = message.pdu;
    // Ownership of the PDU passes to the caller only here; a drop leaves the response pointer
    // untouched.
    return Verdict::accept;
}

}  // namespace kestrum::message
