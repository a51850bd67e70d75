// Translation between Varbind objects and the engine's records: a tag and
// iid to a numeric OID, and a response variable to tag, iid, type and value.
#include <charconv>
#include <cstdarg>

#include "client_intf.h"

// ---- OID resolution ----

// The node's OID, built by walking up to the top of the tree. False when the
// chain is deeper than an OID may be.
static bool node_oid(const kestrum_mib_node *node, kestrum_oid *oid, size_t *length) {
    size_t depth = 0;
    for (const kestrum_mib_node *n = node; n; n = n->parent)
        if (++depth > OID_CAPACITY) return false;
    *length = depth;
    for (const kestrum_mib_node *n = node; n; n = n->parent) oid[--depth] = n->subid;
    return true;
}

// need_node false: the caller wants only the OID, so a name given in numbers
// is not looked up in the tree.
static kestrum_mib_node *resolve(const char *tag, const char *iid, kestrum_oid *oid, size_t *length,
                                 int *mib_type, long best_guess, bool need_node, pattern_refusal *refusal) {
    if (length) *length = 0;
    if (mib_type) *mib_type = 0;
    const bool want_oid = oid && length;
    kestrum_oid scratch[OID_CAPACITY];
    size_t scratch_length = 0;
    kestrum_mib_node *node = nullptr;

    if (tag) {
        const bool guessing = best_guess == BEST_GUESS_PATTERN || best_guess == BEST_GUESS_DIRECT;
        if (guessing || strpbrk(tag, ".:")) {
            int numeric = scan_numeric_oid(tag, scratch, &scratch_length, OID_CAPACITY);
            if (numeric < 0) return nullptr;  // numbers that no OID can hold
            bool found = numeric == 1;
            if (!found) {
                scratch_length = OID_CAPACITY;
                if (best_guess == BEST_GUESS_DIRECT) {
                    found = get_node(tag, scratch, &scratch_length);
                } else if (best_guess == BEST_GUESS_PATTERN) {
                    clear_tree_flags(get_tree_head());
                    found = kestrum_get_wild_node(tag, scratch, &scratch_length,
                                                  refusal ? refusal->text : nullptr,
                                                  refusal ? sizeof refusal->text : 0) == 1;
                } else {
                    found = read_objid(tag, scratch, &scratch_length);
                }
                // A name that resolves to nothing is unknown; it must not
                // fall back to an OID made of the instance alone.
                if (!found) return nullptr;
            }
            if (need_node || mib_type) node = get_tree(scratch, scratch_length, get_tree_head());
            if (mib_type) *mib_type = node ? node->type : 0;
            if (!want_oid) return node;
            memcpy(oid, scratch, scratch_length * sizeof(kestrum_oid));
            *length = scratch_length;
        } else {
            // A bare label goes through the label index only.
            node = find_node(tag, get_tree_head());
            if (!node) return nullptr;
            if (mib_type) *mib_type = node->type;
            if (!want_oid) return node;
            if (!node_oid(node, oid, length)) return nullptr;
        }
    }

    if (iid && *iid && want_oid && !append_iid(iid, oid, length, OID_CAPACITY)) {
        *length = 0;  // an instance that makes the OID too long resolves to nothing
        return nullptr;
    }
    return node;
}

kestrum_mib_node *resolve_oid(const char *tag, const char *iid, kestrum_oid *oid, size_t *length,
                              int *mib_type, long best_guess, pattern_refusal *refusal) {
    return resolve(tag, iid, oid, length, mib_type, best_guess, true, refusal);
}

bool resolve_oid_only(const char *tag, const char *iid, kestrum_oid *oid, size_t *length, long best_guess,
                      pattern_refusal *refusal) {
    resolve(tag, iid, oid, length, nullptr, best_guess, false, refusal);
    return *length > 0;
}

void raise_pattern_refused(const char *tag, const pattern_refusal &refusal) {
    PyErr_Format(PyExc_ValueError, "cannot look up the name '%.200s': %s", tag, refusal.text);
}

// ---- value formatting ----

