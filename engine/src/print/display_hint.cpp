/*
 * Turns DISPLAY-HINT strings into text for octet strings and integers. For octets, parse compiles
 * the hint into a short array of specifications, and walk steps through the data by them, handing
 * each piece and each separator to a visitor. fits and render are two visitors over that same
 * walk, so the check sees exactly the pieces that would be printed. Use them only after parse has
 * returned true, and call fits before render, which itself checks neither characters nor number
 * widths. Integer hints keep no state and are handled in one call.
 */
#include "print/display_hint.h"

#include <charconv>

namespace kestrum::print {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool printable_ascii(uint8_t byte) {
    return (byte >= 0x20 && byte < 0x7F) || byte == '\t' || byte == '\n' || byte == '\r';
}

// Valid UTF-8 whose characters are printable or white space.
bool printable_utf8(std::span<const uint8_t> bytes) {
    // Decodes one character per pass. For example, C3 A9 gives 3 from the lead byte, then (3 << 6)
    // | 0x29 = 0xE9, which is accepted.
    size_t i = 0;
    while (i < bytes.size()) {
        uint8_t lead = bytes[i];
        if (lead < 0x80) {
            if (!printable_ascii(lead)) return false;
            ++i;
            continue;
        }
        size_t extra;
        uint32_t code;
        if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            code = lead & 0x07;
        } else {
            return false;
        }
        // The lead byte and its extra continuation bytes must all be present, which keeps the
        // reads below in bounds.
        if (bytes.size() - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // Smallest code that needs 1, 2 or 3 continuation bytes, indexed by extra. It rejects
        // overlong forms: C0 80 decodes to 0, below 0x80.
        static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        if (code < 0xA0) return false;  // C1 controls
        i += extra + 1;
    }
    return true;
}

// Pads with leading zeros up to width; a longer number is never cut. The buffer holds the longest
// case, 64 binary digits.
void append_number(TextSink &sink, uint64_t value, int base, size_t width) {
    char digits[70];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, value, base);
    (void)error;
    auto length = static_cast<size_t>(end - digits);
    for (size_t i = length; i < width; ++i) sink.append('0');
    sink.append(std::string_view(digits, length));
}

}  // namespace

bool OctetHint::parse(std::string_view hint) {
    // A repeated parse starts over, replacing the earlier specifications.
    count_ = 0;
    size_t at = 0;
    while (at < hint.size()) {
        if (count_ == kMostSpecs) return false;
        Spec spec;
        if (hint[at] == '*') {
            spec.repeat = true;
            ++at;
        }
        size_t digits_start = at;
        while (at < hint.size() && is_digit(hint[at])) ++at;
        if (at == digits_start) return false;
        auto [end, error] = std::from_chars(hint.data() + digits_start, hint.data() + at, spec.length);
        // A length of 0 must be refused: walk would take no octets and never advance. A length too
        // large for 32 bits fails here as well.
        if (error != std::errc() || spec.length == 0) return false;
        if (at == hint.size()) return false;
        spec.format = hint[at++];
        if (spec.format != 'd' && spec.format != 'x' && spec.format != 'o' && spec.format != 'a' &&
            spec.format != 't') {
            return false;
        }
        // A digit or '*' starts the next specification, so neither can be a separator. "1x:" gives
        // length 1, format x, separator ':'.
        if (at < hint.size() && !is_digit(hint[at]) && hint[at] != '*') spec.separator = hint[at++];
        // A terminator is recognised only after a repeat mark and a separator, as in "*1d./",
        // where '.' separates and '/' terminates.
        if (spec.repeat && spec.separator != 0 && at < hint.size() && !is_digit(hint[at]) &&
            hint[at] != '*') {
            spec.terminator = hint[at++];
        }
        specs_[count_++] = spec;
    }
    return count_ > 0;
}

