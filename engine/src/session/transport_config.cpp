// Containers of transport configuration entries. Only one kind exists,
// "transport_configuration:fifo", which keeps entries in insertion order.
#include "session/transport_config.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace kestrum::session {

namespace {

constexpr const char *fifo_kind = "transport_configuration:fifo";

// What a container's impl points to. The vector's order is the insertion order, and the container
// owns the entries it points to.
struct Storage {
    std::vector<kestrum_transport_config *> entries;
};

// Null for a missing container as well as for one without storage, so callers have a single
// pointer to test.
Storage *storage_of(const kestrum_container *container) {
    return container ? static_cast<Storage *>(container->impl) : nullptr;
}

// The parts come from strdup and calloc, hence free() and not delete. A null key or value is
// harmless, which lets a half-built entry be released here too.
void free_entry(kestrum_transport_config *entry) {
    if (entry == nullptr) return;
    std::free(entry->key);
    std::free(entry->value);
    std::free(entry);
}

}  // namespace

// The strings are copied, so the result stays valid after the container is freed. Repeated keys
// are all kept, and a null key or value becomes an empty string.
std::vector<std::pair<std::string, std::string>> copy_transport_config(const kestrum_container *container) {
    std::vector<std::pair<std::string, std::string>> copy;
    if (Storage *storage = storage_of(container)) {
        copy.reserve(storage->entries.size());
        for (const kestrum_transport_config *entry : storage->entries) {
            copy.emplace_back(entry->key ? entry->key : "", entry->value ? entry->value : "");
        }
    }
    return copy;
}

}  // namespace kestrum::session

using kestrum::session::Storage;

extern "C" {

void kestrum_container_init_list(void) {
    // The one kind is built in; nothing to register.
}

kestrum_container *kestrum_container_find(const char *kind) {
    if (kind == nullptr || std::strcmp(kind, kestrum::session::fifo_kind) != 0) return nullptr;
    // The container comes from calloc and its storage from new; kestrum_container_free must
    // release each in the matching way.
    auto *container = static_cast<kestrum_container *>(std::calloc(1, sizeof(kestrum_container)));
    if (container == nullptr) return nullptr;
    // The nothrow form turns lack of memory into a null that can be handled here, so no exception
    // crosses the C interface.
    container->impl = new (std::nothrow) Storage;
    if (container->impl == nullptr) {
        std::free(container);
        return nullptr;
    }
    return container;
}

// On 0 the container owns the entry; on -1 the caller still does. Insert an entry only once,
// because freeing the container frees every pointer in the list.
int kestrum_container_insert(kestrum_container *container, void *entry) {
    Storage *storage = kestrum::session::storage_of(container);
    if (storage == nullptr || entry == nullptr) return -1;
    try {
        storage->entries.push_back(static_cast<kestrum_transport_config *>(entry));
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

void kestrum_container_free(kestrum_container *container) {
    if (container == nullptr) return;
    if (Storage *storage = kestrum::session::storage_of(container)) {
        // The entries go before the storage, which holds the only list of them.
        for (kestrum_transport_config *entry : storage->entries) kestrum::session::free_entry(entry);
        delete storage;
    }
    std::free(container);
}

// The caller owns the new entry until a container accepts it. A null key is refused, while a null
// value is stored as an empty string.
kestrum_transport_config *kestrum_transport_create_config(const char *key, const char *value) {
    if (key == nullptr) return nullptr;
    auto *entry = static_cast<kestrum_transport_config *>(std::calloc(1, sizeof(kestrum_transport_config)));
    if (entry == nullptr) return nullptr;
    entry->key = strdup(key);
    entry->value = strdup(value ? value : "");
    // One check serves both copies, since free_entry copes with either of them being null.
    if (entry->key == nullptr || entry->value == nullptr) {
        kestrum::session::free_entry(entry);
        return nullptr;
    }
    return entry;
}

// Orders by key alone, so two entries with the same key and different values compare equal. The
// arguments point to the entries themselves, not to pointers to them; a missing entry or key sorts
// as an empty string.
int kestrum_transport_config_compare(const void *a, const void *b) {
    const auto *x = static_cast<const kestrum_transport_config *>(a);
    const auto *y = static_cast<const kestrum_transport_config *>(b);
    const char *kx = x && x->key ? x->key : "";
    const char *ky = y && y->key ? y->key : "";
    return std::strcmp(kx, ky);
}

}  // extern "C"