namespace {
// The buffer a thread's last request gave back; freed when the thread ends.
// A bigger one than this is freed at once instead of being kept.
constexpr size_t SPARE_VALUE_BUFFER_MAX = 64 * 1024;
struct spare_value_buffer {
    uint8_t *data = nullptr;
    size_t size = 0;
    ~spare_value_buffer() { kestrum_free(data); }
};
thread_local spare_value_buffer spare_buffer;
}  // namespace

// A request made inside another one (from a Varbind's own code) finds the
// spare taken and allocates its own.
bool value_buffer::take() {
    if (data) return true;
    if (spare_buffer.data) {
        data = spare_buffer.data;
        size = spare_buffer.size;
        spare_buffer.data = nullptr;
        return true;
    }
    data = static_cast<uint8_t *>(kestrum_malloc(VALUE_TEXT_INITIAL_SIZE));
    size = data ? VALUE_TEXT_INITIAL_SIZE : 0;
    return data != nullptr;
}

void value_buffer::give_back() {
    if (!data) return;
    if (!spare_buffer.data && size <= SPARE_VALUE_BUFFER_MAX) {
        spare_buffer.data = data;
        spare_buffer.size = size;
    } else {
        kestrum_free(data);
    }
    data = nullptr;
    size = 0;
}

// Grows the buffer to at least size bytes; false (buffer unchanged) when the
// memory cannot be had.
static bool grow_buffer(value_buffer *buffer, size_t size) {
    if (buffer->size >= size) return true;
    auto *data = static_cast<uint8_t *>(kestrum_realloc(buffer->data, size));
    if (!data) return false;
    buffer->data = data;
    buffer->size = size;
    return true;
}

// printf into the buffer at offset; grows the buffer when the text does not
// fit, and cuts the text only when it cannot grow. Returns the new end.
static size_t format_at(value_buffer *buffer, size_t offset, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
static size_t format_at(value_buffer *buffer, size_t offset, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int needed =
        vsnprintf(reinterpret_cast<char *>(buffer->data + offset), buffer->size - offset, format, arguments);
    va_end(arguments);
    if (needed < 0) return offset;
    size_t end = offset + static_cast<size_t>(needed);
    if (end < buffer->size) return end;
    if (grow_buffer(buffer, end + 1)) {
        va_start(arguments, format);
        vsnprintf(reinterpret_cast<char *>(buffer->data + offset), buffer->size - offset, format, arguments);
        va_end(arguments);
        return end;
    }
    return buffer->size - 1;
}

// Decimal text of a number at the start of the buffer, which always holds
// VALUE_TEXT_MIN_SIZE bytes at least (more than any 64-bit number needs).
template <typename Number>
static size_t print_number(value_buffer *buffer, Number value) {
    char *text = reinterpret_cast<char *>(buffer->data);
    auto [end, error] = std::to_chars(text, text + buffer->size - 1, value);
    if (error != std::errc()) return 0;
    return static_cast<size_t>(end - text);
}

static size_t print_integer(value_buffer *buffer, const kestrum_variable *variable,
                            const kestrum_mib_node *node, int value_style) {
    if (!variable->value.integer) return 0;
    const int32_t value = *variable->value.integer;
    if (value_style == VALUE_STYLE_ENUMS && node) {
        for (const kestrum_mib_enum *e = node->enums; e; e = e->next) {
            if (e->value != value) continue;
            if (e->label && *e->label) {
                size_t length = strlen(e->label);
                if (length >= buffer->size) length = buffer->size - 1;
                memcpy(buffer->data, e->label, length);
                return length;
            }
            break;
        }
    }
    return print_number(buffer, static_cast<long>(value));
}

static size_t print_objid(value_buffer *buffer, const kestrum_variable *variable) {
    const size_t count = variable->value.objid ? variable->value_length / sizeof(kestrum_oid) : 0;
    grow_buffer(buffer, 16 * count);
    size_t end = 0;
    char piece[16];
    for (size_t i = 0; i < count; ++i) {
        piece[0] = '.';
        auto [stop, error] = std::to_chars(piece + 1, piece + sizeof piece, variable->value.objid[i]);
        size_t n = static_cast<size_t>(stop - piece);
        if (end + n >= buffer->size) break;  // only whole sub-identifiers
        memcpy(buffer->data + end, piece, n);
        end += n;
    }
    return end;
}

static size_t print_ip_address(value_buffer *buffer, const kestrum_variable *variable) {
    uint8_t octets[4] = {0, 0, 0, 0};
    if (variable->value.string)
        memcpy(octets, variable->value.string, variable->value_length < 4 ? variable->value_length : 4);
    // Dotted decimal by hand: printf costs more than the rest of a result.
    char *text = reinterpret_cast<char *>(buffer->data);
    char *end = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) *end++ = '.';
        end = std::to_chars(end, end + 3, octets[i]).ptr;
    }
    return static_cast<size_t>(end - text);
}

