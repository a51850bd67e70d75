// The MIB tree: nodes built once from the loaded modules, then read-only.
//
// Nodes live in one array in tree order (depth first, children by
// sub-identifier), so a node's subtree is the contiguous range that starts
// at the node, and "tree order" is the array order. Children of a node are
// kept sorted by sub-identifier for a binary-search child lookup; labels,
// and module-qualified labels, are found through hash indexes.
//
// The SMI roots (ccitt, iso, joint-iso-ccitt, and org, dod, internet and the
// arcs under internet) are built in, so OIDs print with names even when no
// MIB module is loaded.
//
// When two modules define the same OID the tree keeps one node for it. Its
// fields come from the winning definition: an SMIv2 definition beats an
// SMIv1 one, and among definitions of the same language the first loaded
// wins (modules load in dependency order, then in the order they were
// asked for). The other definitions' labels stay known as aliases: they are
// found by find_node and MODULE::label lookups and lead to the same node.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrum/mib.h"
#include "kestrum/mib_info.h"

namespace kestrum::mib {

inline constexpr uint32_t kNoNode = UINT32_MAX;

// Stable storage for NUL-terminated strings: pointers stay valid for the
// life of the arena, and equal strings are stored once.
class StringArena {
public:
    const char *intern(std::string_view text);

private:
    std::deque<std::string> storage_;
    std::unordered_map<std::string_view, const char *> index_;
};

// One definition of one OID by one module, as read from the MIB files.
struct DefinitionView {
    std::span<const kestrum_oid> oid;
    std::string_view label;
    uint32_t module = 0;  // TreeBuilder::add_module
    bool smiv2 = false;
    int type = KESTRUM_MIB_TYPE_NONE;
    int access = KESTRUM_MIB_ACCESS_NONE;
    int32_t enums = -1;  // TreeBuilder::add_enum_list, -1 for none
    std::string_view display_hint;
    std::string_view units;
    // For people looking the definition up (mib_info.h).
    std::string_view syntax;
    int kind = KESTRUM_MIB_KIND_UNKNOWN;
    int status = KESTRUM_MIB_STATUS_NONE;
    bool implied = false;
    std::string_view augments;
    std::span<const std::string_view> indexes;
};

// A label (a node's own or an alias) with its node, for searches over all
// labels in tree order.
struct LabelEntry {
    const char *label;
    uint32_t length;
    uint32_t node;
};

class Tree {
public:
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;

    size_t size() const { return nodes_.size(); }
    kestrum_mib_node *head() const { return const_cast<kestrum_mib_node *>(nodes_.data()); }
    kestrum_mib_node *node(uint32_t index) const { return const_cast<kestrum_mib_node *>(&nodes_[index]); }
    // The index of a node of this tree; kNoNode for any other pointer.
    uint32_t index_of(const kestrum_mib_node *node) const;

    // False for the nodes that only exist because something below them is
    // defined (their label is their sub-identifier in decimal).
    bool named(uint32_t index) const { return named_[index]; }
    uint32_t subtree_end(uint32_t index) const { return subtree_end_[index]; }
    // The winning definition's syntax, kind, status and indexes.
    const kestrum_mib_definition &definition(uint32_t index) const { return definitions_[index]; }

    // The child of parent (kNoNode: the top level) with this sub-identifier.
    uint32_t child(uint32_t parent, kestrum_oid subid) const;
    // The child of parent (kNoNode: the top level) with this label or alias.
    uint32_t child_by_label(uint32_t parent, std::string_view label) const;

    // The nodes carrying this label, own labels first, each group in tree
    // order; aliases after them.
    std::span<const uint32_t> find_label(std::string_view label) const;
    uint32_t find_module_label(std::string_view module, std::string_view label) const;
    const std::vector<LabelEntry> &labels() const { return labels_; }

    // The node's OID from the root; 0 when it would not fit in capacity.
    size_t oid_of(uint32_t index, kestrum_oid *out, size_t capacity) const;

