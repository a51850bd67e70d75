// The MIB tree: loading through libsmi, the node fields, and the lookups.
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mib/smi_reader.h"
#include "mib_test_support.h"

using kestrum::mib::MibSources;
using kestrum_test::dotted;
using kestrum_test::LogCapture;
using kestrum_test::parse;

namespace {

// The test configuration, loaded once; the log lines of that load.
class Mib : public ::testing::Test {
protected:
    // Runs once for the suite, since loading is the costly part. The tree it installs is shared by
    // the whole process, so a test that replaces it has to put this configuration back. Without
    // the IETF modules it loads nothing and leaves the decision to SetUp.
    static void SetUpTestSuite() {
        if (!kestrum_test::have_ietf_mibs()) return;
        // Must exist before the load starts, as the messages of that load are what the tests later
        // search.
        LogCapture capture;
        kestrum::mib::replace_tree_for_tests(kestrum::mib::load_tree(kestrum_test::test_sources()));
        load_log() = capture.take();
    }
    void SetUp() override { REQUIRE_IETF_MIBS(); }

    // A static, because the framework makes a new fixture object for each test while the lines
    // come from the single load before them.
    static std::vector<std::string> &load_log() {
        static std::vector<std::string> lines;
        return lines;
    }
    // Counts the lines that hold all the parts, in any order. Parts spread over two lines do not
    // count, so a result of 1 means that one message carries file, line, module and reason
    // together, and that it was not repeated.
    static size_t logged(std::initializer_list<std::string> parts) {
        size_t found = 0;
        for (const std::string &line : load_log()) {
            bool all = true;
            for (const std::string &part : parts) all = all && line.find(part) != std::string::npos;
            if (all) ++found;
        }
        return found;
    }
    // Null when the label is unknown. Some tests dereference the result directly, so a label
    // missing from the test modules would crash them rather than fail an expectation.
    static kestrum_mib_node *node(const char *label) { return find_node(label, get_tree_head()); }
};

// ---- loading ----

TEST_F(Mib, ModulesAreFoundByTheNameTheyDeclare) {
    // KESTRUM-TEST-MIB lives in kestrum-test.txt, KESTRUM-OTHER-MIB in a file
    // without an extension that imports a convention from the first.
    kestrum_mib_node *enumerated = node("ktEnum");
    ASSERT_NE(enumerated, nullptr);
    EXPECT_STREQ(enumerated->module, "KESTRUM-TEST-MIB");
    kestrum_mib_node *mac = node("koMacAddress");
    ASSERT_NE(mac, nullptr);
    EXPECT_STREQ(mac->module, "KESTRUM-OTHER-MIB");
    ASSERT_NE(mac->display_hint, nullptr);
    EXPECT_STREQ(mac->display_hint, "1x:");
}

TEST_F(Mib, BrokenFilesAreReportedOnceWithModuleAndLineAndTheRestLoads) {
    EXPECT_EQ(logged({"KESTRUM-BROKEN-MIB.mib:22:", "MIB module KESTRUM-BROKEN-MIB", "syntax error"}), 1u);
    EXPECT_EQ(
        logged({"KESTRUM-BADIMPORT-MIB.mib:9:", "MIB module KESTRUM-BADIMPORT-MIB", "KESTRUM-MISSING-MIB"}),
        1u);
    // What does not need the missing import loads; what needs it loads untyped.
    ASSERT_NE(node("kiPresent"), nullptr);
    EXPECT_EQ(node("kiPresent")->type, KESTRUM_MIB_TYPE_INTEGER32);
    ASSERT_NE(node("kiMissingType"), nullptr);
    // The object keeps its place in the tree although its type could not be resolved; only the
    // type is lost.
    EXPECT_EQ(node("kiMissingType")->type, KESTRUM_MIB_TYPE_NONE);
    // The modules around the broken ones are complete.
    EXPECT_NE(node("sysDescr"), nullptr);
    EXPECT_NE(node("ktDateAndTime"), nullptr);
    // Nothing is logged about the base module that the others import from, so a broken file does
    // not spill complaints onto it.
    for (const std::string &line : load_log()) EXPECT_EQ(line.find("SNMPv2-SMI"), std::string::npos) << line;
}

TEST(MibLoading, AModuleAskedForButMissingIsReportedByName) {
    REQUIRE_IETF_MIBS();
    MibSources sources = kestrum_test::test_sources();
    // The flag tells whether a name comes from the default list. It alone separates the two
    // missing modules: the first is reported, the second is not.
    sources.modules = {
        {"KESTRUM-NOWHERE-MIB", false}, {"KESTRUM-ALSO-NOWHERE-MIB", true}, {"SNMPv2-MIB", true}};
    LogCapture capture;
    auto tree = kestrum::mib::load_tree(sources);
    EXPECT_EQ(capture.count({"KESTRUM-NOWHERE-MIB", "not found"}), 1u);
    // Missing modules of the default list are skipped silently.
    EXPECT_EQ(capture.count({"KESTRUM-ALSO-NOWHERE-MIB"}), 0u);
    EXPECT_FALSE(tree->find_label("sysDescr").empty());
}

TEST(MibLoading, TheFirstFolderWithTheModuleWinsAndAPathIsAFile) {
    REQUIRE_IETF_MIBS();
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char pattern[] = "/tmp/kestrum-mibs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string folder = pattern;
    // An earlier folder's module of the same name, in a file named otherwise.
    std::ofstream(folder + "/local-copy") << "KESTRUM-V1-MIB DEFINITIONS ::= BEGIN\n"
                                             "IMPORTS enterprises FROM RFC1155-SMI;\n"
                                             "kvLocalOnly OBJECT IDENTIFIER ::= { enterprises 99999 77 }\n"
                                             "END\n";
    MibSources sources;
    // The temporary folder comes first and wins over our_mibs, which holds a module of the same
    // name.
    sources.folders = {folder, kestrum_test::ietf_mibs(), kestrum_test::our_mibs()};
    sources.modules = {{"KESTRUM-V1-MIB", false}};
    auto tree = kestrum::mib::load_tree(sources);
    EXPECT_FALSE(tree->find_label("kvLocalOnly").empty());
    // The copy that wins replaces the module whole. Definitions found only in the later folder's
    // copy are not merged in.
    EXPECT_TRUE(tree->find_label("kvTrap").empty());

    // A list entry with a slash names the file itself.
    sources.modules = {{kestrum_test::our_mibs() + "/KESTRUM-V1-MIB.my", false},
                       {folder + "/nothing-here", false}};
    LogCapture capture;
    // The folders are unchanged, with the temporary one still first, so kvTrap can only appear if
    // the path bypasses the folder search.
    tree = kestrum::mib::load_tree(sources);
    EXPECT_FALSE(tree->find_label("kvTrap").empty());
    EXPECT_TRUE(tree->find_label("kvLocalOnly").empty());
    EXPECT_EQ(capture.count({"nothing-here", "cannot be read"}), 1u);
    std::filesystem::remove_all(folder);
}

TEST(MibLoading, AllLoadsEveryModuleOfTheFolders) {
    REQUIRE_IETF_MIBS();
    MibSources sources;
    sources.folders = {kestrum_test::ietf_mibs(), kestrum_test::our_mibs()};
    // No module is named, so whatever loads does so through this flag. The labels checked below
    // come from both folders.
    sources.all = true;
    LogCapture capture;
    auto tree = kestrum::mib::load_tree(sources);
    for (const char *label :
         {"usmAesCfb128Protocol", "snmpTargetAddrTable", "ktBits", "koMacAddress", "kvTrap"}) {
        EXPECT_FALSE(tree->find_label(label).empty()) << label;
    }
    // A crash is not among the problems of these folders.
    EXPECT_EQ(capture.count({"parser"}), 0u);
}

TEST(MibLoading, NoFoldersGiveTheBuiltInRootsAlone) {
    MibSources sources;
    sources.folders = {"/nonexistent/kestrum"};
    sources.modules = {{"SNMPv2-MIB", true}};
    LogCapture capture;
    auto tree = kestrum::mib::load_tree(sources);
    // The missing module is marked as a default and the missing folder is passed over, so the load
    // says nothing at all.
    EXPECT_TRUE(capture.take().empty());
    for (const char *label : {"ccitt", "iso", "joint-iso-ccitt", "org", "dod", "internet", "directory",
                              "mgmt", "mib-2", "transmission", "experimental", "private", "enterprises",
                              "security", "snmpV2", "snmpDomains", "snmpProxys", "snmpModules"}) {
        EXPECT_EQ(tree->find_label(label).size(), 1u) << label;
    }
    // Node 0 is the first root. The three roots are siblings with sub-identifiers in rising order,
    // and the chain ends in null after joint-iso-ccitt.
    EXPECT_EQ(tree->node(0)->subid, 0u);
    EXPECT_STREQ(tree->node(0)->label, "ccitt");
    EXPECT_STREQ(tree->node(0)->next_sibling->label, "iso");
    EXPECT_STREQ(tree->node(0)->next_sibling->next_sibling->label, "joint-iso-ccitt");
    EXPECT_EQ(tree->node(0)->next_sibling->next_sibling->next_sibling, nullptr);
    uint32_t enterprises = tree->find_label("enterprises").front();
    kestrum_oid oid[8];
    // The third argument is the capacity and the result the length: enterprises is 1.3.6.1.4.1,
    // six numbers in a room of eight.
    ASSERT_EQ(tree->oid_of(enterprises, oid, 8), 6u);
    EXPECT_EQ(std::vector<kestrum_oid>(oid, oid + 6), (std::vector<kestrum_oid>{1, 3, 6, 1, 4, 1}));
    // Built-in nodes belong to no module, so code that prints a module name has to allow for null
    // here.
    EXPECT_EQ(tree->node(enterprises)->module, nullptr);
}

// A file that makes the MIB parser die costs that module only.
TEST(MibLoading, AReaderCrashLeavesOutOnlyTheModuleItHappenedOn) {
    REQUIRE_IETF_MIBS();
    // When the reader runs inside this process, the injected crash would end the test program
    // itself. A value that starts with 0 counts as not set.
    if (const char *in_process = std::getenv("KESTRUM_MIB_IN_PROCESS"); in_process && in_process[0] != '0') {
        GTEST_SKIP() << "the reader runs in this process";
    }
    struct Case {
        bool while_reading;
        const char *expected_log;
    };
    // The two cases crash at different stages, and the log text tells them apart. In both, the
    // crash must cost KESTRUM-V1-MIB and nothing else.
    for (Case c : {Case{false, "the module is not loaded"}, Case{true, "they are left out"}}) {
        SCOPED_TRACE(c.expected_log);
        kestrum::mib::inject_reader_crash_for_tests(
            kestrum::mib::InjectedCrash{"KESTRUM-V1-MIB", c.while_reading});
        LogCapture capture;
        auto tree = kestrum::mib::load_tree(kestrum_test::test_sources());
        // Reset right after the load and ahead of the checks, because the injection is global and
        // would otherwise hit the loads of later tests.
        kestrum::mib::inject_reader_crash_for_tests(std::nullopt);
        EXPECT_EQ(capture.count({"KESTRUM-V1-MIB", c.expected_log}), 1u);
        EXPECT_TRUE(tree->find_label("kvTrap").empty());
        EXPECT_FALSE(tree->find_label("ktEnum").empty());
        EXPECT_FALSE(tree->find_label("sysDescr").empty());
    }
}

TEST(MibSourcesTest, LayersApplyInOrderAndPlusAppends) {
    // Marks names from the default list with a star, so one comparison covers both the order and
    // the origin of the modules.
    auto names = [](const MibSources &sources) {
        std::vector<std::string> out;
        for (const auto &module : sources.modules)
            out.push_back(module.name + (module.from_defaults ? "*" : ""));
        return out;
    };
    // Starts from a known state: values inherited from the caller's environment, or left by
    // another test, would change each result below.
    unsetenv("MIBS");
    unsetenv("MIBDIRS");
    kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_MIBS, nullptr);
    kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_MIBDIRS, nullptr);
    MibSources plain = kestrum::mib::configured_sources();
    EXPECT_EQ(plain.folders, kestrum::mib::default_mib_folders());
    EXPECT_EQ(plain.modules.size(), kestrum::mib::default_mib_modules().size());
    EXPECT_FALSE(plain.all);

    // The directive replaces, the environment appends to it.
    kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_MIBS, "A-MIB:B-MIB");
    setenv("MIBS", "+C-MIB", 1);
    EXPECT_EQ(names(kestrum::mib::configured_sources()),
              (std::vector<std::string>{"A-MIB", "B-MIB", "C-MIB"}));

    // The environment replaces the directive; ALL is a flag, not a module.
    setenv("MIBS", "D-MIB:ALL", 1);
    MibSources all = kestrum::mib::configured_sources();
    // ALL sets the flag and vanishes from the names, and the directive's A-MIB and B-MIB are gone
    // because this value has no plus sign.
    EXPECT_EQ(names(all), (std::vector<std::string>{"D-MIB"}));
    EXPECT_TRUE(all.all);

    // "+" on the directive appends to the defaults, which stay quiet.
    unsetenv("MIBS");
    kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_MIBS, "+E-MIB");
    std::vector<std::string> appended = names(kestrum::mib::configured_sources());
    // The star on the first name shows that the defaults are kept and still marked as such; the
    // added E-MIB has none, so it would be reported if missing.
    EXPECT_EQ(appended.front(), "SNMPv2-SMI*");
    EXPECT_EQ(appended.back(), "E-MIB");

    kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_MIBDIRS, "/a:/b");
    setenv("MIBDIRS", "+/c", 1);
    setenv("HOME", "/home/k", 1);
    EXPECT_EQ(kestrum::mib::configured_sources().folders, (std::vector<std::string>{"/a", "/b", "/c"}));
    // A leading tilde becomes HOME and the blanks around an entry are cut, which gives
    // /home/k/mibs and /d. Without a plus sign the directive's /a and /b are dropped.
    setenv("MIBDIRS", "~/mibs: /d ", 1);
    EXPECT_EQ(kestrum::mib::configured_sources().folders, (std::vector<std::string>{"/home/k/mibs", "/d"}));

    // Cleared again because both the environment and these settings outlive the test.
    unsetenv("MIBDIRS");
    kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_MIBS, nullptr);
    kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_MIBDIRS, nullptr);
}

