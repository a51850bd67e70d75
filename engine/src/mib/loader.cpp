#include "mib/loader.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <tuple>

#include "config/package_data.h"
#include "kestrum/settings.h"
#include "mib/isolated_read.h"
#include "mib/module_files.h"

namespace kestrum::mib {

namespace {

// ---- configuration ----

std::string expand_home(std::string_view path) {
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return std::string(path);
    const char *home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + std::string(path.substr(1));
}

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> items;
    while (!text.empty()) {
        size_t colon = text.find(':');
        std::string_view item = text.substr(0, colon);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) items.emplace_back(item);
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    return items;
}

// One layer over the list before it: "+..." appends, anything else replaces.
template <typename Item, typename Make>
void apply_layer(std::vector<Item> &list, const char *value, Make make) {
    if (value == nullptr || value[0] == '\0') return;
    std::string_view text(value);
    bool append = text[0] == '+';
    if (append) text.remove_prefix(1);
    if (!append) list.clear();
    for (std::string &item : split_list(text)) list.push_back(make(std::move(item)));
}

// ---- loading ----

class Planner {
public:
    Planner(ModuleFiles &files, const std::set<std::string> &excluded) : files_(files), excluded_(excluded) {}

    // A module asked for by name; false when no folder has it.
    bool want(const std::string &name) {
        const ModuleFile *file = files_.find(name);
        if (file == nullptr) return false;
        visit(file);
        return true;
    }
    void want(const ModuleFile *file) { visit(file); }

    ReadPlan take() { return std::move(plan_); }

private:
    void visit(const ModuleFile *file) {
        const std::string &name = file->header.name;
        if (!visited_.insert(name).second || excluded_.count(name) != 0) return;
        // Imports first, so that libsmi finds them loaded; what is missing
        // libsmi reports itself, at the IMPORTS line.
        for (const ModuleImport &import : file->header.imports) {
            if (const ModuleFile *imported = files_.find(import.module)) visit(imported);
        }
        plan_.entries.push_back({name, file->path});
    }

