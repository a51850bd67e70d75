// SNMPv1 / SNMPv2c messages from any bytes: the message and PDU decoder,
// the community processor's judgement, and every printer a decoded answer
// meets: names in each output format and cut into tag and iid as the module
// cuts them, values plain and with type words, into growing buffers and
// into small fixed ones. A message that decodes is encoded again and must
// decode to the same PDU.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "message/community.h"
#include "message/community_processor.h"
#include "oid_text.h"

namespace {

using kestrum_fuzz::Pdu;

std::string text_of(const uint8_t *buffer, size_t written) {
    return buffer ? std::string(reinterpret_cast<const char *>(buffer), written) : std::string();
}

// A cut text is a prefix of the whole one, NUL-terminated within the buffer.
void check_cut(const uint8_t *buffer, size_t size, size_t written, const std::string &whole) {
    FUZZ_CHECK(written < size);
    FUZZ_CHECK(buffer[written] == 0);
    FUZZ_CHECK(whole.compare(0, written, reinterpret_cast<const char *>(buffer), written) == 0);
}

constexpr size_t kSmallSizes[] = {1, 2, 7, 16, 33, 100};

void print_name(const kestrum_variable &v) {
    for (int format = 1; format <= 4; ++format) {
        uint8_t *buffer = nullptr;
        size_t size = 0, written = 0, labels_end = 0;
        int overflow = 0;
        kestrum_sprint_objid_labels(&buffer, &size, &written, &overflow, v.name, v.name_length, format,
                                    &labels_end);
        FUZZ_CHECK(overflow == 0 && buffer != nullptr && written < size && buffer[written] == 0);
        const std::string whole = text_of(buffer, written);
        if (labels_end != SIZE_MAX) FUZZ_CHECK(labels_end <= written);

        // Cut as the module cuts a printed name under each label flag.
        for (int flags :
             {0, LABEL_LONG_NAMES, LABEL_NON_LEAF, LABEL_NUMERIC | LABEL_LONG_NAMES, LABEL_NUMERIC}) {
            std::vector<char> text(whole.begin(), whole.end());
            text.resize(whole.size() + 1, '\0');
            size_t letters_end = labels_end == SIZE_MAX ? whole.size() : labels_end;
            label_split split = split_label_iid(text.data(), whole.size(), letters_end, flags);
            if (split.tag) {
                FUZZ_CHECK(split.iid != nullptr);
                FUZZ_CHECK(split.tag >= text.data() &&
                           split.tag + split.tag_length <= text.data() + text.size());
                FUZZ_CHECK(split.iid >= text.data() &&
                           split.iid + split.iid_length <= text.data() + text.size());
            }
        }
        kestrum_free(buffer);

        kestrum_ds_set_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT, format);
        for (size_t small : kSmallSizes) {
            std::vector<uint8_t> fixed(small, 0xAA);
            uint8_t *p = fixed.data();
            size_t fixed_size = small, fixed_written = 0;
            overflow = 0;
            kestrum_sprint_realloc_objid_tree(&p, &fixed_size, &fixed_written, 0, &overflow, v.name,
                                              v.name_length);
            FUZZ_CHECK(p == fixed.data() && fixed_size == small);
            check_cut(p, fixed_size, fixed_written, whole);
            FUZZ_CHECK((overflow != 0) == (fixed_written < whole.size()));
        }
    }
}

void print_value(const kestrum_variable &v) {
    for (int quick : {1, 0}) {
        kestrum_ds_set_boolean(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_QUICK_PRINT, quick);
        uint8_t *buffer = nullptr;
        size_t size = 0, written = 0;
        int ok = sprint_realloc_value(&buffer, &size, &written, 1, v.name, v.name_length, &v);
        FUZZ_CHECK(buffer != nullptr && written < size && buffer[written] == 0);
        const std::string whole = text_of(buffer, written);
        kestrum_free(buffer);
        for (size_t small : kSmallSizes) {
            std::vector<uint8_t> fixed(small, 0xAA);
            uint8_t *p = fixed.data();
            size_t fixed_size = small, fixed_written = 0;
            int fits = sprint_realloc_value(&p, &fixed_size, &fixed_written, 0, v.name, v.name_length, &v);
            FUZZ_CHECK(p == fixed.data() && fixed_size == small);
            check_cut(p, fixed_size, fixed_written, whole);
            if (fits) FUZZ_CHECK(ok && fixed_written == whole.size());
        }
        if (v.type == KESTRUM_ASN_BIT_STRING || v.type == KESTRUM_ASN_OCTET_STRING) {
            uint8_t *bits = nullptr;
            size_t bits_size = 0, bits_written = 0;
            sprint_realloc_bitstring(&bits, &bits_size, &bits_written, 1, &v, nullptr, nullptr, nullptr);
            kestrum_free(bits);
        }
    }
    if (v.value.raw && v.value_length == sizeof(kestrum_counter64) &&
        (v.type == KESTRUM_ASN_COUNTER64 || v.type == KESTRUM_ASN_OPAQUE_COUNTER64 ||
         v.type == KESTRUM_ASN_OPAQUE_U64 || v.type == KESTRUM_ASN_OPAQUE_I64)) {
        char digits[21];
        printU64(digits, v.value.counter64);
        FUZZ_CHECK(std::strlen(digits) <= 20);
        printI64(digits, v.value.counter64);
        FUZZ_CHECK(std::strlen(digits) <= 20);
    }
}

