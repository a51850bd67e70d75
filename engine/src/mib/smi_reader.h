// Reading MIB modules with libsmi into the record stream of wire.h.
//
// libsmi can crash on a damaged file (in its parser, and when its node
// lists are walked after a parse error), so the loader normally runs this
// in a child process; see isolated_read.h. libsmi keeps global state: only
// one read may run in a process at a time.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mib/wire.h"

namespace kestrum::mib {

struct PlanEntry {
    std::string module;  // the name the file declares
    std::string path;
};

struct ReadPlan {
    std::vector<PlanEntry> entries;   // in load order: imports first
    std::set<std::string> skip_walk;  // modules to parse but not read
};

// Parses every file of the plan (libsmi's own search path is emptied, so
// nothing else is loaded) and writes the records. flush is called wherever
// what was written must reach the reader before the next risky step.
void read_modules(const ReadPlan &plan, wire::Writer &out, const std::function<void()> &flush);

// Frees libsmi's state after read_modules (a child process just exits).
void release_reader_state();

// Tests only: makes the reader die, as libsmi does on some damaged files,
// when it is about to parse the file of this module or to read the
// module's definitions. A child reader inherits the setting.
struct InjectedCrash {
    std::string module;
    bool while_reading_definitions = false;
};
void inject_reader_crash_for_tests(std::optional<InjectedCrash> crash);

}  // namespace kestrum::mib