size_t __snprint_value(value_buffer *buffer, const kestrum_variable *variable, const kestrum_mib_node *node,
                       int value_style) {
    grow_buffer(buffer, VALUE_TEXT_MIN_SIZE);
    if (!buffer->data || buffer->size == 0) return 0;
    buffer->data[0] = '\0';
    size_t length = 0;

    if (value_style == VALUE_STYLE_LIBRARY) {
        size_t written = 0;
        if (sprint_realloc_value(&buffer->data, &buffer->size, &written, 1, variable->name,
                                 variable->name_length, variable))
            length = strlen(reinterpret_cast<char *>(buffer->data));
        buffer->data[length] = '\0';
        return length;
    }

    switch (variable->type) {
        case KESTRUM_ASN_INTEGER:
            length = print_integer(buffer, variable, node, value_style);
            break;
        case KESTRUM_ASN_BIT_STRING: {
            size_t written = 0;
            if (sprint_realloc_bitstring(&buffer->data, &buffer->size, &written, 1, variable, nullptr,
                                         nullptr, nullptr))
                length = strlen(reinterpret_cast<char *>(buffer->data));
            break;
        }
        case KESTRUM_ASN_NULL:
            break;
        case KESTRUM_ASN_OBJECT_ID:
            length = print_objid(buffer, variable);
            break;
        case KESTRUM_ASN_IPADDRESS:
            length = print_ip_address(buffer, variable);
            break;
        case KESTRUM_ASN_OPAQUE_I64:
            if (variable->value.counter64) {
                printI64(reinterpret_cast<char *>(buffer->data), variable->value.counter64);
                length = strlen(reinterpret_cast<char *>(buffer->data));
            }
            break;
        case KESTRUM_ASN_OPAQUE_FLOAT:
            if (variable->value.float_value)
                length = format_at(buffer, 0, "%f", static_cast<double>(*variable->value.float_value));
            break;
        case KESTRUM_ASN_OPAQUE_DOUBLE:
            if (variable->value.double_value)
                length = format_at(buffer, 0, "%f", *variable->value.double_value);
            break;
        case KESTRUM_ASN_NO_SUCH_OBJECT:
            length = format_at(buffer, 0, "%s", "NOSUCHOBJECT");
            break;
        case KESTRUM_ASN_NO_SUCH_INSTANCE:
            length = format_at(buffer, 0, "%s", "NOSUCHINSTANCE");
            break;
        case KESTRUM_ASN_END_OF_MIB_VIEW:
            length = format_at(buffer, 0, "%s", "ENDOFMIBVIEW");
            break;
        default:
            fprintf(stderr, "snprint_value: asn type not handled %d\n", variable->type);
            break;
    }
    buffer->data[length] = '\0';
    return length;
}

// ---- response varbind filling ----

// The exception values carry their meaning on the wire, whatever the MIB
// says the object's type is.
static int exception_type(uint8_t asn_type) {
    switch (asn_type) {
        case KESTRUM_ASN_NO_SUCH_OBJECT:
            return KESTRUM_MIB_TYPE_NOSUCHOBJECT;
        case KESTRUM_ASN_NO_SUCH_INSTANCE:
            return KESTRUM_MIB_TYPE_NOSUCHINSTANCE;
        case KESTRUM_ASN_END_OF_MIB_VIEW:
            return KESTRUM_MIB_TYPE_ENDOFMIBVIEW;
        default:
            return 0;
    }
}

