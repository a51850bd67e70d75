// The SET operation: every Varbind's val, converted to the type the MIB
// gives its object (or, without one, to the type its Varbind names), in one
// SET request.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>

#include "client_intf.h"

namespace {

// The value text of one Varbind: a str's UTF-8 or a bytes object's content.
struct value_text {
    const char *bytes;
    Py_ssize_t length;
};

// Reads val as text, or as raw bytes when it is a bytes object (binary
// OCTET STRING content). -1 when the Varbind has no val; a val of any other
// type leaves a TypeError pending.
int get_value_text(PyObject *varbind, value_text *out) {
    out->bytes = nullptr;
    out->length = 0;
    PyObject *value = PyObject_GetAttrString(varbind, "val");
    if (!value) {
        PyErr_Clear();
        return -1;
    }
    if (PyBytes_Check(value)) {
        out->bytes = PyBytes_AS_STRING(value);
        out->length = PyBytes_GET_SIZE(value);
    } else {
        out->bytes = PyUnicode_AsUTF8AndSize(value, &out->length);
    }
    // Like get_attr_string: the text stays valid while the Varbind holds it.
    Py_DECREF(value);
    return 0;
}

// Reads the Varbind's type name. None, the package's "no type given", reads
// as no text rather than as an error: the object then has no type. A name
// with a NUL inside reads as the empty name, which names no type.
int get_type_text(PyObject *varbind, PyObject *name, const char **text) {
    *text = nullptr;
    PyObject *value = PyObject_GetAttr(varbind, name);
    if (!value) {
        PyErr_Clear();
        return -1;
    }
    Py_ssize_t length = 0;
    if (value != Py_None) *text = PyUnicode_AsUTF8AndSize(value, &length);
    if (*text && strlen(*text) != static_cast<size_t>(length)) *text = "";
    Py_DECREF(value);
    return 0;
}

// Whether the number's text ends where the value's text ends, white space
// aside: "12abc", "0x10" for a decimal number and a NUL inside are not
// numbers, and sending the part before them would write a value nobody
// asked for.
bool ends_at(const char *end, const value_text &text) {
    const char *stop = text.bytes + text.length;
    while (end < stop && isspace(static_cast<unsigned char>(*end))) ++end;
    return end == stop;
}

// strtol with base 0 (decimal, 0x hexadecimal, leading-0 octal) over the
// whole signed 32-bit range; false when the text is not one such number.
bool parse_integer(const value_text &text, int32_t *out) {
    char *end;
    errno = 0;
    long value = strtol(text.bytes, &end, 0);
    if (end == text.bytes || !ends_at(end, text) || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        return false;
    *out = static_cast<int32_t>(value);
    return true;
}

// A decimal unsigned 32-bit number; false as parse_integer, and for a
// negative one (which strtoul would wrap around).
bool parse_unsigned(const value_text &text, uint32_t *out) {
    const char *p = text.bytes;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '-') return false;
    char *end;
    errno = 0;
    unsigned long value = strtoul(p, &end, 10);
    if (end == p || !ends_at(end, text) || errno == ERANGE || value > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// Whether the value's text holds no NUL: the parsers that read it as a C
// string would stop there.
bool whole_text(const value_text &text) { return strlen(text.bytes) == static_cast<size_t>(text.length); }

// The label's number when the object is an enumerated INTEGER and the text is
// one of its labels, exactly.
bool enum_value(const kestrum_mib_node *node, const char *text, int32_t *out) {
    for (const kestrum_mib_enum *e = node ? node->enums : nullptr; e; e = e->next)
        if (e->label && strcmp(e->label, text) == 0) {
            *out = e->value;
            return true;
        }
    return false;
}

// Stores a 4-byte value in the variable's own room.
void set_scalar(kestrum_variable *variable, uint8_t type, const void *value) {
    variable->type = type;
    memcpy(variable->value_inline, value, 4);
    variable->value.raw = variable->value_inline;
    variable->value_length = 4;
}

enum convert_result { CONVERT_OK, CONVERT_NO_CONVERSION, CONVERT_BAD_VALUE, CONVERT_NO_MEMORY };

// Fills the variable's type and value from the text, by the MIB type code.
convert_result convert_value(kestrum_variable *variable, int mib_type, const kestrum_mib_node *node,
                             bool translate_labels, const value_text &text) {
    switch (mib_type) {
        case KESTRUM_MIB_TYPE_OBJID: {
            kestrum_oid oid[OID_CAPACITY];
            size_t length = OID_CAPACITY;
            variable->type = KESTRUM_ASN_OBJECT_ID;
            if (!whole_text(text) || !snmp_parse_oid(text.bytes, oid, &length)) return CONVERT_BAD_VALUE;
            variable->value.objid = snmp_duplicate_objid(oid, length);
            if (!variable->value.objid) return CONVERT_NO_MEMORY;
            variable->value_length = length * sizeof(kestrum_oid);
            return CONVERT_OK;
        }
        case KESTRUM_MIB_TYPE_OCTETSTR:
        case KESTRUM_MIB_TYPE_OPAQUE:
        case KESTRUM_MIB_TYPE_BITSTRING:
            // BITS and Opaque values go out as OCTET STRING, their wire form.
            variable->type = KESTRUM_ASN_OCTET_STRING;
            if (text.length > 0) {
                variable->value.string = static_cast<uint8_t *>(kestrum_memdup(text.bytes, text.length));
                if (!variable->value.string) return CONVERT_NO_MEMORY;
            }
            variable->value_length = static_cast<size_t>(text.length);
            return CONVERT_OK;
        case KESTRUM_MIB_TYPE_INTEGER:
        case KESTRUM_MIB_TYPE_INTEGER32: {
            int32_t value;
            // Labels are translated for plain enumerated INTEGERs only.
            bool labelled = mib_type == KESTRUM_MIB_TYPE_INTEGER && translate_labels && whole_text(text) &&
                            enum_value(node, text.bytes, &value);
            if (!labelled && !parse_integer(text, &value)) return CONVERT_BAD_VALUE;
            set_scalar(variable, KESTRUM_ASN_INTEGER, &value);
            return CONVERT_OK;
        }
        case KESTRUM_MIB_TYPE_IPADDR: {
            // Four dotted numbers, nothing before or after them: the older
            // short forms ("10.1" for 10.0.0.1) are more often slips than meant.
            in_addr address;
            if (!whole_text(text) || inet_pton(AF_INET, text.bytes, &address) != 1) return CONVERT_BAD_VALUE;
            set_scalar(variable, KESTRUM_ASN_IPADDRESS, &address.s_addr);
            return CONVERT_OK;
        }
        case KESTRUM_MIB_TYPE_COUNTER:
        case KESTRUM_MIB_TYPE_GAUGE:
        case KESTRUM_MIB_TYPE_UNSIGNED32:
        case KESTRUM_MIB_TYPE_TIMETICKS:
        case KESTRUM_MIB_TYPE_UINTEGER: {
            uint32_t value;
            if (!parse_unsigned(text, &value)) return CONVERT_BAD_VALUE;
            uint8_t type = mib_type == KESTRUM_MIB_TYPE_COUNTER     ? KESTRUM_ASN_COUNTER32
                           : mib_type == KESTRUM_MIB_TYPE_TIMETICKS ? KESTRUM_ASN_TIMETICKS
                           : mib_type == KESTRUM_MIB_TYPE_UINTEGER  ? KESTRUM_ASN_UINTEGER32
                                                                    : KESTRUM_ASN_GAUGE32;
            set_scalar(variable, type, &value);
            return CONVERT_OK;
        }
        default:
            // No conversion (Counter64, NULL, NetworkAddress, ...): a NULL goes
            // out in its place, and the agent decides.
            variable->type = KESTRUM_ASN_NULL;
            return CONVERT_NO_CONVERSION;
    }
}

// ---- why a request is not sent ----

// Text built into a fixed buffer, cut (never overrun) when it is full.
struct message_text {
    char data[ERR_TEXT_SIZE];
    size_t used = 0;

    message_text() { data[0] = '\0'; }
    void add(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        if (used + 1 >= sizeof data) return;
        va_list arguments;
        va_start(arguments, format);
        int n = vsnprintf(data + used, sizeof data - used, format, arguments);
        va_end(arguments);
        if (n > 0) used = std::min(used + static_cast<size_t>(n), sizeof data - 1);
    }
    // The object as the Varbind names it: tag, and iid after a dot.
    void add_name(const char *tag, const char *iid) {
        add("%s%s%s", tag ? tag : "", iid && *iid ? "." : "", iid && *iid ? iid : "");
    }
    // The repr of an attribute of the Varbind, as the caller wrote it in
    // Python; "the value" when it cannot be had.
    void add_repr(PyObject *varbind, PyObject *name) {
        PyObject *value = PyObject_GetAttr(varbind, name);
        PyObject *repr = value ? PyObject_Repr(value) : nullptr;
        const char *text = repr ? PyUnicode_AsUTF8(repr) : nullptr;
        if (!text) PyErr_Clear();
        add("%s", text ? text : "the value");
        Py_XDECREF(repr);
        Py_XDECREF(value);
    }
    void add_labels(const kestrum_mib_node *node) {
        constexpr int LABELS_SHOWN = 10;
        int shown = 0;
        for (const kestrum_mib_enum *e = node->enums; e; e = e->next, ++shown) {
            if (shown == LABELS_SHOWN) {
                add(", ...");
                break;
            }
            add("%s%s", shown ? ", " : "", e->label ? e->label : "");
        }
    }
};

constexpr const char *SIGNED_RANGE = "a whole number from -2147483648 to 2147483647";
constexpr const char *UNSIGNED_RANGE = "a whole number from 0 to 4294967295";

// Puts into the session's error attributes why the Varbind's value does not
// fit the type of its object: the value as given, the object, the type, and
// what the type takes.
void report_refused_value(PyObject *session, PyObject *varbind, const char *tag, const char *iid,
                          int mib_type, const kestrum_mib_node *node, bool translate_labels) {
    message_text message;
    message.add("set: ");
    message.add_repr(varbind, varbind_names()->val);
    message.add(" does not fit ");
    message.add_name(tag, iid);
    const char *type_name = type_code_name(mib_type);
    message.add(" (%s): ", type_name ? type_name : "?");
    switch (mib_type) {
        case KESTRUM_MIB_TYPE_INTEGER:
        case KESTRUM_MIB_TYPE_INTEGER32:
            if (mib_type == KESTRUM_MIB_TYPE_INTEGER && node && node->enums) {
                if (translate_labels) {
                    message.add("neither one of its labels (");
                    message.add_labels(node);
                    message.add(") nor %s", SIGNED_RANGE);
                } else {
                    message.add("not %s; its labels (", SIGNED_RANGE);
                    message.add_labels(node);
                    message.add(") are taken with UseEnums set");
                }
            } else {
                message.add("not %s", SIGNED_RANGE);
            }
            break;
        case KESTRUM_MIB_TYPE_IPADDR:
            message.add("not a dotted IPv4 address");
            break;
        case KESTRUM_MIB_TYPE_OBJID:
            message.add("not an object identifier (a name the MIB knows, or numbers)");
            break;
        default:
            message.add("not %s", UNSIGNED_RANGE);
            break;
    }
    store_session_errors(session, message.data, 0, 0);
}

// Puts into the session's error attributes that the object has no type to
// convert its value to: the MIB gives none, and the Varbind names none.
void report_no_type(PyObject *session, PyObject *varbind, const char *tag, const char *iid, bool type_given) {
    message_text message;
    message.add("set: no type for ");
    message.add_name(tag, iid);
    message.add(": the MIB gives none, and ");
    if (type_given) {
        message.add_repr(varbind, varbind_names()->type);
        message.add(" is not a type name");
    } else {
        message.add("the Varbind has no type");
    }
    message.add(" (give one such as OCTETSTR, INTEGER, UNSIGNED32, IPADDR or OBJECTID)");
    store_session_errors(session, message.data, 0, 0);
}

// Ends the operation before anything was sent.
build_stage not_sent(PyObject *varbind, PyObject *iterator) {
    Py_XDECREF(varbind);
    Py_XDECREF(iterator);
    return NOT_SENT;
}

}  // namespace

build_stage prepare_set(PyObject *session, PyObject *varlist, prepared_request &out) {
    const long verbose = out.verbose;
    out.command = KESTRUM_PDU_SET;
    out.session = session;
    out.handle = get_session_handle(session);
    const char *unused;
    if (get_attr_string(session, "ErrorStr", &unused, nullptr) < 0) return NOT_SENT;
    const bool translate_labels = get_attr_long(session, "UseEnums") != 0;
    const long best_guess = get_attr_long(session, "BestGuess");
    if (PyErr_Occurred()) {
        if (verbose) print_message("error: set: unknown python error");
        return PREPARE_FAILED;
    }

    out.request = snmp_pdu_create(KESTRUM_PDU_SET);
    if (!out.request) {
        PyErr_NoMemory();
        return PREPARE_FAILED;
    }
    kestrum_pdu *request = out.request;
    PyObject *iterator = PyObject_GetIter(varlist);
    if (!iterator) {
        if (verbose) print_message("error: set: unknown python error");
        return PREPARE_FAILED;
    }

    const varbind_attr_names *names = varbind_names();
    if (!names) {
        Py_DECREF(iterator);
        return PREPARE_FAILED;
    }
    kestrum_oid oid[OID_CAPACITY];
    while (PyObject *varbind = PyIter_Next(iterator)) {
        const char *tag = nullptr, *iid = nullptr;
        size_t length = 0;
        int mib_type = 0;
        const kestrum_mib_node *node = nullptr;
        bool known = get_attr_text(varbind, names->tag, &tag) == 0;
        if (!PyErr_Occurred()) known = get_attr_text(varbind, names->iid, &iid) == 0 && known;
        if (PyErr_Occurred()) {
            Py_DECREF(varbind);
            break;
        }
        pattern_refusal refusal;
        if (known) node = resolve_oid(tag, iid, oid, &length, &mib_type, best_guess, &refusal);
        if (refusal.text[0]) {
            raise_pattern_refused(tag, refusal);
            return not_sent(varbind, iterator);
        }
        if (length == 0) {
            if (verbose) print_message("error: set: unknown object ID (%s)", tag ? tag : "<null>");
            return not_sent(varbind, iterator);
        }

        if (mib_type == 0) {
            const char *type_name;
            if (get_type_text(varbind, names->type, &type_name) < 0) return not_sent(varbind, iterator);
            if (PyErr_Occurred()) {
                Py_DECREF(varbind);
                break;
            }
            mib_type = type_from_str(type_name);
            if (mib_type == 0) {
                if (verbose) print_message("error: set: no type found for object");
                report_no_type(session, varbind, tag, iid, type_name != nullptr);
                return not_sent(varbind, iterator);
            }
        }

        value_text text;
        if (get_value_text(varbind, &text) < 0) return not_sent(varbind, iterator);
        if (PyErr_Occurred()) {
            Py_DECREF(varbind);
            break;
        }

        kestrum_variable *variable = snmp_add_null_var(request, oid, length);
        if (!variable) {
            Py_DECREF(varbind);
            PyErr_NoMemory();
            break;
        }
        convert_result converted = convert_value(variable, mib_type, node, translate_labels, text);
        if (converted == CONVERT_NO_MEMORY) {
            Py_DECREF(varbind);
            PyErr_NoMemory();
            break;
        }
        if (converted != CONVERT_OK && verbose) print_message("error: set: adding variable/value to PDU");
        // A value that does not fit its type is not sent at all; the session
        // says why.
        if (converted == CONVERT_BAD_VALUE) {
            report_refused_value(session, varbind, tag, iid, mib_type, node, translate_labels);
            return not_sent(varbind, iterator);
        }
        Py_DECREF(varbind);
    }
    Py_DECREF(iterator);
    if (PyErr_Occurred()) {
        if (verbose) print_message("error: set: unknown python error");
        return PREPARE_FAILED;
    }
    return PREPARED;
}

PyObject *finish_set(prepared_request &, request_outcome &outcome) {
    if (PyErr_Occurred()) return nullptr;
    return Py_BuildValue("i", outcome.status == 0 ? 1 : 0);
}
