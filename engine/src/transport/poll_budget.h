// Whether a wait for an answer polls its socket before it sleeps.
//
// A thread that sleeps in the kernel until its answer arrives pays the time
// the system takes to wake it again: on a virtual machine that is often ten
// microseconds and more, as long as a whole exchange with an agent on the
// same host. Polling the socket for a few microseconds first catches such
// answers without that cost. Polling pays only while answers come that
// fast: a session keeps an average of how long its waits for an answer
// lasted, and polls while that average is short, so that with a distant
// agent it does not poll at all. A new session starts as if its agent were
// just too far: it polls from the first answer that comes fast on.
//
// The average counts every wait from its start, whether it polled or slept.
// A wait that slept includes the time its thread took to wake, so a run of
// slow answers or slow wake-ups (a hiccup of the agent or of the machine)
// leaves the average short and the polling on. Backing off after polls that
// missed did not: an agent that polls the same way falls asleep while the
// manager sleeps, and each then wakes the other on every exchange, so that
// the answers never again came fast enough for a poll to catch them.
#pragma once

#include <chrono>

#include "transport/transport.h"

namespace kestrum::transport {

class PollBudget {
public:
    // Longer than an agent on the same host takes to answer a simple
    // request, short against the round trip of any network beyond it.
    static constexpr std::chrono::microseconds limit{50};
    // Waits that last longer than this on average do not poll.
    static constexpr std::chrono::microseconds near{250};

    // Whether the next wait polls first (for at most limit).
    bool take() const { return average_ < near; }

    // How long a wait that brought a message lasted, from its start.
    void waited(Clock::duration time) { average_ += (time - average_) / 8; }

private:
    Clock::duration average_{near};
};

}  // namespace kestrum::transport
