/* OID and value printers.
 *
 * Growth contract shared by the sprint_realloc functions: *buffer holds
 * *buffer_size bytes of which *written are in use; text is appended at
 * *written and NUL-terminated. When the text does not fit and allow_realloc
 * is non-zero, the buffer is grown with kestrum_realloc and the new pointer
 * and size stored back; when growing fails (or is not allowed) the old
 * buffer stays valid, the text is cut to fit, and the call reports failure.
 * A null *buffer with size 0 is allowed: it is allocated on first use. */
#ifndef KESTRUM_PRINT_H
#define KESTRUM_PRINT_H

#include "kestrum/mib.h"
#include "kestrum/pdu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prints the OID in the output format of setting (0, 4) and returns the
 * deepest MIB node found for it (or null). *overflow is set to 1 when the
 * text had to be cut. */
kestrum_mib_node *kestrum_sprint_realloc_objid_tree(uint8_t **buffer, size_t *buffer_size, size_t *written,
                                                    int allow_realloc, int *overflow, const kestrum_oid *oid,
                                                    size_t oid_length);

/* The same, growing the buffer as needed, in the output format given (0:
 * the setting's), and telling in *labels_end how many bytes of the text
 * written are labels; after them come only ".n" numbers. *labels_end is
 * SIZE_MAX when that is not known. */
kestrum_mib_node *kestrum_sprint_objid_labels(uint8_t **buffer, size_t *buffer_size, size_t *written,
                                              int *overflow, const kestrum_oid *oid, size_t oid_length,
                                              int format, size_t *labels_end);

/* The same, telling besides in *last_apart whether the OID's last
 * sub-identifier stands apart: it is the text's last number, and neither
 * the rest of the text nor the node found depend on it, so that an OID that
 * differs from this one there alone prints as this text with that number
 * changed. A walk's names are such steps, one after another. */
kestrum_mib_node *kestrum_sprint_objid_parts(uint8_t **buffer, size_t *buffer_size, size_t *written,
                                             int *overflow, const kestrum_oid *oid, size_t oid_length,
                                             int format, size_t *labels_end, int *last_apart);

/* Renders the variable's value the way SNMP users read it (see the printer
 * documentation in engine/src/print). 1 on success, 0 on failure. */
int sprint_realloc_value(uint8_t **buffer, size_t *buffer_size, size_t *written, int allow_realloc,
                         const kestrum_oid *name, size_t name_length, const kestrum_variable *variable);

/* Renders a BIT STRING / BITS value with the labels given (may be null),
 * the display hint and units (may be null). 1 on success, 0 on failure. */
int sprint_realloc_bitstring(uint8_t **buffer, size_t *buffer_size, size_t *written, int allow_realloc,
                             const kestrum_variable *variable, const kestrum_mib_enum *enums,
                             const char *display_hint, const char *units);

/* Decimal text of a 64-bit value, unsigned and signed; buffer must hold 21
 * bytes. */
void printU64(char *buffer, const kestrum_counter64 *value);
void printI64(char *buffer, const kestrum_counter64 *value);

#ifdef __cplusplus
}
#endif

#endif
