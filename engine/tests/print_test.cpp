// The OID and value printers: one test per rendering rule of
// engine/src/print/rendering.h, the output formats, and the buffer contract.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "mib_test_support.h"
#include "print/display_hint.h"
#include "print/rendering.h"

using kestrum_test::parse;
using kestrum_test::print_oid;

namespace {

// The tests share one MIB tree, loaded once for the suite and installed for the whole process. A
// test that installs another tree must load this one again before it ends, or the tests after it
// would look up names in the wrong tree.
class Print : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without the MIB files nothing is loaded here; the check in SetUp then runs for each
        // test.
        if (!kestrum_test::have_ietf_mibs()) return;
        // Declared before the load so that it stays in scope until the load is done.
        kestrum_test::LogCapture quiet;
        kestrum::mib::replace_tree_for_tests(kestrum::mib::load_tree(kestrum_test::test_sources()));
    }
    void SetUp() override {
        REQUIRE_IETF_MIBS();
        // Some tests leave another output format behind, so each one starts again from the suffix
        // form. The quick-print flag is not reset here: render sets it on every call, and tests
        // that call the value printers directly set it themselves where the form matters.
        kestrum_ds_set_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT,
                           KESTRUM_OID_OUTPUT_SUFFIX);
    }
};

// A variable whose value lives in the test's own storage.
struct Value {
    // The variable's raw pointer leads into storage. A copied Value gets its own storage, but its
    // pointer still leads to the original's, so the original must outlive the copy. In a call to
    // check the braced list lives until the call returns, which keeps its copies usable.
    kestrum_variable variable{};
    std::vector<uint8_t> storage;

    // The bytes are copied, so callers may pass the address of a parameter or local. A length of
    // zero gives a null raw pointer and skips memcpy, which must not be handed null.
    Value(uint8_t type, const void *data, size_t length) : storage(length) {
        if (length > 0) std::memcpy(storage.data(), data, length);
        variable.type = type;
        variable.value.raw = length > 0 ? storage.data() : nullptr;
        variable.value_length = length;
    }
    // The integer is held as its four bytes in the machine's own order, as decoded values are, not
    // in wire order.
    static Value integer(int32_t v) { return Value(KESTRUM_ASN_INTEGER, &v, sizeof v); }
    static Value unsigned32(uint8_t type, uint32_t v) { return Value(type, &v, sizeof v); }
    // Goes through the counter struct so that the bytes and the length are those of the type the
    // 64-bit printers take. Signed values are passed as their unsigned bit pattern.
    static Value counter64(uint8_t type, uint64_t v) {
        kestrum_counter64 c{v};
        return Value(type, &c, sizeof c);
    }
    static Value bytes(uint8_t type, std::initializer_list<uint8_t> octets) {
        std::vector<uint8_t> data(octets);
        return Value(type, data.data(), data.size());
    }
    // The length comes from the view, so no NUL is stored, and an empty text becomes a null
    // pointer with length 0.
    static Value text(std::string_view s) { return Value(KESTRUM_ASN_OCTET_STRING, s.data(), s.size()); }
    // value_length counts bytes, not sub-identifiers: an OID of nine sub-identifiers has length 9
    // * sizeof(kestrum_oid).
    static Value oid(std::vector<kestrum_oid> subids) {
        return Value(KESTRUM_ASN_OBJECT_ID, subids.data(), subids.size() * sizeof(kestrum_oid));
    }
};

// Renders the value of the object (a name such as "ktEnum.0", or "" for
// none) in quick or full form.
std::string render(const char *object, const Value &value, bool quick, int *result = nullptr) {
    // The flag is a library-wide setting and is not put back afterwards, so a later test cannot
    // rely on its value.
    kestrum_ds_set_boolean(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_QUICK_PRINT, quick ? 1 : 0);
    std::vector<kestrum_oid> name = object[0] != '\0' ? parse(object) : std::vector<kestrum_oid>{};
    uint8_t *buffer = nullptr;
    size_t size = 0, written = 0;
    // An object of "" is passed as a null name of length 0, which leaves the printer only the
    // value's own type to go by. The literal 1 allows the buffer to grow from null.
    int ok = sprint_realloc_value(&buffer, &size, &written, 1, name.empty() ? nullptr : name.data(),
                                  name.size(), &value.variable);
    if (result != nullptr) *result = ok;
    std::string text =
        buffer != nullptr ? std::string(reinterpret_cast<char *>(buffer), written) : std::string();
    // written excludes the terminating NUL, which must sit right behind the text. This is checked
    // after failures too, as render is also used for values that cannot be printed.
    EXPECT_TRUE(buffer == nullptr || buffer[written] == 0);
    kestrum_free(buffer);
    return text;
}

// One row of a rendering table: an object, a value, and the text expected in quick and in full
// form.
struct Rule {
    const char *object;
    Value value;
    const char *quick;
    const char *full;
};

// Uses EXPECT, so one wrong row does not hide the others; the object's name in the message tells
// which row failed.
void check(const std::vector<Rule> &rules) {
    for (const Rule &rule : rules) {
        EXPECT_EQ(render(rule.object, rule.value, true), rule.quick) << rule.object << " quick";
        EXPECT_EQ(render(rule.object, rule.value, false), rule.full) << rule.object;
    }
}

// ---- OIDs ----