    ModuleFiles &files_;
    const std::set<std::string> &excluded_;
    std::set<std::string> visited_;
    ReadPlan plan_;
};

struct ReaderError {
    std::string path;
    int line;
    int severity;
    std::string tag;
    std::string message;
    auto key() const { return std::tie(path, line, tag, message); }
    bool operator<(const ReaderError &other) const { return key() < other.key(); }
};

// What one run of the reader sent, and how far it got.
struct RunResult {
    bool finished = false;
    long loading = -1;                                     // plan entry being parsed when the reader stopped
    std::string walking;                                   // module being read when the reader stopped
    std::vector<std::pair<uint32_t, std::string>> loaded;  // plan entry, module ("" when it failed)
};

RunResult scan_run(const std::string &stream, std::vector<ReaderError> &errors) {
    RunResult result;
    wire::Records records(stream);
    wire::Kind kind;
    std::string_view payload;
    while (records.next(kind, payload)) {
        wire::Fields fields(payload);
        switch (kind) {
            case wire::kLoading:
                result.loading = fields.u32();
                break;
            case wire::kLoaded: {
                result.loading = -1;
                uint32_t entry = fields.u32();
                std::string_view name = fields.str();
                if (fields.ok()) result.loaded.emplace_back(entry, std::string(name));
                break;
            }
            case wire::kWalking:
                result.walking = std::string(fields.str());
                break;
            case wire::kWalked:
                result.walking.clear();
                break;
            case wire::kEnd:
                result.finished = true;
                break;
            case wire::kError: {
                ReaderError error;
                error.path = std::string(fields.str());
                error.line = fields.i32();
                error.severity = fields.i32();
                error.tag = std::string(fields.str());
                error.message = std::string(fields.str());
                if (fields.ok()) errors.push_back(std::move(error));
                break;
            }
            default:
                break;
        }
    }
    return result;
}

void build_from(const std::string &stream, TreeBuilder &builder) {
    wire::Records records(stream);
    wire::Kind kind;
    std::string_view payload;
    uint32_t module = 0;
    bool smiv2 = false;
    bool in_module = false;
    std::vector<int32_t> enum_ids;  // reader's id -> builder's id
    std::vector<std::pair<int, std::string_view>> items;
    std::vector<kestrum_oid> oid;
    std::vector<std::string_view> indexes;
    while (records.next(kind, payload)) {
        wire::Fields fields(payload);
        if (kind == wire::kWalking) {
            module = builder.add_module(fields.str());
            smiv2 = fields.u8() != 0;
            in_module = fields.ok();
        } else if (kind == wire::kEnumList) {
            uint32_t id = fields.u32();
            uint32_t count = fields.u32();
            items.clear();
            for (uint32_t i = 0; i < count && fields.ok(); ++i) {
                int value = fields.i32();
                items.emplace_back(value, fields.str());
            }
            if (!fields.ok() || id > 1'000'000) continue;
            if (enum_ids.size() <= id) enum_ids.resize(id + 1, -1);
            enum_ids[id] = builder.add_enum_list(items);
        } else if (kind == wire::kDefinition && in_module) {
            DefinitionView definition;
            fields.oid(oid);
            definition.oid = oid;
            definition.label = fields.str();
            definition.type = fields.u8();
            definition.access = fields.u8();
            int32_t enums = fields.i32();
            definition.display_hint = fields.str();
            definition.units = fields.str();
            definition.syntax = fields.str();
            definition.kind = fields.u8();
            definition.status = fields.u8();
            definition.implied = fields.u8() != 0;
            definition.augments = fields.str();
            uint32_t index_count = fields.u32();
            indexes.clear();
            for (uint32_t i = 0; i < index_count && fields.ok(); ++i) indexes.push_back(fields.str());
            definition.indexes = indexes;
            if (!fields.ok()) continue;
            definition.enums =
                enums >= 0 && static_cast<size_t>(enums) < enum_ids.size() ? enum_ids[enums] : -1;
            definition.module = module;
            definition.smiv2 = smiv2;
            builder.add_definition(definition);
        }
    }
}

// The modules that define the SMI itself. libsmi has their macros and types
// built in and only skims the files, complaining about how they spell what
// it does not need (their macro notations, imports of long-gone modules);
// none of that loses a definition.
bool is_smi_base(std::string_view module) {
    return module == "SNMPv2-SMI" || module == "SNMPv2-TC" || module == "SNMPv2-CONF" ||
           module == "RFC1155-SMI" || module == "RFC-1212" || module == "RFC-1215" || module == "RFC1065-SMI";
}

// Errors that lose definitions: the ones libsmi counts as severe (syntax
// errors, missing modules), and names a module imports but cannot get.
bool worth_logging(const ReaderError &error, std::string_view module) {
    if (is_smi_base(module)) return false;
    return error.severity <= 1 || error.tag == "import-failed";
}

std::string folder_list(const std::vector<std::string> &folders) {
    std::string text;
    for (const std::string &folder : folders) {
        if (!text.empty()) text += ':';
        text += folder;
    }
    return text.empty() ? std::string("(none)") : text;
}

std::atomic<const Tree *> current{nullptr};
// Counts the trees published, so that what was remembered about one tree is
// never taken for another that came to live at the same address.
std::atomic<uint64_t> generation{1};
std::unique_ptr<Tree> &owned_tree() {
    static std::unique_ptr<Tree> tree;
    return tree;
}
std::unique_ptr<LoadReport> &owned_report() {
    static std::unique_ptr<LoadReport> report;
    return report;
}
std::atomic<const LoadReport *> published_report{nullptr};
std::mutex &publish_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

std::vector<std::string> default_mib_folders() {
    return {expand_home("~/.kestrum/mibs"), "/usr/share/snmp/mibs", "/usr/share/snmp/mibs/ietf",
            "/usr/share/snmp/mibs/iana",    "/usr/share/mibs/ietf", "/usr/share/mibs/iana",
            "/usr/share/mibs/site"};
}

std::vector<std::string> default_mib_modules() {
    return {"SNMPv2-SMI",
            "SNMPv2-TC",
            "SNMPv2-CONF",
            "SNMPv2-MIB",
            "RFC1213-MIB",
            "IF-MIB",
            "IP-MIB",
            "TCP-MIB",
            "UDP-MIB",
            "HOST-RESOURCES-MIB",
            "HOST-RESOURCES-TYPES",
            "ENTITY-MIB",
            "EtherLike-MIB",
            "IANAifType-MIB",
            "INET-ADDRESS-MIB",
            "TRANSPORT-ADDRESS-MIB",
            "SNMP-FRAMEWORK-MIB",
            "SNMP-MPD-MIB",
            "SNMP-TARGET-MIB",
            "SNMP-NOTIFICATION-MIB",
            "SNMP-COMMUNITY-MIB",
            "SNMP-USER-BASED-SM-MIB",
            "SNMP-VIEW-BASED-ACM-MIB",
            "SNMP-USM-AES-MIB",
            "SNMP-USM-HMAC-SHA2-MIB",
            "SNMPv2-TM",
            "NOTIFICATION-LOG-MIB",
            "DISMAN-EVENT-MIB",
            "DISMAN-SCHEDULE-MIB"};
}

MibSources configured_sources() {
    MibSources sources;
    sources.folders = default_mib_folders();
    for (std::string &name : default_mib_modules()) sources.modules.push_back({std::move(name), true});

    auto folder = [](std::string item) { return expand_home(item); };
    auto module = [](std::string item) { return MibSources::Module{std::move(item), false}; };
    apply_layer(sources.folders, kestrum_ds_get_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_MIBDIRS),
                folder);
    apply_layer(sources.modules, kestrum_ds_get_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_MIBS), module);
    apply_layer(sources.folders, std::getenv("MIBDIRS"), folder);
    apply_layer(sources.modules, std::getenv("MIBS"), module);
    // The MIB files a package carries come last, whatever the layers said:
    // a user's own modules import the standard ones from there.
    const std::string &packaged = config::package_mib_folder();
    if (!packaged.empty() &&
        std::find(sources.folders.begin(), sources.folders.end(), packaged) == sources.folders.end())
        sources.folders.push_back(packaged);

    std::vector<MibSources::Module> named;
    for (MibSources::Module &entry : sources.modules) {
        if (entry.name == "ALL") {
            sources.all = true;
        } else {
            named.push_back(std::move(entry));
        }
    }
    sources.modules = std::move(named);
    return sources;
}

