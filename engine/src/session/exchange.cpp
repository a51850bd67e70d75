#include "session/exchange.h"

#include <string>

#include "kestrum/session.h"
#include "transport/wait.h"

namespace kestrum::session {

namespace {

using transport::Clock;
using transport::Failure;
using transport::Received;

enum class Round { accepted, resend, failed, timed_out };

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

Failure library_failure(int code) { return {code, 0, snmp_api_errstring(code)}; }

Failure encode_failure(int code, const kestrum_pdu &request) {
    if (code == KESTRUM_ERR_V2_IN_V1) {
        return {code, 0, std::string(command_name(request.command)) + " requests do not exist in SNMPv1"};
    }
    return library_failure(code);
}

// Sends what encode() makes and feeds each message that arrives to judge()
// until it accepts, fails or asks for a resend, or every try timed out.
// work, when given, runs after the first sending; the try's clock starts
// after it, so that it never eats into the wait.
template <class Encode, class Judge>
Round send_and_wait(transport::Transport &transport, const ExchangeLimits &limits, const kestrum_pdu &request,
                    std::vector<uint8_t> &wire, Encode encode, Judge judge, Failure &failure,
                    WaitWork *work = nullptr) {
    for (int attempt = 0; attempt <= limits.retries; ++attempt) {
        if (int code = encode(wire); code != 0) {
            failure = encode_failure(code, request);
            return Round::failed;
        }
        if (transport.send(wire, failure) != 0) return Round::failed;
        if (work != nullptr) work->run_once();
        const Clock::time_point deadline = Clock::now() + limits.timeout;
        for (;;) {
            std::span<const uint8_t> message;
            Received received = transport.receive(deadline, message, failure);
            if (received == Received::timeout) break;
            if (received == Received::interrupted) {
                failure = transport::interrupted_failure();
                return Round::failed;  // and not sent again
            }
            if (received == Received::lost && attempt < limits.retries) break;  // the next try reconnects
            if (received != Received::message) return Round::failed;
            int library_error = 0;
            switch (judge(message, &library_error)) {
                case Verdict::accept:
                    return Round::accepted;
                case Verdict::drop:
                    continue;  // same deadline: the try's clock keeps running
                case Verdict::resend:
                    return Round::resend;
                case Verdict::fail:
                    failure = library_failure(library_error != 0 ? library_error : KESTRUM_ERR_GENERIC);
                    return Round::failed;
            }
        }
    }
    failure = library_failure(KESTRUM_ERR_TIMEOUT);
    return Round::timed_out;
}

int result_of(Round round) { return round == Round::timed_out ? exchange_timed_out : exchange_failed; }

int exchange(transport::Transport &transport, MessageProcessor &processor, kestrum_pdu &request,
             const ExchangeLimits &limits, std::vector<uint8_t> &wire, kestrum_pdu **response,
             Failure &failure, WaitWork &work) {
    *response = nullptr;
    int resends = 0;
    int discovery_rounds = 0;
    auto too_many_resends = [&] {
        if (++resends <= max_resends) return false;
        failure = {
            KESTRUM_ERR_GENERIC, 0,
            "the agent kept asking for the request again (" + std::to_string(max_resends) + " resends)"};
        return true;
    };

    for (;;) {
        while (processor.needs_discovery()) {
            if (++discovery_rounds > max_discovery_rounds) {
                failure = library_failure(KESTRUM_ERR_DISCOVERY);
                return exchange_failed;
            }
            Round round = send_and_wait(
                transport, limits, request, wire,
                [&](std::vector<uint8_t> &out) { return processor.encode_discovery(out); },
                [&](std::span<const uint8_t> message, int *error) {
                    return processor.process_discovery(message, error);
                },
                failure);
            if (round == Round::resend) {
                if (too_many_resends()) return exchange_failed;
                continue;
            }
            if (round != Round::accepted) return result_of(round);
        }

        Round round = send_and_wait(
            transport, limits, request, wire,
            [&](std::vector<uint8_t> &out) { return processor.encode_request(request, out); },
            [&](std::span<const uint8_t> message, int *error) {
                return processor.process_incoming(message, request, response, error);
            },
            failure, &work);
        switch (round) {
            case Round::accepted:
                return exchange_answered;
            case Round::resend:
                if (*response != nullptr) {  // a processor must not hand out an answer it did not accept
                    snmp_free_pdu(*response);
                    *response = nullptr;
                }
                if (too_many_resends()) return exchange_failed;
                continue;  // discovery again if the processor asks for it, then a fresh encoding
            default:
                return result_of(round);
        }
    }
}

}  // namespace

int run_discovery(transport::Transport &transport, MessageProcessor &processor, const ExchangeLimits &limits,
                  std::vector<uint8_t> &wire, Failure &failure) {
    const kestrum_pdu probe{};
    for (int round = 0; processor.needs_discovery(); ++round) {
        if (round == max_discovery_rounds) {
            failure = library_failure(KESTRUM_ERR_DISCOVERY);
            return exchange_failed;
        }
        Round result = send_and_wait(
            transport, limits, probe, wire,
            [&](std::vector<uint8_t> &out) { return processor.encode_discovery(out); },
            [&](std::span<const uint8_t> message, int *error) {
                return processor.process_discovery(message, error);
            },
            failure);
        if (result != Round::accepted && result != Round::resend) return result_of(result);
    }
    return exchange_answered;
}

int run_exchange(transport::Transport &transport, MessageProcessor &processor, kestrum_pdu &request,
                 const ExchangeLimits &limits, std::vector<uint8_t> &wire, kestrum_pdu **response,
                 Failure &failure, WaitWork work) {
    int result = exchange(transport, processor, request, limits, wire, response, failure, work);
    work.run_once();  // when the request never went out
    return result;
}

}  // namespace kestrum::session