TEST_F(Print, OidsInEveryOutputFormat) {
    struct Case {
        const char *oid;
        const char *suffix, *module, *full, *numeric;
    };
    // The suffix form is the label of the deepest matching node followed by the remaining numbers:
    // .1.3.6.1.99.1 matches as far as internet, leaving 99.1. The module form puts that node's
    // module in front, and the full form spells out each label from the root. An OID whose first
    // number matches no root, such as .3.6.1, is numeric in all forms.
    const Case cases[] = {
        {".1.3.6.1.2.1.1.1.0", "sysDescr.0", "SNMPv2-MIB::sysDescr.0",
         ".iso.org.dod.internet.mgmt.mib-2.system.sysDescr.0", ".1.3.6.1.2.1.1.1.0"},
        {".1.3.6.1.2.1.4.20.1.2.10.0.0.1", "ipAdEntIfIndex.10.0.0.1", "RFC1213-MIB::ipAdEntIfIndex.10.0.0.1",
         ".iso.org.dod.internet.mgmt.mib-2.ip.ipAddrTable.ipAddrEntry.ipAdEntIfIndex.10.0.0.1",
         ".1.3.6.1.2.1.4.20.1.2.10.0.0.1"},
        {".1.3.6.1.2.1.1", "system", "SNMPv2-MIB::system", ".iso.org.dod.internet.mgmt.mib-2.system",
         ".1.3.6.1.2.1.1"},
        {".1.3.6.1.99.1", "internet.99.1", "SNMPv2-SMI::internet.99.1", ".iso.org.dod.internet.99.1",
         ".1.3.6.1.99.1"},
        {".1.5.7", "iso.5.7", "iso.5.7", ".iso.5.7", ".1.5.7"},  // a built-in root has no module
        {".1.3.6.1.4.1.99999.3.0.3", "kvTrap", "KESTRUM-V1-MIB::kvTrap",
         ".iso.org.dod.internet.private.enterprises.kestrumTest.kestrumV1.0.kvTrap",
         ".1.3.6.1.4.1.99999.3.0.3"},
        {".3.6.1", ".3.6.1", ".3.6.1", ".3.6.1", ".3.6.1"},
    };
    for (const Case &c : cases) {
        std::vector<kestrum_oid> oid = parse(c.oid);
        // An empty vector means the text was not understood, and comparing its printed form would
        // say nothing about the printer.
        ASSERT_FALSE(oid.empty()) << c.oid;
        EXPECT_EQ(print_oid(oid, KESTRUM_OID_OUTPUT_SUFFIX), c.suffix);
        EXPECT_EQ(print_oid(oid, KESTRUM_OID_OUTPUT_MODULE), c.module);
        EXPECT_EQ(print_oid(oid, KESTRUM_OID_OUTPUT_FULL), c.full);
        EXPECT_EQ(print_oid(oid, KESTRUM_OID_OUTPUT_NUMERIC), c.numeric);
        EXPECT_EQ(print_oid(oid, 0), c.module) << "an unknown format prints as format 2";
    }
}

TEST_F(Print, OidsPrintedOneAfterAnotherEachGetTheirOwnPath) {
    // Neighbours, prefixes and extensions of one another, in the order a
    // walk meets them and out of it: none may borrow the path of the last.
    const std::pair<const char *, const char *> sequence[] = {
        {".1.3.6.1.2.1.1.1.0", "sysDescr.0"},
        {".1.3.6.1.2.1.1.1", "sysDescr"},
        {".1.3.6.1.2.1.1.1.0.7", "sysDescr.0.7"},
        {".1.3.6.1.2.1.1.2.0", "sysObjectID.0"},
        {".1.3.6.1.2.1.1", "system"},
        {".1.3.6.1.2.1.1.99", "system.99"},
        {".1.3.6.1.2.1.1.5.0", "sysName.0"},
        {".1.3.6.1.99.1", "internet.99.1"},
        {".1.3.6.1.99.2", "internet.99.2"},
        {".1.3.6.1.4.1.99999.3.0.3", "kvTrap"},
        {".1.3.6.1.4.1.99999.3.0.3.1", "kvTrap.1"},
        {".1.3.6.1.99", "internet.99"},
        {".1.3.6.1.2.1.1.1.0", "sysDescr.0"},
    };
    // The sequence ends with the OID it starts with, so the second pass begins by printing the
    // same OID twice in a row, and then repeats the other steps.
    for (int pass = 0; pass < 2; ++pass)
        for (const auto &[oid, printed] : sequence)
            EXPECT_EQ(print_oid(parse(oid), KESTRUM_OID_OUTPUT_SUFFIX), printed) << oid;
}

TEST_F(Print, AnOidPrintedAgainAfterTheTreeChangedUsesTheNewTree) {
    // The same OID, and its neighbour, whose text would otherwise share the
    // last one's, in the formats that name nodes.
    std::vector<kestrum_oid> oid = parse(".1.3.6.1.2.1.1.1.0");
    // Differs from oid in the last number only, the case in which a printer is most tempted to
    // reuse the text before it.
    std::vector<kestrum_oid> next = parse(".1.3.6.1.2.1.1.1.1");
    const std::string full_path = ".iso.org.dod.internet.mgmt.mib-2.system.sysDescr";
    const std::string roots_path = ".iso.org.dod.internet.mgmt.mib-2.1.1";  // the SMI roots only
    // The first round prints the very same OID after the tree is replaced, the second its
    // neighbour.
    for (const auto &after : {oid, next}) {
        const std::string last = std::to_string(after.back());
        // These two prints leave the printer holding a text made from the full tree just before
        // that tree is replaced.
        EXPECT_EQ(print_oid(oid, KESTRUM_OID_OUTPUT_SUFFIX), "sysDescr.0");
        EXPECT_EQ(print_oid(oid, KESTRUM_OID_OUTPUT_FULL), full_path + ".0");
        // The built-in tree stops at mib-2, so the last three numbers of the OID stay numbers:
        // 1.1.0 in the first round and 1.1.1 in the second.
        kestrum::mib::replace_tree_for_tests(kestrum::mib::builtin_tree());
        EXPECT_EQ(print_oid(after, KESTRUM_OID_OUTPUT_FULL), roots_path + "." + last);
        EXPECT_EQ(print_oid(after, KESTRUM_OID_OUTPUT_SUFFIX), "mib-2.1.1." + last);
        kestrum_test::LogCapture quiet;
        // Checks the change in the other direction, from few names to many, and also puts the
        // suite's tree back for the next round and for later tests.
        kestrum::mib::replace_tree_for_tests(kestrum::mib::load_tree(kestrum_test::test_sources()));
        EXPECT_EQ(print_oid(after, KESTRUM_OID_OUTPUT_SUFFIX), "sysDescr." + last);
        EXPECT_EQ(print_oid(oid, KESTRUM_OID_OUTPUT_FULL), full_path + ".0");
    }
}

