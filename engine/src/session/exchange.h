// One synchronous exchange: encode, send, wait, judge, retry.
//
// The transport carries the bytes; the message processor makes them and
// judges what comes back. Each try waits its full time-out; messages the
// processor drops do not restart the clock of the try.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrum/pdu.h"
#include "message/message_processor.h"
#include "transport/transport.h"

namespace kestrum::session {

struct ExchangeLimits {
    int retries = 0;                       // tries after the first one
    transport::Clock::duration timeout{};  // per try
};

// The results of snmp_sess_synch_response.
constexpr int exchange_answered = 0;
constexpr int exchange_failed = 1;
constexpr int exchange_timed_out = 2;

// Processor-requested resends (time-window resynchronisation, a new engine
// discovery) allowed within one exchange, so that an agent that keeps
// asking for them cannot hold a caller forever.
constexpr int max_resends = 4;
// Discovery rounds allowed before one request (engine ID, then time).
constexpr int max_discovery_rounds = 3;

// Work to overlap with a request's round trip: run exactly once, as soon as
// the request is on its way (its first sending), or before run_exchange
// returns when it never got that far.
struct WaitWork {
    void (*run)(void *) = nullptr;
    void *argument = nullptr;

    void run_once() {
        if (run == nullptr) return;
        void (*work)(void *) = run;
        run = nullptr;
        work(argument);
    }
};

// Runs the request to its end. The request's id and version are set by the
// caller. wire is the caller's reusable send buffer. Returns one of the
// exchange_* results; on exchange_answered *response holds the answer, on
// the others failure says what went wrong.
int run_exchange(transport::Transport &transport, MessageProcessor &processor, kestrum_pdu &request,
                 const ExchangeLimits &limits, std::vector<uint8_t> &wire, kestrum_pdu **response,
                 transport::Failure &failure, WaitWork work = {});

// Runs the processor's discovery, if it needs any, before a first request:
// a tunnel's open learns the agent's context engine ID, and with it whether
// the agent takes us at all. One of the exchange_* results.
int run_discovery(transport::Transport &transport, MessageProcessor &processor, const ExchangeLimits &limits,
                  std::vector<uint8_t> &wire, transport::Failure &failure);

}  // namespace kestrum::session
