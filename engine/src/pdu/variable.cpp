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
// Trivially destructible, so that reaching it costs one thread-local lookup
// and no check for first use; what it holds is released by SpareRecordsRelease.
struct SpareRecords {
    kestrum_variable *head = nullptr;
    size_t count = 0;
    bool release_registered = false;
};
thread_local SpareRecords spare_records;

// Frees the thread's spare records when the thread ends. Records freed after
// that (by other thread-exit code) go straight back to the allocator.
struct SpareRecordsRelease {
    bool armed = false;
    ~SpareRecordsRelease() {
        if (!armed) return;
        SpareRecords &spare = spare_records;
        while (spare.head != nullptr) {
            kestrum_variable *next = spare.head->next;
            kestrum_free(spare.head);
            spare.head = next;
        }
        spare.count = kMaxSpareRecords;
    }
};
thread_local SpareRecordsRelease spare_records_release;

void keep(SpareRecords &spare, kestrum_variable *v) {
    v->next = spare.head;
    spare.head = v;
    ++spare.count;
}

// The first record a thread keeps sets up their release.
[[gnu::noinline]] void keep_first(SpareRecords &spare, kestrum_variable *v) {
    spare_records_release.armed = true;
    spare.release_registered = true;
    keep(spare, v);
}

}  // namespace

kestrum_variable *new_variable() {
    SpareRecords &spare = spare_records;
    kestrum_variable *v = spare.head;
    if (v != nullptr) {
        spare.head = v->next;
        --spare.count;
    } else {
        v = static_cast<kestrum_variable *>(kestrum_malloc(sizeof(kestrum_variable)));
        if (v == nullptr) return nullptr;
    }
    return fresh_record(v);
}

RecordSource::RecordSource() : head_(nullptr), count_(0) {
    SpareRecords &spare = spare_records;
    if (spare.head == nullptr) return;  // none, or the thread is ending: keep the count as it is
    head_ = spare.head;
    count_ = spare.count;
    spare.head = nullptr;
    spare.count = 0;
}

RecordSource::~RecordSource() {
    if (head_ == nullptr) return;
    SpareRecords &spare = spare_records;
    if (spare.head == nullptr && spare.count == 0) {
        spare.head = head_;
        spare.count = count_;
        return;
    }
    // Records were freed in the meantime, or the thread is ending: one by one.
    while (head_ != nullptr) {
        kestrum_variable *v = head_;
        head_ = v->next;
        if (spare.count < kMaxSpareRecords) {
            keep(spare, v);
        } else {
            kestrum_free(v);
        }
    }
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
    // Only the buffers: a record taken from the spares is set up afresh.
    if (owns_name(*v)) kestrum_free(v->name);
    if (owns_value(*v)) kestrum_free(v->value.raw);
    SpareRecords &spare = spare_records;
    if (spare.count >= kMaxSpareRecords) {
        kestrum_free(v);
    } else if (spare.release_registered) {
        keep(spare, v);
    } else {
        keep_first(spare, v);
    }
}

namespace detail {

kestrum_oid *name_storage_outside(kestrum_variable &v, size_t count) {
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

void *value_storage_outside(kestrum_variable &v, size_t size) {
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

}  // namespace detail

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
