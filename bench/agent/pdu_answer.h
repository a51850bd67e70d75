// The answer to one GET, GETNEXT or GETBULK PDU, shared by the community
// and the SNMPv3 paths. The variable bindings are copied from the data set's
// ready-made encodings; only the enclosing headers are written per request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "agent/dataset.h"
#include "common/tlv.h"

namespace bench::agent {

struct PduRequest {
    uint8_t command = 0;          // tlv::kGetRequest, kGetNextRequest, kGetBulkRequest, or another PDU tag
    tlv::Bytes request_id;        // content of the request-id INTEGER, echoed as it came
    int32_t non_repeaters = 0;    // GETBULK; error-status in other PDUs
    int32_t max_repetitions = 0;  // GETBULK; error-index in other PDUs
    tlv::Bytes varbinds;          // content of the variable-bindings SEQUENCE
};

// Whether the agent answers a PDU with this tag: GET, GETNEXT, SET and
// GETBULK requests; responses, reports and notifications are dropped.
inline bool is_request(uint8_t command) {
    return command == tlv::kGetRequest || command == tlv::kGetNextRequest || command == 0xA3 ||
           command == tlv::kGetBulkRequest;
}

// Reads the PDU that is the next value of cursor. False when it is malformed.
bool parse_pdu(tlv::Cursor &cursor, PduRequest &out);

// One message under construction: the body grows forward from a fixed
// point, the headers are prepended in the room kept in front of it.
class MessageBuffer {
public:
    static constexpr size_t kHeadroom = 1024;
    static constexpr size_t kBodyCapacity = 65536;

    MessageBuffer() : bytes_(kHeadroom + kBodyCapacity) {}

    uint8_t *start() { return bytes_.data(); }
    uint8_t *body() { return bytes_.data() + kHeadroom; }

private:
    std::vector<uint8_t> bytes_;
};

// Writes the Response PDU (tag response_tag) into buffer and returns a
// writer positioned at its first byte; the PDU ends at *end. body_limit caps
// the bytes of variable bindings, so that the whole message fits what the
// manager accepts: GET and GETNEXT answers that would not fit become tooBig,
// GETBULK answers stop at the last repetition that fits.
tlv::BackWriter write_response_pdu(const Dataset &data, const PduRequest &request, size_t body_limit,
                                   MessageBuffer &buffer, uint8_t *&end);

// A Report PDU carrying one counter (an RFC 3414 statistics object, given
// as encoded OID content), in the same layout.
tlv::BackWriter write_report_pdu(tlv::Bytes request_id, tlv::Bytes counter_oid, uint32_t count,
                                 MessageBuffer &buffer, uint8_t *&end);

}  // namespace bench::agent