namespace {

// The load order for the sources, leaving out the excluded modules. Notes
// what was asked for and not found, when asked to.
ReadPlan plan_modules(ModuleFiles &files, const MibSources &sources, const std::set<std::string> &excluded,
                      std::vector<std::string> *notes, LoadReport *report) {
    Planner planner(files, excluded);
    for (const MibSources::Module &entry : sources.modules) {
        bool is_path = entry.name.find('/') != std::string::npos;
        bool found;
        if (is_path) {
            const ModuleFile *file = files.add_file(expand_home(entry.name));
            found = file != nullptr;
            if (found) planner.want(file);
        } else {
            found = planner.want(entry.name);
        }
        if (found) continue;
        if (entry.from_defaults) {
            if (report != nullptr) report->missing_defaults.push_back(entry.name);
            continue;
        }
        if (notes == nullptr) continue;
        if (is_path) {
            notes->push_back("MIB file " + entry.name + " cannot be read or holds no MIB module");
            if (report != nullptr)
                report->failed.push_back({"", entry.name, "cannot be read or holds no MIB module"});
        } else {
            notes->push_back("MIB module " + entry.name + " not found in the MIB folders " +
                             folder_list(sources.folders));
            if (report != nullptr) report->failed.push_back({entry.name, "", "not found in the MIB folders"});
        }
    }
    if (sources.all) {
        for (const ModuleFile *file : files.all()) planner.want(file);
    }
    return planner.take();
}

// Logs the problems; returns them all, one line each.
std::vector<std::string> log_problems(const std::vector<std::string> &notes,
                                      const std::vector<ReaderError> &errors,
                                      const std::map<std::string, std::string> &module_of_path) {
    std::vector<std::string> lines = notes;
    std::set<ReaderError> seen;
    std::set<std::string> missing_reported;
    for (const ReaderError &error : errors) {
        if (!seen.insert(error).second) continue;  // every run of the reader repeats them
        auto owner = module_of_path.find(error.path);
        std::string module = owner != module_of_path.end() ? owner->second : std::string("?");
        if (!worth_logging(error, module)) continue;
        // A missing module is worth one line, however many modules import it.
        if (error.tag == "module-not-found" && !missing_reported.insert(error.message).second) continue;
        if (error.path.empty()) {
            lines.push_back("MIB: " + error.message);
        } else {
            lines.push_back(error.path + ":" + std::to_string(error.line) + ": MIB module " + module + ": " +
                            error.message);
        }
    }
    // The modules a package carries are what they are: their flaws (a
    // compliance statement naming an object the module lacks, say) are no
    // news to act on at every start, so they go to the report alone.
    const std::string &packaged = config::package_mib_folder();
    for (size_t i = 0; i < lines.size(); ++i) {
        bool from_package = i >= notes.size() && !packaged.empty() && lines[i].starts_with(packaged + "/");
        if (!from_package) snmp_log(KESTRUM_LOG_WARNING, "%s", lines[i].c_str());
    }
    return lines;
}

// The first error that made libsmi give up on a file, as the reason.
std::string failure_reason(const std::string &path, const std::vector<ReaderError> &errors) {
    for (const ReaderError &error : errors) {
        if (error.path == path && error.severity <= 1)
            return "line " + std::to_string(error.line) + ": " + error.message;
    }
    return "the MIB parser could not read it";
}

}  // namespace

