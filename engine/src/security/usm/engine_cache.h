// What SNMPv3 sessions learn about the agents' engines, shared by every
// session of the process: which engine ID answers at a peer, and each
// engine's boots and time (RFC 3414 section 2.3). Thread-safe; each call
// holds the lock only for a map lookup.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::usm {

// Engine boots and time as we estimate them now.
struct EngineClock {
    uint32_t boots = 0;
    uint32_t time = 0;
};

class EngineCache {
public:
    using Clock = std::chrono::steady_clock;

    // The engine ID discovered at the peer (its transport address text).
    std::optional<std::vector<uint8_t>> engine_id(std::string_view peer) const;
    void remember_engine_id(std::string_view peer, std::span<const uint8_t> engine_id);

    // The engine's boots and its time advanced by the seconds passed since
    // it was learned; nullopt when nothing is known of it.
    std::optional<EngineClock> clock(std::span<const uint8_t> engine_id,
                                     Clock::time_point now = Clock::now()) const;

    // Takes the values when nothing is known of the engine yet (discovery,
    // values given by the caller).
    void seed(std::span<const uint8_t> engine_id, uint32_t boots, uint32_t time,
              Clock::time_point now = Clock::now());

    // Replaces what is known (an authenticated notInTimeWindow Report).
    void resynchronise(std::span<const uint8_t> engine_id, uint32_t boots, uint32_t time,
                       Clock::time_point now = Clock::now());

    // RFC 3414 3.2 step 7b for an authenticated message from the engine:
    // moves our notion forward when the message is newer, then tells whether
    // the message lies within the time window.
    bool check_timeliness(std::span<const uint8_t> engine_id, uint32_t boots, uint32_t time,
                          Clock::time_point now = Clock::now());

    void clear();  // for tests
};

// The process-wide cache.
EngineCache &engine_cache();

}  // namespace kestrum::usm
