/*
 * Keeps two process-wide maps behind one mutex: peer to engine ID, and engine ID to clock state. A
 * clock is stored as the boots and time last learned plus the local steady-clock moment of
 * learning; the current time is derived from these on each read, so nothing has to tick. Seeding
 * fills a gap, resynchronising overwrites, and the timeliness check moves an entry only forward
 * before it judges the message against it.
 */
#include "security/usm/engine_cache.h"

#include <mutex>
#include <unordered_map>

namespace kestrum::usm {
namespace {

// snmpEngineBoots at this value means the engine must be reconfigured; no
// message is in its time window (RFC 3414 2.2.2).
constexpr uint32_t kMaxBoots = 0x7FFFFFFF;
// The time window, in seconds (RFC 3414 2.2.3).
constexpr uint32_t kTimeWindow = 150;

struct EngineState {
    uint32_t boots = 0;
    uint32_t time = 0;             // snmpEngineTime when learned
    uint32_t latest_received = 0;  // latestReceivedEngineTime
    EngineCache::Clock::time_point learned;

    uint32_t estimate(EngineCache::Clock::time_point now) const {
        // Part seconds are dropped and a now earlier than learned counts as zero. The sum is made
        // in 64 bits so that it cannot wrap before the cap: time 1000 learned 30.9 seconds ago
        // gives 1030.
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - learned).count();
        const uint64_t value = static_cast<uint64_t>(time) + static_cast<uint64_t>(elapsed > 0 ? elapsed : 0);
        return value > kMaxBoots ? kMaxBoots : static_cast<uint32_t>(value);
    }
};

// The view borrows the caller's bytes, so it serves lookups only; insertions copy it into a
// std::string.
std::string_view key_of(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// Lookups by string_view, so that the per-message ones build no string.
struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
template <typename Value>
using Map = std::unordered_map<std::string, Value, KeyHash, std::equal_to<>>;

struct Store {
    std::mutex lock;
    Map<std::vector<uint8_t>> engine_ids;  // by peer
    Map<EngineState> engines;              // by engine ID
};

Store &store() {
    static Store instance;
    return instance;
}

}  // namespace

std::optional<std::vector<uint8_t>> EngineCache::engine_id(std::string_view peer) const {
    Store &s = store();
    std::lock_guard guard(s.lock);
    auto it = s.engine_ids.find(peer);
    if (it == s.engine_ids.end()) return std::nullopt;
    return it->second;
}

void EngineCache::remember_engine_id(std::string_view peer, std::span<const uint8_t> engine_id) {
    Store &s = store();
    std::lock_guard guard(s.lock);
    s.engine_ids[std::string(peer)].assign(engine_id.begin(), engine_id.end());
}

std::optional<EngineClock> EngineCache::clock(std::span<const uint8_t> engine_id,
                                              Clock::time_point now) const {
    Store &s = store();
    std::lock_guard guard(s.lock);
    auto it = s.engines.find(key_of(engine_id));
    if (it == s.engines.end()) return std::nullopt;
    return EngineClock{it->second.boots, it->second.estimate(now)};
}

void EngineCache::seed(std::span<const uint8_t> engine_id, uint32_t boots, uint32_t time,
                       Clock::time_point now) {
    Store &s = store();
    std::lock_guard guard(s.lock);
    // try_emplace leaves an existing entry alone, so values from an unauthenticated discovery
    // reply cannot displace a clock already learned.
    s.engines.try_emplace(std::string(key_of(engine_id)), EngineState{boots, time, time, now});
}

void EngineCache::resynchronise(std::span<const uint8_t> engine_id, uint32_t boots, uint32_t time,
                                Clock::time_point now) {
    Store &s = store();
    std::lock_guard guard(s.lock);
    s.engines.insert_or_assign(std::string(key_of(engine_id)), EngineState{boots, time, time, now});
}

bool EngineCache::check_timeliness(std::span<const uint8_t> engine_id, uint32_t boots, uint32_t time,
                                   Clock::time_point now) {
    Store &s = store();
    std::lock_guard guard(s.lock);
    auto it = s.engines.find(key_of(engine_id));
    // An unknown engine takes on the message's own values, so the caller must have verified the
    // digest first.
    if (it == s.engines.end()) {
        it = s.engines.try_emplace(std::string(key_of(engine_id)), EngineState{boots, time, time, now}).first;
    }
    EngineState &state = it->second;
    // Comparing with latest_received, not with the estimate, keeps a replayed message from
    // restarting the clock at an old time.
    if (boots > state.boots || (boots == state.boots && time > state.latest_received)) {
        state = EngineState{boots, time, time, now};
    }
    // Tested after the update, so a message carrying kMaxBoots is stored and then refused, as are
    // later ones until the entry is replaced or cleared.
    if (state.boots >= kMaxBoots || boots < state.boots) return false;
    const uint32_t local = state.estimate(now);
    // The first test keeps the unsigned subtraction from wrapping. With local at 1000, a time of
    // 850 passes and 849 fails. A message that has just updated the state is compared with its own
    // time and passes.
    return local < kTimeWindow || time >= local - kTimeWindow;
}

void EngineCache::clear() {
    Store &s = store();
    std::lock_guard guard(s.lock);
    s.engine_ids.clear();
    s.engines.clear();
}

EngineCache &engine_cache() {
    static EngineCache cache;
    return cache;
}

}  // namespace kestrum::usm
