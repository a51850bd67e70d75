// Configuration files: directives, their errors, and where the files are read from.
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kestrum/settings.h"
#include "mib_test_support.h"

using kestrum_test::LogCapture;

namespace {

// Returns the library's pointer as it stands, so a test can compare with nullptr to tell "not set"
// from "set to some text".
const char *setting(int which) { return kestrum_ds_get_string(KESTRUM_DS_LIBRARY_ID, which); }

std::string setting_text(int which) {
    const char *value = setting(which);
    return value != nullptr ? value : "(unset)";
}

// The settings belong to the process, not to an object, so a value set in one test would still be
// there in the next. A test that reads another string setting through this fixture needs it added
// to the list.
void clear_settings() {
    for (int which : {KESTRUM_DS_LIB_MIBDIRS, KESTRUM_DS_LIB_MIBS, KESTRUM_DS_LIB_DEF_AUTH_TYPE,
                      KESTRUM_DS_LIB_DEF_PRIV_TYPE}) {
        kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, which, nullptr);
    }
}

class Config : public ::testing::Test {
protected:
    // The append tests depend on an empty start: with a value left over, "mibs +A-MIB" would join
    // it instead of keeping its plus.
    void SetUp() override { clear_settings(); }
    void TearDown() override { clear_settings(); }
};

TEST_F(Config, DirectivesSetTheirSettings) {
    LogCapture log;
    // Each line adds one tolerance: a comment, a blank line, spaces on both sides, directive names
    // in other letter cases, and a carriage return before the newline that must not end up in the
    // value.
    kestrum::config::read_config_text(
        "# a comment\n"
        "\n"
        "  mibdirs /a:/b  \n"
        "MIBS SNMPv2-MIB:IF-MIB\n"
        "defAuthType SHA-256\r\n"
        "defprivtype AES\n",
        "test.conf");
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(setting_text(KESTRUM_DS_LIB_MIBDIRS), "/a:/b");
    EXPECT_EQ(setting_text(KESTRUM_DS_LIB_MIBS), "SNMPv2-MIB:IF-MIB");
    EXPECT_EQ(setting_text(KESTRUM_DS_LIB_DEF_AUTH_TYPE), "SHA-256");
    EXPECT_EQ(setting_text(KESTRUM_DS_LIB_DEF_PRIV_TYPE), "AES");
}

TEST_F(Config, PlusAppendsToWhatCameBefore) {
    kestrum::config::read_config_text("mibs +A-MIB\nmibs +B-MIB\nmibdirs /x\nmibdirs +/y\n", "a.conf");
    // Nothing before the first: the "+" stays, so the loader appends to its defaults.
    EXPECT_EQ(setting_text(KESTRUM_DS_LIB_MIBS), "+A-MIB:B-MIB");
    // The same rule with a value already there: "/x" is stored first, so "+/y" loses its plus and
    // is joined with a colon.
    EXPECT_EQ(setting_text(KESTRUM_DS_LIB_MIBDIRS), "/x:/y");
    // Settings carry over from one call to the next, and a value without a plus replaces the whole
    // list, whichever file it came from.
    kestrum::config::read_config_text("mibs C-MIB\n", "b.conf");
    EXPECT_EQ(setting_text(KESTRUM_DS_LIB_MIBS), "C-MIB");
}

TEST_F(Config, BadLinesAreLoggedWithFileAndLineAndSkipped) {
    LogCapture log;
    kestrum::config::read_config_text(
        "mibs A-MIB\n"
        "frobnicate yes\n"
        "mibdirs\n"
        "defAuthType SHA 256\n"
        "mibs +\n"
        "defPrivType DES\n",
        "/etc/kestrum/snmp.conf");
    EXPECT_EQ(log.count({"/etc/kestrum/snmp.conf:2:", "unknown directive", "frobnicate"}), 1u);
    EXPECT_EQ(log.count({"/etc/kestrum/snmp.conf:3:", "mibdirs", "needs a value"}), 1u);
    EXPECT_EQ(log.count({"/etc/kestrum/snmp.conf:4:", "bad value", "SHA 256", "defAuthType"}), 1u);
    EXPECT_EQ(log.count({"/etc/kestrum/snmp.conf:5:", "bad value"}), 1u);
    EXPECT_EQ(log.take().size(), 4u);
    // The good lines around them took effect; the bad ones changed nothing.
    EXPECT_EQ(setting_text(KESTRUM_DS_LIB_MIBS), "A-MIB");
    // Compared as a raw pointer, to show that the rejected line left the setting unset and did not
    // store an empty text.
    EXPECT_EQ(setting(KESTRUM_DS_LIB_MIBDIRS), nullptr);
    EXPECT_EQ(setting(KESTRUM_DS_LIB_DEF_AUTH_TYPE), nullptr);
    EXPECT_EQ(setting_text(KESTRUM_DS_LIB_DEF_PRIV_TYPE), "DES");
}