// A printed OID's text depends on nothing printed before it: each of these
// OIDs (neighbours, prefixes and strangers of one another) in each format,
// printed right after each other one in each format.
TEST_F(Print, AnOidPrintedAfterAnotherIsRightInEveryFormatAfterEveryFormat) {
    // One OID with its expected text in each of the four formats.
    struct Printed {
        const char *oid;
        const char *suffix, *module, *full, *numeric;
    };
    const Printed oids[] = {
        {".1.3.6.1.2.1.1.1.0", "sysDescr.0", "SNMPv2-MIB::sysDescr.0",
         ".iso.org.dod.internet.mgmt.mib-2.system.sysDescr.0", ".1.3.6.1.2.1.1.1.0"},
        {".1.3.6.1.2.1.1.1.1", "sysDescr.1", "SNMPv2-MIB::sysDescr.1",
         ".iso.org.dod.internet.mgmt.mib-2.system.sysDescr.1", ".1.3.6.1.2.1.1.1.1"},
        {".1.3.6.1.2.1.1.1", "sysDescr", "SNMPv2-MIB::sysDescr",
         ".iso.org.dod.internet.mgmt.mib-2.system.sysDescr", ".1.3.6.1.2.1.1.1"},
        {".1.3.6.1.2.1.1.1.0.12", "sysDescr.0.12", "SNMPv2-MIB::sysDescr.0.12",
         ".iso.org.dod.internet.mgmt.mib-2.system.sysDescr.0.12", ".1.3.6.1.2.1.1.1.0.12"},
        {".1.3.6.1.2.1.4.20.1.2.10.0.0.1", "ipAdEntIfIndex.10.0.0.1", "RFC1213-MIB::ipAdEntIfIndex.10.0.0.1",
         ".iso.org.dod.internet.mgmt.mib-2.ip.ipAddrTable.ipAddrEntry.ipAdEntIfIndex.10.0.0.1",
         ".1.3.6.1.2.1.4.20.1.2.10.0.0.1"},
        {".1.3.6.1.2.1.4.20.1.2.10.0.1.100", "ipAdEntIfIndex.10.0.1.100",
         "RFC1213-MIB::ipAdEntIfIndex.10.0.1.100",
         ".iso.org.dod.internet.mgmt.mib-2.ip.ipAddrTable.ipAddrEntry.ipAdEntIfIndex.10.0.1.100",
         ".1.3.6.1.2.1.4.20.1.2.10.0.1.100"},
        {".1.3.6.1.99.1", "internet.99.1", "SNMPv2-SMI::internet.99.1", ".iso.org.dod.internet.99.1",
         ".1.3.6.1.99.1"},
        {".1.3.6.1.99.1.5", "internet.99.1.5", "SNMPv2-SMI::internet.99.1.5", ".iso.org.dod.internet.99.1.5",
         ".1.3.6.1.99.1.5"},
        {".3.6.1", ".3.6.1", ".3.6.1", ".3.6.1", ".3.6.1"},
        {".3.6.2", ".3.6.2", ".3.6.2", ".3.6.2", ".3.6.2"},
    };
    // One print to make: an OID, a format and the text it must give, so that the pairs below need
    // no knowledge of formats.
    struct Item {
        std::vector<kestrum_oid> oid;
        int format;
        std::string text;
    };
    // Ten OIDs in five formats, counting the unknown one, make 50 items and so 2500 ordered pairs,
    // among them each item after itself.
    std::vector<Item> items;
    for (const Printed &p : oids) {
        std::vector<kestrum_oid> oid = parse(p.oid);
        ASSERT_FALSE(oid.empty()) << p.oid;
        items.push_back({oid, KESTRUM_OID_OUTPUT_SUFFIX, p.suffix});
        items.push_back({oid, KESTRUM_OID_OUTPUT_MODULE, p.module});
        items.push_back({oid, KESTRUM_OID_OUTPUT_FULL, p.full});
        items.push_back({oid, KESTRUM_OID_OUTPUT_NUMERIC, p.numeric});
        items.push_back({oid, 0, p.module});  // an unknown format prints as format 2
    }
    for (const Item &first : items) {
        for (const Item &second : items) {
            // The first item is printed again for every pair, because the second item of the pair
            // before has taken its place as the last print. ASSERT stops at the first wrong pair
            // rather than reporting thousands.
            ASSERT_EQ(print_oid(first.oid, first.format), first.text) << first.format;
            ASSERT_EQ(print_oid(second.oid, second.format), second.text)
                << second.format << " after " << first.text << " in " << first.format;
        }
    }
}

// Sub-identifiers of every digit count, each one printed last after an OID
// that shares the rest, and all of them in one OID.
TEST_F(Print, NumbersOfEveryDigitCount) {
    // The smallest and largest value of each length from one digit to nine, then ten digits up to
    // the 32-bit maximum: the places where a digit count is easily off by one.
    const kestrum_oid values[] = {0,         1,          9,           10,         99,       100,
                                  999,       1000,       9999,        10000,      99999,    100000,
                                  999999,    1000000,    9999999,     10000000,   99999999, 100000000,
                                  999999999, 1000000000, 4294967294u, 4294967295u};
    std::vector<kestrum_oid> all = parse(".1.3.6.1.99");
    std::string all_numeric = ".1.3.6.1.99";
    for (kestrum_oid value : values) {
        // The leading part is the same for each value, so only the length and digits of the final
        // number change between rounds.
        std::vector<kestrum_oid> oid = parse(".1.3.6.1.99.7");
        oid.push_back(value);
        const std::string digits = std::to_string(value);
        EXPECT_EQ(print_oid(oid, KESTRUM_OID_OUTPUT_SUFFIX), "internet.99.7." + digits);
        // Adds the value a second time, which turns the number just printed as the last one into a
        // middle one.
        oid.push_back(value);
        EXPECT_EQ(print_oid(oid, KESTRUM_OID_OUTPUT_SUFFIX), "internet.99.7." + digits + "." + digits);
        all.push_back(value);
        all_numeric += "." + digits;
    }
    // All 22 values in one OID: numbers of every width follow one another within a single text.
    EXPECT_EQ(print_oid(all, KESTRUM_OID_OUTPUT_NUMERIC), all_numeric);
}

// OIDs up to the longest a name may be, and past it (the printer takes any
// length): long texts, and the OIDs printed after them.
TEST_F(Print, LongOids) {
    // Eight sub-identifiers, all named by the tree; everything appended after them prints as
    // numbers.
    const std::vector<kestrum_oid> sys_descr = parse("sysDescr");
    const std::string full_path = ".iso.org.dod.internet.mgmt.mib-2.system.sysDescr";
    for (size_t length : {size_t{KESTRUM_MAX_OID_LEN}, size_t{KESTRUM_MAX_OID_LEN + 1}, size_t{300}}) {
        std::vector<kestrum_oid> oid = sys_descr;
        // Fills up with the widest number there is, ten digits, so the text is as long as it can
        // be for that many sub-identifiers.
        oid.resize(length, 4294967295u);
        std::string numbers;
        // Stops one short of the end, because the last number is added separately below. At length
        // 300 this gives 300 - 8 - 1 = 291 repeats.
        for (size_t i = sys_descr.size(); i + 1 < length; ++i) numbers += ".4294967295";
        // The last number shrinks from ten digits to one and grows back, so leftover digits or a
        // wrong end position would show.
        for (kestrum_oid last : {4294967295u, 7u, 4294967295u}) {
            oid.back() = last;
            const std::string tail = numbers + "." + std::to_string(last);
            EXPECT_EQ(print_oid(oid, KESTRUM_OID_OUTPUT_SUFFIX), "sysDescr" + tail) << length;
            EXPECT_EQ(print_oid(oid, KESTRUM_OID_OUTPUT_FULL), full_path + tail) << length;
            EXPECT_EQ(print_oid(oid, KESTRUM_OID_OUTPUT_NUMERIC), kestrum_test::dotted(sys_descr) + tail)
                << length;
        }
        // A short OID that shares the long one's start.
        std::vector<kestrum_oid> shorter(oid.begin(),
                                         oid.begin() + static_cast<std::ptrdiff_t>(sys_descr.size()) + 1);
        // Nine sub-identifiers, printed right after the long OID that begins with them: the text
        // must end after the ninth and carry nothing over.
        EXPECT_EQ(print_oid(shorter, KESTRUM_OID_OUTPUT_SUFFIX), "sysDescr.4294967295") << length;
    }
}

