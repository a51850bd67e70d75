/*
 * Collects MIB definitions into a growable tree, then freezes them into flat arrays that answer
 * lookups by OID, label and module-qualified label. The builder hands out its own indexes as nodes
 * appear; build() renumbers them into tree order and fills in pointers, sibling links, subtree
 * ends and label indexes. Modules and enum lists must be added before the definitions that refer
 * to them, and build() comes last because it gives the tree away. Strings are interned in the
 * tree's own arena from the start, so labels outlive the builder and equal labels share one
 * pointer.
 */
#include "mib/tree.h"

#include <algorithm>
#include <charconv>

namespace kestrum::mib {

const char *StringArena::intern(std::string_view text) {
    auto found = index_.find(text);
    if (found != index_.end()) return found->second;
    // A deque doesn't move its elements when it grows at the end, so pointers handed out earlier
    // stay valid.
    const std::string &stored = storage_.emplace_back(text);
    // The key must view the stored copy, since the caller's text may be gone by the next lookup.
    index_.emplace(std::string_view(stored), stored.c_str());
    return stored.c_str();
}

// ---- Tree ----

uint32_t Tree::index_of(const kestrum_mib_node *node) const {
    // The range check turns a null pointer, a node of another tree or a lookup in an empty tree
    // into kNoNode. Otherwise the index is the distance from the array's start.
    if (node == nullptr || nodes_.empty()) return kNoNode;
    const kestrum_mib_node *first = nodes_.data();
    if (node < first || node >= first + nodes_.size()) return kNoNode;
    return static_cast<uint32_t>(node - first);
}

uint32_t Tree::child(uint32_t parent, kestrum_oid subid) const {
    // The top level has no parent node, so its children sit in the extra slot just after the last
    // node's.
    uint32_t slot = parent == kNoNode ? static_cast<uint32_t>(nodes_.size()) : parent;
    auto begin = child_subid_.begin() + child_begin_[slot];
    auto end = child_subid_.begin() + child_begin_[slot + 1];
    // Binary search depends on build() writing each slot's sub-identifiers in ascending order. A
    // node without children gives an empty range, which falls through to kNoNode.
    auto at = std::lower_bound(begin, end, subid);
    if (at == end || *at != subid) return kNoNode;
    // child_subid_ and child_node_ run in parallel, so the position found in one is the position
    // of the node in the other.
    return child_node_[static_cast<size_t>(at - child_subid_.begin())];
}

uint32_t Tree::child_by_label(uint32_t parent, std::string_view label) const {
    // Goes through the nodes sharing the label rather than the children of parent. Because own
    // labels precede aliases, a child whose own label matches is preferred to a sibling that has
    // it only as an alias.
    for (uint32_t candidate : find_label(label)) {
        if (parent_[candidate] == parent) return candidate;
    }
    return kNoNode;
}

std::span<const uint32_t> Tree::find_label(std::string_view label) const {
    auto found = label_index_.find(label);
    if (found == label_index_.end()) return {};
    // The span points into label_nodes_ and is valid as long as the tree is.
    return {label_nodes_.data() + found->second.first, found->second.second};
}

uint32_t Tree::find_module_label(std::string_view module, std::string_view label) const {
    auto found = module_index_.find({module, label});
    return found == module_index_.end() ? kNoNode : found->second;
}

// Walks the parent chain twice: once to count the depth, once to fill out from the back, because
// the chain runs from leaf to root. For 1.3.6.1.2.1 the depth is 6 and out[5] is written first.
// When capacity is too small, nothing is written.
size_t Tree::oid_of(uint32_t index, kestrum_oid *out, size_t capacity) const {
    size_t depth = 0;
    for (uint32_t at = index; at != kNoNode; at = parent_[at]) ++depth;
    if (depth > capacity) return 0;
    size_t position = depth;
    for (uint32_t at = index; at != kNoNode; at = parent_[at]) out[--position] = nodes_[at].subid;
    return depth;
}

// Descends one sub-identifier at a time and stops at the first unknown one. With the built-in
// roots alone, 1.3.6.1.2.1.99 matches the mib-2 node with depth 6. Depths count from the given
// starting node, not from the root, and an empty or wholly unknown OID leaves both nodes at
// kNoNode.
Tree::PathMatch Tree::match(const kestrum_oid *oid, size_t length, uint32_t from) const {
    PathMatch result;
    uint32_t at = from;
    for (size_t i = 0; i < length; ++i) {
        uint32_t next = child(at, oid[i]);
        if (next == kNoNode) break;
        at = next;
        result.node = at;
        result.depth = i + 1;
        // The named match is kept separately so that it stays at the last named ancestor while the
        // walk goes on through nodes with only a numeric label.
        if (named_[at]) {
            result.named_node = at;
            result.named_depth = i + 1;
        }
    }
    return result;
}

// ---- TreeBuilder ----

namespace {

struct BuiltinRoot {
    std::initializer_list<kestrum_oid> oid;
    const char *label;
};

// The SMI's own roots (X.208, RFC 1155, RFC 2578).
const BuiltinRoot kBuiltinRoots[] = {
    {{0}, "ccitt"},
    {{1}, "iso"},
    {{2}, "joint-iso-ccitt"},
    {{1, 3}, "org"},
    {{1, 3, 6}, "dod"},
    {{1, 3, 6, 1}, "internet"},
    {{1, 3, 6, 1, 1}, "directory"},
    {{1, 3, 6, 1, 2}, "mgmt"},
    {{1, 3, 6, 1, 2, 1}, "mib-2"},
    {{1, 3, 6, 1, 2, 1, 10}, "transmission"},
    {{1, 3, 6, 1, 3}, "experimental"},
    {{1, 3, 6, 1, 4}, "private"},
    {{1, 3, 6, 1, 4, 1}, "enterprises"},
    {{1, 3, 6, 1, 5}, "security"},
    {{1, 3, 6, 1, 6}, "snmpV2"},
    {{1, 3, 6, 1, 6, 1}, "snmpDomains"},
    {{1, 3, 6, 1, 6, 2}, "snmpProxys"},
    {{1, 3, 6, 1, 6, 3}, "snmpModules"},
};

}  // namespace

// Tree's constructor is private and open to this class as a friend, which std::make_unique could
// not use, hence the plain new.
TreeBuilder::TreeBuilder() : tree_(new Tree()) {
    for (const BuiltinRoot &root : kBuiltinRoots) {
        add_builtin(std::span<const kestrum_oid>(root.oid.begin(), root.oid.size()), root.label);
    }
}

// Finds or creates the child, so adding a path twice reuses its nodes and siblings never share a
// sub-identifier. The key holds the parent in the high half and the sub-identifier in the low
// half: parent 5 with subid 2 gives 0x500000002.
uint32_t TreeBuilder::child_of(uint32_t parent, kestrum_oid subid) {
    uint64_t key = (uint64_t{parent} << 32) | subid;
    // The size before the append is the index the new node will get, so the map entry is right
    // only if the node is appended directly afterwards.
    auto [slot, inserted] = child_index_.try_emplace(key, static_cast<uint32_t>(nodes_.size()));
    if (!inserted) return slot->second;
    Node &node = nodes_.emplace_back();
    node.subid = subid;
    node.parent = parent;
    if (parent == kNoNode) {
        top_.push_back(slot->second);
    } else {
        // The parent is looked up by index after the append, since emplace_back may have moved the
        // whole array.
        nodes_[parent].children.push_back(slot->second);
    }
    return slot->second;
}

void TreeBuilder::add_builtin(std::span<const kestrum_oid> oid, const char *label) {
    uint32_t at = kNoNode;
    for (kestrum_oid subid : oid) at = child_of(at, subid);
    // Only the last node of the path gets the label.
    nodes_[at].builtin_label = tree_->strings_.intern(label);
}

// Ids are positions in modules_, given out in order of first use; a repeated name returns the id
// it already has.
uint32_t TreeBuilder::add_module(std::string_view name) {
    auto found = module_ids_.find(name);
    if (found != module_ids_.end()) return found->second;
    const char *stored = tree_->strings_.intern(name);
    auto id = static_cast<uint32_t>(modules_.size());
    modules_.push_back(stored);
    module_ids_.emplace(std::string_view(stored), id);
    return id;
}

// The returned id is what DefinitionView::enums expects. An empty list gets an id too, but ends up
// as a null list on the node.
int32_t TreeBuilder::add_enum_list(std::span<const std::pair<int, std::string_view>> items) {
    auto &list = enum_lists_.emplace_back();
    list.reserve(items.size());
    for (const auto &[value, label] : items) list.emplace_back(value, tree_->strings_.intern(label));
    return static_cast<int32_t>(enum_lists_.size() - 1);
}

void TreeBuilder::add_definition(const DefinitionView &definition) {
    // Rejected before child_of runs, so an unusable definition leaves no stray nodes behind.
    if (definition.oid.empty() || definition.label.empty() || definition.module >= modules_.size()) return;
    uint32_t at = kNoNode;
    // Arcs above the defined node are created as needed and stay unnamed unless a definition or
    // built-in label names them.
    for (kestrum_oid subid : definition.oid) at = child_of(at, subid);
    Definition stored{};
    stored.label = tree_->strings_.intern(definition.label);
    stored.module = definition.module;
    stored.smiv2 = definition.smiv2;
    stored.type = definition.type;
    stored.access = definition.access;
    // An id that matches no list is stored as -1, which build() turns into a null list.
    stored.enums = definition.enums >= 0 && static_cast<size_t>(definition.enums) < enum_lists_.size()
                       ? definition.enums
                       : -1;
    // Absent texts become null rather than an empty string, here and in the fields below.
    stored.display_hint =
        definition.display_hint.empty() ? nullptr : tree_->strings_.intern(definition.display_hint);
    stored.units = definition.units.empty() ? nullptr : tree_->strings_.intern(definition.units);
    auto text = [this](std::string_view value) {
        return value.empty() ? nullptr : tree_->strings_.intern(value);
    };
    stored.syntax = text(definition.syntax);
    stored.kind = definition.kind;
    stored.status = definition.status;
    stored.implied = definition.implied;
    stored.augments = text(definition.augments);
    // Kept as a position, not a pointer, because index_labels_ can still move while definitions
    // are being added.
    stored.first_index = static_cast<uint32_t>(index_labels_.size());
    stored.index_count = static_cast<uint32_t>(definition.indexes.size());
    for (std::string_view index : definition.indexes) index_labels_.push_back(tree_->strings_.intern(index));
    // Serves both as the definition's position in definitions_ and as its load rank in better().
    stored.order = static_cast<uint32_t>(definitions_.size());
    definitions_.push_back(stored);
    nodes_[at].definitions.push_back(stored.order);
}

// SMIv2 first, then the earlier definition.
bool TreeBuilder::better(const Definition &a, const Definition &b) {
    if (a.smiv2 != b.smiv2) return a.smiv2;
    // Orders are unique, so no two definitions tie and the winner doesn't depend on how std::sort
    // treats equals.
    return a.order < b.order;
}

// Can run only once per builder: it sorts the builder's lists in place and moves the tree out at
// the end.
std::unique_ptr<Tree> TreeBuilder::build() {
    Tree &tree = *tree_;
    const size_t count = nodes_.size();

    // Tree order: depth first from the top level, children by sub-identifier.
    auto by_subid = [this](uint32_t a, uint32_t b) { return nodes_[a].subid < nodes_[b].subid; };
    std::sort(top_.begin(), top_.end(), by_subid);
    for (Node &node : nodes_) std::sort(node.children.begin(), node.children.end(), by_subid);

    std::vector<uint32_t> order;  // order[final index] = builder index
    std::vector<uint32_t> final_index(count, kNoNode);
    order.reserve(count);
    // An explicit stack replaces recursion, so a long OID doesn't deepen the call stack.
    std::vector<std::pair<uint32_t, size_t>> stack;  // node, next child
    for (uint32_t top : top_) {
        final_index[top] = static_cast<uint32_t>(order.size());
        order.push_back(top);
        stack.emplace_back(top, 0);
        while (!stack.empty()) {
            auto &[current, next] = stack.back();
            if (next == nodes_[current].children.size()) {
                stack.pop_back();
                continue;
            }
            // next is advanced before the emplace_back below, which may move the stack and leave
            // both references dangling.
            uint32_t child = nodes_[current].children[next++];
            final_index[child] = static_cast<uint32_t>(order.size());
            order.push_back(child);
            stack.emplace_back(child, 0);
        }
    }

    for (Node &node : nodes_) {
        // Afterwards the front definition is the winner and the rest supply aliases.
        std::sort(node.definitions.begin(), node.definitions.end(),
                  [this](uint32_t a, uint32_t b) { return better(definitions_[a], definitions_[b]); });
    }

    size_t enum_total = 0;
    for (const auto &list : enum_lists_) enum_total += list.size();
    // Reserved in full because enum_heads and the next links point into this array; a reallocation
    // during the loop would break them.
    tree.enums_.reserve(enum_total);
    std::vector<kestrum_mib_enum *> enum_heads(enum_lists_.size(), nullptr);
    for (size_t i = 0; i < enum_lists_.size(); ++i) {
        kestrum_mib_enum *previous = nullptr;
        for (const auto &[value, label] : enum_lists_[i]) {
            kestrum_mib_enum &entry = tree.enums_.emplace_back();
            entry.next = nullptr;
            entry.value = value;
            entry.label = label;
            if (previous != nullptr) {
                previous->next = &entry;
            } else {
                enum_heads[i] = &entry;
            }
            previous = &entry;
        }
    }

    // Sized once, before any address is taken: parent, sibling and child links all point into
    // nodes_.
    tree.nodes_.resize(count);
    tree.definitions_.assign(count, kestrum_mib_definition{});
    tree.index_labels_ = index_labels_;  // not resized again: definitions_ point into it
    tree.named_.assign(count, false);
    tree.parent_.assign(count, kNoNode);
    tree.subtree_end_.assign(count, 0);
    for (uint32_t i = 0; i < count; ++i) {
        const Node &source = nodes_[order[i]];
        kestrum_mib_node &node = tree.nodes_[i];
        node = kestrum_mib_node{};
        node.subid = source.subid;
        uint32_t parent = source.parent == kNoNode ? kNoNode : final_index[source.parent];
        tree.parent_[i] = parent;
        node.parent = parent == kNoNode ? nullptr : &tree.nodes_[parent];
        // A loaded definition takes precedence over the built-in label of the same node.
        if (!source.definitions.empty()) {
            const Definition &winner = definitions_[source.definitions.front()];
            node.label = winner.label;
            node.module = modules_[winner.module];
            node.type = winner.type;
            node.access = winner.access;
            node.enums = winner.enums >= 0 ? enum_heads[static_cast<size_t>(winner.enums)] : nullptr;
            node.display_hint = winner.display_hint;
            node.units = winner.units;
            kestrum_mib_definition &details = tree.definitions_[i];
            details.syntax = winner.syntax;
            details.kind = winner.kind;
            details.status = winner.status;
            details.implied = winner.implied ? 1 : 0;
            details.augments = winner.augments;
            details.index_count = winner.index_count;
            details.indexes =
                winner.index_count != 0 ? tree.index_labels_.data() + winner.first_index : nullptr;
            tree.named_[i] = true;
        } else if (source.builtin_label != nullptr) {
            node.label = source.builtin_label;
            tree.named_[i] = true;
        } else {
            char digits[16];
            auto [end, ec] = std::to_chars(digits, digits + sizeof digits, source.subid);
            (void)ec;
            // to_chars writes no terminating NUL, so the length comes from end; interning supplies
            // the terminator.
            node.label = tree.strings_.intern(std::string_view(digits, static_cast<size_t>(end - digits)));
        }
    }

    // Children in sub-identifier order; the top level takes the last slot.
    tree.child_begin_.assign(count + 2, 0);
    tree.child_node_.reserve(count);
    tree.child_subid_.reserve(count);
    auto add_children = [&](const std::vector<uint32_t> &children) {
        for (uint32_t child : children) {
            tree.child_node_.push_back(final_index[child]);
            tree.child_subid_.push_back(nodes_[child].subid);
        }
    };
    for (uint32_t i = 0; i < count; ++i) {
        tree.child_begin_[i] = static_cast<uint32_t>(tree.child_node_.size());
        add_children(nodes_[order[i]].children);
    }
    // Closes the last node's slot and opens the top level's; the entry after it closes that one.
    // With the 18 built-in roots, 15 have a parent, so the top level occupies positions 15 to 17.
    tree.child_begin_[count] = static_cast<uint32_t>(tree.child_node_.size());
    add_children(top_);
    tree.child_begin_[count + 1] = static_cast<uint32_t>(tree.child_node_.size());

    // Sibling links, and where each subtree ends (nodes are in tree order, so
    // a subtree ends where the next sibling of it or of an ancestor starts).
    for (uint32_t i = 0; i <= count; ++i) {
        uint32_t begin = tree.child_begin_[i];
        uint32_t end = tree.child_begin_[i + 1];
        for (uint32_t c = begin; c < end; ++c) {
            kestrum_mib_node &child = tree.nodes_[tree.child_node_[c]];
            child.next_sibling = c + 1 < end ? &tree.nodes_[tree.child_node_[c + 1]] : nullptr;
        }
        // The top-level slot is included in the loop for its sibling links, but has no node to
        // carry a first_child.
        if (i < count && begin < end) tree.nodes_[i].first_child = &tree.nodes_[tree.child_node_[begin]];
    }
    // Runs backwards because children have higher indexes than their parent, so the last child's
    // end is already known. A leaf ends at i + 1. In the built-in tree transmission is node 8 and
    // ends at 9, and mib-2 (7) and mgmt (6) take over that 9.
    for (uint32_t i = count; i-- > 0;) {
        uint32_t end = i + 1;
        uint32_t begin = tree.child_begin_[i];
        uint32_t stop = tree.child_begin_[i + 1];
        if (begin < stop) end = tree.subtree_end_[tree.child_node_[stop - 1]];
        tree.subtree_end_[i] = end;
    }

    // Label indexes: own labels first, then aliases, each in tree order.
    std::unordered_map<std::string_view, std::vector<uint32_t>> own, alias;
    for (uint32_t i = 0; i < count; ++i) {
        if (!tree.named_[i]) continue;
        const Node &source = nodes_[order[i]];
        const char *label = tree.nodes_[i].label;
        own[label].push_back(i);
        tree.labels_.push_back({label, static_cast<uint32_t>(std::char_traits<char>::length(label)), i});
        for (uint32_t d : source.definitions) {
            const Definition &definition = definitions_[d];
            // try_emplace keeps the first entry, so a label that one module gives to several nodes
            // resolves to the first in tree order.
            tree.module_index_.try_emplace({modules_[definition.module], definition.label}, i);
            if (definition.label == label) continue;  // interned: equal text, equal pointer
            auto &list = alias[definition.label];
            // Nodes are visited in ascending order, so a repeat of an alias on the same node can
            // only be the last entry.
            if (list.empty() || list.back() != i) {
                list.push_back(i);
                tree.labels_.push_back(
                    {definition.label,
                     static_cast<uint32_t>(std::char_traits<char>::length(definition.label)), i});
            }
        }
    }
    for (auto &[label, nodes] : own) {
        auto &slot = tree.label_index_[label];
        slot.first = static_cast<uint32_t>(tree.label_nodes_.size());
        tree.label_nodes_.insert(tree.label_nodes_.end(), nodes.begin(), nodes.end());
        auto extra = alias.find(label);
        if (extra != alias.end()) {
            tree.label_nodes_.insert(tree.label_nodes_.end(), extra->second.begin(), extra->second.end());
            // Erased once merged, so that the second loop handles only labels that are no node's
            // own and doesn't overwrite a finished slot.
            alias.erase(extra);
        }
        slot.second = static_cast<uint32_t>(tree.label_nodes_.size()) - slot.first;
    }
    for (auto &[label, nodes] : alias) {
        auto &slot = tree.label_index_[label];
        slot.first = static_cast<uint32_t>(tree.label_nodes_.size());
        tree.label_nodes_.insert(tree.label_nodes_.end(), nodes.begin(), nodes.end());
        slot.second = static_cast<uint32_t>(nodes.size());
    }

    return std::move(tree_);
}

// The temporary builder can go at once, since the returned tree owns its strings and arrays.
std::unique_ptr<Tree> builtin_tree() { return TreeBuilder().build(); }

}  // namespace kestrum::mib
