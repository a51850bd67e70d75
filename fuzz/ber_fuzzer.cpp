// The BER reader and the integer, OID and Opaque decoders, on any bytes.
//
// The input is walked as nested tag-length-values, entering every
// constructed value, as the message decoders do. Every primitive content is
// offered to each content decoder; what one accepts is encoded again and
// must decode to the same value, and content in its shortest form must
// come back byte for byte. Opaque-wrapped values go through a whole PDU.
#include <cstring>
#include <span>
#include <vector>

#include "ber/ber.h"
#include "fuzz_support.h"
#include "message/pdu_codec.h"
#include "pdu/variable.h"

namespace {

using kestrum::ber::Reader;
using kestrum::ber::Tlv;
using kestrum::ber::Writer;
using Bytes = std::span<const uint8_t>;

// The content of the one value that bytes must hold, with the expected tag.
Bytes only_content(const std::vector<uint8_t> &bytes, uint8_t tag) {
    Reader reader(bytes);
    Tlv tlv;
    FUZZ_CHECK(reader.read(tlv));
    FUZZ_CHECK(reader.empty());
    FUZZ_CHECK(tlv.tag == tag);
    return tlv.content;
}

// What write puts into a vector of its own.
template <class Write>
std::vector<uint8_t> written(Write &&write) {
    std::vector<uint8_t> out;
    Writer writer(out);
    write(writer);
    writer.finish();
    return out;
}

bool same(Bytes a, Bytes b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Two's complement content without a redundant leading sign byte.
bool minimal_signed(Bytes c) {
    return c.size() == 1 || !((c[0] == 0x00 && !(c[1] & 0x80)) || (c[0] == 0xFF && (c[1] & 0x80)));
}

void signed_round_trip(Bytes content) {
    int32_t small;
    if (kestrum::ber::decode_int32(content, small)) {
        std::vector<uint8_t> out = written([&](Writer &w) { w.integer(KESTRUM_ASN_INTEGER, small); });
        Reader reader(out);
        int32_t again;
        FUZZ_CHECK(reader.read_int32(KESTRUM_ASN_INTEGER, again) && reader.empty());
        FUZZ_CHECK(again == small);
        if (minimal_signed(content)) FUZZ_CHECK(same(only_content(out, KESTRUM_ASN_INTEGER), content));
    }
    int64_t wide;
    if (kestrum::ber::decode_int64(content, wide)) {
        if (!content.empty() && content.size() <= 4) {
            // What fits 32 bits decodes the same either way.
            FUZZ_CHECK(kestrum::ber::decode_int32(content, small) && small == wide);
        }
        std::vector<uint8_t> out = written([&](Writer &w) { w.integer(KESTRUM_ASN_INTEGER, wide); });
        Bytes encoded = only_content(out, KESTRUM_ASN_INTEGER);
        int64_t again;
        FUZZ_CHECK(kestrum::ber::decode_int64(encoded, again) && again == wide);
        if (minimal_signed(content)) FUZZ_CHECK(same(encoded, content));
    }
}

void unsigned_round_trip(Bytes content) {
    uint32_t small;
    if (kestrum::ber::decode_uint32(content, small)) {
        std::vector<uint8_t> out =
            written([&](Writer &w) { w.unsigned_integer(KESTRUM_ASN_GAUGE32, small); });
        Reader reader(out);
        uint32_t again;
        FUZZ_CHECK(reader.read_uint32(KESTRUM_ASN_GAUGE32, again) && reader.empty());
        FUZZ_CHECK(again == small);
        uint64_t wide;
        FUZZ_CHECK(kestrum::ber::decode_uint64(content, wide) && wide == small);
    }
    uint64_t wide;
    if (kestrum::ber::decode_uint64(content, wide)) {
        std::vector<uint8_t> out =
            written([&](Writer &w) { w.unsigned_integer(KESTRUM_ASN_COUNTER64, wide); });
        uint64_t again;
        FUZZ_CHECK(kestrum::ber::decode_uint64(only_content(out, KESTRUM_ASN_COUNTER64), again));
        FUZZ_CHECK(again == wide);
    }
}

void oid_round_trip(Bytes content) {
    kestrum_oid oid[KESTRUM_MAX_OID_LEN];
    size_t count = 0;
    if (!kestrum::ber::decode_oid(content, oid, KESTRUM_MAX_OID_LEN, count)) return;
    FUZZ_CHECK(count <= KESTRUM_MAX_OID_LEN);
    FUZZ_CHECK(kestrum::ber::oid_count(content) == count);
    FUZZ_CHECK(count <= content.size() + 1);
    // One sub-identifier short of the room needed must fail, not overrun.
    if (count > 0) {
        std::vector<kestrum_oid> tight(count - 1);
        size_t tight_count = 0;
        FUZZ_CHECK(!kestrum::ber::decode_oid(content, tight.data(), tight.size(), tight_count));
    }
    std::vector<uint8_t> out;
    bool encoded;
    {
        Writer writer(out);
        encoded = writer.oid(KESTRUM_ASN_OBJECT_ID, oid, count);
    }
    if (count >= 2) {
        // Whatever the decoder accepts is one canonical encoding.
        FUZZ_CHECK(encoded);
        FUZZ_CHECK(same(only_content(out, KESTRUM_ASN_OBJECT_ID), content));
    }
}

// An Opaque-wrapped value, as a variable of a PDU encoded and decoded again.
void opaque_round_trip(Bytes content) {
    kestrum::ber::OpaqueValue inner;
    if (!kestrum::ber::decode_opaque_inner(content, inner)) return;
    std::vector<uint8_t> wire;
    {
        Writer writer(wire);
        auto list = writer.begin(KESTRUM_ASN_SEQUENCE);
        auto pair = writer.begin(KESTRUM_ASN_SEQUENCE);
        const kestrum_oid name[] = {1, 3, 6, 1, 4, 1, 2021, 10, 1, 6, 1};
        FUZZ_CHECK(writer.oid(KESTRUM_ASN_OBJECT_ID, name, std::size(name)));
        writer.header(KESTRUM_ASN_OPAQUE, content.size());
        writer.raw(content);
        writer.end(pair);
        writer.end(list);
    }
    // PDU-tag { request-id, error-status, error-index, the list above }.
    std::vector<uint8_t> pdu_bytes;
    {
        Writer writer(pdu_bytes);
        auto pdu = writer.begin(KESTRUM_PDU_RESPONSE);
        writer.integer(KESTRUM_ASN_INTEGER, 1);
        writer.integer(KESTRUM_ASN_INTEGER, 0);
        writer.integer(KESTRUM_ASN_INTEGER, 0);
        writer.raw(wire);
        writer.end(pdu);
    }
    kestrum_pdu *raw = nullptr;
    Reader reader(pdu_bytes);
    FUZZ_CHECK(kestrum::message::decode_pdu(reader, &raw) == 0);
    kestrum_fuzz::Pdu decoded(raw);
    const kestrum_variable *v = decoded->variables;
    FUZZ_CHECK(v != nullptr && v->next == nullptr && v->type == inner.type);

    std::vector<uint8_t> again =
        written([&](Writer &w) { FUZZ_CHECK(kestrum::message::encode_pdu(*decoded, w) == 0); });
    Reader again_reader(again);
    kestrum_pdu *second_raw = nullptr;
    FUZZ_CHECK(kestrum::message::decode_pdu(again_reader, &second_raw) == 0);
    kestrum_fuzz::Pdu second(second_raw);
    const kestrum_variable *w = second->variables;
    FUZZ_CHECK(w != nullptr && w->type == v->type && w->value_length == v->value_length);
    FUZZ_CHECK(std::memcmp(w->value.raw, v->value.raw, v->value_length) == 0);
}

void primitive(const Tlv &tlv) {
    signed_round_trip(tlv.content);
    unsigned_round_trip(tlv.content);
    oid_round_trip(tlv.content);
    opaque_round_trip(tlv.content);
}

void walk(Reader reader, int depth) {
    while (!reader.empty()) {
        uint8_t tag = 0;
        FUZZ_CHECK(reader.peek_tag(tag));
        const uint8_t *start = reader.position();
        const size_t before = reader.remaining();
        Tlv tlv;
        if (!reader.read(tlv)) return;
        FUZZ_CHECK(tlv.tag == tag);
        FUZZ_CHECK(reader.remaining() < before);
        FUZZ_CHECK(tlv.content.data() >= start &&
                   tlv.content.data() + tlv.content.size() == reader.position());
        if ((tag & 0x20) && depth < 24) {
            walk(Reader(tlv.content), depth + 1);
            // A variable binding, the way the PDU decoder reads one.
            Reader pair_reader(Bytes(start, before - reader.remaining()));
            Bytes first;
            Tlv second;
            if (pair_reader.read_pair(tag, KESTRUM_ASN_OBJECT_ID, first, second)) {
                FUZZ_CHECK(pair_reader.empty());
                Reader check(tlv.content);
                Tlv a, b;
                FUZZ_CHECK(check.read(a) && a.tag == KESTRUM_ASN_OBJECT_ID && check.read(b) && check.empty());
                FUZZ_CHECK(same(a.content, first) && b.tag == second.tag && same(b.content, second.content));
            }
        } else {
            primitive(tlv);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Bytes input(data, size);
    walk(Reader(input), 0);

    size_t total = 0;
    if (kestrum::ber::frame_length(input, total) == kestrum::ber::Frame::complete && total <= size) {
        // The frame is one value of exactly that length.
        Reader reader(input.first(total));
        Tlv tlv;
        FUZZ_CHECK(reader.read(tlv) && reader.empty() && tlv.tag == KESTRUM_ASN_SEQUENCE);
    }
    return 0;
}
