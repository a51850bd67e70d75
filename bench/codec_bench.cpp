// Encode + decode of a 50-variable response of mixed types, the work the
// engine does per answer apart from the network. Prints nanoseconds per
// message, and per variable, for encoding, decoding (including releasing the
// decoded PDU), and both together.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kestrum/pdu.h"
#include "message/community.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fifty variables spread over ten columns and five rows. The eight value types rotate, so strings
// and integers occur seven times and the others six.
constexpr kestrum_oid kVariables = 50;

// Stores a heap copy, because value is often a temporary that ends with the call. The length is
// that of the in-memory type, not of its encoding.
template <typename T>
void set_value(kestrum_variable *v, uint8_t type, const T &value) {
    v->type = type;
    v->value.raw = kestrum_memdup(&value, sizeof value);
    v->value_length = sizeof value;
}

// The caller owns the returned PDU and must release it with snmp_free_pdu. The contents are the
// same on every run, which keeps timings comparable.
kestrum_pdu *build_response() {
    kestrum_pdu *pdu = snmp_pdu_create(KESTRUM_PDU_RESPONSE);
    pdu->request_id = 0x5A5A5A5A;
    for (kestrum_oid i = 0; i < kVariables; ++i) {
        // ifTable-like names: 1.3.6.1.2.1.2.2.1.<column>.<row>
        kestrum_oid name[] = {1, 3, 6, 1, 2, 1, 2, 2, 1, 1 + i % 10, 1 + i / 10};
        kestrum_variable *v = snmp_add_null_var(pdu, name, sizeof name / sizeof name[0]);
        switch (i % 8) {
            case 0: {
                std::string text = "GigabitEthernet0/" + std::to_string(i);
                v->type = KESTRUM_ASN_OCTET_STRING;
                v->value.raw = kestrum_memdup(text.data(), text.size());
                v->value_length = text.size();
                break;
            }
            case 1:
                set_value(v, KESTRUM_ASN_INTEGER, int32_t{6});
                break;
            case 2:
                // These values lie above the signed 32-bit range, so their encoding needs a
                // leading zero byte and five content bytes.
                set_value(v, KESTRUM_ASN_COUNTER32, uint32_t{3000000000u + i});
                break;
            case 3:
                set_value(v, KESTRUM_ASN_GAUGE32, uint32_t{1000000000});
                break;
            case 4:
                set_value(v, KESTRUM_ASN_TIMETICKS, uint32_t{123456789});
                break;
            case 5:
                set_value(v, KESTRUM_ASN_COUNTER64, kestrum_counter64{0x0123456789ABCDEFull + i});
                break;
            case 6: {
                // The last number, 1208, exceeds 127 and so takes two bytes in the encoded OID.
                kestrum_oid value[] = {1, 3, 6, 1, 4, 1, 9, 1, 1208};
                v->type = KESTRUM_ASN_OBJECT_ID;
                v->value.raw = kestrum_memdup(value, sizeof value);
                v->value_length = sizeof value;
                break;
            }
            case 7: {
                uint8_t address[4] = {10, 0, 0, static_cast<uint8_t>(i)};
                v->type = KESTRUM_ASN_IPADDRESS;
                v->value.raw = kestrum_memdup(address, 4);
                v->value_length = 4;
                break;
            }
        }
    }
    return pdu;
}

}  // namespace

int main() {
    const uint8_t community[] = {'p', 'u', 'b', 'l', 'i', 'c'};
    kestrum_pdu *response = build_response();
    std::vector<uint8_t> wire;
    // The result is checked once here; the timed loops encode the same input again and don't check
    // it.
    if (kestrum::message::encode_community_message(KESTRUM_VERSION_2C, community, *response, wire) != 0) {
        std::fprintf(stderr, "encoding failed\n");
        return 1;
    }
    std::printf("message: %u variables, %zu bytes\n", kVariables, wire.size());

    constexpr int kRounds = 50000;
    constexpr int kBatches = 7;
    long sink = 0;
    // Untimed rounds let caches, the allocator and the capacity of wire settle before measuring
    // starts.
    for (int warm = 0; warm < 1000; ++warm) {
        kestrum::message::CommunityMessage decoded;
        kestrum::message::encode_community_message(KESTRUM_VERSION_2C, community, *response, wire);
        kestrum::message::decode_community_message(wire, decoded);
        snmp_free_pdu(decoded.pdu);
    }

    // Best of several batches: the machine may be busy with other work.
    auto best = [&](auto &&body) {
        // Starting from the largest duration means the first batch always replaces it. A fastest
        // batch of 100 ms over 50000 rounds gives 2000 ns per message.
        Clock::duration fastest = Clock::duration::max();
        for (int batch = 0; batch < kBatches; ++batch) {
            auto start = Clock::now();
            for (int round = 0; round < kRounds; ++round) body();
            fastest = std::min(fastest, Clock::now() - start);
        }
        return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(fastest).count()) /
               kRounds;
    };
    double encode_ns = best([&] {
        kestrum::message::encode_community_message(KESTRUM_VERSION_2C, community, *response, wire);
        // Adding to sink makes each result count towards the exit status, so the optimizer can't
        // drop the work as unused.
        sink += static_cast<long>(wire.size());
    });
    // Decodes the bytes that the encoding rounds left in wire, so it depends on them having run
    // first. Freeing stays inside the timed body, both to count its cost and to keep memory from
    // growing over 350000 rounds.
    double decode_ns = best([&] {
        kestrum::message::CommunityMessage decoded;
        if (kestrum::message::decode_community_message(wire, decoded) == 0) sink += decoded.pdu->request_id;
        snmp_free_pdu(decoded.pdu);
    });
    // Measured separately rather than added up from the two results, since encoding and decoding
    // in turn can affect each other's cache use.
    double both_ns = best([&] {
        kestrum::message::CommunityMessage decoded;
        kestrum::message::encode_community_message(KESTRUM_VERSION_2C, community, *response, wire);
        if (kestrum::message::decode_community_message(wire, decoded) == 0) sink += decoded.pdu->request_id;
        snmp_free_pdu(decoded.pdu);
    });
    std::printf("encode:          %8.0f ns per message  (%5.1f per variable)\n", encode_ns,
                encode_ns / kVariables);
    std::printf("decode + free:   %8.0f ns per message  (%5.1f per variable)\n", decode_ns,
                decode_ns / kVariables);
    std::printf("encode + decode: %8.0f ns per message  (%5.1f per variable)\n", both_ns,
                both_ns / kVariables);
    snmp_free_pdu(response);
    // Reading sink here is what keeps the sums alive; the value compared with has no bearing on
    // the timings.
    return sink == 42 ? 2 : 0;
}