// The str of a type name, made once per type and shared by every Varbind.
static PyObject *type_name_object(int type) {
    const char *name = type_code_name(type);
    if (!name) name = "";
    if (type < 0 || type > 255) return PyUnicode_FromString(name);
    PyObject *&made = process_state.type_names[type];
    if (!made) made = PyUnicode_InternFromString(name);
    Py_XINCREF(made);
    return made;
}

// The str of a tag. A walk or a bulk answer brings the same tag many times
// in a row (one table column), so the last one made is kept and reused.
// Used with the interpreter lock held.
static PyObject *tag_object(text_kind kind, const char *tag, size_t length) {
    PyObject *&last = process_state.last_tag;
    if (last && static_cast<size_t>(PyUnicode_GET_LENGTH(last)) == length &&
        memcmp(PyUnicode_DATA(last), tag, length) == 0) {
        Py_INCREF(last);
        return last;
    }
    PyObject *made = text_object(kind, tag, static_cast<Py_ssize_t>(length));
    // Only ASCII text is kept: its characters are its bytes.
    if (made && PyUnicode_CheckExact(made) && PyUnicode_IS_COMPACT_ASCII(made)) {
        Py_INCREF(made);
        PyObject *replaced = last;
        last = made;
        Py_XDECREF(replaced);
    }
    return made;
}

iid_cache::~iid_cache() {
    if (!places_) return;
    for (size_t i = 0; i < (size_t{1} << PLACE_BITS); ++i) Py_XDECREF(places_[i]);
    kestrum_free(places_);
}

PyObject *iid_cache::get(const char *chars, size_t length) {
    if (!places_) {
        constexpr size_t bytes = (size_t{1} << PLACE_BITS) * sizeof(PyObject *);
        places_ = static_cast<PyObject **>(kestrum_malloc(bytes));
        if (!places_) return text_object(text_kind::ascii, chars, static_cast<Py_ssize_t>(length));
        memset(places_, 0, bytes);
    }
    uint64_t hash = length;
    for (size_t i = 0; i < length; ++i) hash = (hash << 5) + hash + static_cast<uint8_t>(chars[i]);
    PyObject *&place = places_[(hash * 0x9E3779B97F4A7C15u) >> (64 - PLACE_BITS)];
    // Only compact ASCII strs are kept: their characters are their bytes.
    if (place && static_cast<size_t>(PyUnicode_GET_LENGTH(place)) == length &&
        memcmp(PyUnicode_DATA(place), chars, length) == 0) {
        Py_INCREF(place);
        return place;
    }
    PyObject *made = text_object(text_kind::ascii, chars, static_cast<Py_ssize_t>(length));
    if (made && length > 0) {
        Py_INCREF(made);
        PyObject *replaced = place;
        place = made;
        Py_XDECREF(replaced);
    }
    return made;
}

bool text_arena::reserve(size_t extra) {
    if (used + extra + 1 <= size) return true;
    size_t bigger = size ? size : 256;
    while (bigger < used + extra + 1) bigger *= 2;
    auto *grown = static_cast<uint8_t *>(kestrum_realloc(data, bigger));
    if (!grown) return false;
    data = grown;
    size = bigger;
    return true;
}

// The piece of the arena that holds text, and what kind of text it is.
static text_piece piece_at(const text_arena &arena, const char *text, size_t length) {
    // An empty piece (the iid of a name the MIB does not know) needs no look.
    return {static_cast<uint32_t>(reinterpret_cast<const uint8_t *>(text) - arena.data),
            static_cast<uint32_t>(length),
            length ? classify_text(reinterpret_cast<const uint8_t *>(text), length) : text_kind::ascii};
}

// The type code a name's node gives (flags gains LABEL_NON_LEAF when it
// gives none), 0 when it is the value's tag that tells.
static int node_type_code(const kestrum_mib_node *node, int &flags) {
    if (node && type_code_name(node->type)) return node->type;
    if (node && node->parent && type_code_name(node->parent->type))
        return node->type ? node->type : node->parent->type;
    flags |= LABEL_NON_LEAF;
    return 0;
}

static int result_type(int node_type, const kestrum_variable *variable) {
    if (int exception = exception_type(variable->type)) return exception;
    return node_type ? node_type : __translate_asn_type(variable->type);
}

