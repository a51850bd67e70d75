// The texts a caller gives for names: dotted numbers, paths of labels,
// MODULE::label names with instances, best-guess patterns, and the instance
// parts appended behind them.
//
// The input is a name and, after its first NUL, an instance. Every parser
// must stay within the room it is given (failing when the OID would not
// fit, never writing past it), and a name that parses must print in numbers
// and parse back to the same OID. Patterns must be refused or searched
// quickly, whatever they hold.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "oid_text.h"

namespace {

using Oid = std::vector<kestrum_oid>;
using Parser = int (*)(const char *, kestrum_oid *, size_t *);

// Room for the OID and a guard behind it that must stay untouched.
constexpr kestrum_oid kGuard = 0xDEADBEEF;

bool parse_into(Parser parser, const char *text, size_t capacity, Oid &out) {
    std::vector<kestrum_oid> room(capacity + 4, kGuard);
    size_t length = capacity;
    int ok = parser(text, room.data(), &length);
    for (size_t i = capacity; i < room.size(); ++i) FUZZ_CHECK(room[i] == kGuard);
    if (!ok) {
        FUZZ_CHECK(length == 0);
        return false;
    }
    FUZZ_CHECK(length <= capacity);
    out.assign(room.begin(), room.begin() + static_cast<long>(length));
    return true;
}

std::string numeric_text(const Oid &oid) {
    uint8_t *buffer = nullptr;
    size_t size = 0, written = 0;
    int overflow = 0;
    kestrum_sprint_objid_labels(&buffer, &size, &written, &overflow, oid.data(), oid.size(),
                                KESTRUM_OID_OUTPUT_NUMERIC, nullptr);
    FUZZ_CHECK(overflow == 0);
    std::string text = buffer ? std::string(reinterpret_cast<char *>(buffer), written) : std::string();
    kestrum_free(buffer);
    return text;
}

// What parses fits exactly its own length and no less, and comes back the
// same from its numbers.
void check_parser(Parser parser, const char *text) {
    Oid oid;
    if (!parse_into(parser, text, KESTRUM_MAX_OID_LEN, oid)) return;
    Oid again;
    FUZZ_CHECK(parse_into(parser, text, oid.size(), again) && again == oid);
    if (!oid.empty()) FUZZ_CHECK(!parse_into(parser, text, oid.size() - 1, again));
    if (oid.empty()) return;
    const std::string numbers = numeric_text(oid);
    FUZZ_CHECK(parse_into(read_objid, numbers.c_str(), KESTRUM_MAX_OID_LEN, again) && again == oid);
    get_tree(oid.data(), oid.size(), get_tree_head());
}

int wild_node(const char *name, kestrum_oid *oid, size_t *length) {
    char error[256];
    std::memset(error, 0x55, sizeof error);
    int found = kestrum_get_wild_node(name, oid, length, error, sizeof error);
    FUZZ_CHECK(found >= -1 && found <= 1);
    FUZZ_CHECK(std::memchr(error, 0, sizeof error) != nullptr);
    // A refusal always says why; anything else says nothing.
    FUZZ_CHECK((found == -1) == (error[0] != '\0'));
    return found == 1;
}

void check_numeric_scan(const char *text) {
    kestrum_oid wide[KESTRUM_MAX_OID_LEN + 4];
    size_t wide_count = 0;
    int numeric = scan_numeric_oid(text, wide, &wide_count, KESTRUM_MAX_OID_LEN);
    FUZZ_CHECK(numeric >= -1 && numeric <= 1);
    if (numeric == 1) FUZZ_CHECK(wide_count <= KESTRUM_MAX_OID_LEN);
    // With less room the same text is the same kind, or too long.
    kestrum_oid narrow[4 + 4];
    for (kestrum_oid &subid : narrow) subid = kGuard;
    size_t narrow_count = 0;
    int small = scan_numeric_oid(text, narrow, &narrow_count, 4);
    for (size_t i = 4; i < std::size(narrow); ++i) FUZZ_CHECK(narrow[i] == kGuard);
    if (numeric == 1 && wide_count <= 4) {
        FUZZ_CHECK(small == 1 && narrow_count == wide_count);
        FUZZ_CHECK(std::memcmp(narrow, wide, wide_count * sizeof(kestrum_oid)) == 0);
    } else if (numeric == 1) {
        FUZZ_CHECK(small == -1);
    } else {
        FUZZ_CHECK(small == numeric);
    }
}

void check_iid(const char *iid) {
    for (size_t start : {size_t{0}, size_t{120}}) {
        kestrum_oid oid[KESTRUM_MAX_OID_LEN + 4];
        for (kestrum_oid &subid : oid) subid = kGuard;
        size_t length = start;
        if (append_iid(iid, oid, &length, KESTRUM_MAX_OID_LEN)) FUZZ_CHECK(length <= KESTRUM_MAX_OID_LEN);
        for (size_t i = KESTRUM_MAX_OID_LEN; i < std::size(oid); ++i) FUZZ_CHECK(oid[i] == kGuard);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kestrum_fuzz::load_test_mibs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The name, NUL-terminated, and the instance after it.
    std::string input(reinterpret_cast<const char *>(data), size);
    const std::string name = input.substr(0, input.find('\0'));
    const std::string iid = name.size() < input.size() ? input.substr(name.size() + 1) : std::string();
    const std::string iid_text = iid.substr(0, iid.find('\0'));

    check_numeric_scan(name.c_str());
    check_parser(read_objid, name.c_str());
    check_parser(get_node, name.c_str());
    check_parser(wild_node, name.c_str());
    kestrum_oid oid[KESTRUM_MAX_OID_LEN];
    size_t length = KESTRUM_MAX_OID_LEN;
    if (snmp_parse_oid(name.c_str(), oid, &length)) FUZZ_CHECK(length <= KESTRUM_MAX_OID_LEN);
    find_node(name.c_str(), get_tree_head());
    check_iid(iid_text.c_str());
    return 0;
}
