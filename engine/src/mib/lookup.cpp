// The tree lookups of the facade (mib.h) that work on nodes.
//
// A head names where a lookup starts: the head itself, its following
// siblings, and everything below them (get_tree_head() gives the whole
// tree). All of them only read the tree, so they may run in many threads at
// once; clear_tree_flags writes only flag words that are set, atomically.
#include <atomic>

#include "kestrum/mib.h"
#include "mib/loader.h"

using kestrum::mib::current_tree;
using kestrum::mib::kNoNode;
using kestrum::mib::Tree;

extern "C" {

kestrum_mib_node *get_tree_head(void) { return current_tree().head(); }

kestrum_mib_node *find_node(const char *label, kestrum_mib_node *head) {
    if (label == nullptr || label[0] == '\0') return nullptr;
    const Tree &tree = current_tree();
    uint32_t start = head == nullptr ? 0 : tree.index_of(head);
    if (start == kNoNode) return nullptr;
    uint32_t end = tree.scope_end(start);
    for (uint32_t candidate : tree.find_label(label)) {
        if (candidate >= start && candidate < end) return tree.node(candidate);
    }
    return nullptr;
}

kestrum_mib_node *get_tree(const kestrum_oid *oid, size_t length, kestrum_mib_node *head) {
    if (oid == nullptr || length == 0) return nullptr;
    const Tree &tree = current_tree();
    uint32_t start = head == nullptr ? 0 : tree.index_of(head);
    if (start == kNoNode) return nullptr;
    Tree::PathMatch found = tree.match(oid, length, tree.parent(start));
    return found.named_node == kNoNode ? nullptr : tree.node(found.named_node);
}

void clear_tree_flags(kestrum_mib_node *head) {
    const Tree &tree = current_tree();
    uint32_t start = head == nullptr ? 0 : tree.index_of(head);
    if (start == kNoNode) return;
    uint32_t end = tree.scope_end(start);
    for (uint32_t i = start; i < end; ++i) {
        std::atomic_ref<int> flags(tree.node(i)->flags);
        if (flags.load(std::memory_order_relaxed) != 0) flags.store(0, std::memory_order_relaxed);
    }
}

}  // extern "C"
