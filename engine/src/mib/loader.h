// Loading the MIB modules at start-up, and the tree every lookup reads.
//
// Where modules come from, each layer applied over the one before: the
// defaults below; the mibdirs and mibs directives of the configuration
// files; the MIBDIRS and MIBS environment variables. A value starting with
// "+" appends to what the layers before gave, any other value replaces it.
// Lists are colon-separated. A module list holding "ALL" loads every module
// of the folders; an entry holding a "/" is a file to load.
//
// Problems are logged once each (LOG_WARNING) with the module's name and
// the file and line; the modules of the default list that are not found are
// skipped without a word. Nothing here ever stops start-up.
//
// A package's own folder of MIB files (config/package_data.h) is searched
// after all the others, whatever the layers say.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mib/tree.h"

namespace kestrum::mib {

struct MibSources {
    struct Module {
        std::string name;
        bool from_defaults = false;  // missing: skipped silently
    };
    std::vector<std::string> folders;
    std::vector<Module> modules;
    bool all = false;
};

// ~/.kestrum/mibs and the usual system MIB folders.
std::vector<std::string> default_mib_folders();
// The common standard modules.
std::vector<std::string> default_mib_modules();

// The sources from the defaults, the settings store and the environment.
MibSources configured_sources();

// What a load did, for people who wonder where a name went.
struct LoadReport {
    struct Module {
        std::string module;  // empty for a file that holds none
        std::string path;    // empty when no file was found
        std::string reason;  // why it failed; empty for a module loaded
    };
    std::vector<std::string> folders;
    std::vector<Module> loaded;
    std::vector<Module> failed;
    std::vector<std::string> missing_defaults;
    std::vector<std::string> problems;  // every problem found, one line each
};

// Builds a tree from the sources; logs what went wrong, and tells it in
// report when one is given.
std::unique_ptr<Tree> load_tree(const MibSources &sources, LoadReport *report = nullptr);

// Loads the configured modules and makes their tree the current one
// (init_snmp calls it once). Lookups never block: until then they see the
// built-in roots.
void load_configured_mibs();

// What load_configured_mibs did; null before it ran.
const LoadReport *current_report();

// The tree lookups read. It stays valid for the life of the process (only
// replace_tree_for_tests ever retires one).
const Tree &current_tree();
// Changes whenever another tree is published (read it before current_tree).
uint64_t tree_generation();

// Tests only: makes tree the current one and frees the previous tree, so no
// lookup may run at the same time and no node of the old tree may be kept.
void replace_tree_for_tests(std::unique_ptr<Tree> tree);

}  // namespace kestrum::mib
