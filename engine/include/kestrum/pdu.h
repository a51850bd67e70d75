/* PDU and variable records, OID utilities and the engine's allocator. */
#ifndef KESTRUM_PDU_H
#define KESTRUM_PDU_H

#include "kestrum/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Room kept inside every variable record so that a decoded variable with a
 * short name or a small value needs no allocation of its own. */
#define KESTRUM_VAR_INLINE_OID 16
#define KESTRUM_VAR_INLINE_VALUE 40

/* Where a variable's value lives; which member is valid follows the type tag:
 *   INTEGER                              integer    (4 bytes)
 *   Counter32, Gauge32, TimeTicks,
 *   UInteger32                           unsigned32 (4 bytes)
 *   OCTET STRING, Opaque, IpAddress,
 *   BIT STRING                           string     (value_length bytes)
 *   OBJECT IDENTIFIER                    objid      (value_length / 4 sub-ids)
 *   Counter64, Opaque counter64/i64/u64  counter64
 *   Opaque float / double                float_value / double_value
 *   NULL and the exceptions              none (pointer null, length 0)
 */
typedef union kestrum_value {
    int32_t *integer;
    uint32_t *unsigned32;
    uint8_t *string;
    kestrum_oid *objid;
    kestrum_counter64 *counter64;
    float *float_value;
    double *double_value;
    void *raw;
} kestrum_value;

typedef struct kestrum_variable {
    struct kestrum_variable *next;
    kestrum_oid *name;   /* name_inline or a heap copy */
    size_t name_length;  /* in sub-identifiers */
    uint8_t type;        /* ASN.1 tag of the value */
    kestrum_value value; /* value_inline, a heap buffer, or null */
    size_t value_length; /* in bytes */
    kestrum_oid name_inline[KESTRUM_VAR_INLINE_OID];
    /* 8-byte words so that it can hold any scalar value, aligned. */
    uint64_t value_inline[KESTRUM_VAR_INLINE_VALUE / 8];
} kestrum_variable;

typedef struct kestrum_pdu {
    long version;       /* KESTRUM_VERSION_*; set by the session on send */
    int command;        /* KESTRUM_PDU_* */
    int32_t request_id; /* assigned by the session on send when 0 */
    long error_status;  /* GETBULK: non-repeaters */
    long error_index;   /* GETBULK: max-repetitions */
    kestrum_variable *variables;
} kestrum_pdu;

/* A new PDU of the given command, with no variables. */
kestrum_pdu *snmp_pdu_create(int command);

/* Appends a variable with a copy of the name and a NULL value at the end of
 * the PDU's list; returns it, or null when the name is too long or memory
 * ran out. */
kestrum_variable *snmp_add_null_var(kestrum_pdu *pdu, const kestrum_oid *name, size_t length);

/* Frees a PDU, all its variables, and their names and values when they do
 * not point into the record itself. Accepts null. Works as well for a
 * variable record that a caller allocated zero-filled with kestrum_malloc and
 * whose name and value are kestrum_malloc'ed buffers. */
void snmp_free_pdu(kestrum_pdu *pdu);

/* A new request of the given command repeating the response's variables
 * without the one its error index names (1-based); null when the index names
 * no variable or no variable would be left. */
kestrum_pdu *snmp_fix_pdu(const kestrum_pdu *response, int command);

/* A kestrum_malloc'ed copy of an OID; null for a null OID or on failure. */
kestrum_oid *snmp_duplicate_objid(const kestrum_oid *oid, size_t length);

/* Negative, 0 or positive as a sorts before, equals, or sorts after b. */
int snmp_oid_compare(const kestrum_oid *a, size_t a_length, const kestrum_oid *b, size_t b_length);

/* The engine's allocator: plain malloc-family memory, so that buffers the
 * engine hands out may also be released with free(). */
void *kestrum_malloc(size_t size);
void *kestrum_realloc(void *ptr, size_t size);
void kestrum_free(void *ptr);
/* Overwrites length bytes with zeros in a way the compiler cannot drop, for
 * buffers that held secrets. */
void kestrum_wipe(void *ptr, size_t length);
/* A copy of length bytes; null when src is null, length is 0, or on failure. */
void *kestrum_memdup(const void *src, size_t length);

#ifdef __cplusplus
}
#endif

#endif
