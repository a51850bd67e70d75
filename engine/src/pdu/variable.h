// Building and releasing variable records.
//
// A record keeps a short name and a small value in its own inline storage;
// longer ones go to kestrum_malloc'ed buffers. Every record is itself
// kestrum_malloc'ed, so that snmp_free_pdu can release records built by the
// engine and records a caller built zero-filled alike.
#pragma once

#include <cstddef>

#include "kestrum/pdu.h"

namespace kestrum::pdu {

// A new record with no name, a NULL value and no successor; null when memory
// ran out. The inline storage is left uninitialised.
kestrum_variable *new_variable();

// Releases the record with its name and value buffers.
void free_variable(kestrum_variable *variable);

// Room for a name of count sub-identifiers (inline when it fits); sets name
// and name_length. Null when memory ran out.
kestrum_oid *name_storage(kestrum_variable &variable, size_t count);

// Room for a value of size bytes (inline when it fits); sets value and
// value_length. Null when memory ran out. The caller sets the type.
void *value_storage(kestrum_variable &variable, size_t size);

// Releases the name and value buffers (not the record) and leaves the
// record with no name and a NULL value.
void clear_variable(kestrum_variable &variable);

// Copies name, type and value of from into a new record; null when memory
// ran out.
kestrum_variable *copy_variable(const kestrum_variable &from);

}  // namespace kestrum::pdu
