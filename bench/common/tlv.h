// Minimal BER framing for the benchmark agent and the floor client.
//
// Cursor reads one tag-length header at a time over a byte range, checking
// every length against what is left, and never copies or decodes more than
// the caller asks for. BackWriter writes headers and small values backwards,
// in front of content that is already in place: a message is assembled from
// its innermost part outwards, so no length has to be known in advance and
// nothing is ever moved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

namespace bench::tlv {

using Bytes = std::span<const uint8_t>;

// Tags the benchmark programs read and write.
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kOid = 0x06;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kCounter32 = 0x41;
inline constexpr uint8_t kNoSuchObject = 0x80;
inline constexpr uint8_t kNoSuchInstance = 0x81;
inline constexpr uint8_t kEndOfMibView = 0x82;
inline constexpr uint8_t kGetRequest = 0xA0;
inline constexpr uint8_t kGetNextRequest = 0xA1;
inline constexpr uint8_t kResponse = 0xA2;
inline constexpr uint8_t kGetBulkRequest = 0xA5;
inline constexpr uint8_t kReport = 0xA8;

class Cursor {
public:
    Cursor() = default;
    Cursor(const uint8_t *begin, const uint8_t *end) : pos_(begin), end_(end) {}
    explicit Cursor(Bytes bytes) : pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    bool empty() const { return pos_ == end_; }
    const uint8_t *position() const { return pos_; }

    // The next value, whatever its tag; content spans its content bytes.
    bool next(uint8_t &tag, Bytes &content) {
        if (end_ - pos_ < 2) return false;
        tag = pos_[0];
        size_t length = pos_[1];
        const uint8_t *p = pos_ + 2;
        if (length >= 0x80) {
            size_t count = length & 0x7F;
            if (count == 0 || count > 3 || static_cast<size_t>(end_ - p) < count) return false;
            length = 0;
            for (size_t i = 0; i < count; ++i) length = length << 8 | *p++;
        }
        if (length > static_cast<size_t>(end_ - p)) return false;
        content = Bytes(p, length);
        pos_ = p + length;
        return true;
    }

    // The next value, which must carry the given tag.
    bool expect(uint8_t tag, Bytes &content) {
        uint8_t actual = 0;
        return next(actual, content) && actual == tag;
    }

    // The next value must be constructed with the given tag; inner reads its content.
    bool enter(uint8_t tag, Cursor &inner) {
        Bytes content;
        if (!expect(tag, content)) return false;
        inner = Cursor(content);
        return true;
    }

    // A non-negative INTEGER-like value of at most 8 content bytes; a negative
    // one reads as its two's complement, which callers treat as out of range.
    bool unsigned_value(uint8_t tag, uint64_t &value) {
        Bytes content;
        if (!expect(tag, content) || content.empty() || content.size() > 9) return false;
        value = 0;
        for (uint8_t byte : content) value = value << 8 | byte;
        return true;
    }

    // A signed INTEGER of up to 32 bits.
    bool int32_value(int32_t &value) {
        Bytes content;
        if (!expect(kInteger, content) || content.empty() || content.size() > 4) return false;
        int64_t v = static_cast<int8_t>(content[0]);
        for (size_t i = 1; i < content.size(); ++i) v = v * 256 + content[i];
        value = static_cast<int32_t>(v);
        return true;
    }

private:
    const uint8_t *pos_ = nullptr;
    const uint8_t *end_ = nullptr;
};

// Size of a tag and length header for content of the given length.
inline size_t header_size(size_t length) {
    if (length < 0x80) return 2;
    if (length < 0x100) return 3;
    if (length < 0x10000) return 4;
    return 5;
}

// Writes a tag and length header forward at p; returns the byte after it.
inline uint8_t *put_header(uint8_t *p, uint8_t tag, size_t length) {
    *p++ = tag;
    if (length < 0x80) {
        *p++ = static_cast<uint8_t>(length);
    } else if (length < 0x100) {
        *p++ = 0x81;
        *p++ = static_cast<uint8_t>(length);
    } else if (length < 0x10000) {
        *p++ = 0x82;
        *p++ = static_cast<uint8_t>(length >> 8);
        *p++ = static_cast<uint8_t>(length);
    } else {
        *p++ = 0x83;
        *p++ = static_cast<uint8_t>(length >> 16);
        *p++ = static_cast<uint8_t>(length >> 8);
        *p++ = static_cast<uint8_t>(length);
    }
    return p;
}

// Writes backwards from a position in a buffer towards its start. The caller
// keeps enough room in front; running out of it is a programming error and
// aborts rather than writing outside the buffer.
class BackWriter {
public:
    BackWriter(uint8_t *buffer_start, uint8_t *position) : start_(buffer_start), pos_(position) {}