static size_t decimal(kestrum_oid value, char (&digits)[16]) {
    return static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
}

// Finds where the kept name's last number starts and where its pieces lie
// against it; false when the number cannot be moved: each piece must end
// before it, run to the end through all of it, or be empty at the end.
// Made once, when the first step from the name comes.
static bool measure_step(name_step &step, const text_arena &arena) {
    size_t end = 0;
    if (step.has_tag) end = step.tag.at + step.tag.length;
    if (step.has_iid) end = std::max<size_t>(end, step.iid.at + step.iid.length);
    char digits[16];
    const size_t count = decimal(step.name[step.length - 1], digits);
    if (end <= count) return false;
    const size_t number_at = end - count;
    const char *text = reinterpret_cast<const char *>(arena.data + step.text_at);
    // Before the number a dot, or the NUL that cut the iid off there.
    if ((text[number_at - 1] != '.' && text[number_at - 1] != '\0') ||
        memcmp(text + number_at, digits, count) != 0)
        return false;
    auto place_of = [&](const text_piece &piece, name_step::place &where) {
        if (piece.length == 0 && piece.at == end) {
            where = name_step::at_end;
        } else if (piece.at + piece.length == end && piece.at <= number_at) {
            where = name_step::to_end;
        } else if (piece.at + piece.length < number_at) {
            where = name_step::before;
        } else {
            return false;
        }
        return true;
    };
    if (step.has_tag && !place_of(step.tag, step.tag_place)) return false;
    if (step.has_iid && !place_of(step.iid, step.iid_place)) return false;
    step.number_at = number_at;
    step.measured = true;
    return true;
}

// The name as the step from the kept one (see name_step); false when it is
// not such a step.
static bool step_name(const kestrum_variable *variable, const request_options &options, name_step &step,
                      text_arena &arena, result_text &out) {
    const size_t length = variable->name_length;
    if (!step.ready || length != step.length || options.output_format != step.format ||
        options.label_flags != step.label_flags ||
        memcmp(variable->name, step.name, (length - 1) * sizeof(kestrum_oid)) != 0)
        return false;
    if (!step.measured && !measure_step(step, arena)) {
        step.ready = false;
        return false;
    }
    char digits[16];
    const size_t count = decimal(variable->name[length - 1], digits);
    const size_t total = step.number_at + count;
    const size_t start = arena.used;
    if (!arena.reserve(total)) return false;
    uint8_t *text = arena.data + start;
    memcpy(text, arena.data + step.text_at, step.number_at);
    memcpy(text + step.number_at, digits, count);
    text[total] = '\0';
    auto moved = [&](const text_piece &piece, name_step::place where) {
        switch (where) {
            case name_step::before:
                return text_piece{static_cast<uint32_t>(start + piece.at), piece.length, piece.kind};
            case name_step::to_end:
                return text_piece{static_cast<uint32_t>(start + piece.at),
                                  static_cast<uint32_t>(total - piece.at), piece.kind};
            case name_step::at_end:
                break;
        }
        return text_piece{static_cast<uint32_t>(start + total), 0, piece.kind};
    };
    out.type = result_type(step.node_type, variable);
    out.has_tag = step.has_tag;
    if (step.has_tag) out.tag = moved(step.tag, step.tag_place);
    if (step.has_iid) out.iid = moved(step.iid, step.iid_place);
    arena.used = start + total + 1;
    return true;
}

// Keeps the name just printed (from start, cut into the pieces of out) for
// steps to the next ones; it is measured only once one comes.
static void keep_step(const kestrum_variable *variable, const request_options &options, name_step &step,
                      size_t start, const result_text &out, bool has_iid, const kestrum_mib_node *node,
                      int node_type) {
    const auto relative = [start](text_piece piece) {
        piece.at -= static_cast<uint32_t>(start);
        return piece;
    };
    step.text_at = start;
    step.name = variable->name;
    step.length = variable->name_length;
    step.format = options.output_format;
    step.label_flags = options.label_flags;
    step.node = node;
    step.node_type = node_type;
    step.has_tag = out.has_tag;
    step.has_iid = has_iid;
    if (out.has_tag) step.tag = relative(out.tag);
    if (has_iid) step.iid = relative(out.iid);
    step.measured = false;
    step.ready = true;
}