// Texts longer than the room the printer keeps them in between calls (a
// tree with very long labels): they are written whole, and the OIDs after
// them, which cannot start from them, print right too.
TEST_F(Print, TextsLongerThanThePrintersRoom) {
    // With the level's letter in front each label has 501 characters, and 502 with its dot. Five
    // levels give 2510 characters, on top of the 41 of the path down to enterprises.
    const std::string label(500, 'x');
    kestrum::mib::TreeBuilder builder;
    uint32_t module = builder.add_module("KESTRUM-LONG-MIB");
    std::vector<kestrum_oid> oid = parse(".1.3.6.1.4.1");
    std::string full = ".iso.org.dod.internet.private.enterprises";
    std::vector<std::string> labels;
    for (char level = 'a'; level <= 'e'; ++level) {  // five levels of 501 characters
        // Each level hangs below the one before it, so a parent is defined before its child.
        oid.push_back(1);
        // Kept in a vector that outlives the build, so a definition's label refers to living text;
        // the last entry is also what the suffix form must print.
        labels.push_back(std::string(1, level) + label);
        full += "." + labels.back();
        kestrum::mib::DefinitionView definition;
        definition.oid = oid;
        definition.label = labels.back();
        definition.module = module;
        definition.smiv2 = true;
        builder.add_definition(definition);
    }
    kestrum::mib::replace_tree_for_tests(builder.build());
    // Makes room for an instance number below the deepest label; the loop overwrites the 0.
    oid.push_back(0);
    for (kestrum_oid last : {1u, 2u, 300u, 4u}) {
        oid.back() = last;
        const std::string tail = "." + std::to_string(last);
        EXPECT_EQ(print_oid(oid, KESTRUM_OID_OUTPUT_FULL), full + tail);
        // The same OID straight away again: if its text could not be kept, the repeat has to be
        // built from scratch and still be whole.
        EXPECT_EQ(print_oid(oid, KESTRUM_OID_OUTPUT_FULL), full + tail);
        // A much shorter text after the long one, and before the next round's long one.
        EXPECT_EQ(print_oid(oid, KESTRUM_OID_OUTPUT_SUFFIX), labels.back() + tail);
    }
    kestrum_test::LogCapture quiet;
    // The suite's own tree goes back in, as later tests look up its names.
    kestrum::mib::replace_tree_for_tests(kestrum::mib::load_tree(kestrum_test::test_sources()));
}

// Each thread keeps its own last OID: threads walking side by side in
// different formats each get their own texts.
TEST_F(Print, ThreadsWalkingTogetherEachGetTheirOwnTexts) {
    // Each format with the text it gives for .1.3.6.1.99; the threads append the column and row
    // themselves.
    const std::pair<int, std::string> formats[] = {
        {KESTRUM_OID_OUTPUT_SUFFIX, "internet.99"},
        {KESTRUM_OID_OUTPUT_MODULE, "SNMPv2-SMI::internet.99"},
        {KESTRUM_OID_OUTPUT_FULL, ".iso.org.dod.internet.99"},
        {KESTRUM_OID_OUTPUT_NUMERIC, ".1.3.6.1.99"},
    };
    std::vector<std::thread> threads;
    // One counter per thread, written by that thread alone and read after the joins, so no lock is
    // needed. Counting also keeps up to 2000 failures per thread out of the log.
    std::vector<int> wrong(std::size(formats), 0);
    for (size_t t = 0; t < std::size(formats); ++t) {
        // t is captured by value because the loop changes it while the threads run; what is
        // captured by reference outlives them, thanks to the joins below.
        threads.emplace_back([&, t] {
            const auto &[format, prefix] = formats[t];
            // The last two places are filled with column and row. The OID and the buffer are
            // local, so the threads share nothing here except what the printer itself may hold.
            kestrum_oid oid[] = {1, 3, 6, 1, 99, 0, 0};
            uint8_t *buffer = nullptr;
            size_t size = 0;
            for (kestrum_oid column = 1; column <= 4; ++column) {
                for (kestrum_oid row = 1; row <= 500; ++row) {
                    oid[5] = column;
                    oid[6] = row;
                    // Starting at 0 again overwrites the previous text while buffer and size are
                    // kept, so the allocation is reused from row to row.
                    size_t written = 0;
                    kestrum::print::TextSink sink(&buffer, &size, &written, true);
                    // The format is handed in as an argument, not read from the library setting,
                    // so the threads can differ without touching it.
                    kestrum::print::print_oid(sink, oid, std::size(oid), format);
                    std::string expected = prefix + "." + std::to_string(column) + "." + std::to_string(row);
                    if (std::string(reinterpret_cast<char *>(buffer), written) != expected) ++wrong[t];
                }
            }
            kestrum_free(buffer);
        });
    }
    for (std::thread &thread : threads) thread.join();
    for (size_t t = 0; t < std::size(formats); ++t) EXPECT_EQ(wrong[t], 0) << "format " << formats[t].first;
}

TEST_F(Print, ThePrinterReturnsTheNodeAndReadsTheFormatAtEveryCall) {
    std::vector<kestrum_oid> oid = parse("sysDescr.0");
    kestrum_mib_node *node = nullptr;
    EXPECT_EQ(print_oid(oid, KESTRUM_OID_OUTPUT_NUMERIC, &node), ".1.3.6.1.2.1.1.1.0");
    // Numeric output contains no names, yet the node is still looked up: sysDescr.0 reports the
    // node of sysDescr, the deepest match.
    EXPECT_EQ(node, find_node("sysDescr", get_tree_head()));
    EXPECT_EQ(print_oid(oid, KESTRUM_OID_OUTPUT_SUFFIX, &node), "sysDescr.0");
    EXPECT_EQ(print_oid(parse(".3.1"), KESTRUM_OID_OUTPUT_SUFFIX, &node), ".3.1");
    // node still pointed at sysDescr before this print, so the printer must write null when
    // nothing matches rather than leave the variable alone.
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(print_oid({}, KESTRUM_OID_OUTPUT_FULL, &node), "");
    EXPECT_EQ(node, nullptr);
}

