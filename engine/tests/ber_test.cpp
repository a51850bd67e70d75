// BER writer and reader: exact encodings, decoding limits, and round trips.
//
// Expected encodings were produced once with pyasn1 and pasted here, except
// where pyasn1 itself pads (-2^31, -2^63), where X.690's shortest form is used.
#include "ber/ber.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using kestrum::ber::Frame;
using kestrum::ber::Reader;
using kestrum::ber::Tlv;
using kestrum::ber::Writer;
using Bytes = std::vector<uint8_t>;

// Returns what fill writes into an empty buffer. The result is made from out before writer is
// destroyed, so finish() has to come first; leaving it to the destructor would be too late here.
template <typename Fill>
Bytes encode(Fill fill) {
    Bytes out;
    Writer writer(out);
    fill(writer);
    writer.finish();
    return out;
}

// The content is two's complement in the fewest bytes that keep the sign. 128 needs a leading
// 0x00, since 0x80 alone means -128, and -129 needs the two bytes 0xFF 0x7F, since 0x7F alone
// means 127.
TEST(BerWriter, Integers) {
    struct Case {
        int64_t value;
        Bytes expected;
    };
    const Case cases[] = {
        {0, {0x02, 0x01, 0x00}},
        {127, {0x02, 0x01, 0x7F}},
        {128, {0x02, 0x02, 0x00, 0x80}},
        {-1, {0x02, 0x01, 0xFF}},
        {-128, {0x02, 0x01, 0x80}},
        {-129, {0x02, 0x02, 0xFF, 0x7F}},
        {-256, {0x02, 0x02, 0xFF, 0x00}},
        {2147483647, {0x02, 0x04, 0x7F, 0xFF, 0xFF, 0xFF}},
        {-2147483648LL, {0x02, 0x04, 0x80, 0x00, 0x00, 0x00}},
        {INT64_MIN, {0x02, 0x08, 0x80, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(encode([&](Writer &w) { w.integer(0x02, c.value); }), c.expected) << c.value;
    }
}

// Unsigned values use the same signed content format, so a set top bit calls for a 0x00 in front:
// 2147483648 takes five content bytes and UINT64_MAX nine. 123456 is 0x01E240, whose top bit is
// clear, and stays at three.
TEST(BerWriter, Unsigned) {
    struct Case {
        uint8_t tag;
        uint64_t value;
        Bytes expected;
    };
    const Case cases[] = {
        {0x43, 0, {0x43, 0x01, 0x00}},
        {0x43, 123456, {0x43, 0x03, 0x01, 0xE2, 0x40}},
        {0x42, 2147483648u, {0x42, 0x05, 0x00, 0x80, 0x00, 0x00, 0x00}},
        {0x41, 4294967295u, {0x41, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x46, 1ULL << 40, {0x46, 0x06, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {0x46, 1ULL << 63, {0x46, 0x09, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {0x46, UINT64_MAX, {0x46, 0x09, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(encode([&](Writer &w) { w.unsigned_integer(c.tag, c.value); }), c.expected) << c.value;
    }
}

// The first two numbers share one sub-identifier, 40 * first + second: 1.3 becomes 43 (0x2B) and
// 2.999 becomes 1079. Sub-identifiers are split into groups of seven bits with 0x80 set on all but
// the last, so 1079 = 8 * 128 + 55 is written 0x88 0x37.
TEST(BerWriter, ObjectIdentifiers) {
    struct Case {
        std::vector<kestrum_oid> oid;
        Bytes expected;
    };
    const Case cases[] = {
        {{1, 3, 6, 1, 4, 1, 4294967295u, 0},
         {0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}},
        {{2, 999, 3}, {0x06, 0x03, 0x88, 0x37, 0x03}},
        {{1, 3, 6, 1, 4, 1, 8072}, {0x06, 0x07, 0x2B, 0x06, 0x01, 0x04, 0x01, 0xBF, 0x08}},
        // Short OIDs are padded with zeros: .1 is sent as 1.0.
        {{1}, {0x06, 0x01, 0x28}},
        {{}, {0x06, 0x01, 0x00}},
    };
    for (const Case &c : cases) {
        Bytes out = encode([&](Writer &w) { EXPECT_TRUE(w.oid(0x06, c.oid.data(), c.oid.size())); });
        EXPECT_EQ(out, c.expected);
    }
}

TEST(BerWriter, RejectsOidsBerCannotCarry) {
    // Since the first two numbers are merged, these would be ambiguous or undefined: 0.40 would
    // give 40, which is 1.0, and 1.40 would give 80, which is 2.0. A first number above 2 does not
    // exist.
    const std::vector<std::vector<kestrum_oid>> bad = {{3, 1}, {0, 40}, {1, 40, 1}};
    for (const auto &oid : bad) {
        Bytes out = encode([&](Writer &w) { EXPECT_FALSE(w.oid(0x06, oid.data(), oid.size())); });
        // A refused OID must leave no tag or length behind, or the bytes written next would be
        // read as its content.
        EXPECT_TRUE(out.empty());
    }
    std::vector<kestrum_oid> too_long(KESTRUM_MAX_OID_LEN + 1, 1);
    encode([&](Writer &w) { EXPECT_FALSE(w.oid(0x06, too_long.data(), too_long.size())); });
    // Removing one number brings the OID to exactly the limit, which must still be accepted.
    too_long.pop_back();
    encode([&](Writer &w) { EXPECT_TRUE(w.oid(0x06, too_long.data(), too_long.size())); });
}

TEST(BerWriter, LengthsUseTheShortestForm) {
    // The lengths sit on both sides of the points where the length field grows, at 128, 256 and
    // 65536.
    for (size_t length : {0u, 127u, 128u, 255u, 256u, 65535u, 65536u}) {
        Bytes content(length, 0xAB);
        Bytes out = encode([&](Writer &w) { w.octets(0x04, content); });
        // The header is the tag plus the length field. Below 128 that field is one byte; 128 is
        // written 0x81 0x80, 256 is 0x82 0x01 0x00, and 65536 needs 0x83 and three more bytes.
        size_t header = length < 128 ? 2 : length < 256 ? 3 : length < 65536 ? 4 : 5;
        ASSERT_EQ(out.size(), header + length) << length;
        // In the long form this byte holds 0x80 plus the number of length bytes after it, which is
        // the header less the tag and this byte: a header of 4 gives 0x82.
        if (length >= 128) EXPECT_EQ(out[1], 0x80 | (header - 2));
        Reader reader(out);
        std::span<const uint8_t> back;
        ASSERT_TRUE(reader.read_octets(0x04, back));
        EXPECT_EQ(back.size(), length);
        EXPECT_TRUE(reader.empty());
    }
}

// A constructed value whose content outgrows a one-byte length moves its
// content up; nested values must come out intact and end() says by how much.
TEST(BerWriter, NestedValuesGrowTheirLengths) {
    Bytes big(300, 0x5A);
    size_t inner_shift = 0, outer_shift = 0, octets_at = 0;
    Bytes out = encode([&](Writer &w) {
        Writer::Marker outer = w.begin(0x30);
        w.integer(0x02, 7);
        Writer::Marker inner = w.begin(0x30);
        // Taken while both open values still have one-byte lengths, this is 7: two bytes of outer
        // header, three of integer, two of inner header. The two shifts of 2 later move the octet
        // string to 11, so a position noted early has to be corrected by each enclosing end().
        octets_at = w.size();
        w.octets(0x04, big);
        inner_shift = w.end(inner);
        // Written after the inner value has grown, so it shows that later output lands behind the
        // moved content.
        w.null();
        outer_shift = w.end(outer);
    });
    EXPECT_EQ(inner_shift, 2u);  // 304 bytes of content: 0x82 0x01 0x30
    EXPECT_EQ(outer_shift, 2u);
    EXPECT_EQ(out[octets_at + inner_shift + outer_shift], 0x04);

    Reader reader(out), outer, inner;
    int32_t seven;
    std::span<const uint8_t> back;
    ASSERT_TRUE(reader.enter(0x30, outer));
    // enter() takes the whole constructed value from reader and leaves its content to outer, so
    // nothing remains here although nothing inside has been read yet.
    EXPECT_TRUE(reader.empty());
    ASSERT_TRUE(outer.read_int32(0x02, seven));
    EXPECT_EQ(seven, 7);
    ASSERT_TRUE(outer.enter(0x30, inner));
    ASSERT_TRUE(inner.read_octets(0x04, back));
    EXPECT_TRUE(inner.empty());
    EXPECT_EQ(Bytes(back.begin(), back.end()), big);
    EXPECT_TRUE(outer.read_null());
    EXPECT_TRUE(outer.empty());
}

// Neither writer calls finish(): the bytes must be complete once its scope has closed. The leading
// 0xEE shows that a writer adds to what the buffer already holds.
TEST(BerWriter, AppendsAfterExistingBytesAndReusesTheBuffer) {
    Bytes out = {0xEE};
    {
        Writer w(out);
        w.null();
    }
    EXPECT_EQ(out, (Bytes{0xEE, 0x05, 0x00}));
    out.clear();
    {
        Writer w(out);
        w.integer(0x02, 1);
    }
    EXPECT_EQ(out, (Bytes{0x02, 0x01, 0x01}));
}

// Redundant sign bytes are accepted, so the limit is on the value and not on the byte count: six
// bytes of 0xFF are still -1, while the five bytes of 2^31 are refused. Empty content has no value
// and is refused too.
TEST(BerReader, IntegerContents) {
    struct Case {
        Bytes content;
        bool ok;
        int32_t value;
    };
    const Case cases[] = {
        {{0x00}, true, 0},
        {{0xFF}, true, -1},
        {{0x00, 0x80}, true, 128},
        {{0x80, 0x00, 0x00, 0x00}, true, INT32_MIN},
        {{0x7F, 0xFF, 0xFF, 0xFF}, true, INT32_MAX},
        // pyasn1 writes -2^31 with a redundant sign byte; the value fits.
        {{0xFF, 0x80, 0x00, 0x00, 0x00}, true, INT32_MIN},
        {{0x00, 0x00, 0x01}, true, 1},
        {{0xFF, 0x7F}, true, -129},
        {{0x80, 0x00, 0x00}, true, -8388608},
        {{0xFF, 0xFF, 0xFF, 0xFF}, true, -1},
        {{0x00, 0x00, 0x00, 0x80}, true, 128},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true, -1},
        {{}, false, 0},
        {{0x00, 0x80, 0x00, 0x00, 0x00}, false, 0},  // 2^31
        {{0xFF, 0x7F, 0xFF, 0xFF, 0xFF}, false, 0},  // -2^31 - 1
        {{0x01, 0x00, 0x00, 0x00, 0x00}, false, 0},
    };
    for (const Case &c : cases) {
        int32_t value = 0;
        EXPECT_EQ(kestrum::ber::decode_int32(c.content, value), c.ok) << testing::PrintToString(c.content);
        // The value is compared only after a success; what a failed decode leaves in it is not
        // part of this test.
        if (c.ok) EXPECT_EQ(value, c.value);
    }
}

// Leading zeros do not count towards the width: six bytes ending in 0x05 give 5, but 0x01 followed
// by four zero bytes is 2^32 and does not fit. A set top bit is taken as part of the value, not as
// a sign.
TEST(BerReader, UnsignedContents) {
    struct Case {
        Bytes content;
        bool ok;
        uint64_t value;
    };
    const Case cases32[] = {
        {{0x00, 0xFF, 0xFF, 0xFF, 0xFF}, true, 4294967295u},
        // Some agents leave out the leading 0x00; they mean the unsigned value.
        {{0xFF, 0xFF, 0xFF, 0xFF}, true, 4294967295u},
        {{0x80}, true, 128},
        {{0x00, 0x80, 0x00, 0x00, 0x00}, true, 2147483648u},
        {{0x80, 0x00, 0x00, 0x00}, true, 2147483648u},
        {{0x00, 0x00, 0x12, 0x34, 0x56}, true, 0x123456},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x05}, true, 5},
        {{0x01, 0x00, 0x00, 0x00, 0x00}, false, 0},  // 2^32
        {{}, false, 0},
    };
    for (const Case &c : cases32) {
        uint32_t value = 0;
        EXPECT_EQ(kestrum::ber::decode_uint32(c.content, value), c.ok) << testing::PrintToString(c.content);
        if (c.ok) EXPECT_EQ(value, c.value);
    }
    // The same rules at 64 bits: ten bytes with two leading zeros still give 2^63, while nine
    // bytes starting with 0x01 are 2^64 and are refused.
    const Case cases64[] = {
        {{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true, UINT64_MAX},
        {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, true, 1ULL << 40},
        {{0x80, 0, 0, 0, 0, 0, 0, 0}, true, 1ULL << 63},
        {{0x00, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0}, true, 1ULL << 63},
        {{0x05}, true, 5},
        {{}, false, 0},
        {{0x01, 0, 0, 0, 0, 0, 0, 0, 0}, false, 0},  // 2^64
    };
    for (const Case &c : cases64) {
        uint64_t value = 0;
        EXPECT_EQ(kestrum::ber::decode_uint64(c.content, value), c.ok) << testing::PrintToString(c.content);
        if (c.ok) EXPECT_EQ(value, c.value);
    }
}

// The first sub-identifier is split again into two numbers: 0x4F is 79, giving 1.39, and 0x50 is
// 80, giving 2.0, since from 80 on the first number is 2. The largest one tested, 4294967295,
// gives 2.4294967215, because 80 is taken off.
TEST(BerReader, OidContents) {
    struct Case {
        Bytes content;
        bool ok;
        std::vector<kestrum_oid> oid;
    };
    const Case cases[] = {
        {{0x2B, 0x06, 0x01, 0x04, 0x01, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x00},
         true,
         {1, 3, 6, 1, 4, 1, 4294967295u, 0}},
        {{0x88, 0x37, 0x03}, true, {2, 999, 3}},
        {{0x00}, true, {0, 0}},
        {{0x4F}, true, {1, 39}},
        {{0x50}, true, {2, 0}},
        {{}, true, {}},
        {{0x2B, 0x90, 0x80, 0x80, 0x80, 0x00}, false, {}},  // sub-identifier 2^32
        {{0x2B, 0x80, 0x01}, false, {}},                    // 0x80 padding
        {{0x2B, 0x86}, false, {}},                          // last sub-identifier cut off
        {{0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, true, {2, 4294967215u}},
        {{0x90, 0x80, 0x80, 0x80, 0x50}, false, {}},  // second arc 2^32
    };
    for (const Case &c : cases) {
        kestrum_oid out[KESTRUM_MAX_OID_LEN];
        // Starts at a value no case expects, so the empty OID passes only if the decoder really
        // sets the count to 0.
        size_t count = 99;
        bool ok = kestrum::ber::decode_oid(c.content, out, KESTRUM_MAX_OID_LEN, count);
        EXPECT_EQ(ok, c.ok) << testing::PrintToString(c.content);
        // After a failure, out may be partly filled or not filled at all, so there is nothing to
        // compare; a wrong verdict has already been recorded.
        if (!ok || !c.ok) continue;
        EXPECT_EQ(std::vector<kestrum_oid>(out, out + count), c.oid);
        EXPECT_EQ(kestrum::ber::oid_count(c.content), count);
    }
}

// Sub-identifiers of every width at every place of the four-byte groups the
// decoder copies at once, decoded into ample room, into room for exactly
// their number, and into one too few; and faults at the same places.
TEST(BerReader, OidSubIdentifiersAtEveryPlace) {
    // Both sides of each change in width: 127 takes one byte and 128 two, 16384 three, 2097152
    // four and 268435456 five, up to the largest 32-bit value.
    const kestrum_oid wide[] = {127, 128, 16383, 16384, 2097151, 2097152, 268435455, 268435456, 4294967295u};
    for (kestrum_oid value : wide) {
        // The leading 1.3 is one byte, so the wide value starts at offsets 1 to 6 of the content
        // and meets each position within a group of four.
        for (size_t before = 0; before < 6; ++before) {
            for (size_t after : {0, 1, 3, 4, 9}) {
                std::vector<kestrum_oid> oid = {1, 3};
                oid.insert(oid.end(), before, 1);
                oid.push_back(value);
                oid.insert(oid.end(), after, 2);
                // An ASSERT inside the lambda leaves just the lambda, not the test; a refused OID
                // would still be reported, and the code below would go on.
                Bytes wire = encode([&](Writer &w) { ASSERT_TRUE(w.oid(0x06, oid.data(), oid.size())); });
                // Cutting off two bytes is right because the length field is one byte here: the
                // longest content is 1 + 5 + 5 + 9 = 20 bytes, well below 128.
                std::span<const uint8_t> content(wire.data() + 2, wire.size() - 2);
                std::string what = testing::PrintToString(oid);
                EXPECT_EQ(kestrum::ber::oid_count(content), oid.size()) << what;
                for (size_t room : {size_t{KESTRUM_MAX_OID_LEN}, oid.size()}) {
                    // A vector of exactly the right size has no slack after it, so a group copy
                    // that writes past the last number can be caught by a sanitizer.
                    std::vector<kestrum_oid> out(room);
                    size_t count = 0;
                    ASSERT_TRUE(kestrum::ber::decode_oid(content, out.data(), room, count)) << what << room;
                    EXPECT_EQ(std::vector<kestrum_oid>(out.begin(), out.begin() + count), oid) << what;
                }
                std::vector<kestrum_oid> short_room(oid.size() - 1);
                size_t count = 0;
                EXPECT_FALSE(kestrum::ber::decode_oid(content, short_room.data(), short_room.size(), count))
                    << what;
            }
        }
    }

    const Bytes faults[] = {
        {0x80, 0x01},                          // 0x80 padding
        {0x86},                                // cut off at the end
        {0x90, 0x80, 0x80, 0x80, 0x00},        // 2^32
        {0x81, 0x80, 0x80, 0x80, 0x80, 0x00},  // six bytes
        {0x8F, 0xFF, 0xFF, 0xFF, 0xFF},        // five bytes, the last one cut off
    };
    for (const Bytes &fault : faults) {
        for (size_t before = 0; before < 6; ++before) {
            for (size_t after : {0, 4}) {
                // The valid 0x2B comes first so that the fault lies in a later sub-identifier, not
                // in the one that is split in two.
                Bytes content = {0x2B};
                content.insert(content.end(), before, 0x01);
                content.insert(content.end(), fault.begin(), fault.end());
                // Faults that are cut off get nothing after them, since more bytes would complete
                // them: 0x86 followed by 0x02 is simply 6 * 128 + 2 = 770.
                if (fault.size() > 1 && fault.back() < 0x80) content.insert(content.end(), after, 0x02);
                // With room for five, some contents run out of space before the fault is reached.
                // When before is 3, 0x2B and three ones fill the five places exactly and the fault
                // comes next; the answer must be a refusal in either case.
                for (size_t room : {size_t{KESTRUM_MAX_OID_LEN}, size_t{5}}) {
                    std::vector<kestrum_oid> out(room);
                    size_t count = 0;
                    EXPECT_FALSE(kestrum::ber::decode_oid(content, out.data(), room, count))
                        << testing::PrintToString(content) << " room " << room;
                }
            }
        }
    }
}

TEST(BerReader, OidLengthLimit) {
    Bytes content(KESTRUM_MAX_OID_LEN - 1, 0x01);  // 1.1 then 126 more: 128 sub-identifiers
    // 0x29 is 41, which is split into 1.1, so 127 bytes of content make 128 numbers.
    content[0] = 0x29;
    // Eight places more than the limit, so when one further number is refused below, the limit on
    // OIDs is the cause and not a lack of room.
    kestrum_oid out[KESTRUM_MAX_OID_LEN + 8];
    size_t count = 0;
    ASSERT_TRUE(kestrum::ber::decode_oid(content, out, KESTRUM_MAX_OID_LEN + 8, count));
    EXPECT_EQ(count, size_t{KESTRUM_MAX_OID_LEN});
    content.push_back(0x01);
    EXPECT_FALSE(kestrum::ber::decode_oid(content, out, KESTRUM_MAX_OID_LEN + 8, count));
    // A destination too small is refused rather than overrun.
    content.pop_back();
    EXPECT_FALSE(kestrum::ber::decode_oid(content, out, 10, count));
}

// A length may be written longer than needed, but it has to be definite and fit what is left. Nine
// length bytes are refused even though their value is 2, and a length of 0xFFFFFFFF with one byte
// left must not wrap round in the comparison.
TEST(BerReader, Lengths) {
    struct Case {
        Bytes wire;
        bool ok;
        size_t content_length;
    };
    const Case cases[] = {
        {{0x04, 0x02, 'h', 'i'}, true, 2},
        {{0x04, 0x81, 0x02, 'h', 'i'}, true, 2},         // long form, not minimal: accepted
        {{0x04, 0x82, 0x00, 0x02, 'h', 'i'}, true, 2},   // as some agents send it
        {{0x04, 0x80, 'h', 'i', 0x00, 0x00}, false, 0},  // indefinite
        {{0x04, 0x03, 'h', 'i'}, false, 0},              // longer than what is left
        {{0x04, 0x82, 0x00}, false, 0},                  // length field cut off
        {{0x04, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 2, 'h', 'i'}, false, 0},
        {{0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 'h'}, false, 0},
        {{0x04}, false, 0},
        {{0x1F, 0x81, 0x01, 0x00}, false, 0},  // multi-byte tag
        {{}, false, 0},
    };
    for (const Case &c : cases) {
        Bytes wire = c.wire;  // exactly sized, so a sanitizer sees any overread
        Reader reader(wire);
        Tlv tlv;
        EXPECT_EQ(reader.read(tlv), c.ok) << testing::PrintToString(c.wire);
        if (c.ok) {
            EXPECT_EQ(tlv.content.size(), c.content_length);
            EXPECT_TRUE(reader.empty());
        }
    }
}

TEST(BerReader, ExpectedTagsAndNull) {
    Bytes wire = {0x05, 0x00, 0x80, 0x00, 0x05, 0x01, 0x00};
    Reader reader(wire);
    std::span<const uint8_t> content;
    EXPECT_FALSE(reader.read(0x04, content));  // wrong tag, nothing consumed
    // Succeeds because the refused read before it left the position alone. The next call takes the
    // same empty form under another tag.
    EXPECT_TRUE(reader.read_null());
    EXPECT_TRUE(reader.read_null(0x80));
    EXPECT_FALSE(reader.read_null());  // NULL with content
}

// read_pair, the reading of a variable binding: its inline path takes the
// one-byte headers, the general path the rest; both give the same answers.
TEST(BerReader, Pairs) {
    struct Case {
        const char *what;
        Bytes wire;
        bool ok;
        Bytes first, second;  // the contents read
        uint8_t second_tag;
    };
    // The refused cases break one condition at a time: the tags, the lengths, or the rule that the
    // two values fill the pair exactly. In "first longer than the pair", for example, the first
    // value claims four bytes where three remain.
    const Case cases[] = {
        {"short headers", {0x30, 0x06, 0x06, 0x01, 0x2B, 0x04, 0x01, 'x'}, true, {0x2B}, {'x'}, 0x04},
        {"an empty second value", {0x30, 0x05, 0x06, 0x01, 0x2B, 0x05, 0x00}, true, {0x2B}, {}, 0x05},
        {"an empty first value", {0x30, 0x04, 0x06, 0x00, 0x05, 0x00}, true, {}, {}, 0x05},
        {"long-form pair length", {0x30, 0x81, 0x05, 0x06, 0x01, 0x2B, 0x05, 0x00}, true, {0x2B}, {}, 0x05},
        {"long-form first length", {0x30, 0x06, 0x06, 0x81, 0x01, 0x2B, 0x05, 0x00}, true, {0x2B}, {}, 0x05},
        {"long-form second length",
         {0x30, 0x07, 0x06, 0x01, 0x2B, 0x04, 0x81, 0x01, 'x'},
         true,
         {0x2B},
         {'x'},
         0x04},
        {"another outer tag", {0x31, 0x05, 0x06, 0x01, 0x2B, 0x05, 0x00}, false, {}, {}, 0},
        {"another first tag", {0x30, 0x05, 0x04, 0x01, 0x2B, 0x05, 0x00}, false, {}, {}, 0},
        {"a third value", {0x30, 0x07, 0x06, 0x01, 0x2B, 0x05, 0x00, 0x05, 0x00}, false, {}, {}, 0},
        {"one byte too many", {0x30, 0x06, 0x06, 0x01, 0x2B, 0x05, 0x00, 0x00}, false, {}, {}, 0},
        {"no second value", {0x30, 0x03, 0x06, 0x01, 0x2B}, false, {}, {}, 0},
        {"second header cut off", {0x30, 0x04, 0x06, 0x01, 0x2B, 0x05}, false, {}, {}, 0},
        {"first longer than the pair", {0x30, 0x05, 0x06, 0x04, 0x2B, 0x05, 0x00}, false, {}, {}, 0},
        {"second longer than the pair", {0x30, 0x05, 0x06, 0x01, 0x2B, 0x04, 0x01}, false, {}, {}, 0},
        {"pair longer than the data", {0x30, 0x07, 0x06, 0x01, 0x2B, 0x05, 0x00}, false, {}, {}, 0},
        {"multi-byte second tag", {0x30, 0x06, 0x06, 0x01, 0x2B, 0x1F, 0x01, 0x00}, false, {}, {}, 0},
        {"indefinite pair length", {0x30, 0x80, 0x06, 0x01, 0x2B, 0x05, 0x00, 0x00, 0x00}, false, {}, {}, 0},
        {"only a tag", {0x30}, false, {}, {}, 0},
        {"nothing", {}, false, {}, {}, 0},
    };
    for (const Case &c : cases) {
        Bytes wire = c.wire;   // exactly sized, so a sanitizer sees any overread
        wire.push_back(0x05);  // a value after the pair, where the reader must stop
        wire.push_back(0x00);
        // Bad cases are shown without the two extra bytes, which could otherwise supply what they
        // lack: "pair longer than the data" announces seven bytes of content, has five, and would
        // find the other two there.
        Reader reader(std::span<const uint8_t>(wire.data(), c.wire.size() + (c.ok ? 2 : 0)));
        std::span<const uint8_t> first;
        Tlv second;
        ASSERT_EQ(reader.read_pair(0x30, 0x06, first, second), c.ok) << c.what;
        if (!c.ok) continue;
        EXPECT_EQ(Bytes(first.begin(), first.end()), c.first) << c.what;
        EXPECT_EQ(second.tag, c.second_tag) << c.what;
        EXPECT_EQ(Bytes(second.content.begin(), second.content.end()), c.second) << c.what;
        // Reading the appended NULL shows that read_pair stopped exactly at the end of the pair.
        EXPECT_TRUE(reader.read_null()) << c.what;
        EXPECT_TRUE(reader.empty()) << c.what;
    }
}

// The content of an Opaque may itself be a value with a two-byte tag, 0x9F and a type byte,
// followed by a length and the data. Floating-point data is big-endian IEEE 754, so 0x3F 0xC0 0x00
// 0x00 is 1.5.
TEST(BerOpaque, WrappedValues) {
    kestrum::ber::OpaqueValue v;
    ASSERT_TRUE(kestrum::ber::decode_opaque_inner(Bytes{0x9F, 0x78, 0x04, 0x3F, 0xC0, 0x00, 0x00}, v));
    EXPECT_EQ(v.type, KESTRUM_ASN_OPAQUE_FLOAT);
    EXPECT_EQ(v.float_value, 1.5f);

    ASSERT_TRUE(kestrum::ber::decode_opaque_inner(
        Bytes{0x9F, 0x79, 0x08, 0xC0, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}, v));
    EXPECT_EQ(v.type, KESTRUM_ASN_OPAQUE_DOUBLE);
    EXPECT_EQ(v.double_value, -3.141592653589793);

    ASSERT_TRUE(kestrum::ber::decode_opaque_inner(Bytes{0x9F, 0x7A, 0x01, 0xFE}, v));
    EXPECT_EQ(v.type, KESTRUM_ASN_OPAQUE_I64);
    // The integer field also serves the unsigned types. The single byte 0xFE has to be
    // sign-extended to 64 bits before it is stored there, or this cast would give 254 instead of
    // -2.
    EXPECT_EQ(static_cast<int64_t>(v.integer), -2);

    ASSERT_TRUE(kestrum::ber::decode_opaque_inner(
        Bytes{0x9F, 0x76, 0x09, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, v));
    EXPECT_EQ(v.type, KESTRUM_ASN_OPAQUE_COUNTER64);
    EXPECT_EQ(v.integer, UINT64_MAX);

    ASSERT_TRUE(kestrum::ber::decode_opaque_inner(Bytes{0x9F, 0x7B, 0x02, 0x01, 0x00}, v));
    EXPECT_EQ(v.type, KESTRUM_ASN_OPAQUE_U64);
    EXPECT_EQ(v.integer, 256u);

    // Anything else stays a plain Opaque.
    const Bytes plain[] = {
        {0x01, 0x02},
        {0x9F, 0x78, 0x03, 0x3F, 0xC0, 0x00},              // float of 3 bytes
        {0x9F, 0x78, 0x04, 0x3F, 0xC0, 0x00, 0x00, 0x00},  // trailing byte
        {0x9F, 0x79, 0x08, 0x00},                          // cut off
        {0x9F, 0x77, 0x01, 0x00},                          // no such wrapped type
        {0x9F, 0x7A, 0x00},
        {},
    };
    for (const Bytes &content : plain) {
        // Refusal covers trailing bytes as well as missing ones: the inner value has to fill the
        // content exactly.
        EXPECT_FALSE(kestrum::ber::decode_opaque_inner(content, v)) << testing::PrintToString(content);
    }
}

TEST(BerFrame, StreamFraming) {
    size_t total = 0;
    EXPECT_EQ(kestrum::ber::frame_length(Bytes{}, total), Frame::incomplete);
    EXPECT_EQ(kestrum::ber::frame_length(Bytes{0x30}, total), Frame::incomplete);
    // 0x82 announces two length bytes and one has arrived, so more data can still settle the
    // length. The two invalid cases below cannot be mended by further bytes.
    EXPECT_EQ(kestrum::ber::frame_length(Bytes{0x30, 0x82, 0x01}, total), Frame::incomplete);
    EXPECT_EQ(kestrum::ber::frame_length(Bytes{0x04, 0x01}, total), Frame::invalid);
    EXPECT_EQ(kestrum::ber::frame_length(Bytes{0x30, 0x80}, total), Frame::invalid);
    // Complete means that the length is known, not that the content has arrived: two bytes are
    // enough to tell that the message takes 2 + 5 = 7.
    ASSERT_EQ(kestrum::ber::frame_length(Bytes{0x30, 0x05}, total), Frame::complete);
    EXPECT_EQ(total, 7u);
    ASSERT_EQ(kestrum::ber::frame_length(Bytes{0x30, 0x82, 0x01, 0x00, 0xAA}, total), Frame::complete);
    // The total counts the header too: tag, 0x82 and two length bytes, then 0x0100 = 256 bytes of
    // content. The 0xAA already belongs to that content and has no influence.
    EXPECT_EQ(total, 4u + 256u);
}

// Random values of every width survive a round trip through writer and
// reader; catches off-by-one errors at byte boundaries.
TEST(BerRoundTrip, RandomValues) {
    // A fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937_64 random(42);
    for (int i = 0; i < 2000; ++i) {
        // Shifting by 0 to 63 spreads the values over all widths; unshifted random numbers would
        // nearly all take the full eight bytes.
        int shift = static_cast<int>(random() % 64);
        uint64_t u = random() >> shift;
        auto s32 = static_cast<int32_t>(random() >> (32 + shift % 32));
        if (i % 2) s32 = -s32;
        std::vector<kestrum_oid> oid = {static_cast<kestrum_oid>(random() % 3), 0};
        // Under 0 and 1 the second number has to stay below 40, or the writer would refuse the
        // OID. Under 2 it may be large, which tests a first sub-identifier of several bytes.
        oid[1] = static_cast<kestrum_oid>(oid[0] < 2 ? random() % 40 : random() >> (32 + shift % 32));
        // At most 19 more numbers, so 21 in all, far below the limit for an OID.
        for (size_t n = random() % 20; n > 0; --n)
            oid.push_back(static_cast<kestrum_oid>(random() >> (32 + shift % 32)));

        // The three values share one buffer, so a read that stops a byte early or late also spoils
        // the value after it.
        Bytes out = encode([&](Writer &w) {
            w.unsigned_integer(0x46, u);
            w.integer(0x02, s32);
            ASSERT_TRUE(w.oid(0x06, oid.data(), oid.size()));
        });
        Reader reader(out);
        std::span<const uint8_t> c64;
        int32_t back32;
        uint64_t back64;
        kestrum_oid back_oid[KESTRUM_MAX_OID_LEN];
        size_t count;
        // The content is decoded only if the tag matched, as c64 would otherwise hold nothing
        // useful.
        ASSERT_TRUE(reader.read(0x46, c64) && kestrum::ber::decode_uint64(c64, back64));
        ASSERT_TRUE(reader.read_int32(0x02, back32));
        ASSERT_TRUE(reader.read_oid(back_oid, KESTRUM_MAX_OID_LEN, count));
        EXPECT_TRUE(reader.empty());
        EXPECT_EQ(back64, u);
        EXPECT_EQ(back32, s32);
        EXPECT_EQ(std::vector<kestrum_oid>(back_oid, back_oid + count), oid);
    }
}

}  // namespace
