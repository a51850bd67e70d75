/*
 * Builds Response and Report PDUs inside a MessageBuffer without moving bytes once they are
 * written. The bindings grow forward from buffer.body(), then the PDU headers are prepended in
 * front of them, because each header length is known only when its content is complete. For a
 * response, the names are first gathered from the request's binding list, then the PDU tag selects
 * how the body is filled, and a body that overflows turns into an empty tooBig answer. The
 * returned writer stands on the PDU's first byte so that the caller can go on prepending outer
 * layers.
 */
#include "agent/pdu_answer.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace bench::agent {

namespace {

constexpr int32_t kTooBig = 1;
constexpr int32_t kNotWritable = 17;
constexpr size_t kMaxVarbinds = 256;

// Holds views of the encoded names, not copies, so the request bytes must stay unchanged until the
// answer is written. Entries from count onwards are meaningless.
struct RequestNames {
    std::array<tlv::Bytes, kMaxVarbinds> names;
    size_t count = 0;
};

bool read_names(tlv::Bytes list, RequestNames &out) {
    tlv::Cursor cursor(list);
    while (!cursor.empty()) {
        tlv::Cursor varbind;
        tlv::Bytes name;
        // The capacity test comes first and keeps the store below in bounds: 256 bindings are
        // accepted, a 257th returns false. The value after each name is not examined.
        if (out.count == kMaxVarbinds || !cursor.enter(tlv::kSequence, varbind) ||
            !varbind.expect(tlv::kOid, name))
            return false;
        out.names[out.count++] = name;
    }
    return true;
}

// Appends variable bindings forward up to a limit; once one does not fit,
// full() stays true and nothing more is written.
class Body {
public:
    Body(uint8_t *start, size_t limit) : start_(start), pos_(start), limit_(start + limit) {}

    uint8_t *end() const { return pos_; }
    bool full() const { return full_; }
    // Rewinds the position only. After an overflow full_ remains set, so the body is then empty
    // and takes no further bindings.
    void clear() { pos_ = start_; }

    bool copy(tlv::Bytes encoded) {
        // Once one binding is refused, later ones are refused too, even if they are smaller, so
        // the output has no gaps in its order.
        if (full_ || static_cast<size_t>(limit_ - pos_) < encoded.size()) {
            full_ = true;
            return false;
        }
        std::memcpy(pos_, encoded.data(), encoded.size());
        pos_ += encoded.size();
        return true;
    }

    // SEQUENCE { name, exception } for noSuchObject or endOfMibView.
    bool exception(tlv::Bytes name, uint8_t tag) {
        // The whole size is worked out before anything is written, so a binding never ends up half
        // written. With two-byte headers and an 8-byte name, inner is 2 + 8 + 2 = 12 and total is
        // 14.
        size_t inner = tlv::header_size(name.size()) + name.size() + 2;
        size_t total = tlv::header_size(inner) + inner;
        if (full_ || static_cast<size_t>(limit_ - pos_) < total) {
            full_ = true;
            return false;
        }
        pos_ = tlv::put_header(pos_, tlv::kSequence, inner);
        pos_ = tlv::put_header(pos_, tlv::kOid, name.size());
        std::memcpy(pos_, name.data(), name.size());
        pos_ += name.size();
        *pos_++ = tag;
        *pos_++ = 0;
        return true;
    }

private:
    uint8_t *start_;
    uint8_t *pos_;
    uint8_t *limit_;
    bool full_ = false;
};

// Keeps looping after an overflow, which is harmless because Body ignores further writes; the
// caller checks full() once at the end.
void answer_get(const Dataset &data, const RequestNames &request, Body &body) {
    for (size_t i = 0; i < request.count; ++i) {
        size_t found = data.find(request.names[i]);
        if (found < data.size())
            body.copy(data.varbind(found));
        else
            body.exception(request.names[i], tlv::kNoSuchObject);
    }
}

void answer_getnext(const Dataset &data, const RequestNames &request, Body &body) {
    for (size_t i = 0; i < request.count; ++i) {
        size_t found = data.next(request.names[i]);
        if (found < data.size())
            body.copy(data.varbind(found));
        else
            body.exception(request.names[i], tlv::kEndOfMibView);
    }
}

// RFC 3416 4.2.3: the non-repeaters once, then up to max-repetitions rows
// of the repeaters. A repeater's successor after the first row is simply the
// next object of the sorted table. Stops after the first row in which every
// repeater has run off the end, or at the last variable binding that fits.
// Returns false when not even the non-repeaters fit.
bool answer_getbulk(const Dataset &data, const RequestNames &request, int32_t non_repeaters,
                    int32_t max_repetitions, Body &body) {
    // Clamping keeps n within the names present, so r can't wrap below zero. With 3 names,
    // non_repeaters 1 and max_repetitions 2 give n = 1, r = 2 and at most 1 + 2 * 2 = 5 bindings;
    // non_repeaters 9 gives n = 3 and r = 0.
    size_t n =
        static_cast<size_t>(std::clamp<int64_t>(non_repeaters, 0, static_cast<int64_t>(request.count)));
    size_t m = static_cast<size_t>(std::max<int32_t>(max_repetitions, 0));
    size_t r = request.count - n;
    for (size_t i = 0; i < n; ++i) {
        size_t found = data.next(request.names[i]);
        if (found < data.size())
            body.copy(data.varbind(found));
        else
            body.exception(request.names[i], tlv::kEndOfMibView);
    }
    if (body.full()) return false;
    if (r == 0 || m == 0) return true;

    // Per repeater: the next object to return, and the name of the binding
    // it returned last (named again by its endOfMibView).
    std::array<size_t, kMaxVarbinds> position{};
    std::array<tlv::Bytes, kMaxVarbinds> last_name{};
    for (size_t j = 0; j < r; ++j) {
        // Only the first row needs a search by name; later rows just step the index. A start at or
        // past data.size() means the repeater has already ended, and its own requested name is
        // then repeated.
        position[j] = data.next(request.names[n + j]);
        last_name[j] = request.names[n + j];
    }
    for (size_t row = 0; row < m && !body.full(); ++row) {
        bool all_ended = true;
        for (size_t j = 0; j < r && !body.full(); ++j) {
            size_t &at = position[j];
            if (at < data.size()) {
                body.copy(data.varbind(at));
                last_name[j] = data.name(at);
                ++at;
                all_ended = false;
            } else {
                body.exception(last_name[j], tlv::kEndOfMibView);
            }
        }
        // The row made up entirely of endOfMibView has been written by now; stopping here avoids
        // repeating it up to max_repetitions times.
        if (all_ended) break;
    }
    return true;
}

// Writes the fields last to first: list header, error index, error status, request-id, PDU tag.
// Each length is the distance back from body_end, so body_start and body_end must enclose exactly
// the finished bindings.
tlv::BackWriter prepend_pdu_header(uint8_t tag, tlv::Bytes request_id, int32_t error_status,
                                   int32_t error_index, MessageBuffer &buffer, uint8_t *body_start,
                                   uint8_t *body_end) {
    tlv::BackWriter w(buffer.start(), body_start);
    w.header(tlv::kSequence, static_cast<size_t>(body_end - body_start));
    w.int_tlv(tlv::kInteger, error_index);
    w.int_tlv(tlv::kInteger, error_status);
    w.tlv(tlv::kInteger, request_id);
    w.header(tag, static_cast<size_t>(body_end - w.position()));
    return w;
}

}  // namespace

