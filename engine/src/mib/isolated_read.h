// Runs the libsmi reader in a child process, so that a MIB file that makes
// libsmi crash or hang costs a retry instead of the whole process.
#pragma once

#include <string>

#include "mib/smi_reader.h"

namespace kestrum::mib {

struct ReadOutcome {
    std::string stream;   // the records received, up to the last whole one
    std::string failure;  // empty when the reader ran to its end
};

// Reads the plan in a child process (or in this process when no child can
// be started, or when KESTRUM_MIB_IN_PROCESS is set, for debugging).
ReadOutcome read_isolated(const ReadPlan &plan);

}  // namespace kestrum::mib
