// The extension module's text helpers that no request reaches on its own
// terms: the numeric OID scanner, the iid parser, the cutting of printed
// names into tag and iid, and the type table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../client_intf/oid_text.h"

namespace {

// Runs the scanner on a buffer of 130 and checks its result code. The components come back only
// when 1 is expected, so callers that expect 0 or -1 ignore the return value. The start value 99
// shows up as a wrong length if the scanner never sets count, and it still keeps the copy inside
// the 130 elements.
std::vector<kestrum_oid> scan(const char *text, int expected_result, size_t capacity = 128) {
    kestrum_oid out[130] = {};
    size_t count = 99;
    EXPECT_EQ(scan_numeric_oid(text, out, &count, capacity), expected_result) << text;
    return {out, out + (expected_result == 1 ? count : 0)};
}

TEST(ScanNumericOid, ReadsDottedDecimal) {
    EXPECT_EQ(scan(".1.3.6.1.2.1.1.1.0", 1), (std::vector<kestrum_oid>{1, 3, 6, 1, 2, 1, 1, 1, 0}));
    EXPECT_EQ(scan("1.3.6", 1), (std::vector<kestrum_oid>{1, 3, 6}));
    // 4294967295 is 2^32 - 1, the largest component accepted; one more is refused in
    // RefusesWhatNoOidCanHold.
    EXPECT_EQ(scan("4294967295", 1), (std::vector<kestrum_oid>{4294967295u}));
    // Like "%lu": white space and a plus sign before the number, anything after it.
    EXPECT_EQ(scan(" 5.+6.7 ", 1), (std::vector<kestrum_oid>{5, 6, 7}));
}

// Empty text is one empty component, and a trailing or doubled dot adds a 0. A single leading dot
// adds nothing: ".1.3.6.1.2.1.1.1.0" above yields nine components, not ten.
TEST(ScanNumericOid, EmptyComponentsCountAsZero) {
    EXPECT_EQ(scan("", 1), (std::vector<kestrum_oid>{0}));
    EXPECT_EQ(scan("1.3.", 1), (std::vector<kestrum_oid>{1, 3, 0}));
    EXPECT_EQ(scan("1..3", 1), (std::vector<kestrum_oid>{1, 0, 3}));
}

// The result 0 means "not a number, try it as a name", which differs from -1, a numeric OID that
// cannot be held.
TEST(ScanNumericOid, AnyLetterMakesItANameNotANumber) {
    scan("1.3.x", 0);
    scan("sysDescr.0", 0);
    scan(".iso.3", 0);
}

TEST(ScanNumericOid, RefusesWhatNoOidCanHold) {
    scan("4294967296", -1);  // would wrap to 0
    scan("1.-1", -1);        // would wrap to 4294967295
    std::string long_oid = "1";
    for (int i = 0; i < 128; ++i) long_oid += ".1";  // 129 components
    scan(long_oid.c_str(), -1);
    // Three components against a capacity of 2: the limit is the capacity passed in, not a fixed
    // 128.
    scan("1.2.3", -1, 2);
    scan("1.99999999999.x", 0);  // a letter makes it a name, whatever its numbers
}

// Unlike scan_numeric_oid, which reads "1..3" as 1, 0, 3, append_iid drops empty parts, so "1..2."
// appends just 1 and 2. A part that is not empty always yields a number: "3abc" gives its leading
// 3, and "abc", with no leading digits, gives 0.
TEST(AppendIid, SkipsEmptyPartsAndReadsLeadingNumbers) {
    struct Case {
        const char *iid;
        std::vector<kestrum_oid> appended;
    } cases[] = {
        {"0", {0}}, {".5", {5}}, {"1..2.", {1, 2}}, {"10.0.0.1", {10, 0, 0, 1}}, {"3abc", {3}}, {"abc", {0}},
    };
    for (const Case &c : cases) {
        // One element is already in place and length is 1, so the test also shows that parts are
        // added behind existing content: the comparison starts at oid + 1.
        kestrum_oid oid[128] = {7};
        size_t length = 1;
        ASSERT_TRUE(append_iid(c.iid, oid, &length, 128)) << c.iid;
        std::vector<kestrum_oid> got(oid + 1, oid + length);
        EXPECT_EQ(got, c.appended) << c.iid;
    }
}

TEST(AppendIid, RefusesToOverflowTheBuffer) {
    // Three of the four slots are taken, so "1" would still fit and "2" would not.
    kestrum_oid oid[4] = {1, 3, 6};
    size_t length = 3;
    EXPECT_FALSE(append_iid("1.2", oid, &length, 4));
    // The length is set again because the test assumes nothing about its value after a refused
    // call. With one slot free, the next refusal is due to the number, which exceeds 32 bits, and
    // not to a lack of room.
    length = 3;
    EXPECT_FALSE(append_iid("99999999999", oid, &length, 4));
}

// One text with its flags and the expected cut. An empty iid and a null iid are different results:
// "sysDescr" has a tag and an empty iid, while ".5" under LABEL_NUMERIC has neither.
struct SplitCase {
    const char *text;
    int flags;
    const char *tag;  // null: no tag
    const char *iid;  // null: no iid
};

TEST(SplitLabelIid, CutsEveryFormTheRequestsUse) {
    // The same text can cut differently by flags: ".1.3.6.1.2.1.1.1.0" gives the whole prefix as
    // tag with LABEL_LONG_NAMES and LABEL_NUMERIC, but just "1" with LABEL_NUMERIC alone. With
    // LABEL_LONG_NAMES and LABEL_NON_LEAF, a root label followed only by numbers becomes its
    // number, so ".iso.3.6.1.99" turns into ".1.3.6.1.99"; ".iso.org.6" keeps its labels because
    // "org" is not a number.
    const SplitCase cases[] = {
        // Short form.
        {"sysDescr.0", 0, "sysDescr", "0"},
        {"ipAdEntIfIndex.10.0.0.1", 0, "ipAdEntIfIndex", "10.0.0.1"},
        {"sysDescr", 0, "sysDescr", ""},
        {"SNMPv2-MIB::sysDescr.0", 0, "SNMPv2-MIB::sysDescr", "0"},
        // Full names from the root.
        {".iso.org.dod.internet.mgmt.mib-2.system.sysDescr.0", LABEL_LONG_NAMES,
         ".iso.org.dod.internet.mgmt.mib-2.system.sysDescr", "0"},
        // Numeric, as the requests ask for it (long names with numbers).
        {".1.3.6.1.2.1.1.1.0", LABEL_LONG_NAMES | LABEL_NUMERIC, ".1.3.6.1.2.1.1.1", "0"},
        // The numeric split alone takes the component before the instance.
        {".1.3.6.1.2.1.1.1.0", LABEL_NUMERIC, "1", "0"},
        {".1.3", LABEL_NUMERIC, "1", "3"},
        {".5", LABEL_NUMERIC, nullptr, nullptr},
        {".1.3.x.4", LABEL_NUMERIC, nullptr, nullptr},
        // Nothing to cut.
        {"", 0, nullptr, nullptr},
        {".1.3.6.1.4.1.9", 0, nullptr, nullptr},
        {"", LABEL_NUMERIC, nullptr, nullptr},
        // A name the tree has no type for stays whole.
        {"enterprises.99998.1.0", LABEL_NON_LEAF, "enterprises.99998.1.0", ""},
        {".iso.3.6.1.99", LABEL_LONG_NAMES | LABEL_NON_LEAF, ".1.3.6.1.99", ""},
        {".ccitt.5", LABEL_LONG_NAMES | LABEL_NON_LEAF, ".0.5", ""},
        {".joint-iso-ccitt.5", LABEL_LONG_NAMES | LABEL_NON_LEAF, ".2.5", ""},
        {".iso.org.6", LABEL_LONG_NAMES | LABEL_NON_LEAF, ".iso.org.6", ""},
    };
    for (const SplitCase &c : cases) {
        // split_label_iid takes a writable pointer, so it works on a copy; the string literal
        // itself must not be written to. The copy lives until the checks below are done.
        std::string text = c.text;
        label_split split = split_label_iid(text.data(), c.flags);
        SCOPED_TRACE(std::string(c.text) + " flags " + std::to_string(c.flags));
        if (c.tag) {
            // The fatal form of the check stops the test before a null pointer reaches the
            // std::string constructor.
            ASSERT_NE(split.tag, nullptr);
            EXPECT_EQ(std::string(split.tag, split.tag_length), c.tag);
        } else {
            EXPECT_EQ(split.tag, nullptr);
        }
        if (c.iid) {
            ASSERT_NE(split.iid, nullptr);
            EXPECT_STREQ(split.iid, c.iid);
        } else {
            EXPECT_EQ(split.iid, nullptr);
        }
    }
}

// The printer tells where a name's labels end. Any point after which only
// ".n" numbers follow is a true hint, and every true hint must cut the name
// exactly as the scan of the whole text does, under every flag.
TEST(SplitLabelIid, APrintersHintCutsAsTheWholeScanDoes) {
    const char *names[] = {
        "sysDescr.0",
        "sysDescr",
        "ipAdEntIfIndex.10.0.0.1",
        "SNMPv2-MIB::sysDescr.0",
        ".iso.org.dod.internet.mgmt.mib-2.system.sysDescr.0",
        ".iso.org.dod.internet.mgmt.mib-2.ip.ipAddrTable.ipAddrEntry.ipAdEntIfIndex.10.0.0.1",
        "enterprises.99999.1.1.1.2.429",
        ".iso.3.6.1.99",
        ".ccitt.5",
        ".joint-iso-ccitt.5.6",
        ".iso.org.6",
        "mib-2.1",
        "x25.1.2",
        ".1.3.6.1.2.1.1.1.0",
        ".5",
    };
    const int flag_sets[] = {0,
                             LABEL_LONG_NAMES,
                             LABEL_NON_LEAF,
                             LABEL_LONG_NAMES | LABEL_NON_LEAF,
                             LABEL_NUMERIC,
                             LABEL_LONG_NAMES | LABEL_NUMERIC};
    // Tells whether a position is a true hint: either the end of the text, or a dot with only
    // digits and dots behind it and no dot at the very end. For "sysDescr.0" positions 8 and 10
    // qualify, but 9 does not, as it points at the digit. In "x25.1.2" position 1 is followed by
    // digits and dots only, yet it lies inside a label and is refused because it is not a dot.
    auto only_numbers_from = [](const std::string &text, size_t at) {
        for (size_t i = at; i < text.size(); ++i)
            if (text[i] != '.' && !isdigit(static_cast<unsigned char>(text[i]))) return false;
        return at == text.size() || (text[at] == '.' && text.back() != '.');
    };
    for (const char *name : names) {
        for (int flags : flag_sets) {
            // The reference cut comes from the overload without a hint, once per name and flag
            // set. It stays valid through the hint loop because plain is not touched again.
            std::string plain = name;
            label_split expected = split_label_iid(plain.data(), flags);
            for (size_t hint = 0; hint <= plain.size(); ++hint) {
                // Tests the untouched literal instead of plain, since plain has already been
                // handed to a function that may write to it.
                if (!only_numbers_from(name, hint)) continue;
                // Each hint needs a fresh copy, or it would be cut from text that an earlier call
                // may have changed.
                std::string hinted = name;
                label_split got = split_label_iid(hinted.data(), hinted.size(), hint, flags);
                SCOPED_TRACE(std::string(name) + " flags " + std::to_string(flags) + " hint " +
                             std::to_string(hint));
                // Null must match null first; the string comparisons below read both sides.
                ASSERT_EQ(got.tag == nullptr, expected.tag == nullptr);
                ASSERT_EQ(got.iid == nullptr, expected.iid == nullptr);
                if (expected.tag) {
                    EXPECT_EQ(std::string(got.tag, got.tag_length),
                              std::string(expected.tag, expected.tag_length));
                    // The strlen call relies on the reference tag being null-terminated, so this
                    // line also ties tag_length to the place of that terminator.
                    EXPECT_EQ(got.tag_length, strlen(expected.tag));
                }
                if (expected.iid) {
                    EXPECT_EQ(std::string(got.iid, got.iid_length), expected.iid);
                    EXPECT_EQ(got.iid_length, strlen(expected.iid));
                }
            }
        }
    }
}

TEST(TypeTable, NamesByCode) {
    char name[TYPE_NAME_SIZE];
    EXPECT_EQ(type_code_to_str(2, name), 1);
    EXPECT_STREQ(name, "OCTETSTR");
    EXPECT_EQ(type_code_to_str(129, name), 1);
    EXPECT_STREQ(name, "NOSUCHINSTANCE");
    // For an unknown code the name must become empty. The buffer still holds "NOSUCHINSTANCE" when
    // the loop begins, so leftover text would be noticed. 258 is 256 + 2 and would pass for
    // OCTETSTR if the code were cut to 8 bits.
    for (int code : {0, 13, 17, 19, 256, 258}) {
        EXPECT_EQ(type_code_to_str(code, name), 0) << code;
        EXPECT_STREQ(name, "") << code;
    }
}

TEST(TypeTable, CodesByNameInAnyCase) {
    // The code 0 means that no type matched. Close spellings need not share a code: "Counter" is 6
    // while "COUNTER32" and "counter64" are both 11, and "TICKS" is 8 while "TIMETICKS" is not
    // matched.
    const struct {
        const char *name;
        int code;
    } cases[] = {
        {"Counter", 6},
        {"COUNTER32", 11},
        {"counter64", 11},
        {"Integer32", 16},
        {"INTEGER64", 3},
        {"INT", 3},
        {"TIMETICKS", 0},
        {"TICKS", 8},
        {"OBJECT IDENTIFIER", 1},
        {"octet string", 2},
        {"IpAddress", 5},
        {"Gauge32", 7},
        {"Unsigned32", 15},
        {"NOSUCH", 0},
        {"TRAP-TYPE", 20},
        {"NOSUCHINSTANCE", 129},
        {"nosuchobject", 128},
        {"ENDOFMIBVIEW", 130},
        {"BITS", 12},
        {"UInteger32", 14},
        {"", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(type_from_str(c.name), c.code) << c.name;
    EXPECT_EQ(type_from_str(nullptr), 0);
}

// Lives at namespace scope because the log handler below is a lambda without captures, which could
// not reach a local variable.
std::vector<std::string> logged;

TEST(TypeTable, CodesByAsnTag) {
    EXPECT_EQ(__translate_asn_type(0x02), 3);
    EXPECT_EQ(__translate_asn_type(0x42), 7);  // Unsigned32 arrives as Gauge32
    EXPECT_EQ(__translate_asn_type(0x47), 14);
    EXPECT_EQ(__translate_asn_type(0x80), 128);
    EXPECT_EQ(__translate_asn_type(0x82), 130);

    // The values wrapped in an Opaque are Opaque values.
    for (int wrapped : {0x76, 0x78, 0x79, 0x7A, 0x7B}) EXPECT_EQ(__translate_asn_type(wrapped), 9) << wrapped;

    // An unhandled tag gives 0 and one line on standard error, with the tag in decimal: 0x45 is
    // 69.
    testing::internal::CaptureStderr();
    EXPECT_EQ(__translate_asn_type(0x45), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "translate_asn_type: unhandled asn type (69)\n");

    logged.clear();
    kestrum_set_log_handler([](int priority, const char *message) {
        logged.push_back(std::to_string(priority) + " " + message);
    });
    // Tag 0 takes another path than an unhandled tag: it reports through the log handler and still
    // returns 16.
    EXPECT_EQ(__translate_asn_type(0), 16);
    // The handler is removed before the assertions, because a failed ASSERT_EQ leaves the test at
    // once and would keep the handler installed for later tests.
    kestrum_set_log_handler(nullptr);
    ASSERT_EQ(logged.size(), 1u);
    // The whole message is compared, including "client_intf:179", so a change to that location
    // text has to be made here too.
    EXPECT_EQ(logged[0], "3 kestrum_assert asn_type != 0 failed client_intf:179 __translate_asn_type()");
}

}  // namespace