// An OID's last sub-identifier stands apart only where no other value there
// could change the rest of the text or the node: a walk then makes the next
// row's name from this one's text.
TEST_F(Print, TheLastSubIdentifierStandsApartOnlyWhereItCannotChangeTheMatch) {
    struct Case {
        const char *oid;
        bool apart;
    } cases[] = {
        {"sysDescr.0", true},                // a column's node has no children
        {"ifDescr.7", true},                 //
        {"ipAdEntIfIndex.10.0.0.1", true},   // the match stopped before it
        {".1.3.6.1.4.1.99998.1.2.3", true},  // no MIB knows it
        {"sysDescr", false},                 // it names the node
        {".1.3.6.1.2.1.1.9", false},         // another value names another node
        {".1.3.6.1.2.1.9", false},           // a gap among mib-2's children
    };
    // The answer is the same in every format. In numeric form no other last number could change
    // the rest of the text, but it could change the node, and that alone keeps the flag at 0.
    for (int format : {KESTRUM_OID_OUTPUT_SUFFIX, KESTRUM_OID_OUTPUT_MODULE, KESTRUM_OID_OUTPUT_FULL,
                       KESTRUM_OID_OUTPUT_NUMERIC}) {
        for (const Case &c : cases) {
            std::vector<kestrum_oid> oid = parse(c.oid);
            // Printed afresh, then as the printer's own step to the next one.
            for (int round = 0; round < 2; ++round, ++oid.back()) {
                // A new buffer and zero counts each time, so only what the printer itself
                // remembers can link round 1 to round 0. Round 1 prints the OID with its last
                // number raised by one, such as sysDescr.1 after sysDescr.0.
                uint8_t *buffer = nullptr;
                size_t size = 0, written = 0, labels_end = 0;
                // Starts at -1, which is neither expected answer, so a flag that was never written
                // fails.
                int overflow = 0, apart = -1;
                kestrum_sprint_objid_parts(&buffer, &size, &written, &overflow, oid.data(), oid.size(),
                                           format, &labels_end, &apart);
                EXPECT_EQ(apart, c.apart ? 1 : 0) << c.oid << " format " << format << " round " << round;
                kestrum_free(buffer);
            }
        }
    }
}

TEST_F(Print, OidPrinterFollowsTheGrowthContract) {
    std::vector<kestrum_oid> oid = parse("sysDescr.0");
    kestrum_ds_set_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT, KESTRUM_OID_OUTPUT_FULL);
    const std::string full = ".iso.org.dod.internet.mgmt.mib-2.system.sysDescr.0";

    // Not allowed to grow: cut to fit, NUL-terminated, overflow reported,
    // and the node is still found.
    uint8_t fixed[17];
    // The array has one byte more than the size given to the printer; that byte must still be 'x'
    // afterwards, which shows nothing was written past the end.
    std::memset(fixed, 'x', sizeof fixed);
    uint8_t *buffer = fixed;
    size_t size = 16, written = 0;
    int overflow = 0;
    kestrum_mib_node *node =
        kestrum_sprint_realloc_objid_tree(&buffer, &size, &written, 0, &overflow, oid.data(), oid.size());
    EXPECT_EQ(buffer, fixed);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(overflow, 1);
    // Sixteen bytes hold 15 characters and the NUL, so the text ends as ".iso.org.dod.in"; written
    // counts what was stored, not what was wanted.
    EXPECT_EQ(written, 15u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(fixed)), full.substr(0, 15));
    EXPECT_EQ(fixed[16], 'x');
    EXPECT_STREQ(node->label, "sysDescr");

    // Room for the NUL alone: the text is cut to nothing, and terminated.
    fixed[0] = 'x';
    size = 1;
    written = 0;
    overflow = 0;
    kestrum_sprint_realloc_objid_tree(&buffer, &size, &written, 0, &overflow, oid.data(), oid.size());
    EXPECT_EQ(overflow, 1);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(fixed[0], 0);

    // An empty OID prints as nothing, terminated all the same.
    fixed[0] = 'x';
    // overflow is still 1 from the call before and is cleared, so that the 0 checked below says
    // something about this call. written is 0 already.
    size = 16;
    overflow = 0;
    kestrum_sprint_realloc_objid_tree(&buffer, &size, &written, 0, &overflow, oid.data(), 0);
    EXPECT_EQ(overflow, 0);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(fixed[0], 0);

    // Text goes at *written, after what is there, growing the buffer.
    buffer = static_cast<uint8_t *>(kestrum_malloc(4));
    // Three bytes: the text "ab" and its NUL. written stays at 2, so the new text starts on the
    // NUL and replaces it.
    std::memcpy(buffer, "ab", 3);
    size = 4;
    written = 2;
    overflow = 0;
    kestrum_sprint_realloc_objid_tree(&buffer, &size, &written, 1, &overflow, oid.data(), oid.size());
    EXPECT_EQ(overflow, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer)), "ab" + full);
    // The path has 50 characters, so written becomes 52 and the buffer needs at least 53 bytes
    // with the NUL.
    EXPECT_EQ(written, 2 + full.size());
    EXPECT_GT(size, written);

    // A buffer handed in with known size 0 is grown before the first byte.
    size = 0;
    written = 0;
    kestrum_sprint_realloc_objid_tree(&buffer, &size, &written, 1, &overflow, oid.data(), oid.size());
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer)), full);
    EXPECT_GT(size, written);
    kestrum_free(buffer);

    // A null buffer of size 0 is allocated on first use.
    buffer = nullptr;
    size = written = 0;
    // The overflow pointer may be null when the caller does not want to know.
    kestrum_sprint_realloc_objid_tree(&buffer, &size, &written, 1, nullptr, oid.data(), oid.size());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer)), full);
    kestrum_free(buffer);

    // ... but not when growing is not allowed: nothing written, no crash.
    buffer = nullptr;
    size = written = 0;
    overflow = 0;
    kestrum_sprint_realloc_objid_tree(&buffer, &size, &written, 0, &overflow, oid.data(), oid.size());
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(written, 0u);
    // Losing the whole text counts as overflow too, so a caller can tell this from an OID that
    // prints as nothing.
    EXPECT_EQ(overflow, 1);
}

// ---- values, rule by rule ----

TEST_F(Print, IntegersByEnumerationHintOrNumber) {
    // A label wins where the enumeration has the number: 2 gives down, while 7 has no label and
    // stays a number. The hint of ktHundredths shifts the decimal point by two places and pads
    // with zeros, so -5 becomes -0.05. Units such as seconds appear in full form only.
    check({
        {"ktEnum.0", Value::integer(2), "down", "INTEGER: down(2)"},
        {"ktEnum.0", Value::integer(7), "7", "INTEGER: 7"},
        {"ktTruth.0", Value::integer(1), "true", "INTEGER: true(1)"},
        {"ktInteger32.0", Value::integer(-5), "-5", "INTEGER: -5 seconds"},
        {"ktHundredths.0", Value::integer(1234), "12.34", "INTEGER: 12.34"},
        {"ktHundredths.0", Value::integer(-5), "-0.05", "INTEGER: -0.05"},
        {"ktHexWord.0", Value::integer(255), "ff", "INTEGER: ff"},
        {"", Value::integer(2), "2", "INTEGER: 2"},
    });
}

