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
    return reinterpret_cast<void *>(handle);
}

std::shared_ptr<Session> Registry::find(const void *handle) const {
    if (handle == nullptr) return nullptr;
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(reinterpret_cast<uintptr_t>(handle));
    return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<Session> Registry::remove(const void *handle) {
    if (handle == nullptr) return nullptr;
    std::shared_ptr<Session> session;
    std::unique_lock lock(mutex_);
    auto it = sessions_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == sessions_.end()) return nullptr;
    session = std::move(it->second);
    sessions_.erase(it);
    return session;  // released by the caller, outside the lock
}

size_t Registry::size() const {
    std::shared_lock lock(mutex_);
    return sessions_.size();
}

}  // namespace kestrum::session
