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

// A record as new_variable hands it out: unlinked, no name, a NULL value.
inline kestrum_variable *fresh_record(kestrum_variable *v) {
    v->next = nullptr;
    v->name = nullptr;
    v->name_length = 0;
    v->type = KESTRUM_ASN_NULL;
    v->value.raw = nullptr;
    v->value_length = 0;
    return v;
}

// Records for building many variables one after another (decoding a PDU):
// the thread's spare records are taken all at once and those left over are
// given back at the end, so that a record costs no thread-local lookup of
// its own. Records taken are set up as by new_variable.
class RecordSource {
public:
    RecordSource();
    ~RecordSource();
    RecordSource(const RecordSource &) = delete;
    RecordSource &operator=(const RecordSource &) = delete;

    kestrum_variable *take() {
        kestrum_variable *v = head_;
        if (v == nullptr) return new_variable();
        head_ = v->next;
        --count_;
        return fresh_record(v);
    }

private:
    kestrum_variable *head_;
    size_t count_;
};

// Releases the record with its name and value buffers.
void free_variable(kestrum_variable *variable);

namespace detail {
kestrum_oid *name_storage_outside(kestrum_variable &variable, size_t count);
void *value_storage_outside(kestrum_variable &variable, size_t size);
}  // namespace detail

// Room for a name of count sub-identifiers (inline when it fits); sets name
// and name_length. Null when memory ran out.
inline kestrum_oid *name_storage(kestrum_variable &variable, size_t count) {
    // Inline room, and no heap buffer to release first: the usual case.
    if (count <= KESTRUM_VAR_INLINE_OID &&
        (variable.name == nullptr || variable.name == variable.name_inline)) {
        variable.name = variable.name_inline;
        variable.name_length = count;
        return variable.name_inline;
    }
    return detail::name_storage_outside(variable, count);
}

// Room for a value of size bytes (inline when it fits); sets value and
// value_length. Null when memory ran out. The caller sets the type.
inline void *value_storage(kestrum_variable &variable, size_t size) {
    void *inline_room = variable.value_inline;
    if (size <= sizeof variable.value_inline &&
        (variable.value.raw == nullptr || variable.value.raw == inline_room)) {
        variable.value.raw = inline_room;
        variable.value_length = size;
        return inline_room;
    }
    return detail::value_storage_outside(variable, size);
}

// Releases the name and value buffers (not the record) and leaves the
// record with no name and a NULL value.
void clear_variable(kestrum_variable &variable);

// Copies name, type and value of from into a new record; null when memory
// ran out.
kestrum_variable *copy_variable(const kestrum_variable &from);

}  // namespace kestrum::pdu