bool prepare_result(const kestrum_variable *variable, const request_options &options, text_arena &arena,
                    value_buffer &scratch, result_text &out, name_step *step) {
    out = result_text{};
    // The name, printed at the end of the arena and cut there.
    const size_t start = arena.used;
    if (!arena.reserve(64)) return false;
    arena.data[start] = '\0';
    const kestrum_mib_node *node;
    if (step && step_name(variable, options, *step, arena, out)) {
        node = step->node;
    } else {
        size_t written = start, labels_end = 0;
        int overflow = 0, apart = 0;
        node = kestrum_sprint_objid_parts(&arena.data, &arena.size, &written, &overflow, variable->name,
                                          variable->name_length, options.output_format, &labels_end,
                                          step ? &apart : nullptr);
        int flags = options.label_flags;
        const int node_type = node_type_code(node, flags);
        out.type = result_type(node_type, variable);
        char *name = reinterpret_cast<char *>(arena.data + start);
        label_split split = split_label_iid(name, written - start, labels_end, flags);
        out.has_tag = split.tag != nullptr;
        if (split.tag) out.tag = piece_at(arena, split.tag, split.tag_length);
        if (split.iid) out.iid = piece_at(arena, split.iid, split.iid_length);
        arena.used = written + 1;
        if (step) {
            step->ready = false;
            if (apart && step->keep)
                keep_step(variable, options, *step, start, out, split.iid != nullptr, node, node_type);
        }
    }

    // The value: the common types straight from the variable, or from their
    // digits; the rest as the printers render them.
    auto number = [&](auto value) {
        if (!arena.reserve(24)) return false;
        char *digits = reinterpret_cast<char *>(arena.data + arena.used);
        auto [end, error] = std::to_chars(digits, digits + 24, value);
        size_t length = error == std::errc() ? static_cast<size_t>(end - digits) : 0;
        out.value = {static_cast<uint32_t>(arena.used), static_cast<uint32_t>(length), text_kind::ascii};
        arena.used += length;
        return true;
    };
    auto empty = [&] {
        out.value = {static_cast<uint32_t>(arena.used), 0, text_kind::ascii};
        return true;
    };
    if (options.value_style != VALUE_STYLE_LIBRARY) {
        switch (variable->type) {
            case KESTRUM_ASN_OCTET_STRING:
            case KESTRUM_ASN_OPAQUE: {
                size_t length = variable->value.string ? variable->value_length : 0;
                out.value_in_variable = true;
                out.value = {0, static_cast<uint32_t>(length),
                             length ? classify_text(variable->value.string, length) : text_kind::ascii};
                return true;
            }
            case KESTRUM_ASN_COUNTER32:
            case KESTRUM_ASN_GAUGE32:
            case KESTRUM_ASN_TIMETICKS:
            case KESTRUM_ASN_UINTEGER32:
                return variable->value.unsigned32 ? number(*variable->value.unsigned32) : empty();
            case KESTRUM_ASN_COUNTER64:
            case KESTRUM_ASN_OPAQUE_COUNTER64:
            case KESTRUM_ASN_OPAQUE_U64:
                return variable->value.counter64 ? number(variable->value.counter64->value) : empty();
            case KESTRUM_ASN_INTEGER:
                if (!variable->value.integer) return empty();
                // An enumeration's label comes from the printer below.
                if (options.value_style != VALUE_STYLE_ENUMS || !node || !node->enums)
                    return number(static_cast<long>(*variable->value.integer));
                break;
            default:
                break;
        }
    }
    size_t length = __snprint_value(&scratch, variable, node, options.value_style);
    if (!arena.reserve(length)) return false;
    if (length) memcpy(arena.data + arena.used, scratch.data, length);
    out.value = {static_cast<uint32_t>(arena.used), static_cast<uint32_t>(length),
                 length ? classify_text(arena.data + arena.used, length) : text_kind::ascii};
    arena.used += length;
    return true;
}

