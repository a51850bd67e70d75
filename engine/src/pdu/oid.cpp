// OID utilities.
#include <algorithm>
#include <cstring>

#include "kestrum/pdu.h"

extern "C" {

kestrum_oid *snmp_duplicate_objid(const kestrum_oid *oid, size_t length) {
    if (oid == nullptr) return nullptr;
    // An empty OID still gets a buffer of its own, so that null always means
    // failure.
    auto *copy =
        static_cast<kestrum_oid *>(kestrum_malloc(std::max<size_t>(length, 1) * sizeof(kestrum_oid)));
    if (copy != nullptr && length > 0) std::memcpy(copy, oid, length * sizeof(kestrum_oid));
    return copy;
}

int snmp_oid_compare(const kestrum_oid *a, size_t a_length, const kestrum_oid *b, size_t b_length) {
    size_t common = std::min(a_length, b_length);
    for (size_t i = 0; i < common; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    if (a_length == b_length) return 0;
    return a_length < b_length ? -1 : 1;
}

}  // extern "C"
