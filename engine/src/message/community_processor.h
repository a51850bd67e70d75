// The message processor of SNMPv1 and SNMPv2c sessions: the community in
// every message, answers matched by request id.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "message/message_processor.h"

namespace kestrum::message {

class CommunityProcessor final : public MessageProcessor {
public:
    // Keeps its own copy of the community.
    CommunityProcessor(long version, std::span<const uint8_t> community);

    int encode_request(kestrum_pdu &request, std::vector<uint8_t> &wire) override;

    // Accepts only a Response of the session's version and community with
    // the request's id. Everything else (garbage, a late answer to an
    // earlier request, a Trap, a Report, another community) is dropped.
    Verdict process_incoming(std::span<const uint8_t> wire, const kestrum_pdu &request,
                             kestrum_pdu **response, int *library_error) override;

private:
    long version_;
    std::vector<uint8_t> community_;
};

}  // namespace kestrum::message