    uint8_t *position() const { return pos_; }

    void bytes(const void *data, size_t length) {
        room(length);
        pos_ -= length;
        std::memcpy(pos_, data, length);
    }
    void bytes(Bytes data) { bytes(data.data(), data.size()); }

    void byte(uint8_t value) {
        room(1);
        *--pos_ = value;
    }

    // Zero bytes; returns where they start (a digest field filled in later).
    uint8_t *zeros(size_t length) {
        room(length);
        pos_ -= length;
        std::memset(pos_, 0, length);
        return pos_;
    }

    // A tag and length in front of `length` content bytes already written.
    void header(uint8_t tag, size_t length) {
        room(5);
        if (length < 0x80) {
            *--pos_ = static_cast<uint8_t>(length);
        } else {
            size_t count = 0;
            for (size_t rest = length; rest != 0; rest >>= 8) {
                *--pos_ = static_cast<uint8_t>(rest);
                ++count;
            }
            *--pos_ = static_cast<uint8_t>(0x80 | count);
        }
        *--pos_ = tag;
    }

    // A whole value: header and content.
    void tlv(uint8_t tag, Bytes content) {
        bytes(content);
        header(tag, content.size());
    }

    // A non-negative integer in the fewest bytes, with a leading zero byte
    // where the top bit would otherwise read as a sign.
    void unsigned_tlv(uint8_t tag, uint64_t value) {
        room(11);
        uint8_t *end = pos_;
        do {
            *--pos_ = static_cast<uint8_t>(value);
            value >>= 8;
        } while (value != 0);
        if (*pos_ & 0x80) *--pos_ = 0;
        header(tag, static_cast<size_t>(end - pos_));
    }

    // A signed integer, two's complement in the fewest bytes.
    void int_tlv(uint8_t tag, int64_t value) {
        room(11);
        uint8_t *end = pos_;
        for (;;) {
            *--pos_ = static_cast<uint8_t>(value);
            bool sign = (*pos_ & 0x80) != 0;
            value >>= 8;
            if ((value == 0 && !sign) || (value == -1 && sign)) break;
        }
        header(tag, static_cast<size_t>(end - pos_));
    }

private:
    void room(size_t length) const {
        if (static_cast<size_t>(pos_ - start_) < length) std::abort();
    }

    uint8_t *start_;
    uint8_t *pos_;
};

// Where the benchmark's table lives: 1.3.6.1.4.1.99999.1.1 (benchTable),
// entries .1, columns .1 to .10, rows from .1 on. The encoded content of the
// root (the first two arcs folded into one byte, 99999 in three bytes).
inline constexpr uint8_t kTableRoot[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x86, 0x8D, 0x1F, 0x01, 0x01};

// Whether an OID (content bytes) lies under another. Each sub-identifier's
// encoding ends with a byte below 0x80, so a byte prefix that ends where a
// sub-identifier ends is exactly an OID prefix.
inline bool oid_within(Bytes oid, Bytes root) {
    return oid.size() > root.size() && std::memcmp(oid.data(), root.data(), root.size()) == 0;
}

}  // namespace bench::tlv