// Applies the specifications to the data as RFC 2579 says: in order, the
// last one again while data remains. visit(spec, octets, 0) gets each
// application, visit(spec, {}, c) each separator or terminator c.
template <typename Visit>
bool OctetHint::walk(std::span<const uint8_t> data, Visit &&visit) const {
    size_t at = 0;
    size_t next_spec = 0;
    // Each pass consumes at least one octet, the repeat count or data, so the loop ends. With
    // "*1d./", the octets 2, 10, 11, 1, 7 render as "10.11/7".
    while (at < data.size()) {
        const Spec &spec = specs_[next_spec < count_ ? next_spec : count_ - 1];
        ++next_spec;
        size_t times = 1;
        // The count octet is consumed, not shown. It may be 0, or exceed what remains; the loop
        // below then stops at the end of the data.
        if (spec.repeat) times = data[at++];
        for (size_t round = 0; round < times && at < data.size(); ++round) {
            // The last application may get fewer octets than the hint asks for.
            size_t take = spec.length < data.size() - at ? spec.length : data.size() - at;
            if (!visit(spec, data.subspan(at, take), 0)) return false;
            at += take;
            // No separator right before the terminator, none at the very end.
            bool terminator_next = round + 1 == times && spec.terminator != 0;
            if (at < data.size() && spec.separator != 0 && !terminator_next &&
                !visit(spec, std::span<const uint8_t>{}, spec.separator)) {
                return false;
            }
        }
        if (spec.terminator != 0 && at < data.size() &&
            !visit(spec, std::span<const uint8_t>{}, spec.terminator)) {
            return false;
        }
    }
    return true;
}

bool OctetHint::fits(std::span<const uint8_t> data) const {
    if (count_ == 0) return false;
    return walk(data, [](const Spec &spec, std::span<const uint8_t> octets, char between) {
        // Separators come from the hint, not the data, so they are not checked.
        if (between != 0) return true;
        switch (spec.format) {
            case 'a':
                for (uint8_t byte : octets) {
                    if (!printable_ascii(byte)) return false;
                }
                return true;
            case 't':
                // Each application is checked by itself: a multi-byte character split between two
                // of them is refused.
                return printable_utf8(octets);
            default:
                // Eight octets are what render can gather in its 64-bit value.
                return octets.size() <= 8;
        }
    });
}

void OctetHint::render(TextSink &sink, std::span<const uint8_t> data) const {
    walk(data, [&sink](const Spec &spec, std::span<const uint8_t> octets, char between) {
        if (between != 0) return sink.append(between);
        if (spec.format == 'a' || spec.format == 't') {
            return sink.append(
                std::string_view(reinterpret_cast<const char *>(octets.data()), octets.size()));
        }
        uint64_t value = 0;
        // Octets are taken as one unsigned big-endian number: 01 02 gives 258.
        for (uint8_t byte : octets) value = (value << 8) | byte;
        if (spec.format == 'x') {
            // Hex keeps two digits per octet, so 0A prints as "0a"; decimal and octal are not
            // padded.
            append_number(sink, value, 16, 2 * octets.size());
        } else {
            append_number(sink, value, spec.format == 'o' ? 8 : 10, 0);
        }
        return sink.ok();
    });
}

bool render_integer_hint(TextSink &sink, std::string_view hint, int64_t value) {
    if (hint.empty()) return false;
    char format = hint[0];
    int base;
    switch (format) {
        case 'd':
            base = 10;
            break;
        case 'x':
            base = 16;
            break;
        case 'o':
            base = 8;
            break;
        case 'b':
            base = 2;
            break;
        default:
            return false;
    }
    unsigned point = 0;  // digits after the decimal point
    if (hint.size() > 1) {
        // Only 'd' takes a suffix, and "d-" without a number is malformed.
        if (format != 'd' || hint[1] != '-' || hint.size() == 2) return false;
        auto [end, error] = std::from_chars(hint.data() + 2, hint.data() + hint.size(), point);
        if (error != std::errc() || end != hint.data() + hint.size() || point > 20) return false;
    }
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude has no
    // signed counterpart.
    uint64_t magnitude =
        value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    // The first write comes after all hint checks, so a false return leaves the sink untouched.
    if (value < 0) sink.append('-');
    if (point == 0) {
        append_number(sink, magnitude, base, 0);
        return true;
    }
    char digits[32];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, magnitude);
    (void)error;
    std::string_view text(digits, static_cast<size_t>(end - digits));
    // 5 with d-2 reads 0.05: pad to one digit more than the point takes.
    if (text.size() <= point) {
        sink.append('0');
        sink.append('.');
        for (size_t i = text.size(); i < point; ++i) sink.append('0');
        sink.append(text);
    } else {
        // 1234 with d-2 splits into "12" and "34", giving 12.34.
        sink.append(text.substr(0, text.size() - point));
        sink.append('.');
        sink.append(text.substr(text.size() - point));
    }
    return true;
}

}  // namespace kestrum::print
