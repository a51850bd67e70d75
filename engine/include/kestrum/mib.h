/* The MIB tree: nodes built from the loaded MIB modules, and the lookups. */
#ifndef KESTRUM_MIB_H
#define KESTRUM_MIB_H

#include "kestrum/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One label of an enumerated INTEGER or of BITS, in definition order. */
typedef struct kestrum_mib_enum {
    struct kestrum_mib_enum *next;
    int value;
    const char *label;
} kestrum_mib_enum;

/* Access of an object. */
#define KESTRUM_MIB_ACCESS_NONE 0
#define KESTRUM_MIB_ACCESS_NOT_ACCESSIBLE 1
#define KESTRUM_MIB_ACCESS_NOTIFY 2
#define KESTRUM_MIB_ACCESS_READ_ONLY 3
#define KESTRUM_MIB_ACCESS_READ_WRITE 4
#define KESTRUM_MIB_ACCESS_READ_CREATE 5

/* One node of the MIB tree. Nodes are built once, at start-up, and never
 * change or move afterwards (except the search flag word). */
typedef struct kestrum_mib_node {
    struct kestrum_mib_node *parent;       /* null for the top-level nodes */
    struct kestrum_mib_node *first_child;  /* children in sub-identifier order */
    struct kestrum_mib_node *next_sibling; /* next child of the same parent */
    const char *label;
    kestrum_oid subid;
    const char *module;       /* defining module; null for built-in roots */
    int type;                 /* KESTRUM_MIB_TYPE_* */
    kestrum_mib_enum *enums;  /* null when none */
    const char *display_hint; /* null when none */
    const char *units;        /* null when none */
    int access;               /* KESTRUM_MIB_ACCESS_* */
    int flags;                /* search flag word (get_wild_node) */
} kestrum_mib_node;

/* The first top-level node (ccitt); its siblings are iso, joint-iso-ccitt. */
kestrum_mib_node *get_tree_head(void);

/* The node with this label anywhere in the tree (an index lookup); null when
 * there is none. */
kestrum_mib_node *find_node(const char *label, kestrum_mib_node *head);

/* The deepest known node on the OID's path; null when not even the first
 * sub-identifier is known. */
kestrum_mib_node *get_tree(const kestrum_oid *oid, size_t length, kestrum_mib_node *head);

/* Text to OID: numeric (leading dot optional), full symbolic path from the
 * root, MODULE::label with an instance, label with an instance, or a mixed
 * path of labels and numbers. *length is the capacity in, the length out.
 * 1 on success, 0 on failure (including an OID that would not fit). */
int read_objid(const char *text, kestrum_oid *oid, size_t *length);

/* MODULE::label or label, followed by an instance. 1 / 0 as read_objid. */
int get_node(const char *name, kestrum_oid *oid, size_t *length);

/* The first component is a POSIX extended regular expression matched
 * case-insensitively against every label; the best match wins. A pattern
 * that cannot be used (see kestrum_get_wild_node) matches nothing. */
int get_wild_node(const char *name, kestrum_oid *oid, size_t *length);

/* get_wild_node telling why it failed: 1 found; 0 nothing matched; -1 the
 * pattern was refused (not a valid regular expression, longer than 1024
 * characters, or needing more than 1 MiB to match), with the reason written
 * to error (NUL-terminated, cut to error_size; may be null). */
int kestrum_get_wild_node(const char *name, kestrum_oid *oid, size_t *length, char *error, size_t error_size);

/* Clears the search flag word of every node under head. */
void clear_tree_flags(kestrum_mib_node *head);

/* Text to OID, by name or number, as read_objid; returns oid on success and
 * null on failure. */
kestrum_oid *snmp_parse_oid(const char *text, kestrum_oid *oid, size_t *length);

#ifdef __cplusplus
}
#endif

#endif
