// Text helpers of the client_intf module that need no Python: the numeric
// OID scanner, the cutting of printed names into tag and iid, and the type
// table. Kept header-only so that the engine's C++ tests can include them.
#pragma once

#include <strings.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kestrum/settings.h"
#include "kestrum/types.h"

// Label flags: how a printed name is cut into tag and iid.
constexpr int LABEL_LONG_NAMES = 2;
constexpr int LABEL_NON_LEAF = 4;
constexpr int LABEL_NUMERIC = 8;

// The locale's alphabetic class as a table, read once: the splitter and the
// numeric scanner test every character of every printed name.
inline bool is_letter(unsigned char c) {
    static const struct letters {
        bool table[256];
        letters() {
            for (int i = 0; i < 256; ++i) table[i] = isalpha(i) != 0;
        }
    } letters;
    return letters.table[c];
}

// Result of reading one sub-identifier.
enum subid_read { SUBID_OK, SUBID_OUT_OF_RANGE };

// Reads the unsigned decimal number at the start of [begin, end) the way
// "%lu" does: white space, an optional sign, digits; what follows is ignored.
// A part without a number gives 0. A number that does not fit 32 bits, or a
// negative one, is out of range: it would otherwise wrap to another OID.
inline subid_read read_subid(const char *begin, const char *end, kestrum_oid *out) {
    const char *p = begin;
    while (p < end && isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    uint64_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > UINT32_MAX) return SUBID_OUT_OF_RANGE;
    }
    if (negative && value != 0) return SUBID_OUT_OF_RANGE;
    *out = static_cast<kestrum_oid>(value);
    return SUBID_OK;
}

// The usual form of a numeric name in one pass: digits separated by single
// dots, appended to out at *count. False for anything else (white space,
// signs, letters, empty parts, too many components, a component beyond 32
// bits), with *count as it was: the general readers below decide those.
inline bool scan_plain_numbers(const char *text, kestrum_oid *out, size_t *count, size_t capacity) {
    size_t n = *count;
    const char *p = text;
    for (;;) {
        if (*p < '0' || *p > '9') return false;
        uint64_t value = 0;
        do {
            value = value * 10 + static_cast<uint64_t>(*p++ - '0');
            if (value > UINT32_MAX) return false;
        } while (*p >= '0' && *p <= '9');
        if (n >= capacity) return false;
        out[n++] = static_cast<kestrum_oid>(value);
        if (*p == '\0') break;
        if (*p != '.') return false;
        ++p;
    }
    *count = n;
    return true;
}

// Dotted-decimal text to sub-identifiers. 1: numeric, with *count components
// stored; 0: not numeric (a letter somewhere); -1: numeric but longer than
// capacity or with a component out of range, so that no OID can stand for it.
inline int scan_numeric_oid(const char *text, kestrum_oid *out, size_t *count, size_t capacity) {
    *count = 0;
    if (*text == '.') ++text;
    if (scan_plain_numbers(text, out, count, capacity)) return 1;
    for (const char *p = text; *p; ++p)
        if (is_letter(static_cast<unsigned char>(*p))) return 0;
    const char *component = text;
    for (;;) {
        const char *dot = strchr(component, '.');
        const char *end = dot ? dot : component + strlen(component);
        if (*count >= capacity) return -1;
        if (read_subid(component, end, &out[*count]) != SUBID_OK) return -1;
        ++*count;
        if (!dot) return 1;
        component = dot + 1;
    }
}

// Appends the parts of an iid ("0", ".1.2", "10.0.0.1") to an OID; empty
// parts are skipped. False when the OID would outgrow capacity or a part is
// out of range.
inline bool append_iid(const char *iid, kestrum_oid *oid, size_t *length, size_t capacity) {
    const char *p = iid;
    if (*p == '.') ++p;
    if (scan_plain_numbers(p, oid, length, capacity)) return true;
    while (*p) {
        if (*p == '.') {
            ++p;
            continue;
        }
        const char *dot = strchr(p, '.');
        const char *end = dot ? dot : p + strlen(p);
        if (*length >= capacity || read_subid(p, end, &oid[*length]) != SUBID_OK) return false;
        ++*length;
        p = end;
    }
    return true;
}

// A printed name cut into tag and iid, both pointing into the text.
struct label_split {
    char *tag;  // null when the text could not be cut
    size_t tag_length;
    char *iid;  // null when the text could not be cut; "" when there is no instance
    size_t iid_length;
};