// A hint is used if the octets fit it; otherwise they print as text when they are readable, with
// tab, CR and LF counted as such, and as hex when not. The zero octet in 61 00 62 therefore forces
// hex even for a display string. In the date, 0x07E8 is 2024, and the eight-octet form simply ends
// before the time zone.
TEST_F(Print, OctetStringsByHintTextOrHex) {
    check({
        {"ktDisplayString.0", Value::text("hello world"), "hello world", "STRING: hello world"},
        {"ktDisplayString.0", Value::bytes(KESTRUM_ASN_OCTET_STRING, {'a', 0, 'b'}), "61 00 62",
         "Hex-STRING: 61 00 62"},
        {"ktOctets.0", Value::text("abc\t\r\n"), "abc\t\r\n", "STRING: abc\t\r\n"},
        {"ktOctets.0", Value::bytes(KESTRUM_ASN_OCTET_STRING, {0x00, 0x1A, 0xFF}), "00 1A FF",
         "Hex-STRING: 00 1A FF"},
        {"ktOctets.0", Value::text(""), "", "STRING: "},
        {"ktMacAddress.0", Value::bytes(KESTRUM_ASN_OCTET_STRING, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}),
         "00:1a:2b:3c:4d:5e", "STRING: 00:1a:2b:3c:4d:5e"},
        {"ktDateAndTime.0",
         Value::bytes(KESTRUM_ASN_OCTET_STRING, {0x07, 0xE8, 1, 15, 13, 30, 15, 0, '+', 2, 0}),
         "2024-1-15,13:30:15.0,+2:0", "STRING: 2024-1-15,13:30:15.0,+2:0"},
        {"ktDateAndTime.0", Value::bytes(KESTRUM_ASN_OCTET_STRING, {0x07, 0xE8, 1, 15, 13, 30, 15, 0}),
         "2024-1-15,13:30:15.0", "STRING: 2024-1-15,13:30:15.0"},
        {"ktDottedQuad.0", Value::bytes(KESTRUM_ASN_OCTET_STRING, {192, 168, 1, 10}), "192.168.1.10",
         "STRING: 192.168.1.10"},
        {"", Value::text("plain"), "plain", "STRING: plain"},
    });
}

// Bit 0 is the highest bit of the first octet: in 80 40 the bits set are 0 and 8 + 1 = 9, hence
// first and tenth. A set bit without a label prints as its number, like the 2 in A0. With 06 40 on
// the wire the leading 6 is not data; 40 sets bit 1.
TEST_F(Print, BitsByLabelsOrNumbers) {
    check({
        {"ktBits.0", Value::bytes(KESTRUM_ASN_OCTET_STRING, {0x80, 0x40}), "first tenth",
         "BITS: 80 40 first(0) tenth(9)"},
        {"ktBits.0", Value::bytes(KESTRUM_ASN_OCTET_STRING, {0xA0}), "first 2", "BITS: A0 first(0) 2"},
        {"ktBits.0", Value::bytes(KESTRUM_ASN_OCTET_STRING, {0x00}), "", "BITS: 00"},
        // A BIT STRING on the wire leads with its count of unused bits.
        {"ktBits.0", Value::bytes(KESTRUM_ASN_BIT_STRING, {0x06, 0x40}), "second", "BITS: 40 second(1)"},
        {"", Value::bytes(KESTRUM_ASN_BIT_STRING, {0x00, 0x41}), "1 7", "BITS: 41 1 7"},
    });
    // sprint_realloc_bitstring with its own labels, hint and units.
    Value value = Value::bytes(KESTRUM_ASN_BIT_STRING, {0x06, 0xC0});
    // The list is linked through its first member, so the second label is built before the first
    // one can point to it. Both must stay alive during the calls.
    kestrum_mib_enum second{nullptr, 1, "two"};
    kestrum_mib_enum first{&second, 0, "one"};
    for (int quick : {1, 0}) {
        // The printer is called directly and not through render, so the flag has to be set here.
        kestrum_ds_set_boolean(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_QUICK_PRINT, quick);
        uint8_t *buffer = nullptr;
        size_t size = 0, written = 0;
        ASSERT_EQ(
            sprint_realloc_bitstring(&buffer, &size, &written, 1, &value.variable, &first, nullptr, "flags"),
            1);
        // 0xC0 sets bits 0 and 1. The octet, the bit numbers and the units belong to the full form
        // only.
        EXPECT_STREQ(reinterpret_cast<char *>(buffer), quick ? "one two" : "BITS: C0 one(0) two(1) flags");
        kestrum_free(buffer);
    }
}

TEST_F(Print, NullAndObjectIdentifiers) {
    check({
        {"ktObjectId.0", Value(KESTRUM_ASN_NULL, nullptr, 0), "", "NULL"},
        {"ktObjectId.0", Value::oid({1, 3, 6, 1, 2, 1, 1, 1, 0}), "sysDescr.0", "OID: sysDescr.0"},
        {"ktObjectId.0", Value::oid({}), "", "OID: "},
    });
    // An OID as a value follows the same output format as an OID as a name, in quick and in full
    // form. The format left set at the end is reset by the next SetUp.
    kestrum_ds_set_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT, KESTRUM_OID_OUTPUT_NUMERIC);
    EXPECT_EQ(render("ktObjectId.0", Value::oid({1, 3, 6, 1, 2, 1, 1, 1, 0}), true), ".1.3.6.1.2.1.1.1.0");
    kestrum_ds_set_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT, KESTRUM_OID_OUTPUT_MODULE);
    EXPECT_EQ(render("ktObjectId.0", Value::oid({1, 3, 6, 1, 2, 1, 1, 1, 0}), false),
              "OID: SNMPv2-MIB::sysDescr.0");
}

