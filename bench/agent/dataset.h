// The agent's fixed synthetic data: an interface-like table under
// 1.3.6.1.4.1.99999.1.1 with ten columns (names, descriptions and aliases as
// strings, Counter64 octet and packet counts, a Gauge32 speed, TimeTicks of
// the last change, an OID type, an IpAddress and an INTEGER status), filled
// column by column until the requested number of objects is reached, and
// sysUpTime.0 (a fixed day) ahead of it.
//
// Every object is kept as its ready-made variable binding, SEQUENCE { name,
// value }, in one contiguous arena, sorted by name. Lookups compare the
// encoded names with memcmp: BER's base-128 sub-identifiers sort bytewise in
// the same order as the numbers they encode (a longer encoding of a
// sub-identifier starts with a byte of 0x81 or more where a shorter one has
// ended with a byte below 0x80), so no name is ever decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace kestrum::ber {
class Writer;
}

namespace bench::agent {

inline constexpr unsigned kColumns = 10;

class Dataset {
public:
    // Builds the table with exactly `objects` objects (at least 1), plus sysUpTime.0.
    explicit Dataset(size_t objects);

    size_t size() const { return entries_.size(); }

    // The whole encoded variable binding of object i.
    std::span<const uint8_t> varbind(size_t i) const {
        const Entry &e = entries_[i];
        return {arena_.data() + e.offset, e.length};
    }
    // The encoded content of object i's name.
    std::span<const uint8_t> name(size_t i) const {
        const Entry &e = entries_[i];
        return {arena_.data() + e.offset + e.name_start, e.name_length};
    }

    // Index of the object with exactly this name, or size() when none.
    size_t find(std::span<const uint8_t> name) const;
    // Index of the first object whose name follows this one, or size().
    size_t next(std::span<const uint8_t> name) const;

private:
    struct Entry {
        uint32_t offset;      // of the variable binding in the arena
        uint16_t length;      // of the whole variable binding
        uint8_t name_start;   // of the name's content, from offset
        uint8_t name_length;  // of the name's content
    };

    void add(const std::vector<uint32_t> &name, const std::function<void(kestrum::ber::Writer &)> &value);
    // Index of the first object whose name is this one or follows it.
    size_t next_or_equal(std::span<const uint8_t> name) const;

    std::vector<uint8_t> arena_;
    std::vector<Entry> entries_;
};

}  // namespace bench::agent
