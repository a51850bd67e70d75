// BER encoding and decoding of the values SNMP carries (X.690 subset).
//
// Writer appends encoded values to one byte vector, front to back, with
// definite lengths in their shortest form. Constructed values are opened with
// begin() and closed with end(); end() writes the final length and, when the
// content grew past 127 bytes, moves the content up to make room for the
// longer length field. Nothing is allocated per field: the vector grows
// geometrically and keeps its capacity across messages when reused.
//
// Reader walks a byte span without copying. Every length is checked against
// what is left, so no read ever goes past the span. On failure a Reader's
// position is unspecified; callers give up on the whole message.
//
// Decoding is strict where it matters for safety and correctness and lenient
// where deployed agents are known to deviate:
//   - lengths: definite only; long forms with leading zero bytes (0x82 0x00
//     0x05) are accepted, the indefinite form (0x80) is not;
//   - tags: single-byte tags only (the values inside an Opaque, which use
//     two-byte tags, are decoded by decode_opaque_inner);
//   - integers: at least one content byte, and the value must fit the type
//     (32 or 64 bits); redundant leading sign bytes, which some encoders
//     write, are tolerated;
//   - unsigned types are read as a big-endian magnitude, so an agent that
//     leaves out the leading 0x00 of a value >= 2^31 is understood;
//   - OIDs: sub-identifiers up to 2^32-1, at most KESTRUM_MAX_OID_LEN of them,
//     no 0x80 padding byte, no truncated last sub-identifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrum/types.h"

namespace kestrum::ber {

// ---- encoding ----

class Writer {
public:
    // Marks an open constructed value: the offset of its first content byte.
    struct Marker {
        size_t content_start;
    };

    // Appends to out, after what it already holds.
    explicit Writer(std::vector<uint8_t> &out) : out_(out), size_(out.size()) {}
    ~Writer() { finish(); }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // Trims the vector to the bytes written. Called by the destructor; after
    // it, the vector holds exactly the encoding and the Writer must not be
    // used again.
    void finish();

    // Offset of the next byte within the vector.
    size_t size() const { return size_; }
    // The bytes written so far (valid until the next write).
    uint8_t *data() { return out_.data(); }

    // Opens a constructed value (SEQUENCE, a PDU, an OCTET STRING wrapper).
    Marker begin(uint8_t tag);
    // Closes it. Returns how many bytes its content moved up (0 when the
    // length fits in one byte), so that a caller holding offsets of bytes
    // inside it can adjust them.
    size_t end(Marker marker);

    // A tag and a definite length; the caller appends exactly length content
    // bytes next (with raw() or the other writers).
    void header(uint8_t tag, size_t length);
    // Bytes appended as they are (already encoded, or content after header()).
    void raw(std::span<const uint8_t> bytes);
    // Room for length bytes at the end, returned for the caller to fill.
    uint8_t *append(size_t length);

    // Two's complement in the fewest bytes (INTEGER and the Opaque int64).
    void integer(uint8_t tag, int64_t value);
    // Non-negative, in the fewest bytes, with a leading 0x00 where the top
    // bit would otherwise be set (Counter32, Gauge32, TimeTicks, Counter64...).
    void unsigned_integer(uint8_t tag, uint64_t value);
    void octets(uint8_t tag, std::span<const uint8_t> bytes);
    void null(uint8_t tag = KESTRUM_ASN_NULL);
    // An OBJECT IDENTIFIER. Fewer than two sub-identifiers are padded with
    // zeros (.1 goes out as 1.0). False, with nothing written, when the OID
    // cannot be encoded: more than KESTRUM_MAX_OID_LEN sub-identifiers, a
    // first arc above 2, or a second arc of 40 or more under arcs 0 and 1.
    bool oid(uint8_t tag, const kestrum_oid *sub_ids, size_t count);

private:
    void ensure(size_t more) {
        if (size_ + more > out_.size()) grow(more);
    }
    void grow(size_t more);
    void put_length(size_t length);

    std::vector<uint8_t> &out_;
    size_t size_;
    bool finished_ = false;
};

// ---- decoding ----

// One decoded tag-length-value; content points into the decoded bytes.
struct Tlv {
    uint8_t tag = 0;
    std::span<const uint8_t> content;
};

class Reader {
public:
    Reader() = default;
    explicit Reader(std::span<const uint8_t> data) : pos_(data.data()), end_(data.data() + data.size()) {}

