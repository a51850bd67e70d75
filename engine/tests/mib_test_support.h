// Shared by the MIB and printer tests: the test MIB configuration, a log
// capture and small helpers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/kestrum.h"
#include "mib/loader.h"

namespace kestrum_test {

// The repository root: from the test environment, else from this file.
inline std::string source_dir() {
    // An environment value wins whenever the variable is set, even to an empty string. Otherwise
    // the root is cut out of the compiled file name: "/src/engine/tests/mib_test_support.h" gives
    // "/src". That needs the name to contain "/engine/tests/" with its leading slash, since rfind
    // otherwise returns npos and substr hands back the whole name.
    if (const char *dir = std::getenv("KESTRUM_SOURCE_DIR")) return dir;
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/engine/tests/"));
}

inline std::string our_mibs() { return source_dir() + "/tests/mibs"; }

// The IETF modules that scripts/setup.sh extracts.
inline std::string ietf_mibs() {
    const char *dir = std::getenv("KESTRUM_IETF_MIBS");
    return dir != nullptr ? dir : "/var/cache/kestrum/ietf-mibs";
}

inline bool have_ietf_mibs() {
    // One readable module stands for the whole set, so a partly filled folder still passes.
    std::string probe = ietf_mibs() + "/SNMPv2-SMI.mib";
    return access(probe.c_str(), R_OK) == 0;
}

// This has to be a macro: GTEST_SKIP returns from the function it is written in, so inside a
// helper it would leave only the helper and the test body would run on.
#define REQUIRE_IETF_MIBS()                                                               \
    do {                                                                                  \
        if (!kestrum_test::have_ietf_mibs())                                              \
            GTEST_SKIP() << "IETF MIB modules not found in " << kestrum_test::ietf_mibs() \
                         << " (scripts/setup.sh extracts them)";                          \
    } while (0)

inline kestrum::mib::MibSources test_sources() {
    kestrum::mib::MibSources sources;
    // The folders are listed with the IETF modules ahead of the repository's own.
    sources.folders = {ietf_mibs(), our_mibs()};
    for (const char *name :
         {"SNMPv2-MIB", "RFC1213-MIB", "SNMP-FRAMEWORK-MIB", "KESTRUM-TEST-MIB", "KESTRUM-OTHER-MIB",
          "KESTRUM-V1-MIB", "KESTRUM-BADIMPORT-MIB", "KESTRUM-BROKEN-MIB"}) {
        sources.modules.push_back({name, false});
    }
    return sources;
}

// Collects log lines while alive.
class LogCapture {
public:
    LogCapture() {
        std::lock_guard guard(lock());
        // The lines outlive each capture because they are static, so they are emptied before the
        // handler goes in and a test doesn't count lines from an earlier one.
        lines().clear();
        kestrum_set_log_handler(&LogCapture::handle);
    }
    // Clears the handler outright and doesn't put back a previous one, so captures must not
    // overlap.
    ~LogCapture() { kestrum_set_log_handler(nullptr); }

    // Returns a copy and leaves the lines in place, so repeated calls see the earlier lines again.
    std::vector<std::string> take() {
        std::lock_guard guard(lock());
        return lines();
    }
    // How many lines contain every one of the parts.
    size_t count(std::initializer_list<std::string> parts) {
        size_t found = 0;
        // take() acquires the mutex itself, and std::mutex is not recursive, so count() must not
        // be called with it held. With no parts given, every line counts.
        for (const std::string &line : take()) {
            bool all = true;
            for (const std::string &part : parts) all = all && line.find(part) != std::string::npos;
            if (all) ++found;
        }
        return found;
    }

private:
    static std::mutex &lock() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::string> &lines() {
        static std::vector<std::string> captured;
        return captured;
    }
    // The handler is a plain function pointer with no object passed to it, which is why the mutex
    // and the lines are static.
    static void handle(int, const char *message) {
        std::lock_guard guard(lock());
        lines().emplace_back(message);
    }
};

inline std::vector<kestrum_oid> parse(const char *text) {
    std::vector<kestrum_oid> oid(KESTRUM_MAX_OID_LEN);
    // Goes in as the capacity and comes back as the number of subidentifiers read, to which the
    // vector is then cut. Text that can't be read yields an empty vector.
    size_t length = oid.size();
    if (!read_objid(text, oid.data(), &length)) return {};
    oid.resize(length);
    return oid;
}

inline std::string dotted(const std::vector<kestrum_oid> &oid) {
    std::string text;
    // Each number gets a leading dot: {1, 3, 6} becomes ".1.3.6", and an empty OID becomes "".
    for (kestrum_oid subid : oid) text += "." + std::to_string(subid);
    return text;
}

// True when text is nothing but ".n" numbers (or empty).
inline bool only_numbers(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        // Each round needs a dot with a digit right after it, then the inner loop skips the
        // remaining digits. ".1.30" passes, while "1.3", ".1." and ".1a" fail. The cast keeps
        // negative char values out of isdigit, where they are undefined.
        if (text[i] != '.' || i + 1 == text.size() || !std::isdigit(static_cast<unsigned char>(text[i + 1])))
            return false;
        for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        }
    }
    return true;
}

// Prints an OID in the given output format, through both printer entries:
// they must agree, and the one that tells where the labels end must tell
// the truth (only numbers after that point).
inline std::string print_oid(const std::vector<kestrum_oid> &oid, int format,
                             kestrum_mib_node **node_out = nullptr) {
    // The second printer takes no format argument, so the format goes through the library setting.
    // It stays set after the return.
    kestrum_ds_set_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT, format);
    uint8_t *buffer = nullptr;
    size_t size = 0, written = 0, labels_end = 0;
    int overflow = 0;
    kestrum_mib_node *labelled = kestrum_sprint_objid_labels(&buffer, &size, &written, &overflow, oid.data(),
                                                             oid.size(), format, &labels_end);
    std::string with_labels =
        buffer != nullptr ? std::string(reinterpret_cast<char *>(buffer), written) : std::string();
    // SIZE_MAX skips the label check. Otherwise, for "SNMPv2-MIB::sysDescr.0" a labels_end of 20
    // leaves ".0", which passes.
    if (labels_end != SIZE_MAX) {
        EXPECT_LE(labels_end, with_labels.size()) << with_labels;
        // EXPECT_LE doesn't stop the function, and substr throws when the start lies past the end,
        // so the range is tested again.
        if (labels_end <= with_labels.size())
            EXPECT_TRUE(only_numbers(std::string_view(with_labels).substr(labels_end)))
                << with_labels << " labels end at " << labels_end;
    }
    // Restarts the output at the front of the same buffer. The first result is already copied into
    // with_labels, so overwriting it is harmless.
    written = 0;
    kestrum_mib_node *node =
        kestrum_sprint_realloc_objid_tree(&buffer, &size, &written, 1, &overflow, oid.data(), oid.size());
    if (node_out != nullptr) *node_out = node;
    std::string text =
        buffer != nullptr ? std::string(reinterpret_cast<char *>(buffer), written) : std::string();
    // Both strings own their characters by now, so the one buffer the two calls shared can be
    // released.
    kestrum_free(buffer);
    EXPECT_EQ(with_labels, text);
    EXPECT_EQ(labelled, node);
    return text;
}

}  // namespace kestrum_test
