// OIDs to text, straight into the caller's buffer (rules: rendering.h).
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

// Room for the text of one OID kept between calls: every OID of up to
// KESTRUM_MAX_OID_LEN sub-identifiers in numbers (a dot and at most ten
// digits each), with room to spare for labels.
constexpr size_t kTextRoom = 2048;
// The most one ".n" takes.
constexpr size_t kNumberRoom = 11;

// What this thread printed last. The OIDs of a walk follow one another down
// the same path through the tree, and most differ from the one before only
// in their last sub-identifiers: they are matched by comparing them with the
// last OID instead of searching the tree level by level, and the text of the
// sub-identifiers they share with it is copied instead of printed again.
struct PrintMemo {
    // The match: in which tree, for which OID, what it found, and how many
    // leading sub-identifiers decided it. A null tree: nothing remembered.
    const Tree *tree = nullptr;
    uint64_t generation = 0;
    size_t length = 0;
    kestrum_oid oid[KESTRUM_MAX_OID_LEN] = {};
    Tree::PathMatch found;
    size_t kept = 0;

    // The text of that OID in format, when it fit: the labels, then the
    // sub-identifiers from numbers_from on as numbers; number_at[i] is where
    // the one of sub-identifier i starts (number_at[length]: the end).
    bool has_text = false;
    int format = 0;
    size_t numbers_from = 0;
    uint16_t number_at[KESTRUM_MAX_OID_LEN + 1] = {};
    char text[kTextRoom] = {};

    // The step of a walk, taken without the general match: an OID that
    // differs from the last only in its last sub-identifier, when that one
    // did not count in the match and its number fits the room.
    bool step_ready = false;
    kestrum_mib_node *named = nullptr;
    size_t labels_used = 0;
};
thread_local PrintMemo memo;

// The memo's address, taken once per print: the compiler would otherwise look
// the thread-local up again after every call it cannot see into.
[[gnu::noinline]] PrintMemo &this_threads_memo() { return memo; }

// How many leading sub-identifiers a and b share, of their first n. In a
// walk all but the last are shared: one comparison of the rest settles it.
size_t shared_prefix(const kestrum_oid *a, const kestrum_oid *b, size_t n) {
    if (n == 0) return 0;
    size_t i = 0;
    if (std::memcmp(a, b, (n - 1) * sizeof(kestrum_oid)) == 0) {
        i = n - 1;
    } else {
        while (a[i] == b[i]) ++i;  // they differ before n - 1
    }
    return a[i] == b[i] ? i + 1 : i;
}

bool same_path(const Tree::PathMatch &a, const Tree::PathMatch &b) {
    return a.node == b.node && a.depth == b.depth && a.named_node == b.named_node &&
           a.named_depth == b.named_depth;
}

// The decimal digits of 0 to 99, two by two.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// ".n" at at, which has room for kNumberRoom bytes; returns the end. Most
// sub-identifiers have one or two digits and take no division.
char *put_number(char *at, uint32_t value) {
    *at++ = '.';
    if (value < 10) {
        *at = static_cast<char>('0' + value);
        return at + 1;
    }
    if (value < 100) {
        std::memcpy(at, kDigitPairs + 2 * value, 2);
        return at + 2;
    }
    size_t digits = 3;
    for (uint64_t bound = 1000; digits < 10 && value >= bound; bound *= 10) ++digits;
    char *end = at + digits;
    char *p = end;
    while (value >= 100) {
        uint32_t pair = value % 100;
        value /= 100;
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * pair, 2);
    }
    if (value >= 10) {
        std::memcpy(p - 2, kDigitPairs + 2 * value, 2);
    } else {
        p[-1] = static_cast<char>('0' + value);
    }
    return end;
}

// Builds the text in the memo's room and hands it to the sink in one piece.
// A text larger than the room goes to the sink in pieces as the room fills;
// such a text is not kept.
class Composer {
public:
    Composer(TextSink &sink, char *room, size_t used) : sink_(sink), room_(room), at_(room + used) {}

