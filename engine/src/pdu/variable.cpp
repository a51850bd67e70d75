// Variable records: inline storage first, the heap only for what is larger.
#include "pdu/variable.h"

#include <cstring>

namespace kestrum::pdu {

namespace {

bool owns_name(const kestrum_variable &v) { return v.name != nullptr && v.name != v.name_inline; }

bool owns_value(const kestrum_variable &v) {
    return v.value.raw != nullptr && v.value.raw != static_cast<const void *>(v.value_inline);
}

// Freed records, kept for reuse by the thread that freed them: an answer
// brings dozens of variables at a time, more than the allocator's own
// per-thread cache holds of one size. Bounded, and released when the thread
// ends.
#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every record goes back to the allocator, where a use
// after its release is caught.
constexpr size_t kMaxSpareRecords = 0;
#else
constexpr size_t kMaxSpareRecords = 256;
#endif
struct SpareRecords {
    kestrum_variable *head = nullptr;
    size_t count = 0;
    ~SpareRecords() {
        while (head != nullptr) {
            kestrum_variable *next = head->next;
            kestrum_free(head);
            head = next;
        }
    }
};
thread_local SpareRecords spare_records;

}  // namespace

kestrum_variable *new_variable() {
    kestrum_variable *v = spare_records.head;
    if (v != nullptr) {
        spare_records.head = v->next;
        --spare_records.count;
    } else {
        v = static_cast<kestrum_variable *>(kestrum_malloc(sizeof(kestrum_variable)));
        if (v == nullptr) return nullptr;
    }
    v->next = nullptr;
    v->name = nullptr;
    v->name_length = 0;
    v->type = KESTRUM_ASN_NULL;
    v->value.raw = nullptr;
    v->value_length = 0;
    return v;
}

void clear_variable(kestrum_variable &v) {
    if (owns_name(v)) kestrum_free(v.name);
    if (owns_value(v)) kestrum_free(v.value.raw);
    v.name = nullptr;
    v.name_length = 0;
    v.type = KESTRUM_ASN_NULL;
    v.value.raw = nullptr;
    v.value_length = 0;
}

void free_variable(kestrum_variable *v) {
    if (v == nullptr) return;
    clear_variable(*v);
    if (spare_records.count < kMaxSpareRecords) {
        v->next = spare_records.head;
        spare_records.head = v;
        ++spare_records.count;
        return;
    }
    kestrum_free(v);
}

kestrum_oid *name_storage(kestrum_variable &v, size_t count) {
    kestrum_oid *storage = v.name_inline;
    if (count > KESTRUM_VAR_INLINE_OID) {
        storage = static_cast<kestrum_oid *>(kestrum_malloc(count * sizeof(kestrum_oid)));
        if (storage == nullptr) return nullptr;
    }
    if (owns_name(v)) kestrum_free(v.name);
    v.name = storage;
    v.name_length = count;
    return storage;
}

void *value_storage(kestrum_variable &v, size_t size) {
    void *storage = v.value_inline;
    if (size > sizeof v.value_inline) {
        storage = kestrum_malloc(size);
        if (storage == nullptr) return nullptr;
    }
    if (owns_value(v)) kestrum_free(v.value.raw);
    v.value.raw = storage;
    v.value_length = size;
    return storage;
}

kestrum_variable *copy_variable(const kestrum_variable &from) {
    kestrum_variable *v = new_variable();
    if (v == nullptr) return nullptr;
    if (from.name_length > 0 && from.name != nullptr) {
        kestrum_oid *name = name_storage(*v, from.name_length);
        if (name == nullptr) {
            free_variable(v);
            return nullptr;
        }
        std::memcpy(name, from.name, from.name_length * sizeof(kestrum_oid));
    }
    v->type = from.type;
    if (from.value.raw != nullptr) {
        void *value = value_storage(*v, from.value_length);
        if (value == nullptr) {
            free_variable(v);
            return nullptr;
        }
        if (from.value_length > 0) std::memcpy(value, from.value.raw, from.value_length);
    }
    return v;
}

}  // namespace kestrum::pdu
