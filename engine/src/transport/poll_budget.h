// How long a wait for an answer may poll its socket before it sleeps.
//
// A thread that sleeps in the kernel until its answer arrives pays the time
// the system takes to wake it again: on a virtual machine that is often ten
// microseconds and more, as long as a whole exchange with an agent on the
// same host. Polling the socket for a few microseconds first catches such
// answers without that cost. Polling pays only while answers come that
// fast, so every wait whose answer did not arrive while polling doubles
// the number of waits that follow without a poll (up to max_skipped):
// with a distant agent a session polls once in a thousand waits or so, and
// the first answer caught while polling lets every wait poll again.
#pragma once

#include <algorithm>
#include <chrono>

namespace kestrum::transport {

class PollBudget {
public:
    // Longer than an agent on the same host takes to answer a simple
    // request, short against the round trip of any network beyond it.
    static constexpr std::chrono::microseconds limit{50};
    static constexpr unsigned max_skipped = 1024;

    // Whether the next wait polls first (for at most limit).
    bool take() {
        if (skipped_left_ == 0) return true;
        --skipped_left_;
        return false;
    }

    // The outcome of a wait that polled: the answer came while polling, or
    // it did not.
    void caught() { misses_ = 0; }
    void missed() {
        misses_ = std::min(misses_ + 1, max_misses);
        skipped_left_ = std::min(1u << misses_, max_skipped);
    }

private:
    static constexpr unsigned max_misses = 10;  // 1 << 10 == max_skipped

    unsigned misses_ = 0;  // waits in a row that polled in vain
    unsigned skipped_left_ = 0;
};

}  // namespace kestrum::transport