// OIDs the same once padded as the encoder pads them: an empty OID (which
// the decoder accepts) goes out as 0.0.
bool same_oid(const kestrum_oid *a, size_t a_length, const kestrum_oid *b, size_t b_length) {
    static const kestrum_oid zeros[2] = {0, 0};
    if (a_length == 0) a = zeros, a_length = 2;
    if (b_length == 0) b = zeros, b_length = 2;
    return a_length == b_length && std::memcmp(a, b, a_length * sizeof(kestrum_oid)) == 0;
}

bool same_variables(const kestrum_variable *a, const kestrum_variable *b) {
    for (; a && b; a = a->next, b = b->next) {
        if (!same_oid(a->name, a->name_length, b->name, b->name_length) || a->type != b->type) return false;
        if (a->type == KESTRUM_ASN_OBJECT_ID) {
            if (!same_oid(a->value.objid, a->value_length / sizeof(kestrum_oid), b->value.objid,
                          b->value_length / sizeof(kestrum_oid)))
                return false;
            continue;
        }
        if (a->value_length != b->value_length) return false;
        if (a->value_length && std::memcmp(a->value.raw, b->value.raw, a->value_length) != 0) return false;
    }
    return a == nullptr && b == nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kestrum_fuzz::load_test_mibs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::span<const uint8_t> wire(data, size);
    kestrum::message::CommunityMessage message;
    if (kestrum::message::decode_community_message(wire, message) != 0) {
        FUZZ_CHECK(message.pdu == nullptr);
        return 0;
    }
    Pdu pdu(message.pdu);

    // The processor takes the message exactly when it answers our request.
    kestrum::message::CommunityProcessor processor(message.version, message.community);
    kestrum_pdu request{};
    request.command = KESTRUM_PDU_GET;
    request.request_id = pdu->request_id;
    kestrum_pdu *response = nullptr;
    int library_error = 0;
    kestrum::Verdict verdict = kestrum_fuzz::judge(processor, wire, request, &response, &library_error);
    FUZZ_CHECK((verdict == kestrum::Verdict::accept) == (pdu->command == KESTRUM_PDU_RESPONSE));
    if (verdict == kestrum::Verdict::accept) {
        FUZZ_CHECK(same_variables(response->variables, pdu->variables));
        snmp_free_pdu(response);
    }

    for (const kestrum_variable *v = pdu->variables; v; v = v->next) {
        print_name(*v);
        print_value(*v);
    }

    // Encoded again, the message decodes to the same PDU.
    std::vector<uint8_t> again;
    if (kestrum::message::encode_community_message(message.version, message.community, *pdu, again) == 0) {
        kestrum::message::CommunityMessage second;
        FUZZ_CHECK(kestrum::message::decode_community_message(again, second) == 0);
        Pdu second_pdu(second.pdu);
        FUZZ_CHECK(second.version == message.version);
        FUZZ_CHECK(second_pdu->command == pdu->command && second_pdu->request_id == pdu->request_id);
        FUZZ_CHECK(second_pdu->error_status == pdu->error_status &&
                   second_pdu->error_index == pdu->error_index);
        FUZZ_CHECK(same_variables(second_pdu->variables, pdu->variables));
    } else {
        // The decoder takes any version; SNMPv1 cannot carry every PDU and
        // value. An SNMPv2c message re-encodes unless it is a v1 Trap.
        FUZZ_CHECK(message.version != KESTRUM_VERSION_2C || pdu->command == KESTRUM_PDU_TRAP_V1);
    }
    return 0;
}
