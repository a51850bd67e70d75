// OIDs to text, straight into the caller's buffer (rules: rendering.h).
#include <charconv>
#include <cstring>

#include "kestrum/print.h"
#include "kestrum/settings.h"
#include "mib/loader.h"
#include "print/rendering.h"

namespace kestrum::print {

using mib::kNoNode;
using mib::Tree;

int output_format() { return kestrum_ds_get_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT); }

namespace {

// ".n" for each sub-identifier, gathered on the stack and appended in runs.
void numbers(TextSink &sink, const kestrum_oid *oid, size_t from, size_t length) {
    constexpr size_t run = 64;
    char text[run * 11];  // a dot and at most ten digits each
    while (from < length) {
        size_t end = length - from > run ? from + run : length;
        char *at = text;
        for (size_t i = from; i < end; ++i) {
            *at++ = '.';
            at = std::to_chars(at, text + sizeof text, oid[i]).ptr;
        }
        if (!sink.append(std::string_view(text, static_cast<size_t>(at - text)))) return;
        from = end;
    }
}

// What matching found for the last OID this thread printed. The OIDs of a
// walk follow one another down the same path through the tree: most of them
// are matched by comparing a few sub-identifiers instead of searching the
// children level by level.
struct MatchMemo {
    const Tree *tree = nullptr;
    uint64_t generation = 0;
    size_t length = 0;  // of the OID matched
    size_t kept = 0;    // its sub-identifiers that decided the match, kept in oid
    kestrum_oid oid[KESTRUM_MAX_OID_LEN] = {};
    Tree::PathMatch found;
};
thread_local MatchMemo memo;

Tree::PathMatch match_path(const Tree &tree, uint64_t generation, const kestrum_oid *oid, size_t length) {
    MatchMemo &m = memo;
    if (m.tree == &tree && m.generation == generation) {
        // The match reads the sub-identifiers it followed, and the one after
        // them that had no node; a fully matched OID is decided by all of it.
        bool stopped_short = m.found.depth < m.length;
        bool same = stopped_short ? length >= m.kept : length == m.length;
        if (same && std::memcmp(oid, m.oid, m.kept * sizeof(kestrum_oid)) == 0) return m.found;
    }
    Tree::PathMatch found = tree.match(oid, length);
    size_t kept = found.depth < length ? found.depth + 1 : length;
    if (kept <= KESTRUM_MAX_OID_LEN) {
        m.tree = &tree;
        m.generation = generation;
        m.length = length;
        m.kept = kept;
        std::memcpy(m.oid, oid, kept * sizeof(kestrum_oid));
        m.found = found;
    } else {
        m.tree = nullptr;
    }
    return found;
}

}  // namespace

kestrum_mib_node *print_oid(TextSink &sink, const kestrum_oid *oid, size_t length, int format) {
    if (oid == nullptr || length == 0) return nullptr;
    // The generation is read before the tree: a tree published in between
    // only makes the next print match afresh.
    uint64_t generation = mib::tree_generation();
    const Tree &tree = mib::current_tree();
    Tree::PathMatch found = match_path(tree, generation, oid, length);
    kestrum_mib_node *named = found.named_node == kNoNode ? nullptr : tree.node(found.named_node);

    if (format == KESTRUM_OID_OUTPUT_NUMERIC || named == nullptr) {
        numbers(sink, oid, 0, length);
    } else if (format == KESTRUM_OID_OUTPUT_FULL) {
        // Labels from the root down to the deepest known node.
        const char *labels[KESTRUM_MAX_OID_LEN];
        size_t depth = found.depth < KESTRUM_MAX_OID_LEN ? found.depth : KESTRUM_MAX_OID_LEN;
        uint32_t at = found.node;
        for (size_t i = depth; i-- > 0 && at != kNoNode;) {
            labels[i] = tree.node(at)->label;
            at = tree.parent(at);
        }
        for (size_t i = 0; i < depth; ++i) {
            sink.append('.');
            sink.append(labels[i]);
        }
        numbers(sink, oid, depth, length);
    } else {
        if (format != KESTRUM_OID_OUTPUT_SUFFIX && named->module != nullptr) {
            sink.append(named->module);
            sink.append("::");
        }
        sink.append(named->label);
        numbers(sink, oid, found.named_depth, length);
    }
    return named;
}

}  // namespace kestrum::print

extern "C" kestrum_mib_node *kestrum_sprint_realloc_objid_tree(uint8_t **buffer, size_t *buffer_size,
                                                               size_t *written, int allow_realloc,
                                                               int *overflow, const kestrum_oid *oid,
                                                               size_t oid_length) {
    kestrum::print::TextSink sink(buffer, buffer_size, written, allow_realloc != 0);
    kestrum_mib_node *node =
        kestrum::print::print_oid(sink, oid, oid_length, kestrum::print::output_format());
    if (!sink.ok() && overflow != nullptr) *overflow = 1;
    return node;
}
