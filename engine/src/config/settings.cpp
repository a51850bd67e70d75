// The settings store: booleans, integers and strings per group and id.
//
// Integers and booleans are read on every request (the OID output format),
// so they live in atomics and are read without a lock. Strings are rare and
// kept as owned copies under a mutex.
#include "kestrum/settings.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "kestrum/session.h"

namespace {

constexpr int kGroups = KESTRUM_DS_MAX_GROUPS;
constexpr int kIds = KESTRUM_DS_MAX_IDS;

struct IntTable {
    std::atomic<int> values[kGroups][kIds];

    IntTable() {
        for (auto &group : values) {
            for (auto &value : group) value.store(0, std::memory_order_relaxed);
        }
        // Before start-up, OIDs print module-qualified.
        values[KESTRUM_DS_LIBRARY_ID][KESTRUM_DS_LIB_OID_OUTPUT_FORMAT].store(KESTRUM_OID_OUTPUT_MODULE,
                                                                              std::memory_order_relaxed);
    }
};

struct BoolTable {
    std::atomic<bool> values[kGroups][kIds];

    BoolTable() {
        for (auto &group : values) {
            for (auto &value : group) value.store(false, std::memory_order_relaxed);
        }
    }
};

struct StringTable {
    std::mutex lock;
    std::unique_ptr<char[]> values[kGroups][kIds];
};

// Function-local statics: initialised on first use, so settings may be read
// from other static initialisers.
IntTable &ints() {
    static IntTable table;
    return table;
}

BoolTable &bools() {
    static BoolTable table;
    return table;
}

StringTable &strings() {
    static StringTable table;
    return table;
}

bool in_range(int group, int which) { return group >= 0 && group < kGroups && which >= 0 && which < kIds; }

}  // namespace

extern "C" {

int kestrum_ds_set_boolean(int group, int which, int value) {
    if (!in_range(group, which)) return KESTRUM_ERR_GENERIC;
    bools().values[group][which].store(value != 0, std::memory_order_relaxed);
    return 0;
}

int kestrum_ds_get_boolean(int group, int which) {
    if (!in_range(group, which)) return KESTRUM_ERR_GENERIC;
    return bools().values[group][which].load(std::memory_order_relaxed) ? 1 : 0;
}

int kestrum_ds_set_int(int group, int which, int value) {
    if (!in_range(group, which)) return KESTRUM_ERR_GENERIC;
    ints().values[group][which].store(value, std::memory_order_relaxed);
    return 0;
}

int kestrum_ds_get_int(int group, int which) {
    if (!in_range(group, which)) return KESTRUM_ERR_GENERIC;
    return ints().values[group][which].load(std::memory_order_relaxed);
}

int kestrum_ds_set_string(int group, int which, const char *value) {
    if (!in_range(group, which)) return KESTRUM_ERR_GENERIC;
    std::unique_ptr<char[]> copy;
    if (value != nullptr) {
        size_t length = std::strlen(value);
        copy.reset(new (std::nothrow) char[length + 1]);
        if (!copy) return KESTRUM_ERR_NO_MEMORY;
        std::memcpy(copy.get(), value, length + 1);
    }
    StringTable &table = strings();
    std::lock_guard guard(table.lock);
    table.values[group][which] = std::move(copy);
    return 0;
}

const char *kestrum_ds_get_string(int group, int which) {
    if (!in_range(group, which)) return nullptr;
    StringTable &table = strings();
    std::lock_guard guard(table.lock);
    return table.values[group][which].get();
}

}  // extern "C"