// Sets one attribute, taking over the reference to value (which may be null
// after a failed build: nothing is set then). Where the object keeps it in a
// slot (at offset slot, from its member descriptor), the value goes straight
// there, as the descriptor would put it, without looking the name up or
// calling the descriptor; the value it replaces, if any, is released.
static void store_attr(PyObject *object, Py_ssize_t slot, PyObject *name, PyObject *value) {
    if (!value) return;
    if (slot > 0) {
        PyObject **place = reinterpret_cast<PyObject **>(reinterpret_cast<char *>(object) + slot);
        PyObject *replaced = *place;
        *place = value;
        Py_XDECREF(replaced);
        return;
    }
    PyObject_SetAttr(object, name, value);
    Py_DECREF(value);
}

// Whether the object's attribute is set, read through its slot's descriptor
// when it has one.
static bool has_attr_set(PyObject *object, PyObject *slot, PyObject *name) {
    if (!slot) return PyObject_HasAttr(object, name);
    PyObject *value =
        Py_TYPE(slot)->tp_descr_get(slot, object, reinterpret_cast<PyObject *>(Py_TYPE(object)));
    if (!value) {
        PyErr_Clear();  // unset
        return false;
    }
    Py_DECREF(value);
    return true;
}

int store_result_texts(PyObject *varbind, const kestrum_variable *variable, const result_text &text,
                       const uint8_t *arena, PyObject **value_object_out, iid_cache *iids, iid_cache *tags) {
    if (value_object_out) *value_object_out = nullptr;
    const varbind_attr_names *names = varbind_names();
    if (!names) return 0;
    // A Varbind of the package's own class is filled through its slots'
    // descriptors; any other object through the attribute protocol.
    const varbind_slots *slots = direct_slots(varbind);
    auto chars = [arena](const text_piece &piece) {
        return reinterpret_cast<const char *>(arena + piece.at);
    };
    if (text.has_tag) {
        store_attr(varbind, slots ? slots->tag_at : 0, names->tag,
                   tags && text.tag.kind == text_kind::ascii
                       ? tags->get(chars(text.tag), text.tag.length)
                       : tag_object(text.tag.kind, chars(text.tag), text.tag.length));
    } else {
        Py_INCREF(Py_None);
        store_attr(varbind, slots ? slots->tag_at : 0, names->tag, Py_None);
    }
    store_attr(varbind, slots ? slots->iid_at : 0, names->iid,
               iids && text.iid.kind == text_kind::ascii
                   ? iids->get(chars(text.iid), text.iid.length)
                   : text_object(text.iid.kind, chars(text.iid), static_cast<Py_ssize_t>(text.iid.length)));
    store_attr(varbind, slots ? slots->type_at : 0, names->type, type_name_object(text.type));

    const char *value_bytes =
        text.value_in_variable ? reinterpret_cast<const char *>(variable->value.string) : chars(text.value);
    PyObject *value = text_object(text.value.kind, value_bytes, static_cast<Py_ssize_t>(text.value.length));
    if (value) {
        Py_INCREF(value);
        store_attr(varbind, slots ? slots->val_at : 0, names->val, value);
        if (value_object_out)
            *value_object_out = value;
        else
            Py_DECREF(value);
    }
    return text.type;
}

int fill_varbind(PyObject *varbind, const kestrum_variable *variable, const request_options &options,
                 value_buffer *buffer, PyObject **value_object, bool fresh) {
    if (value_object) *value_object = nullptr;
    if (!fresh) {
        const varbind_attr_names *names = varbind_names();
        const varbind_slots *slots = direct_slots(varbind);
        if (!names || !has_attr_set(varbind, slots ? slots->tag : nullptr, names->tag)) return 0;
    }
    if (!buffer->data && !buffer->take()) return 0;
    // The request's buffer serves as the arena for this one result.
    text_arena arena;
    arena.data = buffer->data;
    arena.size = buffer->size;
    value_buffer scratch;
    result_text text;
    bool prepared = prepare_result(variable, options, arena, scratch, text);
    buffer->data = arena.data;
    buffer->size = arena.size;
    arena.data = nullptr;
    if (!prepared) {
        PyErr_NoMemory();
        return 0;
    }
    return store_result_texts(varbind, variable, text, buffer->data, value_object);
}
