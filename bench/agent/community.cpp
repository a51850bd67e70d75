/*
 * Checks one SNMPv2c message and, if it passes, builds the response in the caller's buffer from
 * the end towards the front.
 */
#include "agent/community.h"

#include <cstring>

namespace bench::agent {

namespace {

// The largest UDP payload over IPv4, less the message's own headers.
constexpr size_t kMaxMessage = 65507;
constexpr size_t kEnvelope = 64;

}  // namespace

std::span<const uint8_t> CommunityResponder::answer(tlv::Bytes message, MessageBuffer &buffer) const {
    tlv::Cursor outer(message), top;
    int32_t version = -1;
    tlv::Bytes community;
    PduRequest request;
    if (!outer.enter(tlv::kSequence, top) || !top.int32_value(version) || version != 1 ||
        !top.expect(tlv::kOctetString, community) || !parse_pdu(top, request) || !is_request(request.command))
        return {};
    if (!community_.empty() && (community.size() != community_.size() ||
                                std::memcmp(community.data(), community_.data(), community.size())))
        return {};

    uint8_t *end = nullptr;
    tlv::BackWriter w =
        write_response_pdu(data_, request, kMaxMessage - kEnvelope - community.size(), buffer, end);
    // The PDU is already written, so the fields before it go in reverse order: community, version,
    // then the outer header, whose length is the bytes from the current position to end.
    w.tlv(tlv::kOctetString, community);
    w.int_tlv(tlv::kInteger, 1);
    w.header(tlv::kSequence, static_cast<size_t>(end - w.position()));
    return {w.position(), end};
}

}  // namespace bench::agent
