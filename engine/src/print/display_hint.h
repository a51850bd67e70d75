// DISPLAY-HINT rendering (RFC 2579, section 3.1).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "print/text_sink.h"

namespace kestrum::print {

// An OCTET STRING hint, parsed. Hints are short; a longer one is taken as
// malformed.
class OctetHint {
public:
    // False when the hint is malformed.
    bool parse(std::string_view hint);
    // Whether rendering the data by the hint is sound: "a" parts only meet
    // printable ASCII, "t" parts valid UTF-8 without control characters,
    // and numbers take at most 8 octets.
    bool fits(std::span<const uint8_t> data) const;
    void render(TextSink &sink, std::span<const uint8_t> data) const;

private:
    struct Spec {
        bool repeat = false;  // the first octet says how often to apply it
        uint32_t length = 0;  // octets per application
        char format = 0;      // d, x, o, a, t
        char separator = 0;   // after each application, 0 for none
        char terminator = 0;  // after the last repeated application
    };
    template <typename Visit>
    bool walk(std::span<const uint8_t> data, Visit &&visit) const;

    static constexpr size_t kMostSpecs = 32;
    Spec specs_[kMostSpecs];
    size_t count_ = 0;
};

// An INTEGER hint: "d", "d-N", "x", "o", "b". False, with nothing written,
// when the hint is none of them.
bool render_integer_hint(TextSink &sink, std::string_view hint, int64_t value);

}  // namespace kestrum::print