// ---- the nodes ----

TEST_F(Mib, TypeCodesFollowTheSyntax) {
    struct Case {
        const char *label;
        int type;
    };
    // A convention gives the type it is built on: ktHundredths ends as INTEGER32 and ktTruth as
    // INTEGER. INTEGER and Integer32 keep separate codes, and tables, rows, groups and plain
    // identifiers have none.
    const Case cases[] = {
        {"ktEnum", KESTRUM_MIB_TYPE_INTEGER},
        {"ktPlainInteger", KESTRUM_MIB_TYPE_INTEGER},   // INTEGER (0..255)
        {"ktInteger32", KESTRUM_MIB_TYPE_INTEGER32},    // Integer32 (-100..100)
        {"kiPresent", KESTRUM_MIB_TYPE_INTEGER32},      // Integer32, no range
        {"ktHundredths", KESTRUM_MIB_TYPE_INTEGER32},   // convention over Integer32
        {"snmpSetSerialNo", KESTRUM_MIB_TYPE_INTEGER},  // TestAndIncr: convention over INTEGER
        {"ktTruth", KESTRUM_MIB_TYPE_INTEGER},
        {"ktStatus", KESTRUM_MIB_TYPE_INTEGER},
        {"ktUnsigned32", KESTRUM_MIB_TYPE_UNSIGNED32},
        {"ktUInteger32", KESTRUM_MIB_TYPE_UINTEGER},
        {"ktGauge32", KESTRUM_MIB_TYPE_GAUGE},
        {"ktCounter32", KESTRUM_MIB_TYPE_COUNTER},
        {"kvCounter", KESTRUM_MIB_TYPE_COUNTER},  // SMIv1 Counter
        {"ktCounter64", KESTRUM_MIB_TYPE_COUNTER64},
        {"ktTimeTicks", KESTRUM_MIB_TYPE_TIMETICKS},
        {"sysORLastChange", KESTRUM_MIB_TYPE_TIMETICKS},  // TimeStamp
        {"ktIpAddress", KESTRUM_MIB_TYPE_IPADDR},
        {"kvNetAddress", KESTRUM_MIB_TYPE_NETADDR},
        {"ktOpaque", KESTRUM_MIB_TYPE_OPAQUE},
        {"ktObjectId", KESTRUM_MIB_TYPE_OBJID},
        {"ktDisplayString", KESTRUM_MIB_TYPE_OCTETSTR},
        {"ktMacAddress", KESTRUM_MIB_TYPE_OCTETSTR},
        {"ktOctets", KESTRUM_MIB_TYPE_OCTETSTR},
        {"ktBits", KESTRUM_MIB_TYPE_BITSTRING},
        {"kvTrap", KESTRUM_MIB_TYPE_TRAPTYPE},
        {"ktEvent", KESTRUM_MIB_TYPE_NOTIFTYPE},
        {"coldStart", KESTRUM_MIB_TYPE_NOTIFTYPE},
        {"ktTable", KESTRUM_MIB_TYPE_NONE},
        {"ktEntry", KESTRUM_MIB_TYPE_NONE},
        {"ktObjects", KESTRUM_MIB_TYPE_NONE},
        {"ktShared", KESTRUM_MIB_TYPE_NONE},
        {"kestrumTestMIB", KESTRUM_MIB_TYPE_NONE},
        {"systemGroup", KESTRUM_MIB_TYPE_NONE},
        {"ifIndex", KESTRUM_MIB_TYPE_INTEGER},  // SMIv1 INTEGER
    };
    for (const Case &c : cases) {
        kestrum_mib_node *n = node(c.label);
        ASSERT_NE(n, nullptr) << c.label;
        EXPECT_EQ(n->type, c.type) << c.label;
    }
}

