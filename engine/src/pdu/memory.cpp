// The engine's allocator: the C library's malloc family, so that callers may
// release engine buffers with free() as well as kestrum_free().
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "kestrum/pdu.h"

extern "C" {

void *kestrum_malloc(size_t size) { return std::malloc(size); }

void *kestrum_realloc(void *ptr, size_t size) { return std::realloc(ptr, size); }

void kestrum_free(void *ptr) { std::free(ptr); }

void *kestrum_memdup(const void *src, size_t length) {
    if (src == nullptr || length == 0) return nullptr;
    void *copy = std::malloc(length);
    if (copy != nullptr) std::memcpy(copy, src, length);
    return copy;
}

void kestrum_wipe(void *ptr, size_t length) {
    if (ptr != nullptr) OPENSSL_cleanse(ptr, length);
}

}  // extern "C"
