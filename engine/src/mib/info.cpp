// The facade of mib_info.h: a node's definition, and the load report in
// plain records.
#include <memory>
#include <mutex>
#include <vector>

#include "kestrum/mib_info.h"
#include "mib/loader.h"

using kestrum::mib::current_report;
using kestrum::mib::current_tree;
using kestrum::mib::kNoNode;
using kestrum::mib::LoadReport;
using kestrum::mib::Tree;

namespace {

// The report's records, pointing into the report, which lives as long as
// the process.
struct ReportView {
    // Holds raw pointers into the vectors below, so a copy of this struct would still point at the
    // original's storage.
    kestrum_mib_load_report view{};
    std::vector<const char *> folders, missing_defaults, problems;
    std::vector<kestrum_mib_module_entry> loaded, failed;

    explicit ReportView(const LoadReport &report) {
        auto texts = [](const std::vector<std::string> &from, std::vector<const char *> &to) {
            for (const std::string &text : from) to.push_back(text.c_str());
        };
        auto entries = [](const std::vector<LoadReport::Module> &from,
                          std::vector<kestrum_mib_module_entry> &to) {
            // An empty string becomes a null pointer: a module that loaded has an empty reason, so
            // its entry carries null there.
            auto text = [](const std::string &value) { return value.empty() ? nullptr : value.c_str(); };
            for (const LoadReport::Module &module : from)
                to.push_back({text(module.module), text(module.path), text(module.reason)});
        };
        texts(report.folders, folders);
        texts(report.missing_defaults, missing_defaults);
        texts(report.problems, problems);
        entries(report.loaded, loaded);
        entries(report.failed, failed);
        // Taken only once the vectors are full, since a later push_back could move the storage
        // that data() returned.
        view = {folders.data(),  folders.size(), loaded.data(),           loaded.size(),
                failed.data(),   failed.size(),  missing_defaults.data(), missing_defaults.size(),
                problems.data(), problems.size()};
    }
};

}  // namespace

extern "C" {

// Returns 1 with *out filled, or 0 for a null out, a null node or one for which index_of gives
// kNoNode. In the two node cases *out has already been cleared, so nothing from an earlier call is
// left in it.
int kestrum_mib_describe(const kestrum_mib_node *node, kestrum_mib_definition *out) {
    if (out == nullptr) return 0;
    *out = kestrum_mib_definition{};
    const Tree &tree = current_tree();
    uint32_t index = node == nullptr ? kNoNode : tree.index_of(node);
    if (index == kNoNode) return 0;
    *out = tree.definition(index);
    return 1;
}

const kestrum_mib_load_report *kestrum_mib_report(void) {
    const LoadReport *report = current_report();
    // Tested before call_once, so a call made before the report is published does not use up the
    // flag and a later one can still build the view.
    if (report == nullptr) return nullptr;
    // Made once: the report is published once and never changes.
    static std::once_flag made;
    static std::unique_ptr<ReportView> view;
    std::call_once(made, [report] { view = std::make_unique<ReportView>(*report); });
    return &view->view;
}

}  // extern "C"
