// OID prints the way a walk meets them: the benchmark agent's table
// (1.3.6.1.4.1.99999.1.1.1.<column>.<row>, ten columns of 1,000 rows) in walk
// order, each OID into one reused buffer as the Python module prints a name.
// Prints nanoseconds per OID in every output format, and for OIDs that
// alternate between two branches, so that none shares anything with the one
// printed before it. Only the built-in tree is used: it names enterprises.
//
//   print_bench [walks per batch]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kestrum/pdu.h"
#include "kestrum/print.h"
#include "kestrum/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kColumns = 10;
constexpr unsigned kRows = 1000;
constexpr int kBatches = 25;

struct Buffer {
    uint8_t *data = nullptr;
    size_t size = 0;
    ~Buffer() { kestrum_free(data); }
};

long print(Buffer &buffer, const kestrum_oid *oid, size_t length) {
    size_t written = 0;
    int overflow = 0;
    kestrum_sprint_realloc_objid_tree(&buffer.data, &buffer.size, &written, 1, &overflow, oid, length);
    return static_cast<long>(written);
}

long walk(Buffer &buffer) {
    kestrum_oid oid[] = {1, 3, 6, 1, 4, 1, 99999, 1, 1, 1, 0, 0};
    long sink = 0;
    for (unsigned column = 1; column <= kColumns; ++column) {
        for (unsigned row = 1; row <= kRows; ++row) {
            oid[10] = column;
            oid[11] = row;
            sink += print(buffer, oid, sizeof oid / sizeof oid[0]);
        }
    }
    return sink;
}

// As many OIDs as a walk, every other one under mib-2 instead.
long alternate(Buffer &buffer) {
    kestrum_oid table[] = {1, 3, 6, 1, 4, 1, 99999, 1, 1, 1, 0, 0};
    kestrum_oid other[] = {1, 3, 6, 1, 2, 1, 2, 2, 1, 0, 0};
    long sink = 0;
    for (unsigned i = 0; i < kColumns * kRows / 2; ++i) {
        table[10] = other[9] = 1 + i % kColumns;
        table[11] = other[10] = 1 + i;
        sink += print(buffer, table, sizeof table / sizeof table[0]);
        sink += print(buffer, other, sizeof other / sizeof other[0]);
    }
    return sink;
}

// Nanoseconds per OID: the best of several batches, since the machine may be
// busy with other work.
template <typename Pass>
double per_oid(int walks, long &sink, Pass pass) {
    Buffer buffer;
    sink += pass(buffer);  // warm up
    Clock::duration fastest = Clock::duration::max();
    for (int batch = 0; batch < kBatches; ++batch) {
        auto start = Clock::now();
        for (int i = 0; i < walks; ++i) sink += pass(buffer);
        fastest = std::min(fastest, Clock::now() - start);
    }
    double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(fastest).count());
    return ns / (static_cast<double>(walks) * kColumns * kRows);
}

}  // namespace

int main(int argc, char **argv) {
    int walks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    long sink = 0;
    const std::pair<int, const char *> formats[] = {
        {KESTRUM_OID_OUTPUT_SUFFIX, "suffix "},
        {KESTRUM_OID_OUTPUT_MODULE, "module "},
        {KESTRUM_OID_OUTPUT_FULL, "full   "},
        {KESTRUM_OID_OUTPUT_NUMERIC, "numeric"},
    };
    std::printf("OID prints, %u per walk, ns per OID\n", kColumns * kRows);
    for (const auto &[format, name] : formats) {
        kestrum_ds_set_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT, format);
        double in_walk = per_oid(walks, sink, walk);
        double alternating = per_oid(walks, sink, alternate);
        std::printf("  %s  walk order %6.1f   alternating branches %6.1f\n", name, in_walk, alternating);
    }
    return sink == 42 ? 2 : 0;
}