TEST_F(Mib, NodesCarryEnumerationsHintsUnitsAndAccess) {
    // Joins the enumeration list into one string in list order, so a wrong order, label or number
    // shows up in a single comparison.
    auto labels = [](const kestrum_mib_node *n) {
        std::string text;
        for (const kestrum_mib_enum *e = n->enums; e != nullptr; e = e->next) {
            text += std::string(e->label) + "(" + std::to_string(e->value) + ")";
        }
        return text;
    };
    EXPECT_EQ(labels(node("ktEnum")), "up(1)down(2)testing(3)");
    EXPECT_EQ(labels(node("ktStatus")), "active(1)standby(2)failed(5)");
    EXPECT_EQ(labels(node("ktTruth")), "true(1)false(2)");
    // For BITS the numbers are bit positions, which start at 0 and may have gaps, as with the 9
    // here.
    EXPECT_EQ(labels(node("ktBits")), "first(0)second(1)tenth(9)");
    // A range is not an enumeration: ktInteger32 is limited to -100..100 and still has a null
    // list.
    EXPECT_EQ(node("ktInteger32")->enums, nullptr);

    EXPECT_STREQ(node("ktDisplayString")->display_hint, "255a");
    EXPECT_STREQ(node("ktDateAndTime")->display_hint, "2d-1d-1d,1d:1d:1d.1d,1a1d:1d");
    EXPECT_STREQ(node("ktHundredths")->display_hint, "d-2");
    EXPECT_EQ(node("ktOctets")->display_hint, nullptr);
    EXPECT_STREQ(node("ktInteger32")->units, "seconds");
    EXPECT_EQ(node("ktEnum")->units, nullptr);

    EXPECT_EQ(node("sysDescr")->access, KESTRUM_MIB_ACCESS_READ_ONLY);
    EXPECT_EQ(node("ktEnum")->access, KESTRUM_MIB_ACCESS_READ_WRITE);
    EXPECT_EQ(node("ktValue")->access, KESTRUM_MIB_ACCESS_READ_CREATE);
    EXPECT_EQ(node("ktIndex")->access, KESTRUM_MIB_ACCESS_NOT_ACCESSIBLE);
    EXPECT_EQ(node("snmpTrapOID")->access, KESTRUM_MIB_ACCESS_NOTIFY);
    // A node that is no object has NONE, which differs from an object declared not-accessible,
    // such as ktIndex above.
    EXPECT_EQ(node("ktObjects")->access, KESTRUM_MIB_ACCESS_NONE);
}

