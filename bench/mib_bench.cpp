// MIB benchmark: start-up (loading the default module list, and every
// module of the test folders), lookups per second and OID prints per second.
//
//   mib_bench [ietf-mib-folder [our-mib-folder]]
// The folders default to /var/cache/kestrum/ietf-mibs and tests/mibs of the
// source tree this was built from.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kestrum/kestrum.h"
#include "mib/loader.h"

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The median of several loads, in milliseconds.
double time_load(const kestrum::mib::MibSources &sources, size_t &nodes) {
    std::vector<double> runs;
    // With 15 runs the sorted middle is index 15 / 2 = 7, with seven runs on either side, so a few
    // slow loads cannot shift the result much.
    for (int i = 0; i < 15; ++i) {
        auto start = Clock::now();
        auto tree = kestrum::mib::load_tree(sources);
        // The clock is read before tree goes out of scope, so the cost of destroying it stays out
        // of the figure.
        runs.push_back(milliseconds(Clock::now() - start));
        nodes = tree->size();
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

// Calls work(i) 200,000 times and derives the rate from the total time: 0.1 s in all gives
// 2,000,000 /s and 500 ns each. What work returns must be addable to a long; the lambdas here
// return a bool, a pointer test or an int.
template <typename Work>
double per_second(const char *what, Work work) {
    const int rounds = 200000;
    auto start = Clock::now();
    long sink = 0;
    for (int i = 0; i < rounds; ++i) sink += work(i);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double rate = rounds / seconds;
    // Printing something that depends on sink makes the results count as used, so the optimiser
    // cannot drop the calls being timed.
    std::printf("  %-44s %12.0f /s  (%.0f ns each)%s\n", what, rate, 1e9 / rate, sink == 42 ? " " : "");
    return rate;
}

void silent(int, const char *) {}

// The environment variable wins; otherwise the path this source was compiled under is cut before
// its last "/bench/", so /src/k/bench/mib_bench.cpp gives /src/k.
std::string source_dir() {
    if (const char *dir = std::getenv("KESTRUM_SOURCE_DIR")) return dir;
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/bench/"));
}

}  // namespace

int main(int argc, char **argv) {
    std::string ietf = argc > 1 ? argv[1] : "/var/cache/kestrum/ietf-mibs";
    std::string ours = argc > 2 ? argv[2] : source_dir() + "/tests/mibs";
    // Set before the first load, so that messages logged while modules load do not land among the
    // results.
    kestrum_set_log_handler(silent);

    std::printf("start-up\n");
    kestrum::mib::MibSources defaults;
    defaults.folders = {ietf};
    for (std::string &name : kestrum::mib::default_mib_modules()) defaults.modules.push_back({name, true});
    size_t nodes = 0;
    double ms = time_load(defaults, nodes);
    std::printf("  default module list over %-20s %8.2f ms  (%zu nodes)\n", ietf.c_str(), ms, nodes);

    kestrum::mib::MibSources all;
    all.folders = {ietf, ours};
    all.all = true;
    ms = time_load(all, nodes);
    std::printf("  MIBS=ALL over both folders %18s %8.2f ms  (%zu nodes)\n", "", ms, nodes);

    // Has to come before get_tree_head below: the lambdas keep that head, and it must belong to
    // the tree the lookups search.
    kestrum::mib::replace_tree_for_tests(kestrum::mib::load_tree(all));

    std::printf("lookups\n");
    kestrum_mib_node *head = get_tree_head();
    per_second("find_node(\"ifInOctets\")", [head](int) { return find_node("ifInOctets", head) != nullptr; });
    kestrum_oid oid[KESTRUM_MAX_OID_LEN];
    size_t length = 0;
    per_second("read_objid(\"sysDescr.0\")", [&](int) {
        // length goes in as the room in oid and comes back as the length of the name found, so it
        // is reset before each call.
        length = KESTRUM_MAX_OID_LEN;
        return read_objid("sysDescr.0", oid, &length);
    });
    per_second("read_objid(\".1.3.6.1.2.1.2.2.1.10.7\")", [&](int) {
        length = KESTRUM_MAX_OID_LEN;
        return read_objid(".1.3.6.1.2.1.2.2.1.10.7", oid, &length);
    });
    per_second("read_objid(full symbolic path)", [&](int) {
        length = KESTRUM_MAX_OID_LEN;
        return read_objid(".iso.org.dod.internet.mgmt.mib-2.interfaces.ifTable.ifEntry.ifInOctets.7", oid,
                          &length);
    });
    per_second("get_node(\"SNMPv2-MIB::sysDescr.0\")", [&](int) {
        length = KESTRUM_MAX_OID_LEN;
        return get_node("SNMPv2-MIB::sysDescr.0", oid, &length);
    });
    per_second("get_wild_node(\"sysdescr.0\") (literal)", [&](int) {
        length = KESTRUM_MAX_OID_LEN;
        return get_wild_node("sysdescr.0", oid, &length);
    });
    per_second("get_wild_node(\"^if(In|Out)Oct\") (regex)", [&](int i) {
        // Of the 200,000 calls, 2,000 do a search; the others return at once and cost next to
        // nothing.
        if (i % 100 != 0) return 1;  // regex searches are slow: run one in a hundred
        length = KESTRUM_MAX_OID_LEN;
        return get_wild_node("^if(In|Out)Oct", oid, &length);
    });
    std::printf("    (the regex line counts every 100th call only: divide by 100)\n");
    length = KESTRUM_MAX_OID_LEN;
    // Fills oid and length once, outside the timing. The tree lookup and the OID prints below all
    // use this name, so their lambdas leave length alone.
    read_objid("ifInOctets.7", oid, &length);
    per_second("get_tree(ifInOctets.7)", [&](int) { return get_tree(oid, length, head) != nullptr; });

    std::printf("OID prints (into a reused buffer)\n");
    // Starts empty and is grown by the print calls, which get the addresses of both pointer and
    // size. It is kept across all formats and the value prints, and freed once at the end.
    uint8_t *buffer = nullptr;
    size_t size = 0;
    for (int format : {KESTRUM_OID_OUTPUT_SUFFIX, KESTRUM_OID_OUTPUT_MODULE, KESTRUM_OID_OUTPUT_FULL,
                       KESTRUM_OID_OUTPUT_NUMERIC}) {
        kestrum_ds_set_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT, format);
        std::string what = "ifInOctets.7, format " + std::to_string(format);
        per_second(what.c_str(), [&](int) {
            size_t written = 0;
            return kestrum_sprint_realloc_objid_tree(&buffer, &size, &written, 1, nullptr, oid, length) !=
                   nullptr;
        });
    }
    std::printf("value prints\n");
    kestrum_ds_set_boolean(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_QUICK_PRINT, 1);
    kestrum_variable variable{};
    // Hundredths of a second: 14 days, 6:56:07.89. The variable points at this local instead of
    // owning a copy, so ticks must outlive the prints.
    uint32_t ticks = 123456789;
    variable.type = KESTRUM_ASN_TIMETICKS;
    variable.value.unsigned32 = &ticks;
    variable.value_length = 4;
    length = KESTRUM_MAX_OID_LEN;
    read_objid("sysUpTime.0", oid, &length);
    per_second("sysUpTime.0 TimeTicks, quick", [&](int) {
        size_t written = 0;
        return sprint_realloc_value(&buffer, &size, &written, 1, oid, length, &variable);
    });
    kestrum_free(buffer);
    return 0;
}
