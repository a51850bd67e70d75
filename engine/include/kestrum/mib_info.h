/* What the MIB tree knows of a definition beyond what requests need, and
 * what the loading of the MIB modules did: for people looking names up. */
#ifndef KESTRUM_MIB_INFO_H
#define KESTRUM_MIB_INFO_H

#include "kestrum/mib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a definition defines. */
#define KESTRUM_MIB_KIND_UNKNOWN 0
#define KESTRUM_MIB_KIND_NODE 1 /* OBJECT IDENTIFIER, OBJECT-IDENTITY, MODULE-IDENTITY */
#define KESTRUM_MIB_KIND_SCALAR 2
#define KESTRUM_MIB_KIND_TABLE 3
#define KESTRUM_MIB_KIND_ROW 4
#define KESTRUM_MIB_KIND_COLUMN 5
#define KESTRUM_MIB_KIND_NOTIFICATION 6
#define KESTRUM_MIB_KIND_GROUP 7
#define KESTRUM_MIB_KIND_COMPLIANCE 8
#define KESTRUM_MIB_KIND_CAPABILITIES 9

/* A definition's STATUS. */
#define KESTRUM_MIB_STATUS_NONE 0
#define KESTRUM_MIB_STATUS_CURRENT 1
#define KESTRUM_MIB_STATUS_DEPRECATED 2
#define KESTRUM_MIB_STATUS_MANDATORY 3
#define KESTRUM_MIB_STATUS_OPTIONAL 4
#define KESTRUM_MIB_STATUS_OBSOLETE 5

typedef struct kestrum_mib_definition {
    const char *syntax; /* the SYNTAX as written (a textual convention, an SMI
                           type or a base type); null when there is none */
    int kind;           /* KESTRUM_MIB_KIND_* */
    int status;         /* KESTRUM_MIB_STATUS_* */
    /* A row's INDEX objects, in order (for a row that AUGMENTS another, the
     * other row's); null and 0 when there are none. */
    const char *const *indexes;
    size_t index_count;
    int implied;          /* the last index is IMPLIED */
    const char *augments; /* the row this row AUGMENTS; null when none */
} kestrum_mib_definition;

/* Fills out for a node of the current tree; 0 for any other pointer (out is
 * then zeroed), 1 otherwise. Strings live as long as the tree. */
int kestrum_mib_describe(const kestrum_mib_node *node, kestrum_mib_definition *out);

/* A module file and what became of it. */
typedef struct kestrum_mib_module_entry {
    const char *module; /* the module's name; null for a file that holds none */
    const char *path;   /* the file; null when none was found */
    const char *reason; /* why it failed to load; null for a module loaded */
} kestrum_mib_module_entry;

typedef struct kestrum_mib_load_report {
    const char *const *folders; /* searched, in this order */
    size_t folder_count;
    const kestrum_mib_module_entry *loaded; /* in load order */
    size_t loaded_count;
    const kestrum_mib_module_entry *failed; /* asked for and not loaded */
    size_t failed_count;
    /* Modules of the default list that no folder holds (skipped quietly). */
    const char *const *missing_defaults;
    size_t missing_default_count;
    /* Every problem found while loading, one line each (those of the
     * package's own MIB files are not logged). */
    const char *const *problems;
    size_t problem_count;
} kestrum_mib_load_report;

/* What the loading at start-up did; null until init_snmp has loaded the
 * MIB modules. It stays valid for the life of the process. */
const kestrum_mib_load_report *kestrum_mib_report(void);

#ifdef __cplusplus
}
#endif

#endif
