// Text to OID: read_objid, get_node, get_wild_node and snmp_parse_oid.
//
// The forms understood:
//   1.3.6.1.2.1.1.1.0  .1.3.6.1.2.1.1.1.0        numbers from the root
//   .iso.org.dod.internet.mgmt.mib-2.system.sysDescr.0
//                                                 a path from the root
//   SNMPv2-MIB::sysDescr.0                        a module's label, then more
//   sysDescr.0   system.sysDescr.0                a label found anywhere, then more
// After the first component, every component is a number or the label of a
// child of the node reached so far (a label below an arc the tree does not
// know fails). Numbers are decimal, at most 4294967295. Empty components
// fail. Every parser writes at most the capacity it is given and fails when
// the OID would not fit; on failure the length is set to 0.
//
// get_wild_node's pattern is a POSIX extended regular expression matched
// with RE2, so that its cost stays linear in the labels searched and its
// memory within a fixed budget whatever the pattern; a pattern that is
// longer than any search needs, or that RE2 cannot compile within the
// budget, is refused with the reason.
#include <re2/re2.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include "kestrum/mib.h"
#include "mib/loader.h"

namespace {

using kestrum::mib::current_tree;
using kestrum::mib::kNoNode;
using kestrum::mib::Tree;

class OidOut {
public:
    OidOut(kestrum_oid *oid, size_t capacity) : oid_(oid), capacity_(capacity) {}

    bool push(kestrum_oid subid) {
        if (length_ >= capacity_) return false;
        oid_[length_++] = subid;
        return true;
    }
    // The node's own OID, from the root.
    bool node(const Tree &tree, uint32_t index) {
        size_t written = tree.oid_of(index, oid_ + length_, capacity_ - length_);
        if (written == 0) return false;
        length_ += written;
        return true;
    }
    size_t length() const { return length_; }

private:
    kestrum_oid *oid_;
    size_t capacity_;
    size_t length_ = 0;
};

bool parse_number(std::string_view text, kestrum_oid &value) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// "a.b.c" below the node at (kNoNode: the top level). An empty text adds
// nothing; an empty component fails.
bool parse_components(const Tree &tree, uint32_t at, std::string_view text, OidOut &out) {
    bool known = true;
    while (!text.empty()) {
        size_t dot = text.find('.');
        std::string_view component = text.substr(0, dot);
        kestrum_oid subid;
        if (parse_number(component, subid)) {
            if (known) {
                at = tree.child(at, subid);
                known = at != kNoNode;
            }
        } else {
            if (!known || component.empty()) return false;
            at = tree.child_by_label(at, component);
            if (at == kNoNode) return false;
            subid = tree.node(at)->subid;
        }
        if (!out.push(subid)) return false;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
        if (text.empty()) return false;  // a trailing dot
    }
    return true;
}

// What follows the first component: nothing, or "." and more components.
bool parse_rest(const Tree &tree, uint32_t at, std::string_view rest, OidOut &out) {
    if (rest.empty()) return true;
    if (rest.size() == 1) return false;  // only the dot
    return parse_components(tree, at, rest.substr(1), out);
}

// MODULE::label or label, then an instance.
bool parse_named(const Tree &tree, std::string_view text, OidOut &out) {
    size_t dot = text.find('.');
    std::string_view first = text.substr(0, dot);
    std::string_view rest = dot == std::string_view::npos ? std::string_view{} : text.substr(dot);
    uint32_t node = kNoNode;
    size_t colons = first.find("::");
    if (colons != std::string_view::npos) {
        std::string_view module = first.substr(0, colons);
        std::string_view label = first.substr(colons + 2);
        if (module.empty() || label.empty()) return false;
        node = tree.find_module_label(module, label);
    } else {
        if (first.empty()) return false;
        auto nodes = tree.find_label(first);
        if (!nodes.empty()) node = nodes.front();
    }
    if (node == kNoNode) return false;
    return out.node(tree, node) && parse_rest(tree, node, rest, out);
}

bool finish(bool ok, const OidOut &out, size_t *length) {
    *length = ok ? out.length() : 0;
    return ok;
}

bool has_regex_syntax(std::string_view pattern) {
    return pattern.find_first_of("[](){}*+?|^$\\") != std::string_view::npos;
}

bool contains_ignoring_case(std::string_view text, std::string_view part) {
    if (part.size() > text.size()) return false;
    for (size_t i = 0; i + part.size() <= text.size(); ++i) {
        if (strncasecmp(text.data() + i, part.data(), part.size()) == 0) return true;
    }
    return false;
}

// Labels are at most 64 characters; a pattern far longer than that is a
// mistake, not a search.
constexpr size_t kMaxPatternLength = 1024;
// What RE2 may take for the compiled pattern and its matching caches.
constexpr int64_t kPatternMemoryBudget = 1 << 20;

void set_error(char *error, size_t error_size, const std::string &text) {
    if (error == nullptr || error_size == 0) return;
    size_t n = std::min(text.size(), error_size - 1);
    text.copy(error, n);
    error[n] = '\0';
}

// The pattern compiled, or null with the reason in error: POSIX extended
// syntax, case ignored, bytes taken as Latin-1 so that any text is a
// pattern of characters.
std::unique_ptr<re2::RE2> compile_pattern(const std::string &pattern, char *error, size_t error_size) {
    re2::RE2::Options options;
    options.set_posix_syntax(true);
    options.set_case_sensitive(false);
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    options.set_never_capture(true);
    options.set_log_errors(false);
    options.set_max_mem(kPatternMemoryBudget);
    auto regex = std::make_unique<re2::RE2>(pattern, options);
    if (regex->ok()) return regex;
    if (regex->error_code() == re2::RE2::ErrorPatternTooLarge) {
        set_error(error, error_size,
                  "the name pattern is too complex: matching it would take more than " +
                      std::to_string(kPatternMemoryBudget >> 20) + " MiB");
    } else {
        set_error(error, error_size, "the name pattern is not a valid regular expression: " + regex->error());
    }
    return nullptr;
}

// The best label for the pattern: an exact match (ignoring case) first, then
// the shortest matching label, then the first in tree order. Each label is
// looked at once, and nothing in the tree is written, so searches may run
// in many threads at once. *refused is set when the pattern cannot be used.
uint32_t best_match(const Tree &tree, const std::string &pattern, bool *refused, char *error,
                    size_t error_size) {
    *refused = pattern.size() > kMaxPatternLength;
    if (*refused) {
        set_error(error, error_size,
                  "the name pattern is longer than " + std::to_string(kMaxPatternLength) + " characters");
        return kNoNode;
    }
    std::unique_ptr<re2::RE2> regex;
    if (has_regex_syntax(pattern)) {
        regex = compile_pattern(pattern, error, error_size);
        if (!regex) {
            *refused = true;
            return kNoNode;
        }
    }
    uint32_t best = kNoNode;
    uint32_t best_length = UINT32_MAX;
    for (const kestrum::mib::LabelEntry &entry : tree.labels()) {
        std::string_view label(entry.label, entry.length);
        if (label.size() == pattern.size() && strcasecmp(entry.label, pattern.c_str()) == 0) {
            best = entry.node;
            break;
        }
        if (entry.length >= best_length) continue;
        bool matches = regex ? re2::RE2::PartialMatch(re2::StringPiece(label.data(), label.size()), *regex)
                             : contains_ignoring_case(label, pattern);
        if (matches) {
            best = entry.node;
            best_length = entry.length;
        }
    }
    return best;
}

}  // namespace

