// BER writer and reader; see ber.h for the rules they follow.
#include "ber/ber.h"

#include <algorithm>
#include <cstring>

namespace kestrum::ber {

namespace {

// Bytes needed for a length in long form (without the 0x8n byte).
size_t long_length_bytes(size_t length) {
    size_t bytes = 1;
    while (bytes < sizeof length && (length >> (8 * bytes)) != 0) ++bytes;
    return bytes;
}

// Bytes of one sub-identifier in base 128.
size_t sub_id_bytes(uint64_t value) {
    if (value < 0x80) return 1;
    size_t bytes = 2;
    while (value >>= 7, value >= 0x80) ++bytes;
    return bytes;
}

uint8_t *put_sub_id(uint8_t *out, uint64_t value) {
    if (value < 0x80) {
        *out++ = static_cast<uint8_t>(value);
        return out;
    }
    size_t bytes = sub_id_bytes(value);
    for (size_t i = bytes; i-- > 1;) *out++ = static_cast<uint8_t>(0x80 | ((value >> (7 * i)) & 0x7F));
    *out++ = static_cast<uint8_t>(value & 0x7F);
    return out;
}

// The largest first sub-identifier on the wire: arc 2 with a second arc of
// 2^32-1 is 2^32-1 + 80.
constexpr uint64_t kMaxFirstSubId = 0xFFFFFFFFull + 80;

}  // namespace

// ---- Writer ----

void Writer::finish() {
    if (finished_) return;
    finished_ = true;
    out_.resize(size_);
}

void Writer::grow(size_t more) {
    size_t wanted = std::max({out_.size() * 2, size_ + more, size_t{256}});
    out_.resize(wanted);
}

void Writer::put_length(size_t length) {
    if (length < 0x80) {
        ensure(1);
        out_[size_++] = static_cast<uint8_t>(length);
        return;
    }
    size_t bytes = long_length_bytes(length);
    ensure(1 + bytes);
    uint8_t *p = out_.data() + size_;
    *p++ = static_cast<uint8_t>(0x80 | bytes);
    for (size_t i = bytes; i-- > 0;) *p++ = static_cast<uint8_t>(length >> (8 * i));
    size_ += 1 + bytes;
}

Writer::Marker Writer::begin(uint8_t tag) {
    ensure(2);
    out_[size_] = tag;
    out_[size_ + 1] = 0;  // patched by end()
    size_ += 2;
    return Marker{size_};
}

size_t Writer::end(Marker marker) {
    size_t length = size_ - marker.content_start;
    if (length < 0x80) {
        out_[marker.content_start - 1] = static_cast<uint8_t>(length);
        return 0;
    }
    size_t bytes = long_length_bytes(length);
    ensure(bytes);
    uint8_t *content = out_.data() + marker.content_start;
    std::memmove(content + bytes, content, length);
    content[-1] = static_cast<uint8_t>(0x80 | bytes);
    for (size_t i = 0; i < bytes; ++i) content[i] = static_cast<uint8_t>(length >> (8 * (bytes - 1 - i)));
    size_ += bytes;
    return bytes;
}

void Writer::header(uint8_t tag, size_t length) {
    ensure(1);
    out_[size_++] = tag;
    put_length(length);
}

void Writer::raw(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    std::memcpy(append(bytes.size()), bytes.data(), bytes.size());
}

uint8_t *Writer::append(size_t length) {
    ensure(length);
    uint8_t *p = out_.data() + size_;
    size_ += length;
    return p;
}

void Writer::integer(uint8_t tag, int64_t value) {
    // Drop leading bytes that only repeat the sign.
    size_t bytes = 8;
    while (bytes > 1) {
        int64_t top9 = value >> (8 * (bytes - 1) - 1);
        if (top9 != 0 && top9 != -1) break;
        --bytes;
    }
    ensure(2 + bytes);
    uint8_t *p = out_.data() + size_;
    *p++ = tag;
    *p++ = static_cast<uint8_t>(bytes);
    auto bits = static_cast<uint64_t>(value);
    for (size_t i = bytes; i-- > 0;) *p++ = static_cast<uint8_t>(bits >> (8 * i));
    size_ += 2 + bytes;
}

void Writer::unsigned_integer(uint8_t tag, uint64_t value) {
    size_t bytes = 1;
    while (bytes < 8 && (value >> (8 * bytes)) != 0) ++bytes;
    bool pad = (value >> (8 * bytes - 1)) & 1;  // top bit set: a 0x00 keeps it positive
    ensure(2 + bytes + pad);
    uint8_t *p = out_.data() + size_;
    *p++ = tag;
    *p++ = static_cast<uint8_t>(bytes + pad);
    if (pad) *p++ = 0;
    for (size_t i = bytes; i-- > 0;) *p++ = static_cast<uint8_t>(value >> (8 * i));
    size_ += 2 + bytes + pad;
}

void Writer::octets(uint8_t tag, std::span<const uint8_t> bytes) {
    header(tag, bytes.size());
    raw(bytes);
}

void Writer::null(uint8_t tag) {
    ensure(2);
    out_[size_] = tag;
    out_[size_ + 1] = 0;
    size_ += 2;
}

bool Writer::oid(uint8_t tag, const kestrum_oid *sub_ids, size_t count) {
    if (count > KESTRUM_MAX_OID_LEN) return false;
    uint64_t first_arc = count > 0 ? sub_ids[0] : 0;
    uint64_t second_arc = count > 1 ? sub_ids[1] : 0;
    if (first_arc > 2 || (first_arc < 2 && second_arc >= 40)) return false;
    uint64_t first = first_arc * 40 + second_arc;

    // Up to 24 sub-identifiers always fit a one-byte length (5 bytes each at
    // most): write them in one pass and patch the length.
    if (count <= 24) {
        ensure(2 + 5 * (count < 2 ? 1 : count - 1));
        uint8_t *start = out_.data() + size_;
        start[0] = tag;
        uint8_t *p = put_sub_id(start + 2, first);
        for (size_t i = 2; i < count; ++i) p = put_sub_id(p, sub_ids[i]);
        start[1] = static_cast<uint8_t>(p - start - 2);
        size_ += static_cast<size_t>(p - start);
        return true;
    }
    size_t length = sub_id_bytes(first);
    for (size_t i = 2; i < count; ++i) length += sub_id_bytes(sub_ids[i]);
    header(tag, length);
    uint8_t *p = append(length);
    p = put_sub_id(p, first);
    for (size_t i = 2; i < count; ++i) p = put_sub_id(p, sub_ids[i]);
    return true;
}

// ---- Reader ----

bool Reader::read_length(size_t &length) {
    if (pos_ == end_) return false;
    uint8_t first = *pos_++;
    if (first < 0x80) {
        length = first;
        return length <= remaining();
    }
    size_t bytes = first & 0x7F;
    // 0x80 is the indefinite form; more than 8 bytes cannot be a real length.
    if (bytes == 0 || bytes > 8 || bytes > remaining()) return false;
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value = (value << 8) | *pos_++;
    if (value > remaining()) return false;
    length = static_cast<size_t>(value);
    return true;
}

bool Reader::read_long_form(Tlv &out) {
    if (pos_ == end_) return false;
    uint8_t tag = *pos_++;
    if ((tag & 0x1F) == 0x1F) return false;  // multi-byte tags are not SNMP's
    size_t length;
    if (!read_length(length)) return false;  // checks length against what is left
    out.tag = tag;
    out.content = std::span<const uint8_t>(pos_, length);
    pos_ += length;
    return true;
}

bool Reader::read_null(uint8_t tag) {
    std::span<const uint8_t> content;
    return read(tag, content) && content.empty();
}

bool Reader::read_oid(kestrum_oid *out, size_t capacity, size_t &count) {
    std::span<const uint8_t> content;
    return read(KESTRUM_ASN_OBJECT_ID, content) && decode_oid(content, out, capacity, count);
}

// ---- content decoders ----

namespace {

// Leading bytes that only repeat the sign of the next one. BER wants the
// shortest form, but deployed encoders pad some values (one widely used
// library writes -2^31 in five bytes), so padding is dropped as long as the
// value itself fits the type.
std::span<const uint8_t> strip_sign_padding(std::span<const uint8_t> content) {
    size_t skip = 0;
    while (content.size() - skip > 1) {
        uint8_t lead = content[skip];
        bool next_negative = (content[skip + 1] & 0x80) != 0;
        if (!((lead == 0x00 && !next_negative) || (lead == 0xFF && next_negative))) break;
        ++skip;
    }
    return content.subspan(skip);
}

}  // namespace

namespace detail {

bool decode_signed(std::span<const uint8_t> content, size_t width, int64_t &value) {
    if (content.empty()) return false;
    content = strip_sign_padding(content);
    if (content.size() > width) return false;
    uint64_t bits = (content[0] & 0x80) ? ~uint64_t{0} : 0;  // sign extension
    for (uint8_t byte : content) bits = (bits << 8) | byte;
    value = static_cast<int64_t>(bits);
    return true;
}

// Unsigned values are read as a big-endian magnitude of at most width bytes
// after leading zero bytes: agents that leave out the 0x00 in front of a value
// with the top bit set mean the unsigned value, never a negative one.
bool decode_magnitude(std::span<const uint8_t> content, size_t width, uint64_t &value) {
    if (content.empty()) return false;
    size_t skip = 0;
    while (content.size() - skip > 1 && content[skip] == 0) ++skip;
    content = content.subspan(skip);
    if (content.size() > width) return false;
    uint64_t result = 0;
    for (uint8_t byte : content) result = (result << 8) | byte;
    value = result;
    return true;
}

}  // namespace detail

size_t oid_count(std::span<const uint8_t> content) {
    if (content.empty()) return 0;
    size_t ends = 0;
    for (uint8_t byte : content) ends += (byte & 0x80) == 0;
    return ends + 1;  // the first sub-identifier holds two arcs
}

namespace {

// One sub-identifier of several bytes, whose first byte (already read) is
// lead. False when it is padded, cut off, or larger than limit; limit is
// below 2^35, so that five bytes always settle it.
inline bool read_long_sub_id(uint8_t lead, const uint8_t *&p, const uint8_t *end, uint64_t limit,
                             uint64_t &value) {
    if (lead == 0x80) return false;  // padding, not a minimal encoding
    uint64_t v = lead & 0x7F;
    // Two bytes, the usual long kind (128 to 16383), never pass a limit.
    if (p != end && *p < 0x80) {
        value = (v << 7) | *p++;
        return true;
    }
    for (int more = 0; more < 4; ++more) {
        if (p == end) return false;
        uint8_t byte = *p++;
        v = (v << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0) {
            if (v > limit) return false;
            value = v;
            return true;
        }
    }
    return false;  // six bytes or more after a non-zero lead: 2^35 at least
}

}  // namespace

bool decode_oid(std::span<const uint8_t> content, kestrum_oid *out, size_t capacity, size_t &count) {
    const uint8_t *p = content.data();
    const uint8_t *end = p + content.size();
    if (p == end) {
        count = 0;
        return true;
    }
    capacity = std::min<size_t>(capacity, KESTRUM_MAX_OID_LEN);
    if (capacity < 2) return false;

    // The first sub-identifier carries the first two arcs.
    uint64_t first = *p++;
    if (first >= 0x80 && !read_long_sub_id(static_cast<uint8_t>(first), p, end, kMaxFirstSubId, first)) {
        return false;
    }
    uint64_t arc = first < 80 ? first / 40 : 2;
    out[0] = static_cast<kestrum_oid>(arc);
    out[1] = static_cast<kestrum_oid>(first - arc * 40);
    kestrum_oid *at = out + 2;

    // Each byte ends at most one sub-identifier. When the room holds one per
    // byte left, none needs its own room check, and runs of four one-byte
    // sub-identifiers (the usual kind) are copied at once.
    if (static_cast<size_t>(end - p) <= capacity - 2) {
        for (;;) {
            while (end - p >= 4) {
                uint32_t word;
                std::memcpy(&word, p, sizeof word);
                if ((word & 0x80808080u) == 0) {
                    at[0] = p[0];
                    at[1] = p[1];
                    at[2] = p[2];
                    at[3] = p[3];
                    at += 4;
                    p += 4;
                    continue;
                }
                // One of the four starts or continues a longer sub-identifier:
                // the one-byte ones before it, then it.
                uint8_t byte = *p++;
                while (byte < 0x80) {
                    *at++ = byte;
                    byte = *p++;
                }
                uint64_t value;
                if (!read_long_sub_id(byte, p, end, 0xFFFFFFFFull, value)) return false;
                *at++ = static_cast<kestrum_oid>(value);
            }
            if (p == end) break;
            uint8_t byte = *p++;
            if (byte < 0x80) {
                *at++ = byte;
                continue;
            }
            uint64_t value;
            if (!read_long_sub_id(byte, p, end, 0xFFFFFFFFull, value)) return false;
            *at++ = static_cast<kestrum_oid>(value);
        }
        count = static_cast<size_t>(at - out);
        return true;
    }

    const kestrum_oid *room_end = out + capacity;
    while (p != end) {
        if (at == room_end) return false;
        uint8_t byte = *p++;
        if (byte < 0x80) {  // the common case: one byte
            *at++ = byte;
            continue;
        }
        uint64_t value;
        if (!read_long_sub_id(byte, p, end, 0xFFFFFFFFull, value)) return false;
        *at++ = static_cast<kestrum_oid>(value);
    }
    count = static_cast<size_t>(at - out);
    return true;
}

bool decode_opaque_inner(std::span<const uint8_t> content, OpaqueValue &out) {
    // 0x9F, the tag number (0x76..0x7B), a short length, the content.
    if (content.size() < 3 || content[0] != kOpaqueTagPrefix) return false;
    uint8_t type = content[1];
    size_t length = content[2];
    if (length >= 0x80 || content.size() != 3 + length) return false;
    std::span<const uint8_t> value = content.subspan(3);
    out.type = type;
    switch (type) {
        case KESTRUM_ASN_OPAQUE_COUNTER64:
        case KESTRUM_ASN_OPAQUE_U64:
            return decode_uint64(value, out.integer);
        case KESTRUM_ASN_OPAQUE_I64: {
            int64_t signed_value;
            if (!decode_int64(value, signed_value)) return false;
            out.integer = static_cast<uint64_t>(signed_value);
            return true;
        }
        case KESTRUM_ASN_OPAQUE_FLOAT: {
            if (length != 4) return false;
            uint32_t bits = (uint32_t{value[0]} << 24) | (uint32_t{value[1]} << 16) |
                            (uint32_t{value[2]} << 8) | value[3];
            std::memcpy(&out.float_value, &bits, sizeof bits);
            return true;
        }
        case KESTRUM_ASN_OPAQUE_DOUBLE: {
            if (length != 8) return false;
            uint64_t bits = 0;
            for (uint8_t byte : value) bits = (bits << 8) | byte;
            std::memcpy(&out.double_value, &bits, sizeof bits);
            return true;
        }
        default:
            return false;
    }
}

Frame frame_length(std::span<const uint8_t> data, size_t &total) {
    if (data.empty()) return Frame::incomplete;
    if (data[0] != KESTRUM_ASN_SEQUENCE) return Frame::invalid;
    if (data.size() < 2) return Frame::incomplete;
    uint8_t first = data[1];
    if (first < 0x80) {
        total = 2 + size_t{first};
        return Frame::complete;
    }
    size_t bytes = first & 0x7F;
    if (bytes == 0 || bytes > 8) return Frame::invalid;
    if (data.size() < 2 + bytes) return Frame::incomplete;
    uint64_t length = 0;
    for (size_t i = 0; i < bytes; ++i) length = (length << 8) | data[2 + i];
    if (length > SIZE_MAX - 2 - bytes) return Frame::invalid;
    total = 2 + bytes + static_cast<size_t>(length);
    return Frame::complete;
}

}  // namespace kestrum::ber