TEST_F(Mib, StructureLinksParentsChildrenAndSiblings) {
    // A node may hang below an object that has a type of its own. The child stays untyped and
    // takes nothing from its parent, while the parent keeps INTEGER32.
    kestrum_mib_node *untyped = node("ktUntypedChild");
    ASSERT_NE(untyped, nullptr);
    EXPECT_EQ(untyped->type, KESTRUM_MIB_TYPE_NONE);
    EXPECT_EQ(untyped->subid, 7u);
    ASSERT_EQ(untyped->parent, node("ktInteger32"));
    EXPECT_EQ(untyped->parent->type, KESTRUM_MIB_TYPE_INTEGER32);

    // Children in sub-identifier order, each pointing back at the parent.
    kestrum_mib_node *objects = node("ktObjects");
    kestrum_oid previous = 0;
    int count = 0;
    for (kestrum_mib_node *child = objects->first_child; child != nullptr; child = child->next_sibling) {
        EXPECT_EQ(child->parent, objects);
        // The first child has no predecessor to compare with, and its sub-identifier could be 0.
        // Asking for strictly greater also rules out two siblings with the same number.
        if (count++ > 0) EXPECT_GT(child->subid, previous);
        previous = child->subid;
    }
    EXPECT_EQ(count, 24);  // 1..22, 30, 40 and none else
    EXPECT_STREQ(node("system")->parent->label, "mib-2");
    EXPECT_EQ(get_tree_head()->parent, nullptr);
}

TEST_F(Mib, TheSameOidFromTwoModulesIsOneNodeAndSmiV2Wins) {
    // RFC1213-MIB (SMIv1) and SNMPv2-MIB both define sysDescr.
    kestrum_mib_node *descr = node("sysDescr");
    EXPECT_STREQ(descr->module, "SNMPv2-MIB");
    std::vector<kestrum_oid> a = parse("SNMPv2-MIB::sysDescr");
    std::vector<kestrum_oid> b = parse("RFC1213-MIB::sysDescr");
    EXPECT_EQ(a, b);
    // Going back from the numbers gives the very same node pointer, so the second module has not
    // left a twin behind.
    EXPECT_EQ(get_tree(b.data(), b.size(), get_tree_head()), descr);
    // KESTRUM-V1-MIB gives ktCounter32's OID another label and syntax: the
    // SMIv2 definition's fields win, the SMIv1 label stays an alias.
    kestrum_mib_node *counter = node("ktCounter32");
    EXPECT_EQ(node("kvOldCounter"), counter);
    EXPECT_EQ(counter->type, KESTRUM_MIB_TYPE_COUNTER);
    EXPECT_STREQ(counter->module, "KESTRUM-TEST-MIB");
    // The alias works with its own module as prefix and with an instance behind it, just as the
    // main label does.
    EXPECT_EQ(parse("KESTRUM-V1-MIB::kvOldCounter.0"), parse("ktCounter32.0"));
}