// Timeticks are hundredths of a second: 8640000 is exactly one day, in the singular. 26560305 is
// 265603.05 seconds; less three days that is 6403.05, or 1:46:43.05. An address that is not four
// octets long falls back to hex. Gauge32 and Unsigned32 share a type tag here, so the object
// decides which word is printed.
TEST_F(Print, AddressesCountersAndTime) {
    check({
        {"ktIpAddress.0", Value::bytes(KESTRUM_ASN_IPADDRESS, {192, 168, 1, 10}), "192.168.1.10",
         "IpAddress: 192.168.1.10"},
        {"ktIpAddress.0", Value::bytes(KESTRUM_ASN_IPADDRESS, {192, 168, 1}), "C0 A8 01",
         "IpAddress: C0 A8 01"},
        {"ktCounter32.0", Value::unsigned32(KESTRUM_ASN_COUNTER32, 4294967295u), "4294967295",
         "Counter32: 4294967295"},
        {"ktGauge32.0", Value::unsigned32(KESTRUM_ASN_GAUGE32, 5), "5", "Gauge32: 5 octets"},
        {"ktUnsigned32.0", Value::unsigned32(KESTRUM_ASN_GAUGE32, 5), "5", "Unsigned32: 5"},
        {"ktUInteger32.0", Value::unsigned32(KESTRUM_ASN_UINTEGER32, 7), "7", "UInteger32: 7"},
        {"ktCounter64.0", Value::counter64(KESTRUM_ASN_COUNTER64, UINT64_MAX), "18446744073709551615",
         "Counter64: 18446744073709551615"},
        {"ktTimeTicks.0", Value::unsigned32(KESTRUM_ASN_TIMETICKS, 360), "0:00:03.60",
         "Timeticks: (360) 0:00:03.60"},
        {"ktTimeTicks.0", Value::unsigned32(KESTRUM_ASN_TIMETICKS, 8640000), "1 day, 0:00:00.00",
         "Timeticks: (8640000) 1 day, 0:00:00.00"},
        {"ktTimeTicks.0", Value::unsigned32(KESTRUM_ASN_TIMETICKS, 26560305), "3 days, 1:46:43.05",
         "Timeticks: (26560305) 3 days, 1:46:43.05"},
    });
}

TEST_F(Print, OpaqueAndTheValuesWrappedInIt) {
    // 1.5 is exact in binary, while 0.1 is not and must still come out as 0.1 without a tail of
    // digits. The -5 further down is stored as its unsigned bit pattern, and only the Int64 type
    // makes it print as negative.
    float one_and_half = 1.5f;
    double tenth = 0.1;
    check({
        {"ktOpaque.0", Value::bytes(KESTRUM_ASN_OPAQUE, {0x01, 0x02}), "01 02", "OPAQUE: 01 02"},
        {"ktOpaque.0", Value(KESTRUM_ASN_OPAQUE_FLOAT, &one_and_half, sizeof one_and_half), "1.5",
         "Opaque: Float: 1.5"},
        {"ktOpaque.0", Value(KESTRUM_ASN_OPAQUE_DOUBLE, &tenth, sizeof tenth), "0.1", "Opaque: Double: 0.1"},
        {"ktOpaque.0", Value::counter64(KESTRUM_ASN_OPAQUE_I64, static_cast<uint64_t>(-5)), "-5",
         "Opaque: Int64: -5"},
        {"ktOpaque.0", Value::counter64(KESTRUM_ASN_OPAQUE_U64, UINT64_MAX), "18446744073709551615",
         "Opaque: UInt64: 18446744073709551615"},
        {"ktOpaque.0", Value::counter64(KESTRUM_ASN_OPAQUE_COUNTER64, 42), "42", "Opaque: Counter64: 42"},
    });
}

TEST_F(Print, ExceptionsAndUnknownTypes) {
    // The exceptions carry their meaning in the type and have no value, so both forms give the
    // same sentence whatever the object is. A type the printer does not know shows its tag and its
    // octets in hex, also the same in both forms.
    check({
        {"sysDescr.0", Value(KESTRUM_ASN_NO_SUCH_OBJECT, nullptr, 0),
         "No Such Object available on this agent at this OID",
         "No Such Object available on this agent at this OID"},
        {"sysDescr.0", Value(KESTRUM_ASN_NO_SUCH_INSTANCE, nullptr, 0),
         "No Such Instance currently exists at this OID", "No Such Instance currently exists at this OID"},
        {"sysDescr.0", Value(KESTRUM_ASN_END_OF_MIB_VIEW, nullptr, 0),
         "No more variables left in this MIB View (It is past the end of the MIB tree)",
         "No more variables left in this MIB View (It is past the end of the MIB tree)"},
        {"", Value::bytes(0x45, {0x01}), "Unknown type 0x45: 01", "Unknown type 0x45: 01"},
    });
}

TEST_F(Print, AValueThatDoesNotFitTheObjectsSyntaxIsRenderedByItsType) {
    // The value's own type decides how it is printed, so the text 'x' on an enumeration is not
    // forced into a number. The words about the wrong type appear in full form only; quick output
    // gives just the value.
    check({
        {"ktEnum.0", Value::text("x"), "x", "Wrong Type (should be INTEGER): STRING: x"},
        {"ktDisplayString.0", Value::integer(3), "3", "Wrong Type (should be OCTET STRING): INTEGER: 3"},
        // A node without a syntax (a group) gives no such word.
        {"system.77", Value::integer(3), "3", "INTEGER: 3"},
    });
}

TEST_F(Print, AValueOfTheWrongSizeFails) {
    int ok = 1;
    // Two octets where an INTEGER needs four. The printer must check the length before reading, as
    // reading a whole integer would run past the stored bytes.
    Value short_integer(KESTRUM_ASN_INTEGER, "\x01\x02", 2);
    EXPECT_EQ(render("ktEnum.0", short_integer, true, &ok), "(invalid value)");
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(render("", Value(KESTRUM_ASN_COUNTER64, nullptr, 0), false, &ok), "(invalid value)");
    EXPECT_EQ(ok, 0);
    // With no buffer, size or count to write to, the call reports failure instead of following the
    // null pointers.
    EXPECT_EQ(sprint_realloc_value(nullptr, nullptr, nullptr, 1, nullptr, 0, &short_integer.variable), 0);
}

TEST_F(Print, ValuePrinterFollowsTheGrowthContract) {
    // Quick form prints the bare text, so the lengths below are those of the 5000 characters with
    // no type word in front.
    kestrum_ds_set_boolean(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_QUICK_PRINT, 1);
    std::string long_text(5000, 'q');
    Value value = Value::text(long_text);

    // Grows a buffer handed in with known size 0 (the module's way).
    auto *buffer = static_cast<uint8_t *>(kestrum_malloc(32));
    buffer[0] = 0;
    size_t size = 0, written = 0;
    ASSERT_EQ(sprint_realloc_value(&buffer, &size, &written, 1, nullptr, 0, &value.variable), 1);
    EXPECT_EQ(written, 5000u);
    // 5000 characters and the NUL.
    EXPECT_GE(size, 5001u);
    EXPECT_EQ(std::strlen(reinterpret_cast<char *>(buffer)), 5000u);

    // Without growing: cut, NUL-terminated, failure, buffer kept.
    uint8_t *kept = buffer;
    size_t kept_size = size;
    // Leaves the last 100 bytes: 99 characters fit and the NUL takes the final byte, which is why
    // written ends at kept_size - 1. The position lies inside the buffer because its size is at
    // least 5001.
    written = kept_size - 100;
    EXPECT_EQ(sprint_realloc_value(&buffer, &size, &written, 0, nullptr, 0, &value.variable), 0);
    EXPECT_EQ(buffer, kept);
    EXPECT_EQ(size, kept_size);
    EXPECT_EQ(written, kept_size - 1);
    EXPECT_EQ(buffer[kept_size - 1], 0);
    kestrum_free(buffer);

    // Nothing to write still leaves a NUL at the start.
    uint8_t small[4] = {'z', 'z', 'z', 'z'};
    // The heap buffer has been released by now. An array on the stack will do here because growing
    // is not allowed, so the printer must not reallocate it.
    buffer = small;
    size = sizeof small;
    written = 0;
    Value null_value(KESTRUM_ASN_NULL, nullptr, 0);
    // A NULL value has no text in quick form; that counts as success, not as an overflow.
    EXPECT_EQ(sprint_realloc_value(&buffer, &size, &written, 0, nullptr, 0, &null_value.variable), 1);
    EXPECT_EQ(small[0], 0);
}

