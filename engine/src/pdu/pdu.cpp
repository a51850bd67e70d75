// PDU records: creation, variables, release, and the follow-up request after
// an error that names one variable.
#include "kestrum/pdu.h"

#include <cstring>

#include "pdu/variable.h"

using kestrum::pdu::copy_variable;
using kestrum::pdu::free_variable;
using kestrum::pdu::name_storage;
using kestrum::pdu::new_variable;

extern "C" {

kestrum_pdu *snmp_pdu_create(int command) {
    auto *pdu = static_cast<kestrum_pdu *>(kestrum_malloc(sizeof(kestrum_pdu)));
    if (pdu == nullptr) return nullptr;
    std::memset(pdu, 0, sizeof *pdu);
    pdu->command = command;
    return pdu;
}

// Appends a variable with a NULL value to the end of the list. A null name is accepted only with
// length 0. The PDU owns the returned record, so snmp_free_pdu releases it.
kestrum_variable *snmp_add_null_var(kestrum_pdu *pdu, const kestrum_oid *name, size_t length) {
    if (pdu == nullptr || length > KESTRUM_MAX_OID_LEN || (name == nullptr && length > 0)) return nullptr;
    kestrum_variable *v = new_variable();
    if (v == nullptr) return nullptr;
    kestrum_oid *storage = name_storage(*v, length);
    if (storage == nullptr) {
        free_variable(v);
        return nullptr;
    }
    if (length > 0) std::memcpy(storage, name, length * sizeof(kestrum_oid));

    // Following the address of each link lets an empty list and a filled one take the same path:
    // *tail ends up as either pdu->variables or the last record's next.
    kestrum_variable **tail = &pdu->variables;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = v;
    return v;
}

void snmp_free_pdu(kestrum_pdu *pdu) {
    if (pdu == nullptr) return;
    kestrum_variable *v = pdu->variables;
    while (v != nullptr) {
        // Read before the release, because free_variable may relink the record into the thread's
        // spare list and overwrite next.
        kestrum_variable *next = v->next;
        free_variable(v);
        v = next;
    }
    kestrum_free(pdu);
}

kestrum_pdu *snmp_fix_pdu(const kestrum_pdu *response, int command) {
    if (response == nullptr) return nullptr;
    long count = 0;
    for (const kestrum_variable *v = response->variables; v != nullptr; v = v->next) ++count;
    long skip = response->error_index;  // 1-based
    // With fewer than two variables nothing would remain after the skip. With three and
    // error_index 2, the request gets copies of the first and third.
    if (skip < 1 || skip > count || count < 2) return nullptr;

    kestrum_pdu *request = snmp_pdu_create(command);
    if (request == nullptr) return nullptr;
    // Other header fields keep the zeros from snmp_pdu_create.
    request->version = response->version;
    kestrum_variable **tail = &request->variables;
    long position = 0;
    for (const kestrum_variable *v = response->variables; v != nullptr; v = v->next) {
        if (++position == skip) continue;
        kestrum_variable *copy = copy_variable(*v);
        if (copy == nullptr) {
            // Copies made so far are already linked, so they go too.
            snmp_free_pdu(request);
            return nullptr;
        }
        *tail = copy;
        tail = &copy->next;
    }
    return request;
}

}  // extern "C"