bool parse_pdu(tlv::Cursor &cursor, PduRequest &out) {
    tlv::Bytes content;
    if (!cursor.next(out.command, content)) return false;
    tlv::Cursor pdu(content);
    tlv::Cursor list;
    // The request-id is kept as raw content of 1 to 4 bytes. On failure out may be partly filled,
    // so callers must not use it after false.
    if (!pdu.expect(tlv::kInteger, out.request_id) || out.request_id.empty() || out.request_id.size() > 4 ||
        !pdu.int32_value(out.non_repeaters) || !pdu.int32_value(out.max_repetitions))
        return false;
    return pdu.expect(tlv::kSequence, out.varbinds) && pdu.empty();
}

tlv::BackWriter write_response_pdu(const Dataset &data, const PduRequest &request, size_t body_limit,
                                   MessageBuffer &buffer, uint8_t *&end) {
    // The smaller limit wins, so a large body_limit can't push the bindings past the end of the
    // buffer.
    Body body(buffer.body(), std::min(body_limit, MessageBuffer::kBodyCapacity));
    int32_t error_status = 0;
    int32_t error_index = 0;
    RequestNames names;
    if (!read_names(request.varbinds, names)) {
        error_status = kTooBig;  // more bindings than the agent serves in one request
    } else {
        switch (request.command) {
            case tlv::kGetRequest:
                answer_get(data, names, body);
                if (body.full()) error_status = kTooBig;
                break;
            case tlv::kGetNextRequest:
                answer_getnext(data, names, body);
                if (body.full()) error_status = kTooBig;
                break;
            case tlv::kGetBulkRequest:
                if (!answer_getbulk(data, names, request.non_repeaters, request.max_repetitions, body))
                    error_status = kTooBig;
                break;
            default:  // SET and anything else: the table is read-only
                error_status = kNotWritable;
                error_index = 1;
                if (!body.copy(request.varbinds)) error_status = kTooBig, error_index = 0;
                break;
        }
    }
    // A tooBig answer carries no bindings, so whatever was written before the overflow is dropped
    // before the end is taken.
    if (error_status == kTooBig) body.clear();
    end = body.end();
    return prepend_pdu_header(tlv::kResponse, request.request_id, error_status, error_index, buffer,
                              buffer.body(), end);
}

tlv::BackWriter write_report_pdu(tlv::Bytes request_id, tlv::Bytes counter_oid, uint32_t count,
                                 MessageBuffer &buffer, uint8_t *&end) {
    // The single binding, built backwards from the end of a small region.
    uint8_t *binding_end = buffer.body() + 64 + counter_oid.size();
    tlv::BackWriter binding(buffer.body(), binding_end);
    binding.unsigned_tlv(tlv::kCounter32, count);
    binding.tlv(tlv::kOid, counter_oid);
    binding.header(tlv::kSequence, static_cast<size_t>(binding_end - binding.position()));
    end = binding_end;
    static constexpr uint8_t kZeroId[] = {0};
    // An INTEGER needs at least one content byte, so an unknown request-id is sent as 0.
    tlv::Bytes id = request_id.empty() ? tlv::Bytes(kZeroId) : request_id;
    // The PDU headers must start from the binding's actual first byte, not from buffer.body(), or
    // unused bytes would lie between them.
    return prepend_pdu_header(tlv::kReport, id, 0, 0, buffer, binding.position(), binding_end);
}

}  // namespace bench::agent