// ---- lookups ----

TEST_F(Mib, FindNodeUsesTheIndexAndHonoursTheHead) {
    // Defined by two modules at two places: the first in tree order wins.
    kestrum_mib_node *shared = node("ktShared");
    ASSERT_NE(shared, nullptr);
    EXPECT_STREQ(shared->module, "KESTRUM-TEST-MIB");
    EXPECT_STREQ(shared->parent->label, "ktObjects");
    // The second ktShared does exist, as the second child of kestrumOtherMIB, so the lookup above
    // really had a choice. The std::string on the right makes this compare characters instead of
    // pointers.
    EXPECT_EQ(find_node("kestrumOtherMIB", get_tree_head())->first_child->next_sibling->label,
              std::string("ktShared"));

    kestrum_mib_node *enterprises = node("enterprises");
    EXPECT_EQ(find_node("ktEnum", enterprises), node("ktEnum"));
    // The head limits the search to its subtree: sysDescr lies under mgmt and is not found from
    // enterprises.
    EXPECT_EQ(find_node("sysDescr", enterprises), nullptr);
    EXPECT_EQ(find_node("nosuchlabel", get_tree_head()), nullptr);
    EXPECT_EQ(find_node("sysdescr", get_tree_head()), nullptr);  // labels are case-sensitive
    EXPECT_EQ(find_node(nullptr, get_tree_head()), nullptr);
    EXPECT_EQ(find_node("", get_tree_head()), nullptr);
}

TEST_F(Mib, GetTreeGivesTheDeepestKnownNode) {
    struct Case {
        const char *oid;
        const char *label;  // null: no node
    };
    const Case cases[] = {
        {".1.3.6.1.2.1.1.1.0", "sysDescr"},
        {".1.3.6.1.2.1.1.1", "sysDescr"},
        {".1.3.6.1.2.1.4.20.1.2.10.0.0.1", "ipAdEntIfIndex"},
        {".1.3.6.1.99.7", "internet"},
        {".1.3.6.1.4.1.99999.3.0.3", "kvTrap"},
        {".1.3.6.1.4.1.99999.3.0.9", "kestrumV1"},  // arc 0 has no name of its own
        {".2", "joint-iso-ccitt"},
        {".5.1", nullptr},
    };
    for (const Case &c : cases) {
        std::vector<kestrum_oid> oid = parse(c.oid);
        ASSERT_FALSE(oid.empty()) << c.oid;
        kestrum_mib_node *found = get_tree(oid.data(), oid.size(), get_tree_head());
        if (c.label == nullptr) {
            EXPECT_EQ(found, nullptr) << c.oid;
        } else {
            ASSERT_NE(found, nullptr) << c.oid;
            EXPECT_STREQ(found->label, c.label) << c.oid;
        }
    }
    EXPECT_EQ(get_tree(nullptr, 3, get_tree_head()), nullptr);
}

TEST_F(Mib, ReadObjidAcceptsEveryForm) {
    struct Case {
        const char *text;
        const char *oid;  // null: must fail
    };
    // Labels and numbers may be mixed: in .1.3.6.internet.mgmt the two labels add 1 and 2 below
    // 1.3.6. A path need not start at the root, as system.sysDescr shows, but each later label
    // must exist below the one before. The largest number accepted is 4294967295; one more fails
    // instead of wrapping round to 0.
    const Case cases[] = {
        {"1.3.6.1.2.1.1.1.0", ".1.3.6.1.2.1.1.1.0"},
        {".1.3.6.1.2.1.1.1.0", ".1.3.6.1.2.1.1.1.0"},
        {".iso.org.dod.internet.mgmt.mib-2.system.sysDescr.0", ".1.3.6.1.2.1.1.1.0"},
        {"iso.org.dod.internet.mgmt.mib-2.system.sysDescr.0", ".1.3.6.1.2.1.1.1.0"},
        {".iso.3.6.1.99", ".1.3.6.1.99"},
        {".1.3.6.internet.mgmt", ".1.3.6.1.2"},
        {"SNMPv2-MIB::sysDescr.0", ".1.3.6.1.2.1.1.1.0"},
        {"SNMPv2-MIB::system.sysDescr.0", ".1.3.6.1.2.1.1.1.0"},
        {"sysDescr.0", ".1.3.6.1.2.1.1.1.0"},
        {"sysDescr", ".1.3.6.1.2.1.1.1"},
        {"system.sysDescr.0", ".1.3.6.1.2.1.1.1.0"},
        {"ipAdEntIfIndex.10.0.0.1", ".1.3.6.1.2.1.4.20.1.2.10.0.0.1"},
        {"ktObjects.ktTable.ktEntry.ktValue.4294967295", ".1.3.6.1.4.1.99999.1.1.30.1.2.4294967295"},
        {"kvOldCounter", ".1.3.6.1.4.1.99999.1.1.6"},
        {"", nullptr},
        {".", nullptr},
        {"..1", nullptr},
        {"sysDescr..0", nullptr},
        {"sysDescr.0.", nullptr},
        {"sysDescr.", nullptr},
        {"nosuchlabel.0", nullptr},
        {"NO-SUCH-MIB::sysDescr.0", nullptr},
        {"IF-MIB::sysDescr", nullptr},
        {"SNMPv2-MIB::", nullptr},
        {"::sysDescr", nullptr},
        {"system.nosuch", nullptr},
        {".1.3.6.1.99.internet", nullptr},  // a label below an unknown arc
        {"1.3.4294967296", nullptr},
        {"1.3.-1", nullptr},
        {"1.3.x", nullptr},
    };
    for (const Case &c : cases) {
        kestrum_oid oid[KESTRUM_MAX_OID_LEN];
        // Goes in as the capacity and comes out as the number of elements written, or 0 on
        // failure, so it must be set again before each call.
        size_t length = KESTRUM_MAX_OID_LEN;
        int ok = read_objid(c.text, oid, &length);
        if (c.oid == nullptr) {
            EXPECT_EQ(ok, 0) << c.text;
            EXPECT_EQ(length, 0u) << c.text;
        } else {
            ASSERT_EQ(ok, 1) << c.text;
            EXPECT_EQ(dotted(std::vector<kestrum_oid>(oid, oid + length)), c.oid) << c.text;
            kestrum_oid copy[KESTRUM_MAX_OID_LEN];
            size_t copy_length = KESTRUM_MAX_OID_LEN;
            // On success snmp_parse_oid returns the caller's own array, and null otherwise, so the
            // pointer doubles as the result flag.
            EXPECT_EQ(snmp_parse_oid(c.text, copy, &copy_length), copy) << c.text;
            EXPECT_EQ(copy_length, length) << c.text;
        }
    }
    EXPECT_EQ(snmp_parse_oid("nosuchlabel", nullptr, nullptr), nullptr);
}

