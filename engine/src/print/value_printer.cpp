// Values to text (rules: rendering.h).
#include <charconv>
#include <span>
#include <string_view>

#include "kestrum/print.h"
#include "kestrum/settings.h"
#include "mib/loader.h"
#include "print/display_hint.h"
#include "print/rendering.h"

namespace kestrum::print {

namespace {

using Bytes = std::span<const uint8_t>;

// The two exported printers read this once per call and pass the result down as a bool, so the
// label, the value and the units of one variable are all written in the same mode.
bool quick_print() { return kestrum_ds_get_boolean(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_QUICK_PRINT) > 0; }

// Supplies the word for the "Wrong Type" prefix. A null result tells render that the node's type
// has no name here, and the prefix is then left out altogether; the pointer has to be tested
// before it reaches append, because a string_view cannot be built from null.
const char *syntax_name(int type) {
    switch (type) {
        case KESTRUM_MIB_TYPE_OBJID:
            return "OBJECT IDENTIFIER";
        case KESTRUM_MIB_TYPE_OCTETSTR:
            return "OCTET STRING";
        case KESTRUM_MIB_TYPE_INTEGER:
            return "INTEGER";
        case KESTRUM_MIB_TYPE_NETADDR:
            return "NetworkAddress";
        case KESTRUM_MIB_TYPE_IPADDR:
            return "IpAddress";
        case KESTRUM_MIB_TYPE_COUNTER:
            return "Counter32";
        case KESTRUM_MIB_TYPE_GAUGE:
            return "Gauge32";
        case KESTRUM_MIB_TYPE_TIMETICKS:
            return "TimeTicks";
        case KESTRUM_MIB_TYPE_OPAQUE:
            return "Opaque";
        case KESTRUM_MIB_TYPE_COUNTER64:
            return "Counter64";
        case KESTRUM_MIB_TYPE_BITSTRING:
            return "BITS";
        case KESTRUM_MIB_TYPE_UINTEGER:
            return "UInteger32";
        case KESTRUM_MIB_TYPE_UNSIGNED32:
            return "Unsigned32";
        case KESTRUM_MIB_TYPE_INTEGER32:
            return "Integer32";
        default:
            return nullptr;
    }
}

// Whether an object of this MIB type carries values of this ASN.1 type.
bool syntax_fits(int type, uint8_t tag) {
    switch (tag) {
        case KESTRUM_ASN_INTEGER:
            return type == KESTRUM_MIB_TYPE_INTEGER || type == KESTRUM_MIB_TYPE_INTEGER32;
        case KESTRUM_ASN_OCTET_STRING:
            return type == KESTRUM_MIB_TYPE_OCTETSTR || type == KESTRUM_MIB_TYPE_BITSTRING;
        case KESTRUM_ASN_BIT_STRING:
            return type == KESTRUM_MIB_TYPE_BITSTRING;
        case KESTRUM_ASN_OBJECT_ID:
            return type == KESTRUM_MIB_TYPE_OBJID;
        case KESTRUM_ASN_IPADDRESS:
            return type == KESTRUM_MIB_TYPE_IPADDR || type == KESTRUM_MIB_TYPE_NETADDR;
        case KESTRUM_ASN_COUNTER32:
            return type == KESTRUM_MIB_TYPE_COUNTER;
        case KESTRUM_ASN_GAUGE32:
            return type == KESTRUM_MIB_TYPE_GAUGE || type == KESTRUM_MIB_TYPE_UNSIGNED32;
        case KESTRUM_ASN_TIMETICKS:
            return type == KESTRUM_MIB_TYPE_TIMETICKS;
        case KESTRUM_ASN_COUNTER64:
            return type == KESTRUM_MIB_TYPE_COUNTER64;
        case KESTRUM_ASN_UINTEGER32:
            return type == KESTRUM_MIB_TYPE_UINTEGER || type == KESTRUM_MIB_TYPE_UNSIGNED32;
        case KESTRUM_ASN_OPAQUE:
        case KESTRUM_ASN_OPAQUE_COUNTER64:
        case KESTRUM_ASN_OPAQUE_FLOAT:
        case KESTRUM_ASN_OPAQUE_DOUBLE:
        case KESTRUM_ASN_OPAQUE_I64:
        case KESTRUM_ASN_OPAQUE_U64:
            return type == KESTRUM_MIB_TYPE_OPAQUE;
        default:
            return false;
    }
}

// An agent may send these in place of a value of any syntax, so render leaves them out of the
// syntax check; otherwise a missing instance would be reported as a wrong type.
bool is_exception_or_null(uint8_t tag) {
    return tag == KESTRUM_ASN_NULL || tag == KESTRUM_ASN_NO_SUCH_OBJECT ||
           tag == KESTRUM_ASN_NO_SUCH_INSTANCE || tag == KESTRUM_ASN_END_OF_MIB_VIEW;
}

// Empty input counts as text, so in octet_string a zero-length value without a usable hint comes
// out as "STRING: " with nothing after it, not as "Hex-STRING: ".
bool printable_text(Bytes bytes) {
    for (uint8_t byte : bytes) {
        if (!((byte >= 0x20 && byte < 0x7F) || byte == '\t' || byte == '\n' || byte == '\r')) return false;
    }
    return true;
}

void hex_octets(TextSink &sink, Bytes bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < bytes.size(); ++i) {
        char pair[3] = {' ', kDigits[bytes[i] >> 4], kDigits[bytes[i] & 0xF]};
        // The separator is the first character of the triple, and the first octet skips it by
        // starting at pair + 1. No space is thus left at either end, and callers can put their own
        // text directly before or after.
        sink.append(i == 0 ? std::string_view(pair + 1, 2) : std::string_view(pair, 3));
    }
}

Bytes octets_of(const kestrum_variable &variable) {
    // A null pointer yields an empty span whatever value_length says, so the loops over octets
    // never follow it.
    if (variable.value.string == nullptr) return {};
    return {variable.value.string, variable.value_length};
}

// The bits of a value: a BIT STRING keeps its leading unused-bits count
// octet as received, which is no part of the bits themselves.
Bytes bits_of(const kestrum_variable &variable) {
    Bytes octets = octets_of(variable);
    // The emptiness test is required: subspan(1) on an empty span is undefined behaviour. BITS
    // that arrive as an OCTET STRING have no count octet and are passed on whole.
    if (variable.type == KESTRUM_ASN_BIT_STRING && !octets.empty()) return octets.subspan(1);
    return octets;
}

// Splits hundredths of a second by integer division. For 9378405 ticks, hundredths is 5 and
// seconds 93784; that gives 1 day, 26 % 24 = 2 hours, 1563 % 60 = 3 minutes and 4 seconds, printed
// as "1 day, 2:03:04.05".
void time_ticks(TextSink &sink, uint32_t ticks) {
    uint32_t hundredths = ticks % 100;
    uint32_t seconds = ticks / 100;
    uint32_t days = seconds / 86400;
    uint32_t hours = seconds / 3600 % 24;
    uint32_t minutes = seconds / 60 % 60;
    // Must come after days, hours and minutes, which are all derived from the full count of
    // seconds.
    seconds %= 60;
    if (days > 0) {
        sink.append_unsigned(days);
        sink.append(days == 1 ? " day, " : " days, ");
    }
    // Writes exactly two digits and so needs a value below 100; the remainders passed in are at
    // most 59 or 99. Hours go through append_unsigned instead, as they carry no leading zero.
    auto two = [&sink](uint32_t value) {
        char digits[2] = {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
        sink.append(std::string_view(digits, 2));
    };
    sink.append_unsigned(hours);
    sink.append(':');
    two(minutes);
    sink.append(':');
    two(seconds);
    sink.append('.');
    two(hundredths);
}

// A template so that a float is converted as a float: 0.1f prints as "0.1", whereas widened to
// double first it would need "0.10000000149011612" to read back exactly.
template <typename Float>
void shortest(TextSink &sink, Float value) {
    char digits[64];
    // Without a format argument, to_chars picks whichever of fixed and scientific notation is
    // shorter, so 1e20 is written as "1e+20". The result does not depend on the locale.
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    if (error != std::errc()) return;
    sink.append(std::string_view(digits, static_cast<size_t>(end - digits)));
}

// Shared by BIT STRING values, OCTET STRING values of a BITS object, and sprint_realloc_bitstring.
// A usable hint replaces the whole listing, labels included; otherwise the set bits are listed in
// ascending order. Clear bits leave no trace except in the hex, and enums may be null, in which
// case set bits print as numbers.
void bits(TextSink &sink, Bytes octets, const kestrum_mib_enum *enums, const char *hint, bool quick) {
    if (hint != nullptr) {
        OctetHint parsed;
        // parse has to succeed before fits is asked, and both before anything is written, so a
        // rejected hint leaves no partial output ahead of the ordinary form.
        if (parsed.parse(hint) && parsed.fits(octets)) {
            if (!quick) sink.append("BITS: ");
            parsed.render(sink, octets);
            return;
        }
    }
    if (!quick) {
        sink.append("BITS: ");
        hex_octets(sink, octets);
    }
    bool first = true;
    for (size_t i = 0; i < octets.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            // The mask runs from 0x80 down to 0x01. In the octets 80 40, the second octet matches
            // at 0x80 >> 1, which gives number 1 * 8 + 1 = 9.
            if ((octets[i] & (0x80 >> bit)) == 0) continue;
            auto number = static_cast<int>(i * 8 + static_cast<size_t>(bit));
            const char *label = nullptr;
            for (const kestrum_mib_enum *e = enums; e != nullptr; e = e->next) {
                if (e->value == number) {
                    label = e->label;
                    break;
                }
            }
            // In the long form each entry follows the hex octets and needs a space; in quick mode
            // the first entry starts the text, so only later ones get one.
            if (!quick || !first) sink.append(' ');
            first = false;
            if (label == nullptr) {
                sink.append_unsigned(static_cast<uint64_t>(number));
            } else if (quick) {
                sink.append(label);
            } else {
                sink.append(label);
                sink.append('(');
                sink.append_unsigned(static_cast<uint64_t>(number));
                sink.append(')');
            }
        }
    }
}

// An enumeration label takes precedence over a display hint, and the first entry with the value
// wins. A null object means that no usable MIB node was found, and the plain number is written.
void integer(TextSink &sink, int32_t value, const kestrum_mib_node *object, bool quick) {
    if (object != nullptr) {
        for (const kestrum_mib_enum *e = object->enums; e != nullptr; e = e->next) {
            if (e->value != value) continue;
            if (quick) {
                sink.append(e->label);
            } else {
                sink.append("INTEGER: ");
                sink.append(e->label);
                sink.append('(');
                sink.append_signed(value);
                sink.append(')');
            }
            return;
        }
    }
    if (!quick) sink.append("INTEGER: ");
    // render_integer_hint writes the number itself when it returns true, so the decimal form is
    // appended only when there is no hint or the hint was refused.
    if (object == nullptr || object->display_hint == nullptr ||
        !render_integer_hint(sink, object->display_hint, value)) {
        sink.append_signed(value);
    }
}

// Tries the forms in order of how much the MIB says: BITS, then the display hint, then text, then
// hex. The BITS test comes first because such values carry the same tag as ordinary strings, and
// only the object's type tells them apart.
void octet_string(TextSink &sink, Bytes octets, const kestrum_mib_node *object, bool quick) {
    if (object != nullptr && object->type == KESTRUM_MIB_TYPE_BITSTRING) {
        bits(sink, octets, object->enums, object->display_hint, quick);
        return;
    }
    if (object != nullptr && object->display_hint != nullptr) {
        OctetHint hint;
        if (hint.parse(object->display_hint) && hint.fits(octets)) {
            if (!quick) sink.append("STRING: ");
            hint.render(sink, octets);
            return;
        }
    }
    if (printable_text(octets)) {
        if (!quick) sink.append("STRING: ");
        sink.append(std::string_view(reinterpret_cast<const char *>(octets.data()), octets.size()));
    } else {
        if (!quick) sink.append("Hex-STRING: ");
        hex_octets(sink, octets);
    }
}

// Reads a fixed-size scalar value; false when the record does not hold one.
template <typename T>
bool scalar(const kestrum_variable &variable, T &out) {
    // The length is checked before the copy, so a short record is refused instead of being read
    // past its end. On false, out is left unset and must not be used.
    if (variable.value.raw == nullptr || variable.value_length < sizeof(T)) return false;
    // memcpy reads the value without assuming that the raw pointer is aligned for T or points to
    // an object of that type.
    std::memcpy(&out, variable.value.raw, sizeof(T));
    return true;
}

// Appends one value in the order prefix, type word, value, units. It returns false in two
// different cases, a record that does not hold its type and a sink that ran out of room; the
// caller separates them by asking the sink.
bool render(TextSink &sink, const kestrum_variable &variable, const kestrum_mib_node *node, bool quick) {
    const uint8_t tag = variable.type;
    // From here on the node itself is used only for the "Wrong Type" prefix. Enumerations, hints
    // and units are reached through object, so a null object switches all of them off together.
    const kestrum_mib_node *object = nullptr;  // the node, when its syntax fits the value
    if (node != nullptr && !is_exception_or_null(tag)) {
        if (syntax_fits(node->type, tag)) {
            object = node;
        } else if (!quick && syntax_name(node->type) != nullptr) {
            sink.append("Wrong Type (should be ");
            sink.append(syntax_name(node->type));
            sink.append("): ");
        }
    }
    bool units = true;
    switch (tag) {
        case KESTRUM_ASN_INTEGER: {
            int32_t value;
            // The scalar cases read the value before writing their type word, so that a bad record
            // gives "(invalid value)" without a type word in front.
            if (!scalar(variable, value)) return false;
            integer(sink, value, object, quick);
            break;
        }
        case KESTRUM_ASN_OCTET_STRING:
            octet_string(sink, octets_of(variable), object, quick);
            break;
        case KESTRUM_ASN_BIT_STRING:
            // No hint is passed for a real BIT STRING, so it is always listed bit by bit, even
            // when the object has a DISPLAY-HINT.
            bits(sink, bits_of(variable), object != nullptr ? object->enums : nullptr, nullptr, quick);
            break;
        case KESTRUM_ASN_NULL:
            if (!quick) sink.append("NULL");
            units = false;
            break;
        case KESTRUM_ASN_OBJECT_ID:
            if (!quick) sink.append("OID: ");
            // A null pointer is accepted when the length is zero: that is an empty OID, which
            // prints as nothing. value_length counts bytes, hence the division by the size of one
            // sub-identifier below.
            if (variable.value_length > 0 && variable.value.objid == nullptr) return false;
            print_oid(sink, variable.value.objid, variable.value_length / sizeof(kestrum_oid),
                      output_format());
            units = false;
            break;
        case KESTRUM_ASN_IPADDRESS: {
            Bytes octets = octets_of(variable);
            if (!quick) sink.append("IpAddress: ");
            // An odd length is not treated as an error: the octets are shown in hex and the call
            // can still succeed. This break leaves the switch, so units are still considered.
            if (octets.size() != 4) {
                hex_octets(sink, octets);
                break;
            }
            for (size_t i = 0; i < 4; ++i) {
                if (i > 0) sink.append('.');
                sink.append_unsigned(octets[i]);
            }
            break;
        }
        case KESTRUM_ASN_COUNTER32:
        case KESTRUM_ASN_GAUGE32:
        case KESTRUM_ASN_UINTEGER32: {
            uint32_t value;
            if (!scalar(variable, value)) return false;
            if (!quick) {
                if (tag == KESTRUM_ASN_COUNTER32) {
                    sink.append("Counter32: ");
                } else if (tag == KESTRUM_ASN_UINTEGER32) {
                    sink.append("UInteger32: ");
                } else {
                    // Gauge32 and Unsigned32 look the same on the wire, so the name comes from the
                    // MIB object; without a fitting object the word is "Gauge32: ".
                    bool unsigned32 = object != nullptr && object->type == KESTRUM_MIB_TYPE_UNSIGNED32;
                    sink.append(unsigned32 ? "Unsigned32: " : "Gauge32: ");
                }
            }
            // The order of the tests matters, since render_integer_hint writes output. It is
            // reached only for a Gauge32 with a hint; Counter32 and UInteger32 stop at the first
            // test and print in plain decimal.
            if (tag != KESTRUM_ASN_GAUGE32 || object == nullptr || object->display_hint == nullptr ||
                !render_integer_hint(sink, object->display_hint, value)) {
                sink.append_unsigned(value);
            }
            break;
        }
        case KESTRUM_ASN_TIMETICKS: {
            uint32_t value;
            if (!scalar(variable, value)) return false;
            if (!quick) {
                sink.append("Timeticks: (");
                sink.append_unsigned(value);
                sink.append(") ");
            }
            time_ticks(sink, value);
            break;
        }
        case KESTRUM_ASN_OPAQUE:
            if (!quick) sink.append("OPAQUE: ");
            hex_octets(sink, octets_of(variable));
            break;
        case KESTRUM_ASN_COUNTER64:
        case KESTRUM_ASN_OPAQUE_COUNTER64:
        case KESTRUM_ASN_OPAQUE_U64:
        case KESTRUM_ASN_OPAQUE_I64: {
            kestrum_counter64 value;
            if (!scalar(variable, value)) return false;
            if (!quick) {
                sink.append(tag == KESTRUM_ASN_COUNTER64          ? "Counter64: "
                            : tag == KESTRUM_ASN_OPAQUE_COUNTER64 ? "Opaque: Counter64: "
                            : tag == KESTRUM_ASN_OPAQUE_U64       ? "Opaque: UInt64: "
                                                                  : "Opaque: Int64: ");
            }
            // All four types are read through the same 64-bit struct, and only this one is
            // reinterpreted as signed: with all 64 bits set it prints -1, while the others print
            // 18446744073709551615.
            if (tag == KESTRUM_ASN_OPAQUE_I64) {
                sink.append_signed(static_cast<int64_t>(value.value));
            } else {
                sink.append_unsigned(value.value);
            }
            break;
        }
        case KESTRUM_ASN_OPAQUE_FLOAT: {
            float value;
            if (!scalar(variable, value)) return false;
            if (!quick) sink.append("Opaque: Float: ");
            shortest(sink, value);
            break;
        }
        case KESTRUM_ASN_OPAQUE_DOUBLE: {
            double value;
            if (!scalar(variable, value)) return false;
            if (!quick) sink.append("Opaque: Double: ");
            shortest(sink, value);
            break;
        }
        case KESTRUM_ASN_NO_SUCH_OBJECT:
            sink.append("No Such Object available on this agent at this OID");
            return sink.ok();
        case KESTRUM_ASN_NO_SUCH_INSTANCE:
            sink.append("No Such Instance currently exists at this OID");
            return sink.ok();
        case KESTRUM_ASN_END_OF_MIB_VIEW:
            sink.append("No more variables left in this MIB View (It is past the end of the MIB tree)");
            return sink.ok();
        default: {
            static constexpr char kDigits[] = "0123456789ABCDEF";
            // This array has no terminating NUL, so it must be passed with its explicit size. A
            // tag of 0x1F gives "0x1F".
            char name[] = {'0', 'x', kDigits[tag >> 4], kDigits[tag & 0xF]};
            sink.append("Unknown type ");
            sink.append(std::string_view(name, sizeof name));
            if (!octets_of(variable).empty()) {
                sink.append(": ");
                hex_octets(sink, octets_of(variable));
            }
            units = false;
            break;
        }
    }
    // Units belong to a number or string read under its own syntax. The units flag also keeps them
    // off OIDs, where object may well be set.
    if (units && !quick && object != nullptr && object->units != nullptr) {
        sink.append(' ');
        sink.append(object->units);
    }
    return sink.ok();
}

}  // namespace

}  // namespace kestrum::print