std::unique_ptr<Tree> load_tree(const MibSources &sources, LoadReport *report) {
    if (report != nullptr) *report = LoadReport{sources.folders, {}, {}, {}, {}};
    ModuleFiles files(sources.folders);
    std::set<std::string> excluded;   // modules whose file made the reader die
    std::set<std::string> skip_walk;  // modules whose definitions did
    std::vector<ReaderError> errors;
    std::vector<std::string> notes;
    std::map<std::string, std::string> module_of_path;
    std::string stream;
    ReadPlan final_plan;
    RunResult final_result;

    // Each death of the reader takes one module out and the reader runs
    // again; a damaged folder cannot make this loop forever.
    constexpr int kMostRuns = 16;
    for (int run = 0; run < kMostRuns; ++run) {
        ReadPlan plan =
            plan_modules(files, sources, excluded, run == 0 ? &notes : nullptr, run == 0 ? report : nullptr);
        plan.skip_walk = skip_walk;
        for (const PlanEntry &entry : plan.entries) module_of_path[entry.path] = entry.module;
        if (plan.entries.empty()) break;  // nothing to read: the built-in roots alone

        ReadOutcome outcome = read_isolated(plan);
        RunResult result = scan_run(outcome.stream, errors);
        stream = std::move(outcome.stream);
        final_plan = plan;
        final_result = result;
        if (result.finished) break;

        std::string how = outcome.failure.empty() ? std::string("stopped early") : outcome.failure;
        if (result.loading >= 0 && static_cast<size_t>(result.loading) < plan.entries.size()) {
            const PlanEntry &culprit = plan.entries[static_cast<size_t>(result.loading)];
            notes.push_back(culprit.path + ": MIB module " + culprit.module + ": the MIB parser " + how +
                            " on this file; the module is not loaded");
            excluded.insert(culprit.module);
            if (report != nullptr)
                report->failed.push_back(
                    {culprit.module, culprit.path, "the MIB parser " + how + " on this file"});
        } else if (!result.walking.empty() && skip_walk.count(result.walking) == 0) {
            notes.push_back("MIB module " + result.walking + ": the MIB parser " + how +
                            " while reading its definitions; they are left out");
            skip_walk.insert(result.walking);
        } else {
            notes.push_back("the MIB reader " + how + "; the MIB tree may be incomplete");
            break;
        }
    }
    std::vector<std::string> problems = log_problems(notes, errors, module_of_path);
    if (report != nullptr) {
        report->problems = std::move(problems);
        for (const auto &[entry, name] : final_result.loaded) {
            if (entry >= final_plan.entries.size()) continue;
            const PlanEntry &planned = final_plan.entries[entry];
            if (!name.empty()) {
                report->loaded.push_back({name, planned.path, ""});
            } else {
                report->failed.push_back(
                    {planned.module, planned.path, failure_reason(planned.path, errors)});
            }
        }
    }

    TreeBuilder builder;
    build_from(stream, builder);
    return builder.build();
}

void load_configured_mibs() {
    auto report = std::make_unique<LoadReport>();
    std::unique_ptr<Tree> tree = load_tree(configured_sources(), report.get());
    std::lock_guard guard(publish_lock());
    // The first tree stays for the life of the process: lookups may be
    // running in other threads and hold its nodes.
    if (owned_tree()) return;
    owned_tree() = std::move(tree);
    owned_report() = std::move(report);
    published_report.store(owned_report().get(), std::memory_order_release);
    generation.fetch_add(1, std::memory_order_acq_rel);
    current.store(owned_tree().get(), std::memory_order_release);
}

const LoadReport *current_report() { return published_report.load(std::memory_order_acquire); }

uint64_t tree_generation() { return generation.load(std::memory_order_acquire); }

const Tree &current_tree() {
    const Tree *tree = current.load(std::memory_order_acquire);
    if (tree != nullptr) return *tree;
    static const std::unique_ptr<Tree> builtin = builtin_tree();
    return *builtin;
}

void replace_tree_for_tests(std::unique_ptr<Tree> tree) {
    std::lock_guard guard(publish_lock());
    generation.fetch_add(1, std::memory_order_acq_rel);
    current.store(tree.get(), std::memory_order_release);
    owned_tree() = std::move(tree);
}

}  // namespace kestrum::mib