class ConfigFiles : public Config {
protected:
    void SetUp() override {
        Config::SetUp();
        // mkdtemp writes the final name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/kestrum-config-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        std::filesystem::create_directories(root_ + "/etc");
        std::filesystem::create_directories(root_ + "/home/.kestrum");
    }
    void TearDown() override {
        std::filesystem::remove_all(root_);
        // Without this, later reads in the same process would still search the folder that was
        // just removed.
        unsetenv("KESTRUM_CONFPATH");
        Config::TearDown();
    }
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the test reads it. The folder must exist already, since ofstream creates none.
    void write(const std::string &path, const std::string &text) {
        std::ofstream(root_ + "/" + path) << text;
    }

    std::string root_;
};

TEST_F(ConfigFiles, SnmpConfThenTheApplicationsFileFromEachFolderInOrder) {
    write("etc/snmp.conf", "mibs E1\ndefAuthType MD5\n");
    write("etc/myapp.conf", "mibs +E2\n");
    write("etc/other.conf", "mibs WRONG\n");
    write("home/.kestrum/snmp.conf", "mibs +H1\n");
    write("home/.kestrum/myapp.conf", "defAuthType SHA\nnonsense here\n");
    setenv("HOME", (root_ + "/home").c_str(), 1);
    // Three entries: a folder, one that does not exist, and one with a tilde, which is why HOME is
    // pointed into the test's tree first.
    setenv("KESTRUM_CONFPATH", (root_ + "/etc:" + root_ + "/missing:~/.kestrum").c_str(), 1);
    LogCapture log;
    kestrum::config::read_config_files("myapp");
    // E1 comes from etc/snmp.conf, E2 from etc/myapp.conf and H1 from the home folder's snmp.conf.
    // Any other order would change the list, and reading other.conf would bring in WRONG.
    EXPECT_EQ(setting_text(KESTRUM_DS_LIB_MIBS), "E1:E2:H1");
    // Without a plus the last file read wins, so SHA from the home folder replaces MD5.
    EXPECT_EQ(setting_text(KESTRUM_DS_LIB_DEF_AUTH_TYPE), "SHA");
    EXPECT_EQ(log.count({root_ + "/home/.kestrum/myapp.conf:2:", "nonsense"}), 1u);
    EXPECT_EQ(log.take().size(), 1u);  // the missing folder is no problem
}

TEST_F(ConfigFiles, AnApplicationNameIsAFileNameOnly) {
    write("etc/snmp.conf", "mibs S\n");
    // Placed beside etc, so that "../evil" joined to the search folder would lead exactly here.
    write("evil.conf", "mibs EVIL\n");
    setenv("KESTRUM_CONFPATH", (root_ + "/etc").c_str(), 1);
    kestrum::config::read_config_files("../evil");
    EXPECT_EQ(setting_text(KESTRUM_DS_LIB_MIBS), "S");
    // With an empty name there is no application file to add, and snmp.conf is still read.
    kestrum::config::read_config_files("");
    EXPECT_EQ(setting_text(KESTRUM_DS_LIB_MIBS), "S");
}

}  // namespace

TEST(ConfigSwitch, TsmUsePrefixIsYesOrNo) {
    LogCapture log;
    kestrum::config::read_config_text("tsmUsePrefix yes\n", "a.conf");
    EXPECT_EQ(kestrum_ds_get_boolean(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_TSM_USE_PREFIX), 1);
    kestrum::config::read_config_text("tsmUsePrefix Off\ntsmUsePrefix maybe\n", "b.conf");
    EXPECT_EQ(kestrum_ds_get_boolean(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_TSM_USE_PREFIX), 0);
    EXPECT_EQ(log.count({"b.conf:2", "tsmUsePrefix", "it must be yes or no"}), 1u);
}
