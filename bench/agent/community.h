// SNMPv2c messages: SEQUENCE { version 1, community, PDU }.
#pragma once

#include <span>
#include <string>

#include "agent/dataset.h"
#include "agent/pdu_answer.h"

namespace bench::agent {

class CommunityResponder {
public:
    // An empty community accepts every community.
    CommunityResponder(const Dataset &data, std::string community)
        : data_(data), community_(std::move(community)) {}

    // The answer to one message, or an empty span when it gets none (not
    // v2c, malformed, wrong community, not a request).
    std::span<const uint8_t> answer(tlv::Bytes message, MessageBuffer &buffer) const;

private:
    const Dataset &data_;
    std::string community_;
};

}  // namespace bench::agent
