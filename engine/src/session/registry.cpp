#include "session/registry.h"

#include <mutex>
#include <random>

namespace kestrum::session {

namespace {

// A bijection of 64-bit numbers that scatters neighbouring inputs (the
// finalizer of the SplitMix64 generator): consecutive sessions get handles
// far apart, and distinct inputs never give the same handle.
uint64_t scatter(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
}

// The session this thread found last. Taking the registry's lock, even
// shared, writes to the lock: threads exchanging at once, each on a session
// of its own, then passed that memory between their processors on every
// exchange. A thread that asks for the same session again while no session
// was added or removed gets it from here instead, without the lock. Held
// weakly, so that a closed session is not kept open by a thread's memory.
struct FoundLast {
    const Registry *registry = nullptr;
    uintptr_t handle = 0;
    uint64_t generation = 0;
    std::weak_ptr<Session> session;
};

thread_local FoundLast found_last;

}  // namespace

Registry &Registry::instance() {
    // Never destroyed: a thread still inside an exchange at process exit
    // must not find the registry gone.
    static Registry *registry = new Registry;
    return *registry;
}

Registry::Registry() {
    std::random_device random;
    seed_ = (static_cast<uint64_t>(random()) << 32) ^ random();
}

void *Registry::add(std::shared_ptr<Session> session) {
    std::unique_lock lock(mutex_);
    uintptr_t handle;
    do {
        handle = static_cast<uintptr_t>(scatter(seed_ + ++counter_));
    } while (handle == 0 || sessions_.count(handle) != 0);
    sessions_.emplace(handle, std::move(session));
    generation_.fetch_add(1, std::memory_order_release);
    return reinterpret_cast<void *>(handle);
}

std::shared_ptr<Session> Registry::find(const void *handle) const {
    if (handle == nullptr) return nullptr;
    const auto key = reinterpret_cast<uintptr_t>(handle);
    FoundLast &last = found_last;
    // Unchanged since the session was found: it is registered still (a
    // removal would have changed the count), as it would be to a lookup
    // under the lock now.
    if (last.handle == key && last.registry == this &&
        last.generation == generation_.load(std::memory_order_acquire)) {
        if (std::shared_ptr<Session> session = last.session.lock()) return session;
    }
    std::shared_ptr<Session> session;
    uint64_t generation;
    {
        std::shared_lock lock(mutex_);
        auto it = sessions_.find(key);
        if (it == sessions_.end()) return nullptr;
        session = it->second;
        generation = generation_.load(std::memory_order_relaxed);
    }
    last.registry = this;
    last.handle = key;
    last.generation = generation;
    last.session = session;
    return session;
}

std::shared_ptr<Session> Registry::remove(const void *handle) {
    if (handle == nullptr) return nullptr;
    std::shared_ptr<Session> session;
    std::unique_lock lock(mutex_);
    auto it = sessions_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == sessions_.end()) return nullptr;
    session = std::move(it->second);
    sessions_.erase(it);
    generation_.fetch_add(1, std::memory_order_release);
    return session;  // released by the caller, outside the lock
}

size_t Registry::size() const {
    std::shared_lock lock(mutex_);
    return sessions_.size();
}

}  // namespace kestrum::session