    // How far the OID's path is known: the deepest node on it (any node, and
    // the deepest named one), with how many sub-identifiers each covers.
    struct PathMatch {
        uint32_t node = kNoNode;
        size_t depth = 0;
        uint32_t named_node = kNoNode;
        size_t named_depth = 0;
    };
    // from: the node whose children the first sub-identifier is looked up
    // among (kNoNode: the top level).
    PathMatch match(const kestrum_oid *oid, size_t length, uint32_t from = kNoNode) const;
    uint32_t parent(uint32_t index) const { return parent_[index]; }
    // The nodes from index on up to the end of its last following sibling's
    // subtree: "under a head" for the lookups that take one.
    uint32_t scope_end(uint32_t index) const {
        return parent_[index] == kNoNode ? static_cast<uint32_t>(nodes_.size())
                                         : subtree_end_[parent_[index]];
    }

private:
    friend class TreeBuilder;
    Tree() = default;

    struct PairHash {
        size_t operator()(const std::pair<std::string_view, std::string_view> &key) const noexcept {
            size_t a = std::hash<std::string_view>{}(key.first);
            size_t b = std::hash<std::string_view>{}(key.second);
            return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
        }
    };

    StringArena strings_;
    std::vector<kestrum_mib_node> nodes_;
    std::vector<kestrum_mib_enum> enums_;
    std::vector<kestrum_mib_definition> definitions_;  // one per node
    std::vector<const char *> index_labels_;           // what definitions_ point into
    std::vector<bool> named_;
    std::vector<uint32_t> subtree_end_;
    std::vector<uint32_t> parent_;
    // Children of node i are child_node_[child_begin_[i] .. child_begin_[i+1]);
    // the last slot (index size()) is the top level.
    std::vector<uint32_t> child_begin_;
    std::vector<uint32_t> child_node_;
    std::vector<kestrum_oid> child_subid_;
    std::unordered_map<std::string_view, std::pair<uint32_t, uint32_t>> label_index_;
    std::vector<uint32_t> label_nodes_;
    std::unordered_map<std::pair<std::string_view, std::string_view>, uint32_t, PairHash> module_index_;
    std::vector<LabelEntry> labels_;
};

// Collects definitions, then builds the tree.
class TreeBuilder {
public:
    TreeBuilder();  // starts with the built-in SMI roots

    uint32_t add_module(std::string_view name);
    int32_t add_enum_list(std::span<const std::pair<int, std::string_view>> items);
    void add_definition(const DefinitionView &definition);

    std::unique_ptr<Tree> build();

private:
    struct Definition {
        const char *label;
        uint32_t module;
        bool smiv2;
        int type;
        int access;
        int32_t enums;
        const char *display_hint;
        const char *units;
        uint32_t order;
        const char *syntax;
        int kind;
        int status;
        bool implied;
        const char *augments;
        uint32_t first_index;  // in index_labels_
        uint32_t index_count;
    };
    struct Node {
        kestrum_oid subid;
        uint32_t parent;
        const char *builtin_label = nullptr;
        std::vector<uint32_t> children;
        std::vector<uint32_t> definitions;  // winner first once built
    };

    uint32_t child_of(uint32_t parent, kestrum_oid subid);
    void add_builtin(std::span<const kestrum_oid> oid, const char *label);
    static bool better(const Definition &a, const Definition &b);

    std::unique_ptr<Tree> tree_;  // its string arena collects strings as we go
    std::vector<Node> nodes_;
    std::vector<uint32_t> top_;
    std::unordered_map<uint64_t, uint32_t> child_index_;
    std::vector<Definition> definitions_;
    std::vector<const char *> index_labels_;
    std::vector<const char *> modules_;
    std::unordered_map<std::string_view, uint32_t> module_ids_;
    std::vector<std::vector<std::pair<int, const char *>>> enum_lists_;
};

// A tree of the built-in roots alone.
std::unique_ptr<Tree> builtin_tree();

}  // namespace kestrum::mib
