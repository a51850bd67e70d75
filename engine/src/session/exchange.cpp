/*
 * Runs one request and its answer as a state machine that does no receiving of its own. start()
 * sends the first message, and each on_* method takes one event (a message, a time-out, a
 * failure), perhaps sends again, and returns the new state. The processor encodes and judges the
 * bytes, the transport carries them. drive() feeds the machine from a blocking receive for
 * run_exchange and run_discovery. When the state is no longer waiting, result(), failure() and
 * take_response() tell the outcome.
 */
#include "session/exchange.h"

#include <string>

#include "kestrum/session.h"
#include "transport/wait.h"

namespace kestrum::session {

namespace {

using transport::Clock;
using transport::Failure;
using transport::Received;

// Never returns null, even for an unknown command: encode_failure builds a std::string from the
// result.
const char *command_name(int command) {
    switch (command) {
        case KESTRUM_PDU_GET:
            return "GET";
        case KESTRUM_PDU_GETNEXT:
            return "GETNEXT";
        case KESTRUM_PDU_RESPONSE:
            return "RESPONSE";
        case KESTRUM_PDU_SET:
            return "SET";
        case KESTRUM_PDU_TRAP_V1:
            return "TRAP";
        case KESTRUM_PDU_GETBULK:
            return "GETBULK";
        case KESTRUM_PDU_INFORM:
            return "INFORM";
        case KESTRUM_PDU_TRAP_V2:
            return "SNMPv2-TRAP";
        case KESTRUM_PDU_REPORT:
            return "REPORT";
        default:
            return "this";
    }
}

// The zero stands where a failed system call would put its errno.
Failure library_failure(int code) { return {code, 0, snmp_api_errstring(code)}; }

// Rewords one code so that the text names the command, as in "GETBULK requests do not exist in
// SNMPv1"; other codes keep the library's text.
Failure encode_failure(int code, const kestrum_pdu &request) {
    if (code == KESTRUM_ERR_V2_IN_V1) {
        return {code, 0, std::string(command_name(request.command)) + " requests do not exist in SNMPv1"};
    }
    return library_failure(code);
}

}  // namespace

Exchange::Exchange(transport::Transport &transport, MessageProcessor &processor, kestrum_pdu &request,
                   const ExchangeLimits &limits, std::vector<uint8_t> &wire, WaitWork *work)
    : transport_(transport),
      processor_(processor),
      request_(request),
      limits_(limits),
      wire_(wire),
      work_(work) {}

// Frees an answer nobody took; take_response() clears the pointer, so a taken one is not freed
// twice.
Exchange::~Exchange() {
    if (response_ != nullptr) snmp_free_pdu(response_);
}

Exchange::State Exchange::start() {
    state_ = State::waiting;
    return begin_round();
}

// A round: the discoveries the processor still needs, one at a time, then
// the request; each round gets the full tries.
Exchange::State Exchange::begin_round() {
    if (processor_.needs_discovery()) {
        // With a limit of 3, a fourth round that still needs discovery fails. The count is not
        // reset here, so discoveries brought on by a resend draw on the same allowance.
        if (++discovery_rounds_ > max_discovery_rounds) return fail(library_failure(KESTRUM_ERR_DISCOVERY));
        phase_ = Phase::discovery;
    } else if (discovery_only_) {
        // Reached without any sending when the processor needs no discovery at all; there is no
        // response then.
        return state_ = State::answered;
    } else {
        phase_ = Phase::request;
    }
    attempt_ = 0;
    return send_try();
}

// Encodes afresh for every try, so that time-sensitive fields are current.
// The overlapped work runs after the request's first sending; the try's
// clock starts after it, so that it never eats into the wait.
Exchange::State Exchange::send_try() {
    int code = phase_ == Phase::discovery ? processor_.encode_discovery(wire_)
                                          : processor_.encode_request(request_, wire_);
    // A failed encoding or send ends the exchange at once, whatever tries are left.
    if (code != 0) return fail(encode_failure(code, request_));
    Failure failure;
    if (transport_.send(wire_, failure) != 0) return fail(std::move(failure));
    // Later tries pass here too, but run_once() has cleared its function by then and does nothing.
    if (phase_ == Phase::request && work_ != nullptr) work_->run_once();
    deadline_ = Clock::now() + limits_.timeout;
    return state_ = State::waiting;
}

Exchange::State Exchange::on_message(std::span<const uint8_t> message) {
    // An event that comes after the end changes nothing, so the first outcome stands.
    if (state_ != State::waiting) return state_;
    int library_error = 0;
    Verdict verdict = phase_ == Phase::discovery
                          ? processor_.process_discovery(message, &library_error)
                          : processor_.process_incoming(message, request_, &response_, &library_error);
    switch (verdict) {
        case Verdict::accept:
            if (phase_ == Phase::discovery) return begin_round();  // more discovery, or the request
            return state_ = State::answered;
        case Verdict::drop:
            return state_;  // same deadline: the try's clock keeps running
        case Verdict::resend:
            if (response_ != nullptr) {  // a processor must not hand out an answer it did not accept
                snmp_free_pdu(response_);
                response_ = nullptr;
            }
            // The state is already failed here: too_many_resends() records the failure itself.
            if (too_many_resends()) return state_;
            return begin_round();  // discovery again if the processor asks for it, then a fresh encoding
        case Verdict::fail:
            // A processor that fails without giving a code still yields a nonzero one.
            return fail(library_failure(library_error != 0 ? library_error : KESTRUM_ERR_GENERIC));
    }
    return state_;
}

Exchange::State Exchange::on_timeout() {
    if (state_ != State::waiting) return state_;
    // With retries = 2, the first two time-outs send again and the third ends the exchange: three
    // sendings in a round.
    if (++attempt_ <= limits_.retries) return send_try();
    failure_ = library_failure(KESTRUM_ERR_TIMEOUT);
    return state_ = State::timed_out;
}

Exchange::State Exchange::on_transport_failure(const Failure &failure) {
    if (state_ != State::waiting) return state_;
    return fail(failure);
}

Exchange::State Exchange::on_connection_lost(const Failure &failure) {
    if (state_ != State::waiting) return state_;
    // Draws on the same count as time-outs: with retries = 1, a lost connection uses up the retry
    // and a time-out after it is final. When none is left, the connection's own failure is
    // reported, not a time-out.
    if (attempt_ < limits_.retries) {
        ++attempt_;
        return send_try();
    }
    return fail(failure);
}

Exchange::State Exchange::fail(Failure failure) {
    failure_ = std::move(failure);
    return state_ = State::failed;
}

bool Exchange::too_many_resends() {
    // Counts over the whole exchange, unlike attempt_, which each round sets back to zero. With a
    // limit of 4, the fifth request to resend fails.
    if (++resends_ <= max_resends) return false;
    fail({KESTRUM_ERR_GENERIC, 0,
          "the agent kept asking for the request again (" + std::to_string(max_resends) + " resends)"});
    return true;
}

// A state still waiting also counts as failed.
int Exchange::result() const {
    switch (state_) {
        case State::answered:
            return exchange_answered;
        case State::timed_out:
            return exchange_timed_out;
        default:
            return exchange_failed;
    }
}

// Ownership passes to the caller; a second call returns null.
kestrum_pdu *Exchange::take_response() {
    kestrum_pdu *response = response_;
    response_ = nullptr;
    return response;
}

namespace {

// Drives the exchange to its end, waiting on the transport in this thread.
Exchange::State drive(Exchange &exchange, transport::Transport &transport) {
    // May already be the end, as when the first send fails; the loop is then skipped.
    Exchange::State state = exchange.start();
    while (state == Exchange::State::waiting) {
        std::span<const uint8_t> message;
        Failure receive_failure;
        // The deadline is read anew each turn: a new try moves it, while after a dropped message
        // only the rest of the old wait remains.
        switch (transport.receive(exchange.deadline(), message, receive_failure)) {
            case Received::message:
                state = exchange.on_message(message);
                break;
            case Received::timeout:
                state = exchange.on_timeout();
                break;
            case Received::failed:
                state = exchange.on_transport_failure(receive_failure);
                break;
            case Received::lost:
                state = exchange.on_connection_lost(receive_failure);
                break;
            case Received::interrupted:
                // Ends the exchange; the request is not sent again.
                state = exchange.on_transport_failure(transport::interrupted_failure());
                break;
        }
    }
    return state;
}

}  // namespace

int run_exchange(transport::Transport &transport, MessageProcessor &processor, kestrum_pdu &request,
                 const ExchangeLimits &limits, std::vector<uint8_t> &wire, kestrum_pdu **response,
                 Failure &failure, WaitWork work) {
    *response = nullptr;
    // The exchange gets the address of this function's own copy, so the run_once() at the end sees
    // whether the work has already run.
    Exchange exchange(transport, processor, request, limits, wire, &work);
    if (drive(exchange, transport) == Exchange::State::answered) {
        *response = exchange.take_response();
    } else {
        failure = exchange.failure();
    }
    work.run_once();  // when the request never went out
    return exchange.result();
}

int run_discovery(transport::Transport &transport, MessageProcessor &processor, const ExchangeLimits &limits,
                  std::vector<uint8_t> &wire, Failure &failure) {
    kestrum_pdu probe{};  // never sent: it only names the command in texts
    Exchange exchange(transport, processor, probe, limits, wire);
    // Must come before drive(): otherwise the empty probe would be encoded and sent as a request
    // once discovery is done.
    exchange.discovery_only();
    if (drive(exchange, transport) != Exchange::State::answered) failure = exchange.failure();
    return exchange.result();
}

}  // namespace kestrum::session
