/*
 * Generates every cell from its column and row numbers alone and finds objects by binary search
 * over their encoded names. The constructor hands add() a name and a function that writes the
 * value; add() encodes the binding, appends it to the arena and records where it lies. Nothing is
 * sorted afterwards: the constructor must add names in ascending order, and it aborts if they are
 * not, because both searches rely on it.
 */
#include "agent/dataset.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ber/ber.h"
#include "common/tlv.h"

namespace bench::agent {

namespace {

// 1.3.6.1.4.1.99999.1.1.1: the table's entry; a column and a row follow.
constexpr uint32_t kEntry[] = {1, 3, 6, 1, 4, 1, 99999, 1, 1, 1};
// sysUpTime.0, which pollers ask for first; it sorts before the table.
constexpr uint32_t kSysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
constexpr uint64_t kUpTimeTicks = 8'640'000;  // a day, fixed: the data never changes

// The shared prefix decides; when it is equal the shorter name comes first, so a parent sorts
// ahead of the names below it.
bool name_less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    int order = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return order < 0 || (order == 0 && a.size() < b.size());
}

// The formatted text must fit in 95 characters, since n is the length of the full text, not of
// what was stored.
std::string text(const char *format, unsigned a, unsigned b = 0, unsigned c = 0) {
    char buffer[96];
    int n = std::snprintf(buffer, sizeof buffer, format, a, b, c);
    return std::string(buffer, static_cast<size_t>(n));
}

// Only a view: the string must outlive its use, as a temporary does within the same full
// expression.
std::span<const uint8_t> bytes_of(const std::string &s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// The value of one cell, in the type its column has.
void write_value(kestrum::ber::Writer &w, unsigned column, unsigned row) {
    switch (column) {
        case 1:
            w.octets(KESTRUM_ASN_OCTET_STRING, bytes_of(text("port-%06u", row)));
            break;
        case 2:
            // Three counters that carry into each other: row 2303 gives 1/48/48 and row 2304 gives
            // 2/1/1.
            w.octets(KESTRUM_ASN_OCTET_STRING,
                     bytes_of(text("GigabitEthernet%u/%u/%u synthetic benchmark interface", row / 2304 + 1,
                                   row / 48 % 48 + 1, row % 48 + 1)));
            break;
        case 3:  // octets in: above 2^32, so every value needs the 64-bit encoding
            // Widening row first keeps the whole product in 64 bits; 7919 * 1000003 alone already
            // exceeds 32 bits.
            w.unsigned_integer(KESTRUM_ASN_COUNTER64, (uint64_t{1} << 40) + uint64_t{row} * 7919u * 1000003u);
            break;
        case 4:  // octets out
            w.unsigned_integer(KESTRUM_ASN_COUNTER64, (uint64_t{3} << 38) + uint64_t{row} * 104729u * 99991u);
            break;
        case 5:  // speed
            w.unsigned_integer(KESTRUM_ASN_GAUGE32, row % 3 == 0 ? 100000000u : 1000000000u);
            break;
        case 6:  // last change
            w.unsigned_integer(KESTRUM_ASN_TIMETICKS, 12345u + uint64_t{row} * 6000u);
            break;
        case 7: {  // type: 1.3.6.1.4.1.99999.2.<kind>
            const kestrum_oid type[] = {1, 3, 6, 1, 4, 1, 99999, 2, 1 + row % 4};
            w.oid(KESTRUM_ASN_OBJECT_ID, type, sizeof type / sizeof type[0]);
            break;
        }
        case 8: {  // address: 10.x.y.z, data only
            // The low three bytes of the row: row 300 becomes 10.0.1.44.
            const uint8_t address[] = {10, static_cast<uint8_t>(row >> 16), static_cast<uint8_t>(row >> 8),
                                       static_cast<uint8_t>(row)};
            w.octets(KESTRUM_ASN_IPADDRESS, address);
            break;
        }
        case 9:
            w.octets(KESTRUM_ASN_OCTET_STRING,
                     bytes_of(text("uplink to rack %u, port %u", row / 48 + 1, row % 48 + 1)));
            break;
        default:  // status: up(1) or down(2)
            w.integer(KESTRUM_ASN_INTEGER, row % 7 == 0 ? 2 : 1);
            break;
    }
}

}  // namespace

Dataset::Dataset(size_t objects) {
    if (objects == 0) objects = 1;
    // Rounded up, so the last columns may be short or absent: 25 objects give 3 rows, eight full
    // columns, one cell in column 9 and none in column 10.
    size_t rows = (objects + kColumns - 1) / kColumns;
    entries_.reserve(objects + 1);
    arena_.reserve(objects * 64);
    add(std::vector<uint32_t>(std::begin(kSysUpTime), std::end(kSysUpTime)),
        [](kestrum::ber::Writer &w) { w.unsigned_integer(KESTRUM_ASN_TIMETICKS, kUpTimeTicks); });
    // Counts sysUpTime.0, already in entries_, so the loops still add the requested number of
    // table cells.
    objects += 1;
    std::vector<uint32_t> name(std::begin(kEntry), std::end(kEntry));
    name.resize(name.size() + 2);
    // Column by column, row by row: the order a walk visits them.
    for (unsigned column = 1; column <= kColumns && entries_.size() < objects; ++column) {
        for (size_t row = 1; row <= rows && entries_.size() < objects; ++row) {
            name[name.size() - 2] = column;
            name[name.size() - 1] = static_cast<uint32_t>(row);
            add(name, [column, row](kestrum::ber::Writer &w) {
                write_value(w, column, static_cast<unsigned>(row));
            });
        }
    }
    // The comparison is strict, so a duplicate name aborts as well.
    for (size_t i = 1; i < entries_.size(); ++i) {
        if (!name_less(this->name(i - 1), this->name(i))) {
            std::fprintf(stderr, "dataset: names out of order at %zu\n", i);
            std::abort();
        }
    }
}

void Dataset::add(const std::vector<uint32_t> &name,
                  const std::function<void(kestrum::ber::Writer &)> &value) {
    std::vector<uint8_t> encoded;
    {
        kestrum::ber::Writer w(encoded);
        auto varbind = w.begin(KESTRUM_ASN_SEQUENCE);
        w.oid(KESTRUM_ASN_OBJECT_ID, name.data(), name.size());
        value(w);
        w.end(varbind);
    }
    // Locate the name's content inside the encoding.
    tlv::Cursor outer(encoded), inner;
    tlv::Bytes oid;
    // The name's start depends on the size of the headers before it, so it is read back by
    // parsing; with two-byte headers on both the sequence and the name it is 4.
    if (!outer.enter(tlv::kSequence, inner) || !inner.expect(tlv::kOid, oid)) std::abort();
    Entry entry{};
    // Taken before the insert, when the arena's size is where this binding will begin. An offset,
    // unlike a pointer, stays valid when the arena reallocates.
    entry.offset = static_cast<uint32_t>(arena_.size());
    entry.length = static_cast<uint16_t>(encoded.size());
    entry.name_start = static_cast<uint8_t>(oid.data() - encoded.data());
    entry.name_length = static_cast<uint8_t>(oid.size());
    arena_.insert(arena_.end(), encoded.begin(), encoded.end());
    entries_.push_back(entry);
}

size_t Dataset::find(std::span<const uint8_t> wanted) const {
    size_t i = next_or_equal(wanted);
    // The name at i is already known not to sort before wanted, so if wanted does not sort before
    // it either, they are equal.
    if (i < size() && !name_less(wanted, name(i))) return i;
    return size();
}

// The given name need not exist: a parent's name leads to the first object below it, and an
// existing name to its successor.
size_t Dataset::next(std::span<const uint8_t> after) const {
    auto it = std::upper_bound(
        entries_.begin(), entries_.end(), after, [this](std::span<const uint8_t> key, const Entry &e) {
            return name_less(key, {arena_.data() + e.offset + e.name_start, e.name_length});
        });
    return static_cast<size_t>(it - entries_.begin());
}

size_t Dataset::next_or_equal(std::span<const uint8_t> wanted) const {
    auto it = std::lower_bound(
        entries_.begin(), entries_.end(), wanted, [this](const Entry &e, std::span<const uint8_t> key) {
            return name_less({arena_.data() + e.offset + e.name_start, e.name_length}, key);
        });
    return static_cast<size_t>(it - entries_.begin());
}

}  // namespace bench::agent
