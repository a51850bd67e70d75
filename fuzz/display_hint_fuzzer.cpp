// DISPLAY-HINTs with any values: the hint parsers and renderers on their
// own, and the value printer for objects that carry the hint.
//
// The input is a hint and, after its first NUL, the value's bytes. An
// OCTET STRING hint that parses and fits the bytes renders them; an INTEGER
// hint renders the first eight bytes as a number. Both are then printed as
// the values of objects of the test MIB whose hint is replaced by the
// input's, into a growing buffer and into small fixed ones.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "pdu/variable.h"
#include "print/display_hint.h"

namespace {

using kestrum::print::TextSink;

kestrum_mib_node *octets_node;
kestrum_mib_node *integer_node;

struct Rendered {
    std::string text;
    bool ok;
};

template <typename Render>
Rendered render_growing(Render &&render) {
    uint8_t *buffer = nullptr;
    size_t size = 0, written = 0;
    TextSink sink(&buffer, &size, &written, true);
    render(sink);
    bool ok = sink.terminate();
    FUZZ_CHECK(buffer != nullptr && written < size && buffer[written] == 0);
    Rendered out{std::string(reinterpret_cast<char *>(buffer), written), ok};
    kestrum_free(buffer);
    return out;
}

template <typename Render>
void render_small(Render &&render, const std::string &whole) {
    for (size_t small : {size_t{1}, size_t{5}, size_t{24}}) {
        std::vector<uint8_t> fixed(small, 0xAA);
        uint8_t *p = fixed.data();
        size_t size = small, written = 0;
        TextSink sink(&p, &size, &written, false);
        render(sink);
        sink.terminate();
        FUZZ_CHECK(p == fixed.data() && size == small && written < small && p[written] == 0);
        FUZZ_CHECK(whole.compare(0, written, reinterpret_cast<char *>(p), written) == 0);
    }
}

// The value printed as the value of the node's object, growing and cut.
void print_as(kestrum_mib_node *node, const char *hint, uint8_t type, const void *value, size_t length) {
    if (node == nullptr) return;
    kestrum_oid name[KESTRUM_MAX_OID_LEN];
    size_t name_length = 0;
    for (const kestrum_mib_node *n = node; n; n = n->parent) ++name_length;
    size_t i = name_length;
    for (const kestrum_mib_node *n = node; n; n = n->parent) name[--i] = n->subid;
    name[name_length++] = 0;

    kestrum_variable v{};
    v.name = name;
    v.name_length = name_length;
    v.type = type;
    v.value.raw = const_cast<void *>(value);
    v.value_length = length;

    const char *saved = node->display_hint;
    node->display_hint = hint;
    for (int quick : {1, 0}) {
        kestrum_ds_set_boolean(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_QUICK_PRINT, quick);
        uint8_t *buffer = nullptr;
        size_t size = 0, written = 0;
        sprint_realloc_value(&buffer, &size, &written, 1, v.name, v.name_length, &v);
        FUZZ_CHECK(buffer != nullptr && written < size && buffer[written] == 0);
        const std::string whole(reinterpret_cast<char *>(buffer), written);
        kestrum_free(buffer);
        for (size_t small : {size_t{1}, size_t{9}, size_t{40}}) {
            std::vector<uint8_t> fixed(small, 0xAA);
            uint8_t *p = fixed.data();
            size_t fixed_size = small, fixed_written = 0;
            sprint_realloc_value(&p, &fixed_size, &fixed_written, 0, v.name, v.name_length, &v);
            FUZZ_CHECK(p == fixed.data() && fixed_written < small && p[fixed_written] == 0);
            FUZZ_CHECK(whole.compare(0, fixed_written, reinterpret_cast<char *>(p), fixed_written) == 0);
        }
    }
    node->display_hint = saved;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kestrum_fuzz::load_test_mibs();
    octets_node = find_node("ktOctets", get_tree_head());
    integer_node = find_node("ktInteger32", get_tree_head());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    const std::string hint = input.substr(0, input.find('\0'));
    std::vector<uint8_t> bytes;
    if (hint.size() < input.size()) bytes.assign(data + hint.size() + 1, data + size);

    kestrum::print::OctetHint octet_hint;
    if (octet_hint.parse(hint) && octet_hint.fits(bytes)) {
        auto render = [&](TextSink &sink) { octet_hint.render(sink, bytes); };
        Rendered whole = render_growing(render);
        render_small(render, whole.text);
    }

    int64_t number = 0;
    for (size_t i = 0; i < bytes.size() && i < 8; ++i) number = (number << 8) | bytes[i];
    bool integer_ok = false;
    auto render_integer = [&](TextSink &sink) {
        integer_ok = kestrum::print::render_integer_hint(sink, hint, number);
    };
    Rendered whole = render_growing(render_integer);
    if (integer_ok) render_small(render_integer, whole.text);

    print_as(octets_node, hint.c_str(), KESTRUM_ASN_OCTET_STRING, bytes.data(), bytes.size());
    const auto small = static_cast<int32_t>(number);
    print_as(integer_node, hint.c_str(), KESTRUM_ASN_INTEGER, &small, sizeof small);
    const auto unsigned_small = static_cast<uint32_t>(number);
    print_as(integer_node, hint.c_str(), KESTRUM_ASN_GAUGE32, &unsigned_small, sizeof unsigned_small);
    return 0;
}