    size_t used() const { return static_cast<size_t>(at_ - room_); }
    bool spilled() const { return spilled_; }

    void text(const char *s) {
        size_t length = std::strlen(s);
        if (length > free_room()) {
            flush();
            if (length > kTextRoom) {
                sink_.append(std::string_view(s, length));
                return;
            }
        }
        std::memcpy(at_, s, length);
        at_ += length;
    }
    void number(kestrum_oid value) {
        if (free_room() < kNumberRoom) flush();
        at_ = put_number(at_, value);
    }
    void finish() { sink_.append(std::string_view(room_, used())); }

private:
    size_t free_room() const { return kTextRoom - used(); }
    void flush() {
        if (used() > 0) sink_.append(std::string_view(room_, used()));
        at_ = room_;
        spilled_ = true;
    }

    TextSink &sink_;
    char *room_;
    char *at_;
    bool spilled_ = false;
};

// The text before the numbers: none in numbers, the labels from the root
// down to the deepest known node (depth of them) in the full format, else
// the deepest named node's label, after its module in the module format.
[[gnu::noinline]] void labels(Composer &text, const Tree &tree, const Tree::PathMatch &found,
                              const kestrum_mib_node *named, int format, size_t depth) {
    if (format == KESTRUM_OID_OUTPUT_NUMERIC || named == nullptr) return;
    if (format == KESTRUM_OID_OUTPUT_FULL) {
        const char *path[KESTRUM_MAX_OID_LEN];
        uint32_t at = found.node;
        for (size_t i = depth; i-- > 0 && at != kNoNode;) {
            path[i] = tree.node(at)->label;
            at = tree.parent(at);
        }
        for (size_t i = 0; i < depth; ++i) {
            text.text(".");
            text.text(path[i]);
        }
        return;
    }
    if (format != KESTRUM_OID_OUTPUT_SUFFIX && named->module != nullptr) {
        text.text(named->module);
        text.text("::");
    }
    text.text(named->label);
}

}  // namespace