extern "C" {

int read_objid(const char *text, kestrum_oid *oid, size_t *length) {
    if (length == nullptr) return 0;
    if (text == nullptr || oid == nullptr || text[0] == '\0') return finish(false, OidOut(oid, 0), length);
    const Tree &tree = current_tree();
    OidOut out(oid, *length);
    std::string_view view(text);
    bool ok;
    if (view[0] == '.') {
        ok = view.size() > 1 && parse_components(tree, kNoNode, view.substr(1), out);
    } else if (view[0] >= '0' && view[0] <= '9') {
        ok = parse_components(tree, kNoNode, view, out);
    } else {
        ok = parse_named(tree, view, out);
    }
    return finish(ok, out, length);
}

int get_node(const char *name, kestrum_oid *oid, size_t *length) {
    if (length == nullptr) return 0;
    if (name == nullptr || oid == nullptr) return finish(false, OidOut(oid, 0), length);
    OidOut out(oid, *length);
    return finish(parse_named(current_tree(), name, out), out, length);
}

int kestrum_get_wild_node(const char *name, kestrum_oid *oid, size_t *length, char *error,
                          size_t error_size) {
    set_error(error, error_size, "");
    if (length == nullptr) return 0;
    if (name == nullptr || oid == nullptr || name[0] == '\0') return finish(false, OidOut(oid, 0), length);
    const Tree &tree = current_tree();
    OidOut out(oid, *length);
    std::string_view view(name);
    size_t dot = view.find('.');
    std::string pattern(view.substr(0, dot));
    std::string_view rest = dot == std::string_view::npos ? std::string_view{} : view.substr(dot);
    bool ok = false;
    bool refused = false;
    if (!pattern.empty()) {
        uint32_t node = best_match(tree, pattern, &refused, error, error_size);
        ok = node != kNoNode && out.node(tree, node) && parse_rest(tree, node, rest, out);
    }
    finish(ok, out, length);
    return refused ? -1 : ok;
}

int get_wild_node(const char *name, kestrum_oid *oid, size_t *length) {
    return kestrum_get_wild_node(name, oid, length, nullptr, 0) == 1;
}

kestrum_oid *snmp_parse_oid(const char *text, kestrum_oid *oid, size_t *length) {
    return read_objid(text, oid, length) ? oid : nullptr;
}

}  // extern "C"
