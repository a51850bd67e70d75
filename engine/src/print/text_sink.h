// Appending text to a caller's buffer under the growth contract of print.h.
//
// Text goes straight into the caller's buffer at *written, NUL-terminated.
// When it does not fit, the buffer is grown with kestrum_realloc (doubling,
// so that a long text costs few reallocations) if the caller allows it;
// otherwise, or when growing fails, the text is cut where the buffer ends
// and the sink remembers the failure. After a failure nothing more is
// written, so a cut text is always a prefix of the full one.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "kestrum/pdu.h"

namespace kestrum::print {

class TextSink {
public:
    TextSink(uint8_t **buffer, size_t *size, size_t *written, bool allow_realloc)
        : buffer_(buffer), size_(size), written_(written), allow_realloc_(allow_realloc) {
        if (buffer_ == nullptr || size_ == nullptr || written_ == nullptr) {
            ok_ = false;
        } else if (*buffer_ != nullptr ? *written_ > *size_ : *written_ != 0) {
            ok_ = false;  // a contract the caller broke; write nothing
        }
    }

    bool ok() const { return ok_; }

    // Makes sure a NUL stands at *written even when nothing was appended.
    bool terminate() {
        if (buffer_ == nullptr || size_ == nullptr || written_ == nullptr) return false;
        if (*buffer_ != nullptr && *written_ < *size_) {
            (*buffer_)[*written_] = 0;
            return ok_;
        }
        if (!ok_ || !reserve(0)) return ok_ = false;
        (*buffer_)[*written_] = 0;
        return true;
    }

    bool append(std::string_view text) {
        if (!ok_) return false;
        if (!reserve(text.size())) {
            // Keep what fits, then stop.
            size_t room = *buffer_ != nullptr && *size_ > *written_ + 1 ? *size_ - *written_ - 1 : 0;
            put(text.substr(0, room));
            ok_ = false;
            return false;
        }
        put(text);
        return true;
    }
    bool append(char c) { return append(std::string_view(&c, 1)); }

    bool append_unsigned(uint64_t value) {
        char digits[24];
        auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
        (void)error;
        return append(std::string_view(digits, static_cast<size_t>(end - digits)));
    }
    bool append_signed(int64_t value) {
        char digits[24];
        auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
        (void)error;
        return append(std::string_view(digits, static_cast<size_t>(end - digits)));
    }

private:
    // Room for extra more bytes and the NUL.
    bool reserve(size_t extra) {
        size_t needed = *written_ + extra + 1;
        if (*buffer_ != nullptr && needed <= *size_) return true;
        if (!allow_realloc_) return false;
        size_t grown = *buffer_ == nullptr ? 0 : *size_;
        if (grown < 64) grown = 64;
        while (grown < needed) grown *= 2;
        void *bigger = kestrum_realloc(*buffer_, grown);
        if (bigger == nullptr) return false;
        *buffer_ = static_cast<uint8_t *>(bigger);
        *size_ = grown;
        return true;
    }

    // Appends text (which fits) and the NUL; with nothing to append, still
    // the NUL, so that a text cut to nothing in a buffer with room for only
    // the NUL is terminated too.
    void put(std::string_view text) {
        if (*buffer_ == nullptr) return;
        if (!text.empty()) std::memcpy(*buffer_ + *written_, text.data(), text.size());
        *written_ += text.size();
        if (*written_ < *size_) (*buffer_)[*written_] = 0;
    }

    uint8_t **buffer_;
    size_t *size_;
    size_t *written_;
    bool allow_realloc_;
    bool ok_ = true;
};

}  // namespace kestrum::print