TEST(PrintNumbers, SixtyFourBitDecimal) {
    // Room for the longest results: 20 digits, or a minus sign and 19 digits, and the NUL.
    char text[21];
    kestrum_counter64 value{UINT64_MAX};
    printU64(text, &value);
    EXPECT_STREQ(text, "18446744073709551615");
    // The same 64 bits read as signed: all ones is -1.
    printI64(text, &value);
    EXPECT_STREQ(text, "-1");
    // The magnitude of this value, 2^63, does not fit in a signed 64-bit integer, so a printer
    // that simply negates the number first would overflow.
    value.value = static_cast<uint64_t>(std::numeric_limits<int64_t>::min());
    printI64(text, &value);
    EXPECT_STREQ(text, "-9223372036854775808");
    // Zero must still produce one digit, which a loop that runs while the value is non-zero would
    // miss.
    value.value = 0;
    printU64(text, &value);
    EXPECT_STREQ(text, "0");
}

// ---- display hints on their own ----

std::string hinted(const char *hint, std::vector<uint8_t> data) {
    kestrum::print::OctetHint parsed;
    // The order matters: a hint must be parsed before data can be checked against it, and
    // rendering is reached only when both succeed. Either failure gives the same marker text.
    if (!parsed.parse(hint) || !parsed.fits(data)) return "(not used)";
    uint8_t *buffer = nullptr;
    size_t size = 0, written = 0;
    kestrum::print::TextSink sink(&buffer, &size, &written, true);
    parsed.render(sink, data);
    // Empty data may leave the buffer unallocated, which counts as an empty text.
    std::string text = buffer != nullptr ? std::string(reinterpret_cast<char *>(buffer), written) : "";
    kestrum_free(buffer);
    return text;
}

TEST(DisplayHint, OctetStringHintsFollowRfc2579) {
    // A separator stands between groups and is dropped after the last one, so three octets give
    // two colons.
    EXPECT_EQ(hinted("1x:", {0x00, 0x0a, 0xff}), "00:0a:ff");
    EXPECT_EQ(hinted("1d.", {1, 2, 3, 4}), "1.2.3.4");  // the last one applies again
    EXPECT_EQ(hinted("2x", {1, 2, 3}), "010203");       // a short last group
    EXPECT_EQ(hinted("2d", {0x01, 0x00}), "256");       // octets read big-endian
    EXPECT_EQ(hinted("1o", {8}), "10");
    EXPECT_EQ(hinted("*1d./1d", {3, 10, 11, 12, 5}), "10.11.12/5");  // repeat with a terminator
    EXPECT_EQ(hinted("*1d./1d", {0, 7}), "/7");                      // zero repeats still end with it
    EXPECT_EQ(hinted("3a-", {'a', 'b', 'c', 'd'}), "abc-d");
    EXPECT_EQ(hinted("255t", {0xC3, 0xA9}), "\xC3\xA9");
    EXPECT_EQ(hinted("1x:", {}), "");
    // Hints that are not used.
    for (const char *bad : {"", "x", "1q", "0x", "*x", "1"}) EXPECT_EQ(hinted(bad, {1}), "(not used)") << bad;
    // A readable letter followed by a control character: one unsuitable octet rules the hint out
    // for the whole value.
    EXPECT_EQ(hinted("255a", {'a', 0x01}), "(not used)");
    EXPECT_EQ(hinted("255t", {0xC3}), "(not used)");  // cut UTF-8
    // Nine octets need 72 bits, more than a 64-bit number holds, so the hint is refused rather
    // than printing a shortened number.
    EXPECT_EQ(hinted("9d", {1, 2, 3, 4, 5, 6, 7, 8, 9}), "(not used)");
}

std::string integer_hinted(const char *hint, int64_t value) {
    uint8_t *buffer = nullptr;
    size_t size = 0, written = 0;
    kestrum::print::TextSink sink(&buffer, &size, &written, true);
    // A refused hint may leave the buffer null, so the text is built from it only when the hint
    // was used; freeing null afterwards is harmless.
    bool used = kestrum::print::render_integer_hint(sink, hint, value);
    std::string text = used ? std::string(reinterpret_cast<char *>(buffer), written) : "(not used)";
    kestrum_free(buffer);
    return text;
}

TEST(DisplayHint, IntegerHints) {
    EXPECT_EQ(integer_hinted("d", -42), "-42");
    EXPECT_EQ(integer_hinted("d-2", 1234), "12.34");
    // With fewer digits than decimal places, zeros are put in front: 5 with two places is 0.05,
    // and -12 with three is -0.012.
    EXPECT_EQ(integer_hinted("d-2", 5), "0.05");
    EXPECT_EQ(integer_hinted("d-3", -12), "-0.012");
    EXPECT_EQ(integer_hinted("d-1", 10), "1.0");
    EXPECT_EQ(integer_hinted("x", 255), "ff");
    EXPECT_EQ(integer_hinted("o", 8), "10");
    EXPECT_EQ(integer_hinted("b", 5), "101");
    // Negative numbers in other bases print as a sign and a magnitude, not as two's complement.
    // The 64-bit parameter leaves room for the magnitude 2^31, which a 32-bit signed integer could
    // not hold.
    EXPECT_EQ(integer_hinted("x", INT32_MIN), "-80000000");
    // Decimal places need digits after the dash and go with d alone, so "d-", "d-x" and "x-2" are
    // refused, as are an unknown letter, an empty hint and trailing characters.
    for (const char *bad : {"", "q", "d-", "d-x", "x-2", "dd"})
        EXPECT_EQ(integer_hinted(bad, 1), "(not used)") << bad;
}

}  // namespace
