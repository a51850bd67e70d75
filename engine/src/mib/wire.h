// The record stream between the MIB reader (which runs libsmi, normally in
// a child process) and the tree builder.
//
// A record is a kind byte, a 32-bit payload length and the payload. The
// stream is read up to the last whole record, so a reader that died midway
// still leaves everything it sent before.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/types.h"

namespace kestrum::mib::wire {

enum Kind : uint8_t {
    kLoading = 'P',     // u32 plan entry: about to parse it
    kLoaded = 'O',      // u32 plan entry, str module name ("" when it failed)
    kError = 'E',       // str path, i32 line, i32 severity, str tag, str message
    kWalking = 'W',     // str module, u8 smiv2: about to read its definitions
    kEnumList = 'T',    // u32 id, u32 count, count x (i32 value, str label)
    kDefinition = 'D',  // oid, str label, u8 type, u8 access, i32 enum id, str hint, str units,
                        // str syntax, u8 kind, u8 status, u8 implied, str augments,
                        // u32 count, count x str index
    kWalked = 'X',      // str module: its definitions are complete
    kEnd = 'Z',         // the run finished
};

class Writer {
public:
    void begin(Kind kind) {
        buffer_.push_back(static_cast<char>(kind));
        length_at_ = buffer_.size();
        buffer_.append(4, '\0');
    }
    void end() {
        auto length = static_cast<uint32_t>(buffer_.size() - length_at_ - 4);
        std::memcpy(buffer_.data() + length_at_, &length, 4);
    }
    void u8(uint8_t value) { buffer_.push_back(static_cast<char>(value)); }
    void u32(uint32_t value) { buffer_.append(reinterpret_cast<const char *>(&value), 4); }
    void i32(int32_t value) { buffer_.append(reinterpret_cast<const char *>(&value), 4); }
    void str(std::string_view text) {
        u32(static_cast<uint32_t>(text.size()));
        buffer_.append(text);
    }
    void oid(const kestrum_oid *subids, uint32_t count) {
        u32(count);
        buffer_.append(reinterpret_cast<const char *>(subids), count * sizeof(kestrum_oid));
    }

    std::string &buffer() { return buffer_; }

private:
    std::string buffer_;
    size_t length_at_ = 0;
};

// Reads the fields of one record's payload; every read is bounds-checked
// and a short payload makes ok() false.
class Fields {
public:
    explicit Fields(std::string_view payload) : data_(payload) {}

    bool ok() const { return ok_; }
    uint8_t u8() {
        if (!take(1)) return 0;
        return static_cast<uint8_t>(data_[at_ - 1]);
    }
    uint32_t u32() {
        uint32_t value = 0;
        if (take(4)) std::memcpy(&value, data_.data() + at_ - 4, 4);
        return value;
    }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    std::string_view str() {
        uint32_t length = u32();
        if (!take(length)) return {};
        return data_.substr(at_ - length, length);
    }
    // Reads an OID of at most KESTRUM_MAX_OID_LEN sub-identifiers into out.
    uint32_t oid(std::vector<kestrum_oid> &out) {
        uint32_t count = u32();
        if (count > KESTRUM_MAX_OID_LEN || !take(size_t{count} * sizeof(kestrum_oid))) {
            ok_ = false;
            return 0;
        }
        out.resize(count);
        std::memcpy(out.data(), data_.data() + at_ - count * sizeof(kestrum_oid),
                    count * sizeof(kestrum_oid));
        return count;
    }

private:
    bool take(size_t length) {
        if (!ok_ || data_.size() - at_ < length) {
            ok_ = false;
            return false;
        }
        at_ += length;
        return true;
    }

    std::string_view data_;
    size_t at_ = 0;
    bool ok_ = true;
};

// Walks the whole records of a stream.
class Records {
public:
    explicit Records(std::string_view stream) : stream_(stream) {}

    bool next(Kind &kind, std::string_view &payload) {
        if (stream_.size() - at_ < 5) return false;
        uint32_t length = 0;
        std::memcpy(&length, stream_.data() + at_ + 1, 4);
        if (stream_.size() - at_ - 5 < length) return false;
        kind = static_cast<Kind>(stream_[at_]);
        payload = stream_.substr(at_ + 5, length);
        at_ += 5 + length;
        return true;
    }

private:
    std::string_view stream_;
    size_t at_ = 0;
};

}  // namespace kestrum::mib::wire