TEST_F(Mib, ParsersStayWithinTheCapacityGiven) {
    using Parser = int (*)(const char *, kestrum_oid *, size_t *);
    const std::pair<Parser, const char *> parsers[] = {
        {read_objid, "sysDescr.0"}, {get_node, "sysDescr.0"}, {get_wild_node, "sysdesc.0"}};
    for (auto [parser, text] : parsers) {
        SCOPED_TRACE(text);
        // The result needs nine numbers, 1.3.6.1.2.1.1.1.0. Capacities 0 to 8 must fail with
        // length 0, while 9 and 10 must succeed with length 9.
        for (size_t capacity = 0; capacity <= 10; ++capacity) {
            kestrum_oid oid[12];
            // Fills the whole array, which is larger than any capacity tried, so that a write
            // beyond the capacity given shows as a changed element.
            std::fill(std::begin(oid), std::end(oid), 0xDEADBEEF);
            size_t length = capacity;
            int ok = parser(text, oid, &length);
            EXPECT_EQ(ok, capacity >= 9 ? 1 : 0) << capacity;
            EXPECT_EQ(length, capacity >= 9 ? 9u : 0u) << capacity;
            for (size_t i = capacity; i < 12; ++i) EXPECT_EQ(oid[i], 0xDEADBEEF) << capacity << " " << i;
        }
    }
    // 129 sub-identifiers never fit the largest OID.
    std::string long_text = "1";
    for (int i = 0; i < 128; ++i) long_text += ".1";
    kestrum_oid oid[KESTRUM_MAX_OID_LEN];
    size_t length = KESTRUM_MAX_OID_LEN;
    EXPECT_EQ(read_objid(long_text.c_str(), oid, &length), 0);
    length = KESTRUM_MAX_OID_LEN;
    // Cutting the first two characters, "1.", leaves 128 numbers, which is exactly the limit.
    EXPECT_EQ(read_objid(long_text.substr(2).c_str(), oid, &length), 1);
    EXPECT_EQ(length, 128u);
}

TEST_F(Mib, GetNodeTakesALabelOrModuleLabelAndAnInstance) {
    struct Case {
        const char *text;
        const char *oid;
    };
    // Unlike read_objid, get_node has to start from a label: a purely numeric name and a path with
    // a leading dot both fail, although they name known nodes.
    const Case cases[] = {
        {"sysDescr", ".1.3.6.1.2.1.1.1"},
        {"sysDescr.0", ".1.3.6.1.2.1.1.1.0"},
        {"SNMPv2-MIB::sysDescr.0", ".1.3.6.1.2.1.1.1.0"},
        {"ifDescr.3", ".1.3.6.1.2.1.2.2.1.2.3"},
        {"system.sysName", ".1.3.6.1.2.1.1.5"},
        {"1.3.6.1", nullptr},
        {".iso.org", nullptr},
        {"nosuchlabel", nullptr},
        {"sysDescr.x", nullptr},
    };
    for (const Case &c : cases) {
        kestrum_oid oid[KESTRUM_MAX_OID_LEN];
        size_t length = KESTRUM_MAX_OID_LEN;
        int ok = get_node(c.text, oid, &length);
        EXPECT_EQ(ok, c.oid != nullptr ? 1 : 0) << c.text;
        if (ok) EXPECT_EQ(dotted(std::vector<kestrum_oid>(oid, oid + length)), c.oid) << c.text;
    }
}

