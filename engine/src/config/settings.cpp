// The settings store: booleans, integers and strings per group and id.
//
// Integers and booleans are read on every request (the OID output format),
// so they live in atomics and are read without a lock. Strings are rare and
// kept as owned copies under a mutex.
//
// The OID output format is also switched by requests for their own length,
// while other threads run requests of their own. Until the first session
// opens, a set of it is the process's: that is start-up, which sets the
// format every request starts from. From then on a set is the calling
// thread's alone, and a set back to the process's value ends the thread's
// own. A read gives the thread's own value when it has one.
#include "kestrum/settings.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "config/settings_hooks.h"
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
    // Replaced copies are kept, so that a text handed out stays valid while
    // another thread sets a new one. Strings are set a handful of times.
    std::vector<std::unique_ptr<char[]>> replaced;
};

// Set once the first session has opened; see the top of the file.
std::atomic<bool> sessions_opened{false};

// The calling thread's own OID output format.
struct ThreadFormat {
    bool own = false;
    int value = 0;
};
constinit thread_local ThreadFormat thread_format;

bool is_thread_scoped(int group, int which) {
    return group == KESTRUM_DS_LIBRARY_ID && which == KESTRUM_DS_LIB_OID_OUTPUT_FORMAT;
}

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

namespace kestrum::config {

void note_session_opened() {
    // Opening is rare, but a plain load first keeps the flag's cache line
    // shared between the threads that read it.
    if (!sessions_opened.load(std::memory_order_relaxed))
        sessions_opened.store(true, std::memory_order_release);
}

}  // namespace kestrum::config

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
    std::atomic<int> &shared = ints().values[group][which];
    if (is_thread_scoped(group, which) && sessions_opened.load(std::memory_order_acquire)) {
        int process_value = shared.load(std::memory_order_acquire);
        thread_format = value == process_value ? ThreadFormat{} : ThreadFormat{true, value};
        return 0;
    }
    shared.store(value, std::memory_order_release);
    return 0;
}

int kestrum_ds_get_int(int group, int which) {
    if (!in_range(group, which)) return KESTRUM_ERR_GENERIC;
    if (is_thread_scoped(group, which) && thread_format.own) return thread_format.value;
    return ints().values[group][which].load(std::memory_order_acquire);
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
    std::unique_ptr<char[]> &slot = table.values[group][which];
    try {
        if (slot) table.replaced.push_back(std::move(slot));
    } catch (const std::bad_alloc &) {
        return KESTRUM_ERR_NO_MEMORY;  // the old text stays
    }
    slot = std::move(copy);
    return 0;
}

const char *kestrum_ds_get_string(int group, int which) {
    if (!in_range(group, which)) return nullptr;
    StringTable &table = strings();
    std::lock_guard guard(table.lock);
    return table.values[group][which].get();
}

}  // extern "C"
