// The interface of message processors: how a request becomes bytes and how
// received bytes are judged. The community processor (SNMPv1/v2c, here) and
// the USM processor (SNMPv3, security/usm) implement it; the session's
// exchange drives it and owns the transport, the waiting and the retries.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrum/pdu.h"

namespace kestrum {

// What the exchange does with one received message.
enum class Verdict {
    accept,  // *response holds the answer; the wait ends successfully
    drop,    // not ours or not acceptable (wrong id, forged, garbage): keep waiting
    resend,  // the processor resynchronised (e.g. notInTimeWindow): encode and send the request again
    fail,    // a definite error (e.g. a Report for an unknown user): end with *library_error
};

class MessageProcessor {
public:
    virtual ~MessageProcessor() = default;

    // Work needed before the first real request can be sent, such as SNMPv3
    // engine-ID discovery. When true, the exchange sends the bytes of
    // encode_discovery() and feeds what comes back to process_discovery()
    // under the session's time-out and retries.
    virtual bool needs_discovery() const { return false; }
    virtual int encode_discovery(std::vector<uint8_t> & /*wire*/) { return 0; }
    virtual Verdict process_discovery(std::span<const uint8_t> /*wire*/, int * /*library_error*/) {
        return Verdict::drop;
    }

    // Encodes the request into wire (cleared first). Called again for every
    // retry and resend, so that time-sensitive fields are fresh. Returns 0 or
    // a negative library error code.
    virtual int encode_request(kestrum_pdu &request, std::vector<uint8_t> &wire) = 0;

    // Judges one received message against the request that is waiting.
    // On accept, *response receives a newly allocated PDU (freed with
    // snmp_free_pdu). On fail, *library_error receives the error code.
    virtual Verdict process_incoming(std::span<const uint8_t> wire, const kestrum_pdu &request,
                                     kestrum_pdu **response, int *library_error) = 0;
};

}  // namespace kestrum
