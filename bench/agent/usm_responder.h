// SNMPv3 messages with the User-based Security Model, for one user with
// HMAC-SHA-96 authentication and AES-128 privacy (RFC 3412, 3414, 3826).
//
// The agent is the authoritative engine: discovery probes (an empty engine
// ID) get a Report of usmStatsUnknownEngineIDs with our engine ID, boots and
// time; requests are checked for user, digest and time window, each failure
// answered by its own Report, then decrypted and answered like any other
// request, the response encrypted with a fresh salt and signed.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "agent/dataset.h"
#include "agent/pdu_answer.h"
#include "common/usm_crypto.h"

namespace bench::agent {

struct UsmConfig {
    std::vector<uint8_t> engine_id;
    std::string user;
    usm::LocalizedKeys keys;
    uint32_t boots = 1;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// One per worker thread: it owns the cipher and digest contexts.
class UsmResponder {
public:
    UsmResponder(const Dataset &data, const UsmConfig &config, uint64_t salt_seed);

    // The answer to one message, or an empty span when it gets none.
    std::span<const uint8_t> answer(tlv::Bytes message, MessageBuffer &buffer);

private:
    enum class Report : uint8_t {
        unsupported_sec_level = 1,
        not_in_time_window = 2,
        unknown_user_name = 3,
        unknown_engine_id = 4,
        wrong_digest = 5,
        decryption_error = 6,
    };

    uint32_t engine_time() const;

    // Wraps the ScopedPDU that starts at w's position and ends at end into a
    // whole message; signs it when flags ask for authentication.
    // time is the engine time the message carries (and its IV was made with).
    std::span<const uint8_t> finish(tlv::BackWriter &w, uint8_t *end, int32_t msg_id, uint8_t flags,
                                    tlv::Bytes user, uint32_t time, tlv::Bytes salt);

    std::span<const uint8_t> report(Report kind, int32_t msg_id, tlv::Bytes request_id, tlv::Bytes user,
                                    bool authenticated, MessageBuffer &buffer);

    const Dataset &data_;
    const UsmConfig &config_;
    usm::HmacSha96 hmac_;
    usm::AesCfb128 aes_;
    uint64_t salt_;
    std::vector<uint8_t> plain_;  // the decrypted ScopedPDU of a request
};

}  // namespace bench::agent