    bool empty() const { return pos_ == end_; }
    size_t remaining() const { return static_cast<size_t>(end_ - pos_); }
    // Where the next value starts (for locating fields within a message).
    const uint8_t *position() const { return pos_; }
    // The tag of the next value, without consuming it; false when empty.
    bool peek_tag(uint8_t &tag) const {
        if (pos_ == end_) return false;
        tag = *pos_;
        return true;
    }

    // The next value, whatever its tag.
    bool read(Tlv &out) {
        // Inline the common case, a one-byte tag and a one-byte length: one
        // check covers both header bytes, one more the content.
        if (remaining() >= 2 && pos_[1] < 0x80 && (pos_[0] & 0x1F) != 0x1F) {
            size_t length = pos_[1];
            if (length > remaining() - 2) return false;
            out.tag = pos_[0];
            out.content = std::span<const uint8_t>(pos_ + 2, length);
            pos_ += 2 + length;
            return true;
        }
        return read_long_form(out);
    }
    // The next value, which must carry the given tag; nothing is consumed
    // when it carries another.
    bool read(uint8_t tag, std::span<const uint8_t> &content) {
        if (pos_ == end_ || *pos_ != tag) return false;
        Tlv tlv;
        if (!read(tlv)) return false;
        content = tlv.content;
        return true;
    }
    // The next value must be a constructed one with the given tag; inner
    // then reads its content.
    bool enter(uint8_t tag, Reader &inner) {
        std::span<const uint8_t> content;
        if (!read(tag, content)) return false;
        inner = Reader(content);
        return true;
    }

    // The next value must be a constructed one with the given tag holding
    // exactly two values, the first of them with first_tag: a variable
    // binding, SEQUENCE { name, value }.
    bool read_pair(uint8_t tag, uint8_t first_tag, std::span<const uint8_t> &first, Tlv &second) {
        // The usual case inline, every header in its one-byte form: once the
        // pair lies within what is left, only the lengths inside need checks.
        size_t left = remaining();
        if (left >= 2 && pos_[0] == tag && pos_[1] < 0x80 && (tag & 0x1F) != 0x1F &&
            (first_tag & 0x1F) != 0x1F) {
            size_t length = pos_[1];
            const uint8_t *inner = pos_ + 2;
            // Both inner headers, and the first value's content, within the pair.
            if (length <= left - 2 && length >= 4 && inner[0] == first_tag && inner[1] <= length - 4) {
                size_t first_length = inner[1];
                const uint8_t *next = inner + 2 + first_length;
                if ((next[0] & 0x1F) != 0x1F && next[1] == length - 4 - first_length) {
                    first = std::span<const uint8_t>(inner + 2, first_length);
                    second.tag = next[0];
                    second.content = std::span<const uint8_t>(next + 2, next[1]);
                    pos_ = inner + length;
                    return true;
                }
            }
        }
        Reader pair;
        return enter(tag, pair) && pair.read(first_tag, first) && pair.read(second) && pair.empty();
    }

    bool read_int32(uint8_t tag, int32_t &value);
    bool read_uint32(uint8_t tag, uint32_t &value);
    bool read_octets(uint8_t tag, std::span<const uint8_t> &bytes) { return read(tag, bytes); }
    // A value of the given tag with no content.
    bool read_null(uint8_t tag = KESTRUM_ASN_NULL);
    // An OBJECT IDENTIFIER into out (room for capacity sub-identifiers).
    bool read_oid(kestrum_oid *out, size_t capacity, size_t &count);

private:
    // read() for every header but the short one: long-form lengths, and the
    // failures.
    bool read_long_form(Tlv &out);
    bool read_length(size_t &length);

    const uint8_t *pos_ = nullptr;
    const uint8_t *end_ = nullptr;
};

// Content decoders: they take the content bytes of one value. The usual
// encodings (no padding beyond the one 0x00 in front of an unsigned value
// with its top bit set) are decoded inline; the rest by the general decoders
// below them.
namespace detail {
// Signed, of at most width bytes once redundant sign bytes are dropped.
bool decode_signed(std::span<const uint8_t> content, size_t width, int64_t &value);
// Unsigned, of at most width bytes once leading zero bytes are dropped.
bool decode_magnitude(std::span<const uint8_t> content, size_t width, uint64_t &value);

// The n bytes at p (1 <= n <= 8) as a big-endian number.
inline uint64_t big_endian(const uint8_t *p, size_t n) {
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i) value = (value << 8) | p[i];
    return value;
}
}  // namespace detail

