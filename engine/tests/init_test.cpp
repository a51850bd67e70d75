// init_snmp in a process of its own: configuration files, then the MIB
// modules they and the environment ask for, exactly once.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "mib_test_support.h"

using kestrum_test::LogCapture;

namespace {

TEST(InitSnmp, ReadsTheConfigurationAndLoadsTheMibsOnce) {
    REQUIRE_IETF_MIBS();
    char pattern[] = "/tmp/kestrum-init-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string root = pattern;
    // The directives choose the modules; the environment overrides their folders.
    std::ofstream(root + "/snmp.conf") << "mibdirs /nonexistent/kestrum\nmibs KESTRUM-TEST-MIB\nbogus 1\n";
    std::ofstream(root + "/kestrum-init-test.conf") << "mibs +KESTRUM-V1-MIB\n";
    setenv("KESTRUM_CONFPATH", root.c_str(), 1);
    setenv("MIBDIRS", (kestrum_test::ietf_mibs() + ":" + kestrum_test::our_mibs()).c_str(), 1);
    unsetenv("MIBS");

    // Before start-up the built-in roots answer.
    EXPECT_NE(find_node("enterprises", get_tree_head()), nullptr);
    EXPECT_EQ(find_node("ktEnum", get_tree_head()), nullptr);

    LogCapture log;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([] { init_snmp("kestrum-init-test"); });
    for (std::thread &thread : threads) thread.join();
    init_snmp("kestrum-init-test");

    EXPECT_EQ(log.count({root + "/snmp.conf:3:", "bogus"}), 1u);
    EXPECT_NE(find_node("ktEnum", get_tree_head()), nullptr);
    EXPECT_NE(find_node("kvTrap", get_tree_head()), nullptr);
    EXPECT_EQ(find_node("sysDescr", get_tree_head()), nullptr);  // the directive replaced the default list
    std::filesystem::remove_all(root);
}

}  // namespace