TEST_F(Mib, WildNodeTakesTheBestMatchOfAPattern) {
    struct Case {
        const char *text;
        const char *oid;
    };
    // A pattern may match any part of a label, and the shortest matching label wins. The numbers
    // after the pattern are an instance and are added to the result, so ktValue.5 ends in .2.5. In
    // kt(Enum|Bits)$ both labels have six characters, and ktEnum comes first in the tree.
    const Case cases[] = {
        {"sysdescr.0", ".1.3.6.1.2.1.1.1.0"},              // exact, whatever the case
        {"SYSUPTIM", ".1.3.6.1.2.1.1.3"},                  // a part of a label
        {"^sysOR", ".1.3.6.1.2.1.1.9.1.2"},                // the shortest of seven: sysORID
        {"ktCounter(32|64)", ".1.3.6.1.4.1.99999.1.1.6"},  // same length: the first in tree order
        {"kt(Enum|Bits)$", ".1.3.6.1.4.1.99999.1.1.1"},
        {"^ktsha", ".1.3.6.1.4.1.99999.1.1.40"},  // two modules: the first in tree order
        {"ktValue.5", ".1.3.6.1.4.1.99999.1.1.30.1.2.5"},
        {"kt[", nullptr},  // not a regular expression
        {"zzzzzz", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        kestrum_oid oid[KESTRUM_MAX_OID_LEN];
        size_t length = KESTRUM_MAX_OID_LEN;
        int ok = get_wild_node(c.text, oid, &length);
        if (c.oid == nullptr) {
            EXPECT_EQ(ok, 0) << c.text;
            continue;
        }
        ASSERT_EQ(ok, 1) << c.text;
        EXPECT_EQ(dotted(std::vector<kestrum_oid>(oid, oid + length)), c.oid) << c.text;
    }
}

// A pattern costs time linear in the labels and memory within a budget,
// whatever it holds; one that cannot be searched with is refused, saying
// why, and one that matches nothing says nothing.
TEST_F(Mib, PatternsAreRefusedWithTheReasonOrSearchedCheaply) {
    struct Case {
        std::string text;
        int result;
        const char *reason;  // a part of the error text; null: no error
    };
    // The result is 1 for a match, 0 for a valid pattern that matches nothing and -1 for a
    // refusal. In ^kt(Enum|Bits)$.0 the part after the dollar sign is taken as the instance, not
    // as pattern. The two entries of 1025 characters exceed the limit by one.
    const Case cases[] = {
        // regcomp of the C library took 3.25 GiB and 7.7 s for this one.
        {"a1" + std::string(22, '+') + "b", 0, nullptr},
        {"(" + std::string(120, 'k') + "){999}", -1, "too complex"},
        {"((kt){100}){100}", -1, "invalid repetition size"},  // over 1000 repetitions
        {"kt[", -1, "not a valid regular expression: missing ]"},
        {"kt(Enum", -1, "not a valid regular expression: missing )"},
        {"sys\\1", -1, "not a valid regular expression"},  // no back-references
        {std::string(1025, 'k') + "*", -1, "longer than 1024 characters"},
        {std::string(1025, 'k'), -1, "longer than 1024 characters"},  // even without syntax
        {"^kt(Enum|Bits)$.0", 1, nullptr},
        {"^zzz+$", 0, nullptr},
    };
    for (const Case &c : cases) {
        kestrum_oid oid[KESTRUM_MAX_OID_LEN];
        size_t length = KESTRUM_MAX_OID_LEN;
        // Filled beforehand to show that the buffer is written on each call: when there is no
        // reason to give, it must come back empty and not keep the old text.
        char error[200] = "untouched";
        EXPECT_EQ(kestrum_get_wild_node(c.text.c_str(), oid, &length, error, sizeof error), c.result)
            << c.text;
        if (c.reason) {
            EXPECT_NE(std::string(error).find(c.reason), std::string::npos) << c.text << ": " << error;
        } else {
            EXPECT_STREQ(error, "") << c.text;
        }
        EXPECT_EQ(length != 0, c.result == 1) << c.text;
        // The plain entry fails the same way, without a text.
        length = KESTRUM_MAX_OID_LEN;
        // get_wild_node has just two results, so a refusal and a pattern without a match both come
        // back as 0.
        EXPECT_EQ(get_wild_node(c.text.c_str(), oid, &length), c.result == 1) << c.text;
    }
    // A reason cut to a small buffer stays terminated.
    kestrum_oid oid[KESTRUM_MAX_OID_LEN];
    size_t length = KESTRUM_MAX_OID_LEN;
    char small[8];
    EXPECT_EQ(kestrum_get_wild_node("kt[", oid, &length, small, sizeof small), -1);
    // The text fills seven of the eight bytes and the terminator takes the last.
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
}

TEST_F(Mib, SearchesLeaveTheFlagWordToItsCallers) {
    kestrum_mib_node *head = get_tree_head();
    kestrum_mib_node *descr = node("sysDescr");
    // Two nodes in different subtrees get non-zero flags. A search must leave them alone, since
    // the word is for callers to use, and clearing below enterprises must then reset ktEnum from 3
    // to 0 but keep the 5 on sysDescr.
    descr->flags = 5;
    node("ktEnum")->flags = 3;
    kestrum_oid oid[KESTRUM_MAX_OID_LEN];
    size_t length = KESTRUM_MAX_OID_LEN;
    ASSERT_EQ(get_wild_node("sysdescr", oid, &length), 1);
    EXPECT_EQ(descr->flags, 5);
    clear_tree_flags(node("enterprises"));  // only under that head
    EXPECT_EQ(descr->flags, 5);
    EXPECT_EQ(node("ktEnum")->flags, 0);
    clear_tree_flags(head);
    EXPECT_EQ(descr->flags, 0);
    clear_tree_flags(nullptr);  // the whole tree, harmlessly
}

// Lookups and prints from many threads at once (run under ThreadSanitizer
// this shows that nothing is shared that should not be).
TEST_F(Mib, LookupsRunInManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Worked out before the threads start, so they share it as a constant.
    const std::string expected = dotted(parse("sysDescr.0"));
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&failures, &expected] {
            for (int i = 0; i < 300; ++i) {
                kestrum_oid oid[KESTRUM_MAX_OID_LEN];
                size_t length = KESTRUM_MAX_OID_LEN;
                if (!get_wild_node("sysdescr.0", oid, &length) ||
                    dotted(std::vector<kestrum_oid>(oid, oid + length)) != expected) {
                    ++failures;
                }
                // All the threads clear the flags of the same nodes at the same time, which makes
                // this the one write to the shared tree in the loop.
                clear_tree_flags(get_tree_head());
                // The search above has changed length to the size of its result, and the next
                // parser would take that as its capacity.
                length = KESTRUM_MAX_OID_LEN;
                if (!read_objid(".iso.org.dod.internet.mgmt.mib-2.system.sysDescr.0", oid, &length))
                    ++failures;
                if (find_node("ktEnum", get_tree_head()) == nullptr) ++failures;
                // The buffer is on the stack, so the printer has to manage within its 64 bytes. It
                // prints the numbers that read_objid has just stored in oid.
                uint8_t text[64];
                uint8_t *buffer = text;
                size_t size = sizeof text, written = 0;
                if (kestrum_sprint_realloc_objid_tree(&buffer, &size, &written, 0, nullptr, oid, length) ==
                    nullptr) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    // Failures are counted and checked here, after the join, when no thread can add to them any
    // more.
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace

// ---- what lookups by people see: definitions and the load report ----

TEST(MibInfo, DefinitionsCarrySyntaxKindStatusAndIndexes) {
    REQUIRE_IETF_MIBS();
    MibSources sources = kestrum_test::test_sources();
    // These two modules bring the rows for the special cases below: snmpTargetAddrEntry with its
    // IMPLIED index, and snmpTargetAddrExtEntry, which augments it.
    sources.modules.push_back({"SNMP-TARGET-MIB", false});
    sources.modules.push_back({"SNMP-COMMUNITY-MIB", false});
    // Keeps the messages of both loads in this test out of the output.
    LogCapture quiet;
    kestrum::mib::replace_tree_for_tests(kestrum::mib::load_tree(sources));
    auto describe = [](const char *label) {
        // Zeroed first, so that if the call fails the fields are null and 0 rather than leftovers
        // from the stack.
        kestrum_mib_definition definition{};
        EXPECT_EQ(kestrum_mib_describe(find_node(label, get_tree_head()), &definition), 1) << label;
        return definition;
    };
    // The definition holds an array and a count, not a null-terminated list, so index_count has to
    // bound the copy.
    auto indexes = [](const kestrum_mib_definition &definition) {
        return std::vector<std::string>(definition.indexes, definition.indexes + definition.index_count);
    };

    kestrum_mib_definition descr = describe("sysDescr");
    EXPECT_STREQ(descr.syntax, "DisplayString");
    EXPECT_EQ(descr.kind, KESTRUM_MIB_KIND_SCALAR);
    EXPECT_EQ(descr.status, KESTRUM_MIB_STATUS_CURRENT);
    EXPECT_EQ(descr.index_count, 0u);

    // An SMIv1 row, an IMPLIED index, and a row that takes another's index.
    kestrum_mib_definition if_entry = describe("ifEntry");
    EXPECT_EQ(if_entry.kind, KESTRUM_MIB_KIND_ROW);
    EXPECT_EQ(indexes(if_entry), std::vector<std::string>{"ifIndex"});
    kestrum_mib_definition addr_entry = describe("snmpTargetAddrEntry");
    EXPECT_EQ(indexes(addr_entry), std::vector<std::string>{"snmpTargetAddrName"});
    EXPECT_EQ(addr_entry.implied, 1);
    kestrum_mib_definition ext_entry = describe("snmpTargetAddrExtEntry");
    EXPECT_STREQ(ext_entry.augments, "snmpTargetAddrEntry");
    // The augmenting row has no index clause of its own. It reports the index of the row it
    // extends, so a caller need not follow augments to decode an instance.
    EXPECT_EQ(indexes(ext_entry), std::vector<std::string>{"snmpTargetAddrName"});

    EXPECT_EQ(describe("ifTable").kind, KESTRUM_MIB_KIND_TABLE);
    kestrum_mib_definition admin = describe("ifAdminStatus");
    EXPECT_EQ(admin.kind, KESTRUM_MIB_KIND_COLUMN);
    EXPECT_EQ(admin.status, KESTRUM_MIB_STATUS_MANDATORY);
    // The syntax is the bare type name; the enumeration of ifAdminStatus is not part of the text.
    EXPECT_STREQ(admin.syntax, "INTEGER");

    kestrum_mib_definition none{};
    EXPECT_EQ(kestrum_mib_describe(nullptr, &none), 0);
    // Restores the tree that the Mib tests expect, because the one loaded above contains two more
    // modules.
    kestrum::mib::replace_tree_for_tests(kestrum::mib::load_tree(kestrum_test::test_sources()));
}

TEST(MibInfo, TheReportTellsFoldersModulesAndFailures) {
    REQUIRE_IETF_MIBS();
    MibSources sources = kestrum_test::test_sources();
    // Both added names are missing. The one asked for ends up among the failures with a reason,
    // the default one in a list of its own.
    sources.modules.push_back({"KESTRUM-NOWHERE-MIB", false});
    sources.modules.push_back({"IF-MIB-NOT-HERE", true});
    kestrum::mib::LoadReport report;
    // Created before the load, so that the lines it holds can be compared one by one with those in
    // the report.
    LogCapture capture;
    auto tree = kestrum::mib::load_tree(sources, &report);

    EXPECT_EQ(report.folders, sources.folders);
    // Gives the path of the file a module was read from, or an empty string if the module did not
    // load, so a missing entry fails the comparison below instead of crashing.
    auto loaded = [&](const std::string &module) -> std::string {
        for (const auto &entry : report.loaded)
            if (entry.module == module) return entry.path;
        return {};
    };
    EXPECT_EQ(loaded("SNMPv2-MIB"), kestrum_test::ietf_mibs() + "/SNMPv2-MIB.mib");
    // The path shows that the report names the real file, here one whose name has nothing in
    // common with the module's.
    EXPECT_EQ(loaded("KESTRUM-OTHER-MIB"), kestrum_test::our_mibs() + "/other-module");
    auto failure = [&](const std::string &module) -> std::string {
        for (const auto &entry : report.failed)
            if (entry.module == module) return entry.reason;
        return {};
    };
    EXPECT_EQ(failure("KESTRUM-NOWHERE-MIB"), "not found in the MIB folders");
    EXPECT_EQ(report.missing_defaults, std::vector<std::string>{"IF-MIB-NOT-HERE"});
    // Every line logged is in the report as well.
    EXPECT_EQ(report.problems, capture.take());
    // Without this, the comparison above would also pass if both lists were empty.
    EXPECT_FALSE(report.problems.empty());
}
