// One exchange: encode, send, wait, judge, retry.
//
// The exchange is a state machine that owns no thread and never waits: it
// sends when it starts and when a try runs out, and is fed what arrives.
// Whoever drives it does the waiting: run_exchange for one caller, blocking
// on its transport, or the gather driver for many at once, over one epoll
// set. Each try waits its full time-out; messages the processor drops do
// not restart the clock of the try.
#pragma once

#include <cstdint>
#include <span>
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

class Exchange {
public:
    enum class State { waiting, answered, failed, timed_out };

    // The request's id and version are set by the caller. wire is the
    // caller's reusable send buffer; work (null for none) runs once the
    // request is on its way. All of them must outlive the exchange.
    Exchange(transport::Transport &transport, MessageProcessor &processor, kestrum_pdu &request,
             const ExchangeLimits &limits, std::vector<uint8_t> &wire, WaitWork *work = nullptr);
    ~Exchange();
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

    // Sends the first message (an engine discovery or the request).
    State start();
    // One message from the peer.
    State on_message(std::span<const uint8_t> message);
    // The try's deadline has passed: the next try, or the end.
    State on_timeout();
    // The transport failed while waiting.
    State on_transport_failure(const transport::Failure &failure);
    // The connection broke while waiting: the next try, which connects
    // again, or the end with failure when no try is left.
    State on_connection_lost(const transport::Failure &failure);
    // Ends the exchange once the processor needs no more discovery, instead
    // of sending the request (a tunnel's open learns the engine ID so).
    void discovery_only() { discovery_only_ = true; }

    State state() const { return state_; }
    // When the try that is waiting runs out (meaningful while waiting).
    transport::Clock::time_point deadline() const { return deadline_; }
    // One of the exchange_* results, once the exchange has ended.
    int result() const;
    // The answer, once answered; the caller owns it.
    kestrum_pdu *take_response();
    // What went wrong, once failed or timed out.
    const transport::Failure &failure() const { return failure_; }

private:
    enum class Phase { discovery, request };

    State begin_round();
    State send_try();
    State fail(transport::Failure failure);
    bool too_many_resends();

    transport::Transport &transport_;
    MessageProcessor &processor_;
    kestrum_pdu &request_;
    const ExchangeLimits &limits_;
    std::vector<uint8_t> &wire_;
    WaitWork *work_;

    State state_ = State::waiting;
    Phase phase_ = Phase::request;
    bool discovery_only_ = false;
    int attempt_ = 0;
    int resends_ = 0;
    int discovery_rounds_ = 0;
    transport::Clock::time_point deadline_{};
    kestrum_pdu *response_ = nullptr;
    transport::Failure failure_;
};

// Runs the request to its end, waiting on the transport in the calling
// thread. Returns one of the exchange_* results; on exchange_answered
// *response holds the answer, on the others failure says what went wrong.
int run_exchange(transport::Transport &transport, MessageProcessor &processor, kestrum_pdu &request,
                 const ExchangeLimits &limits, std::vector<uint8_t> &wire, kestrum_pdu **response,
                 transport::Failure &failure, WaitWork work = {});

// Runs the processor's discovery, if it needs any, before a first request:
// a tunnel's open learns the agent's context engine ID, and with it whether
// the agent takes us at all. One of the exchange_* results.
int run_discovery(transport::Transport &transport, MessageProcessor &processor, const ExchangeLimits &limits,
                  std::vector<uint8_t> &wire, transport::Failure &failure);

}  // namespace kestrum::session
