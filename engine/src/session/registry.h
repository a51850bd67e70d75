// The set of open sessions, keyed by the opaque handles given to callers.
//
// A handle is a number, not an address: a closed or made-up handle finds
// nothing and is treated like null, and nothing is ever dereferenced on a
// caller's word. Handles are scattered over the whole 64-bit range and never
// reused within a process, so a stale one cannot name a later session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "session/session.h"

namespace kestrum::session {

class Registry {
public:
    static Registry &instance();

    // Registers the session and returns its new handle (never null).
    void *add(std::shared_ptr<Session> session);
    // The session a handle names, or null. The caller's reference keeps it
    // alive even when another thread closes it meanwhile. Each thread
    // remembers the session it found last (see registry.cpp).
    std::shared_ptr<Session> find(const void *handle) const;
    // Takes the session out of the registry; null when the handle names none.
    std::shared_ptr<Session> remove(const void *handle);

    size_t size() const;

private:
    Registry();

    mutable std::shared_mutex mutex_;  // exclusive to add or remove; shared to look up
    std::unordered_map<uintptr_t, std::shared_ptr<Session>> sessions_;
    // Counts the changes to sessions_ (made under mutex_): what a thread
    // remembers of a lookup holds while it is unchanged.
    std::atomic<uint64_t> generation_{0};
    uint64_t seed_;
    uint64_t counter_ = 0;
};

}  // namespace kestrum::session