kestrum_mib_node *print_oid(TextSink &sink, const kestrum_oid *oid, size_t length, int format,
                            size_t *labels_end, bool *last_apart) {
    if (labels_end != nullptr) *labels_end = 0;
    if (last_apart != nullptr) *last_apart = false;
    if (oid == nullptr || length == 0) return nullptr;
    // The generation is read before the tree: a tree published in between
    // only makes the next print match afresh.
    uint64_t generation = mib::tree_generation();
    const Tree &tree = mib::current_tree();
    PrintMemo &m = this_threads_memo();

    if (m.step_ready && length == m.length && m.tree == &tree && m.generation == generation &&
        m.format == format && std::memcmp(oid, m.oid, (length - 1) * sizeof(kestrum_oid)) == 0) {
        char *end = put_number(m.text + m.number_at[length - 1], oid[length - 1]);
        m.number_at[length] = static_cast<uint16_t>(end - m.text);
        m.oid[length - 1] = oid[length - 1];
        sink.append(std::string_view(m.text, m.number_at[length]));
        if (labels_end != nullptr) *labels_end = m.labels_used;
        if (last_apart != nullptr) *last_apart = true;
        return m.named;
    }

    bool same_tree = m.tree == &tree && m.generation == generation;
    size_t shared = same_tree ? shared_prefix(oid, m.oid, length < m.length ? length : m.length) : 0;
    // The match read the sub-identifiers it followed, and the one after them
    // that had no node; a fully matched OID was decided by all of it.
    bool same_match =
        same_tree && (m.found.depth < m.length ? shared >= m.kept : length == m.length && shared == length);
    Tree::PathMatch found = same_match ? m.found : tree.match(oid, length);
    kestrum_mib_node *named = found.named_node == kNoNode ? nullptr : tree.node(found.named_node);

    size_t numbers_from = 0;
    if (format == KESTRUM_OID_OUTPUT_NUMERIC || named == nullptr) {
        numbers_from = 0;
    } else if (format == KESTRUM_OID_OUTPUT_FULL) {
        numbers_from = found.depth < KESTRUM_MAX_OID_LEN ? found.depth : KESTRUM_MAX_OID_LEN;
    } else {
        numbers_from = found.named_depth;
    }

    // The labels and the numbers of the shared sub-identifiers come from the
    // last text when it was made in the same tree, format and path.
    bool reuse = m.has_text && same_tree && m.format == format && same_path(found, m.found) &&
                 m.numbers_from == numbers_from && shared >= numbers_from;
    size_t first_new = reuse ? shared : numbers_from;
    Composer text(sink, m.text, reuse ? m.number_at[shared] : 0);
    if (!reuse) labels(text, tree, found, named, format, numbers_from);
    const size_t labels_used = reuse ? m.number_at[numbers_from] : text.used();
    // Where each number starts is kept only for OIDs the memo can hold.
    bool keep = length <= KESTRUM_MAX_OID_LEN;
    for (size_t i = first_new; i < length; ++i) {
        if (keep) m.number_at[i] = static_cast<uint16_t>(text.used());
        text.number(oid[i]);
    }
    if (keep) m.number_at[length] = static_cast<uint16_t>(text.used());
    text.finish();
    if (labels_end != nullptr) *labels_end = text.spilled() ? SIZE_MAX : labels_used;

    if (!keep) {
        m.tree = nullptr;
        m.has_text = false;
        m.step_ready = false;
        return named;
    }
    if (length - shared == 1) {  // the usual step of a walk
        m.oid[shared] = oid[shared];
    } else {
        std::memcpy(m.oid + shared, oid + shared, (length - shared) * sizeof(kestrum_oid));
    }
    m.length = length;
    if (!same_match) {
        m.tree = &tree;
        m.generation = generation;
        m.found = found;
        m.kept = found.depth < length ? found.depth + 1 : length;
    }
    m.has_text = !text.spilled();
    m.format = format;
    m.numbers_from = numbers_from;
    // The match read the sub-identifiers of its path and the one after it,
    // which named no child: the last sub-identifier did not count when the
    // match stopped before it, nor when it was looked up among the children
    // of a node that has none (a table's column and its single index).
    const bool last_unread =
        found.depth + 1 < length || (found.depth + 1 == length && found.node != kNoNode &&
                                     tree.subtree_end(found.node) == found.node + 1);
    m.step_ready = m.has_text && last_unread && m.number_at[length - 1] + kNumberRoom <= kTextRoom;
    m.named = named;
    m.labels_used = labels_used;
    // What makes the step ready (the last sub-identifier did not count in
    // the match) is what makes it stand apart.
    if (last_apart != nullptr) *last_apart = m.step_ready;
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
    // An empty OID appends nothing: the NUL must stand all the same.
    sink.terminate();
    if (!sink.ok() && overflow != nullptr) *overflow = 1;
    return node;
}

extern "C" kestrum_mib_node *kestrum_sprint_objid_parts(uint8_t **buffer, size_t *buffer_size,
                                                        size_t *written, int *overflow,
                                                        const kestrum_oid *oid, size_t oid_length, int format,
                                                        size_t *labels_end, int *last_apart) {
    kestrum::print::TextSink sink(buffer, buffer_size, written, true);
    bool apart = false;
    kestrum_mib_node *node = kestrum::print::print_oid(sink, oid, oid_length,
                                                       format != 0 ? format : kestrum::print::output_format(),
                                                       labels_end, last_apart != nullptr ? &apart : nullptr);
    sink.terminate();
    if (!sink.ok()) {
        if (overflow != nullptr) *overflow = 1;
        apart = false;
    }
    if (last_apart != nullptr) *last_apart = apart ? 1 : 0;
    return node;
}

extern "C" kestrum_mib_node *kestrum_sprint_objid_labels(uint8_t **buffer, size_t *buffer_size,
                                                         size_t *written, int *overflow,
                                                         const kestrum_oid *oid, size_t oid_length,
                                                         int format, size_t *labels_end) {
    return kestrum_sprint_objid_parts(buffer, buffer_size, written, overflow, oid, oid_length, format,
                                      labels_end, nullptr);
}
