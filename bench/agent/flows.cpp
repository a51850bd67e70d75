/*
 * Tracks which managers hold a claim, keyed by the raw bytes of their socket address, with one
 * mutex guarding the set.
 */
#include "agent/flows.h"

namespace bench::agent {

std::string FlowTable::key(const sockaddr *peer, socklen_t length) {
    return std::string(reinterpret_cast<const char *>(peer), length);
}

bool FlowTable::claim(const sockaddr *peer, socklen_t length) {
    std::lock_guard lock(mutex_);
    if (peers_.size() >= limit_) return false;
    // Inserting a peer already in the set reports false, so a second claim fails until release().
    return peers_.insert(key(peer, length)).second;
}

void FlowTable::release(const sockaddr *peer, socklen_t length) {
    std::lock_guard lock(mutex_);
    peers_.erase(key(peer, length));
    if (peers_.empty()) emptied_.notify_all();
}

void FlowTable::wait_until_empty() {
    std::unique_lock lock(mutex_);
    emptied_.wait(lock, [this] { return peers_.empty(); });
}

}  // namespace bench::agent