extern "C" {

using kestrum::print::TextSink;

// Appends the rendered value at *written and returns 1 only if the value was valid and the whole
// text and its NUL fit. On 0 the buffer may still hold useful text, either a cut prefix or the
// "(invalid value)" note.
int sprint_realloc_value(uint8_t **buffer, size_t *buffer_size, size_t *written, int allow_realloc,
                         const kestrum_oid *name, size_t name_length, const kestrum_variable *variable) {
    TextSink sink(buffer, buffer_size, written, allow_realloc != 0);
    if (variable == nullptr) return 0;
    const kestrum_mib_node *node = nullptr;
    if (name != nullptr && name_length > 0) {
        const kestrum::mib::Tree &tree = kestrum::mib::current_tree();
        // The match stops at the deepest named node, so instance arcs do no harm: sysDescr.0 finds
        // sysDescr. Without a name, or without a match, node stays null and the value is rendered
        // by its type alone.
        uint32_t found = tree.match(name, name_length).named_node;
        if (found != kestrum::mib::kNoNode) node = tree.node(found);
    }
    bool ok = kestrum::print::render(sink, *variable, node, kestrum::print::quick_print());
    // render failing while the sink is still ok means that the record was bad, not that room ran
    // out. After a cut nothing may be added, or the text would no longer be a prefix of the full
    // one.
    if (!ok && sink.ok()) sink.append("(invalid value)");
    // Called separately, not inside the return expression, where a false ok would skip it and
    // leave the NUL to chance. It also covers values that print as nothing, such as a quick NULL,
    // for which it may have to allocate the buffer.
    bool terminated = sink.terminate();
    return ok && terminated ? 1 : 0;
}

// Lets the caller supply enumerations, hint and units directly, so no MIB lookup or syntax check
// takes place. The variable's type still matters: it decides whether the leading count octet is
// dropped.
int sprint_realloc_bitstring(uint8_t **buffer, size_t *buffer_size, size_t *written, int allow_realloc,
                             const kestrum_variable *variable, const kestrum_mib_enum *enums,
                             const char *display_hint, const char *units) {
    TextSink sink(buffer, buffer_size, written, allow_realloc != 0);
    if (variable == nullptr) return 0;
    bool quick = kestrum::print::quick_print();
    kestrum::print::bits(sink, kestrum::print::bits_of(*variable), enums, display_hint, quick);
    if (!quick && units != nullptr) {
        sink.append(' ');
        sink.append(units);
    }
    bool terminated = sink.terminate();
    return sink.ok() && terminated ? 1 : 0;
}

// Needs a buffer of at least 21 bytes: the largest value, 18446744073709551615, fills 20, and
// since to_chars writes no terminator the NUL goes into the next one. A null value prints as 0.
void printU64(char *buffer, const kestrum_counter64 *value) {
    if (buffer == nullptr) return;
    uint64_t number = value != nullptr ? value->value : 0;
    auto [end, error] = std::to_chars(buffer, buffer + 20, number);
    (void)error;
    *end = '\0';
}

// The same 21 bytes suffice here, because the longest result, -9223372036854775808, is a sign and
// 19 digits. The stored 64 bits are read as two's complement.
void printI64(char *buffer, const kestrum_counter64 *value) {
    if (buffer == nullptr) return;
    auto number = static_cast<int64_t>(value != nullptr ? value->value : 0);
    auto [end, error] = std::to_chars(buffer, buffer + 20, number);
    (void)error;
    *end = '\0';
}

}  // extern "C"