// The top-level labels that a printed name may start with, and their numbers.
inline bool rewrite_top_label(char *text, size_t length) {
    if (length < 5 || text[0] != '.' || (text[1] != 'c' && text[1] != 'i' && text[1] != 'j')) return false;
    static const struct {
        const char *prefix;
        char digit;
    } roots[] = {{".ccitt.", '0'}, {".iso.", '1'}, {".joint-iso-ccitt.", '2'}};
    for (const auto &root : roots) {
        size_t prefix_length = strlen(root.prefix);
        if (length >= prefix_length && memcmp(text, root.prefix, prefix_length) == 0) {
            // ".iso.rest" becomes ".1.rest": the digit, then the rest moved up.
            text[1] = root.digit;
            memmove(text + 2, text + prefix_length - 1, length - (prefix_length - 1) + 1);
            return true;
        }
    }
    return false;
}

// Cuts a printed name of length bytes in place under the label flags: writes
// at most one NUL into it, or rewrites its first label into its number
// (non-leaf names). No letter stands at or after letters_end (the printer
// knows where its labels end and only numbers follow), so the search for
// the last letter starts there instead of at the end.
inline label_split split_label_iid(char *text, size_t length, size_t letters_end, int flags) {
    label_split result{nullptr, 0, nullptr, 0};
    if (length == 0) return result;

    if (flags & LABEL_NUMERIC) {
        for (size_t i = 0; i < length; ++i)
            if (is_letter(static_cast<unsigned char>(text[i]))) return result;
        size_t last_dot = 0, dot_before = 0;
        for (size_t i = length - 1; i >= 1; --i)
            if (text[i] == '.') {
                last_dot = i;
                break;
            }
        if (last_dot == 0) return result;
        for (size_t i = last_dot - 1; i >= 1; --i)
            if (text[i] == '.') {
                dot_before = i;
                break;
            }
        text[last_dot] = '\0';
        result.iid = text + last_dot + 1;
        if (flags & LABEL_LONG_NAMES)
            result.tag = text;
        else
            result.tag = dot_before ? text + dot_before + 1 : text + 1;
        result.tag_length = static_cast<size_t>(text + last_dot - result.tag);
        result.iid_length = length - last_dot - 1;
        return result;
    }

    size_t letter = 0;
    for (size_t i = letters_end < length ? letters_end : length; i-- > 1;)
        if (is_letter(static_cast<unsigned char>(text[i]))) {
            letter = i;
            break;
        }
    if (letter == 0) return result;
    // Where the label with the last letter starts (0: the first label).
    auto label_start = [text, letter]() -> size_t {
        for (size_t i = letter - 1; i >= 1; --i)
            if (text[i] == '.') return i + 1;
        return 0;
    };

    if (flags & LABEL_NON_LEAF) {
        // Only a name that starts with a top-level label can be rewritten.
        if (text[0] == '.' && label_start() == 0 && rewrite_top_label(text, length)) length = strlen(text);
        result.tag = text;
        result.tag_length = length;
        result.iid = text + length;
        return result;
    }
    char *dot = strchr(text + letter, '.');
    size_t start = (flags & LABEL_LONG_NAMES) ? 0 : label_start();
    size_t tag_end = length;
    if (dot) {
        *dot = '\0';
        tag_end = static_cast<size_t>(dot - text);
        result.iid = dot + 1;
        result.iid_length = length - tag_end - 1;
    } else {
        result.iid = text + length;
    }
    result.tag = text + start;
    result.tag_length = tag_end - static_cast<size_t>(result.tag - text);
    return result;
}

inline label_split split_label_iid(char *text, int flags) {
    size_t length = strlen(text);
    return split_label_iid(text, length, length, flags);
}

// ---- the type table: MIB type codes, type names and ASN.1 tags ----

struct type_row {
    uint8_t code;     // MIB type code
    uint8_t asn_tag;  // tag on the wire; 0 for types without one of their own
    int8_t match;     // name matching: negative whole name, N > 0 first N characters
    const char *name;
};

