// OIDs to text, straight into the caller's buffer (rules: rendering.h).
#include "kestrum/print.h"
#include "kestrum/settings.h"
#include "mib/loader.h"
#include "print/rendering.h"

namespace kestrum::print {

using mib::kNoNode;
using mib::Tree;

int output_format() { return kestrum_ds_get_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT); }

namespace {

void numbers(TextSink &sink, const kestrum_oid *oid, size_t from, size_t length) {
    for (size_t i = from; i < length; ++i) {
        sink.append('.');
        sink.append_unsigned(oid[i]);
    }
}

}  // namespace

kestrum_mib_node *print_oid(TextSink &sink, const kestrum_oid *oid, size_t length, int format) {
    if (oid == nullptr || length == 0) return nullptr;
    const Tree &tree = mib::current_tree();
    Tree::PathMatch found = tree.match(oid, length);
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