inline bool decode_int32(std::span<const uint8_t> content, int32_t &value) {
    size_t n = content.size();
    if (n - 1 < 4) {  // 1 to 4 bytes: sign padding, if any, leaves the value as it is
        const uint8_t *p = content.data();
        uint64_t bits = detail::big_endian(p, n);
        if (p[0] & 0x80) bits |= ~uint64_t{0} << (8 * n);  // sign extension
        value = static_cast<int32_t>(static_cast<uint32_t>(bits));
        return true;
    }
    int64_t wide;
    if (!detail::decode_signed(content, 4, wide)) return false;
    value = static_cast<int32_t>(wide);
    return true;
}

inline bool decode_int64(std::span<const uint8_t> content, int64_t &value) {
    return detail::decode_signed(content, 8, value);
}

inline bool decode_uint32(std::span<const uint8_t> content, uint32_t &value) {
    size_t n = content.size();
    const uint8_t *p = content.data();
    if (n - 1 < 4) {
        value = static_cast<uint32_t>(detail::big_endian(p, n));
        return true;
    }
    if (n == 5 && p[0] == 0) {  // the 0x00 that keeps a value >= 2^31 positive
        value = static_cast<uint32_t>(detail::big_endian(p + 1, 4));
        return true;
    }
    uint64_t wide;
    if (!detail::decode_magnitude(content, 4, wide)) return false;
    value = static_cast<uint32_t>(wide);
    return true;
}

inline bool decode_uint64(std::span<const uint8_t> content, uint64_t &value) {
    size_t n = content.size();
    const uint8_t *p = content.data();
    if (n - 1 < 8) {
        value = detail::big_endian(p, n);
        return true;
    }
    if (n == 9 && p[0] == 0) {
        value = detail::big_endian(p + 1, 8);
        return true;
    }
    return detail::decode_magnitude(content, 8, value);
}

inline bool Reader::read_int32(uint8_t tag, int32_t &value) {
    std::span<const uint8_t> content;
    return read(tag, content) && decode_int32(content, value);
}

inline bool Reader::read_uint32(uint8_t tag, uint32_t &value) {
    std::span<const uint8_t> content;
    return read(tag, content) && decode_uint32(content, value);
}

// How many sub-identifiers an OID content holds, without decoding it; only
// meaningful for content that decode_oid accepts. Lets a caller pick the
// destination before decoding straight into it. Content of n bytes never
// holds more than n + 1.
size_t oid_count(std::span<const uint8_t> content);
// Decodes OID content into out (room for capacity sub-identifiers). Empty
// content gives an OID of no sub-identifiers.
bool decode_oid(std::span<const uint8_t> content, kestrum_oid *out, size_t capacity, size_t &count);

// A value wrapped inside an Opaque (its content is itself a BER value with
// a two-byte tag 0x9F 0x76..0x7B).
struct OpaqueValue {
    uint8_t type = 0;      // KESTRUM_ASN_OPAQUE_COUNTER64, _FLOAT, _DOUBLE, _I64, _U64
    uint64_t integer = 0;  // counter64, u64, and i64 as two's complement
    float float_value = 0;
    double double_value = 0;
};
// True when the Opaque's content is exactly one well-formed wrapped value;
// false for any other content, which then stays a plain Opaque.
bool decode_opaque_inner(std::span<const uint8_t> content, OpaqueValue &out);

// The first byte of the two-byte tag of a value wrapped inside an Opaque.
inline constexpr uint8_t kOpaqueTagPrefix = 0x9F;

// Framing on stream transports: how long the message at the start of data
// is, from its tag and length alone.
enum class Frame {
    complete,    // total holds the message's length (tag and length included)
    incomplete,  // more bytes are needed to know
    invalid,     // not a definite-length SEQUENCE
};
Frame frame_length(std::span<const uint8_t> data, size_t &total);

}  // namespace kestrum::ber