// The first matching row wins, so the order decides the results.
inline constexpr type_row type_table[] = {
    {KESTRUM_MIB_TYPE_INTEGER32, 0, 8, "INTEGER32"},
    {KESTRUM_MIB_TYPE_INTEGER, KESTRUM_ASN_INTEGER, 3, "INTEGER"},
    {KESTRUM_MIB_TYPE_UNSIGNED32, 0, 3, "UNSIGNED32"},
    {KESTRUM_MIB_TYPE_COUNTER, KESTRUM_ASN_COUNTER32, -1, "COUNTER"},
    {KESTRUM_MIB_TYPE_GAUGE, KESTRUM_ASN_GAUGE32, 3, "GAUGE"},
    {KESTRUM_MIB_TYPE_IPADDR, KESTRUM_ASN_IPADDRESS, 3, "IPADDR"},
    {KESTRUM_MIB_TYPE_OCTETSTR, KESTRUM_ASN_OCTET_STRING, 3, "OCTETSTR"},
    {KESTRUM_MIB_TYPE_TIMETICKS, KESTRUM_ASN_TIMETICKS, 3, "TICKS"},
    {KESTRUM_MIB_TYPE_OPAQUE, KESTRUM_ASN_OPAQUE, 3, "OPAQUE"},
    {KESTRUM_MIB_TYPE_OBJID, KESTRUM_ASN_OBJECT_ID, 3, "OBJECTID"},
    {KESTRUM_MIB_TYPE_NETADDR, 0, 3, "NETADDR"},
    {KESTRUM_MIB_TYPE_COUNTER64, KESTRUM_ASN_COUNTER64, 3, "COUNTER64"},
    {KESTRUM_MIB_TYPE_NULL, KESTRUM_ASN_NULL, 3, "NULL"},
    {KESTRUM_MIB_TYPE_BITSTRING, KESTRUM_ASN_BIT_STRING, 3, "BITS"},
    {KESTRUM_MIB_TYPE_UINTEGER, KESTRUM_ASN_UINTEGER32, 3, "UINTEGER"},
    {KESTRUM_MIB_TYPE_NOTIFTYPE, 0, 3, "NOTIF"},
    {KESTRUM_MIB_TYPE_TRAPTYPE, 0, 4, "TRAP"},
    {KESTRUM_MIB_TYPE_ENDOFMIBVIEW, KESTRUM_ASN_END_OF_MIB_VIEW, 3, "ENDOFMIBVIEW"},
    {KESTRUM_MIB_TYPE_NOSUCHOBJECT, KESTRUM_ASN_NO_SUCH_OBJECT, 7, "NOSUCHOBJECT"},
    {KESTRUM_MIB_TYPE_NOSUCHINSTANCE, KESTRUM_ASN_NO_SUCH_INSTANCE, 7, "NOSUCHINSTANCE"},
    {0, 0, 0, nullptr},
};
inline constexpr size_t TYPE_NAME_SIZE = 15;  // "NOSUCHINSTANCE" and its NUL

// The table's name for a MIB type code, or null.
// Both directions of the table by index, made once: every response
// variable asks them.
struct type_indexes {
    const char *name_by_code[256] = {};
    int code_by_tag[256] = {};
    constexpr type_indexes() {
        // Filled backwards, so that the first matching row is what stays.
        size_t rows = 0;
        while (type_table[rows].name) ++rows;
        for (size_t i = rows; i-- > 0;) {
            name_by_code[type_table[i].code] = type_table[i].name;
            code_by_tag[type_table[i].asn_tag] = type_table[i].code;
        }
        // Floats, doubles and 64-bit integers that agents wrap in an Opaque
        // arrive under the inner value's own tag; they are Opaque values all
        // the same, so that an object no MIB describes is not lost.
        const int wrapped[] = {KESTRUM_ASN_OPAQUE_COUNTER64, KESTRUM_ASN_OPAQUE_FLOAT,
                               KESTRUM_ASN_OPAQUE_DOUBLE, KESTRUM_ASN_OPAQUE_I64, KESTRUM_ASN_OPAQUE_U64};
        for (int tag : wrapped) code_by_tag[tag] = KESTRUM_MIB_TYPE_OPAQUE;
    }
};
inline constexpr type_indexes type_index{};

inline const char *type_code_name(int code) {
    return code >= 0 && code < 256 ? type_index.name_by_code[code] : nullptr;
}

// Copies the name of a MIB type code into out (TYPE_NAME_SIZE bytes); 1 when
// the code has a name, else 0 and the empty text.
inline int type_code_to_str(int code, char *out) {
    const char *name = type_code_name(code);
    if (!name) {
        out[0] = '\0';
        return 0;
    }
    memcpy(out, name, strlen(name) + 1);
    return 1;
}

// ASN.1 tag of a response value to a MIB type code; 0 when no row has it.
inline int __translate_asn_type(int asn_type) {
    if (asn_type == 0)
        snmp_log(KESTRUM_LOG_ERR, "kestrum_assert %s failed %s:%d %s()\n", "asn_type != 0", "client_intf",
                 179, "__translate_asn_type");
    if (asn_type >= 0 && asn_type < 256 && type_index.code_by_tag[asn_type])
        return type_index.code_by_tag[asn_type];
    fprintf(stderr, "translate_asn_type: unhandled asn type (%d)\n", asn_type);
    return 0;
}

// A type name, in any letter case, to its MIB type code; 0 when none matches.
inline int type_from_str(const char *name) {
    if (!name || !*name) return 0;
    for (const type_row *row = type_table; row->name; ++row) {
        if (row->match < 0
                ? strcasecmp(name, row->name) == 0
                : row->match > 0 && strncasecmp(name, row->name, static_cast<size_t>(row->match)) == 0)
            return row->code;
    }
    return 0;
}
