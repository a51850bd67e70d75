// The module frame: definition, method table, the one-time start-up of the
// engine, and the helpers through which every entry reads and writes the
// attributes of Python objects.
#include <cstdarg>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "client_intf.h"

int library_initialised = 0;

static PyMethodDef client_intf_methods[] = {
    {"session", kestrum_create_session, METH_VARARGS, "create a kestrum session."},
    {"session_v3", kestrum_create_session_v3, METH_VARARGS, "create a kestrum session."},
    {"session_tunneled", kestrum_create_session_tunneled, METH_VARARGS,
     "create a tunneled kestrum session over tls, dtls or ssh."},
    {"delete_session", kestrum_delete_session, METH_VARARGS, "create a kestrum session."},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(kestrum_get)), METH_FASTCALL,
     "perform an SNMP GET operation."},
    {"getnext", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(kestrum_getnext)),
     METH_FASTCALL, "perform an SNMP GETNEXT operation."},
    {"getbulk", kestrum_getbulk, METH_VARARGS, "perform an SNMP GETBULK operation."},
    {"set", kestrum_set, METH_VARARGS, "perform an SNMP SET operation."},
    {"walk", kestrum_walk, METH_VARARGS, "perform an SNMP WALK operation."},
    {nullptr, nullptr, 0, nullptr},
};

static struct PyModuleDef client_intf_module = {
    PyModuleDef_HEAD_INIT,
    "client_intf",
    nullptr,
    -1,
    client_intf_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyMODINIT_FUNC PyInit_client_intf(void) { return PyModule_Create2(&client_intf_module, 1013); }

void init_library(const char *application_name) {
    library_initialised = 1;
    kestrum_ds_set_boolean(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_QUICK_PRINT, 1);
    snmp_enable_stderrlog();
    init_snmp(application_name);
    kestrum_ds_set_boolean(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_DONT_BREAKDOWN_OIDS, 1);
    kestrum_ds_set_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT, KESTRUM_OID_OUTPUT_SUFFIX);
}

void print_message(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
    fflush(stdout);
}

// Attribute access that skips the protocol's layers where the outcome is
// known: the session's options and error attributes are read and written a
// dozen times per request, and a Varbind's slots for every variable. For an
// object of the default protocol, a name its class does not define lives in
// the instance dictionary alone, and a name that is a plain __slots__ member
// in its slot; everything else (properties, custom __getattribute__, module
// attributes) goes through the full protocol.

// The instance dictionary (a new reference), or null.
static PyObject *instance_dict(PyObject *object) {
    PyObject *dict = PyObject_GenericGetDict(object, nullptr);
    if (!dict) PyErr_Clear();  // no memory for it: the full protocol tries again
    if (dict && PyDict_CheckExact(dict)) return dict;
    Py_XDECREF(dict);
    return nullptr;
}

static bool plain_attributes(PyTypeObject *type, bool for_writing) {
    return for_writing ? type->tp_setattro == PyObject_GenericSetAttr
                       : type->tp_getattro == PyObject_GenericGetAttr;
}

int set_attr_object(PyObject *object, PyObject *name, PyObject *value) {
    PyTypeObject *type = Py_TYPE(object);
    if (PyUnicode_CheckExact(name) && plain_attributes(type, true) && type->tp_dictoffset != 0 &&
        !PyErr_Occurred() && !_PyType_Lookup(type, name)) {
        if (PyObject *dict = instance_dict(object)) {
            int result = PyDict_SetItem(dict, name, value);
            Py_DECREF(dict);
            return result;
        }
    }
    return PyObject_SetAttr(object, name, value);
}

// The value of a __slots__ member (a new reference, null when unset), or
// false when descriptor is not a plain object member of the object's class.
static bool read_slot(PyObject *object, PyObject *descriptor, PyObject **value) {
    if (Py_TYPE(descriptor) != &PyMemberDescr_Type) return false;
    auto *member_descriptor = reinterpret_cast<PyMemberDescrObject *>(descriptor);
    const PyMemberDef *member = member_descriptor->d_member;
    if (member->type != T_OBJECT_EX || member->flags != 0 ||
        !PyObject_TypeCheck(object, PyDescr_TYPE(member_descriptor)))
        return false;
    *value = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(object) + member->offset);
    Py_XINCREF(*value);
    return true;
}

// The attribute, or null when the object has none. One lookup instead of a
// has-then-get pair; like the pair, it swallows the error of a failed lookup,
// and leaves an error raised earlier in the call pending for the caller.
static PyObject *lookup_attr_object(PyObject *object, PyObject *name) {
    if (!object) return nullptr;
    PyTypeObject *object_type = Py_TYPE(object);
    // The class lookup clears a pending error when it misses its cache: with
    // one pending, the full protocol runs, between a fetch and a restore.
    if (PyUnicode_CheckExact(name) && plain_attributes(object_type, false) && !PyErr_Occurred()) {
        PyObject *descriptor = _PyType_Lookup(object_type, name);
        PyObject *value = nullptr;
        if (descriptor && read_slot(object, descriptor, &value)) return value;
        if (!descriptor && object_type->tp_dictoffset != 0) {
            if (PyObject *dict = instance_dict(object)) {
                // An exact str key cannot fail to hash or compare: null is absence.
                value = PyDict_GetItemWithError(dict, name);
                Py_XINCREF(value);
                Py_DECREF(dict);
                return value;
            }
        }
    }
    PyObject *type, *error, *traceback;
    PyErr_Fetch(&type, &error, &traceback);
    PyObject *value = PyObject_GetAttr(object, name);
    if (!value) PyErr_Clear();
    if (type) PyErr_Restore(type, error, traceback);
    return value;
}

PyObject *interned_name(const char *name) {
    // The module reads and writes a small, fixed set of attribute names, all
    // string literals: their interned objects are kept by the literal's
    // address, for the life of the process, so that no lookup hashes a new
    // string. Open addressing on the address: a probe or two per name. The
    // table is only used with the interpreter lock held.
    struct entry {
        const char *literal;
        PyObject *object;
    };
    constexpr size_t slots = 128;  // more than twice the names there are
    static entry table[slots];
    static size_t used = 0;
    size_t at = (reinterpret_cast<uintptr_t>(name) >> 3) % slots;
    for (; table[at].literal; at = (at + 1) % slots)
        if (table[at].literal == name) return table[at].object;
    PyObject *object = PyUnicode_InternFromString(name);
    if (object && used < slots / 2) {
        table[at] = {name, object};
        ++used;
    }
    return object;  // borrowed from the table (leaked instead, should it ever fill up)
}

static PyObject *lookup_attr(PyObject *object, const char *name) {
    if (!object) return nullptr;
    PyObject *key = interned_name(name);
    if (!key) {
        PyErr_Clear();
        return nullptr;
    }
    return lookup_attr_object(object, key);
}

// The package, from the interpreter's table of loaded modules when it is
// there (always, since this module lives inside it), else imported.
static PyObject *import_package(void) {
    static PyObject *name = nullptr;  // kept for the life of the process
    if (!name) name = PyUnicode_InternFromString("kestrum");
    PyObject *package = name ? PyImport_GetModule(name) : nullptr;
    if (package || PyErr_Occurred()) return package;
    return PyImport_ImportModule("kestrum");
}

long get_attr_long(PyObject *object, const char *name) {
    PyObject *value = lookup_attr(object, name);
    if (!value) return -1;
    long result = PyLong_AsLong(value);
    Py_DECREF(value);
    return result;
}

long module_verbose(void) {
    // Read at the start of every call: the package's namespace is kept once
    // found (the package holds this module, so it lives as long), and the
    // switch read from it directly.
    static PyObject *namespace_dict = nullptr;
    if (!namespace_dict) {
        PyObject *package = import_package();
        if (!package) return 0;
        PyObject *dict = PyModule_GetDict(package);
        if (dict) {
            Py_INCREF(dict);
            namespace_dict = dict;
        }
        Py_DECREF(package);
        if (!namespace_dict) return 0;
    }
    // Missing, it reads as -1 (verbose), as every other absent option does.
    PyObject *value = PyDict_GetItemWithError(namespace_dict, interned_name("verbose"));
    return value ? PyLong_AsLong(value) : -1;
}

void *get_session_handle(PyObject *object) {
    PyObject *value = lookup_attr(object, "sess_ptr");
    if (!value) return nullptr;
    void *handle = PyLong_AsVoidPtr(value);
    Py_DECREF(value);
    return handle;
}

namespace {

struct byte_classes {
    bool safe[256];
    // Printable ASCII (0x20 to 0x7e) is safe in every locale; checked, since
    // the many-at-a-time test below relies on it.
    bool ascii_printable_safe = true;
    byte_classes() {
        for (int c = 0; c < 256; ++c) safe[c] = isprint(c) || isspace(c);
        for (int c = 0x20; c < 0x7f; ++c) ascii_printable_safe = ascii_printable_safe && safe[c];
    }
};

}  // namespace

// True when every byte is printable ASCII (0x20 to 0x7e), tested sixteen
// (or eight) at a time: the usual value and every name passes here.
static bool all_printable_ascii(const uint8_t *bytes, size_t length) {
#ifdef __SSE2__
    // As signed bytes, printable ASCII is above 0x1f and below 0x7f; bytes
    // from 0x80 up are negative.
    auto printable = [](const uint8_t *at) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
        __m128i ok =
            _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x1f)), _mm_cmplt_epi8(v, _mm_set1_epi8(0x7f)));
        return _mm_movemask_epi8(ok) == 0xFFFF;
    };
    constexpr size_t width = 16;
#else
    // No byte below 0x20, and none that adding 1 carries into its high bit.
    auto printable = [](const uint8_t *at) {
        constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
        uint64_t word;
        memcpy(&word, at, sizeof word);
        uint64_t below_space = (word - 0x20 * ones) & ~word & highs;
        uint64_t above_tilde = ((word + ones) | word) & highs;
        return (below_space | above_tilde) == 0;
    };
    constexpr size_t width = 8;
#endif
    if (length < width) {
        // A short text padded with spaces.
        uint8_t padded[width];
        memset(padded, ' ', width);
        memcpy(padded, bytes, length);
        return printable(padded);
    }
    size_t i = 0;
    for (; i + width <= length; i += width)
        if (!printable(bytes + i)) return false;
    // The rest: the last whole width (some of it seen already).
    return i == length || printable(bytes + length - width);
}

text_kind classify_text(const uint8_t *bytes, size_t length) {
    // Read once: the test runs on every byte of every value.
    static const byte_classes classes;
    if (classes.ascii_printable_safe && all_printable_ascii(bytes, length)) return text_kind::ascii;
    bool ascii = true;
    for (size_t i = 0; i < length; ++i) {
        if (!classes.safe[bytes[i]]) return text_kind::binary;
        ascii = ascii && bytes[i] < 0x80;
    }
    return ascii ? text_kind::ascii : text_kind::text;
}

int get_attr_string(PyObject *object, const char *name, const char **text, Py_ssize_t *length) {
    *text = nullptr;
    PyObject *value = lookup_attr(object, name);
    if (!value) return -1;
    // The text lives in the str's own UTF-8 cache, which the object that holds
    // the attribute keeps alive after our reference is gone.
    *text = PyUnicode_AsUTF8AndSize(value, length);
    Py_DECREF(value);
    return 0;
}

int get_attr_text(PyObject *object, PyObject *name, const char **text) {
    *text = nullptr;
    PyObject *value = lookup_attr_object(object, name);
    if (!value) return -1;
    Py_ssize_t length = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(value, &length);
    Py_DECREF(value);
    // A name is read as a C string: one with a NUL inside would be cut at
    // it and name another object, so it counts as no name at all.
    if (utf8 && strlen(utf8) != static_cast<size_t>(length)) return -1;
    *text = utf8;
    return 0;
}

PyObject *text_object(text_kind kind, const char *bytes, Py_ssize_t length) {
    if (length <= 0) {
        // The interpreter's one empty str, asked for once.
        static PyObject *const empty = PyUnicode_New(0, 0);
        if (!empty) return PyUnicode_New(0, 0);
        Py_INCREF(empty);
        return empty;
    }
    switch (kind) {
        case text_kind::binary:
            return PyBytes_FromStringAndSize(bytes, length);
        case text_kind::ascii: {
            // Copied as it is: ASCII needs no decoding.
            PyObject *text = PyUnicode_New(length, 127);
            if (text) memcpy(PyUnicode_DATA(text), bytes, static_cast<size_t>(length));
            return text;
        }
        case text_kind::text:
            break;
    }
    return PyUnicode_FromStringAndSize(bytes, length);
}

PyObject *build_value(const char *bytes, Py_ssize_t length) {
    if (!bytes) Py_RETURN_NONE;
    text_kind kind =
        length > 0 ? classify_text(reinterpret_cast<const uint8_t *>(bytes), static_cast<size_t>(length))
                   : text_kind::ascii;
    return text_object(kind, bytes, length);
}

int set_attr_value(PyObject *object, PyObject *name, const char *bytes, Py_ssize_t length) {
    if (!object) return -1;
    PyObject *value = build_value(bytes, length);
    if (!value) return -1;
    int result = set_attr_object(object, name, value);
    Py_DECREF(value);
    return result;
}

void store_session_errors(PyObject *session, const char *error_text, int error_number, int error_index) {
    // Written after every exchange, so the names are interned and the usual
    // empty text is one shared object.
    static PyObject *empty_text = nullptr;
    if (!empty_text) empty_text = PyUnicode_FromStringAndSize("", 0);
    PyObject *text_name = interned_name("ErrorStr");
    if (!session || !text_name) return;
    if (error_text[0] == '\0' && empty_text)
        set_attr_object(session, text_name, empty_text);
    else
        set_attr_value(session, text_name, error_text, static_cast<Py_ssize_t>(strlen(error_text)));
    PyObject *number = PyLong_FromLong(error_number);
    if (!number) return;
    set_attr_object(session, interned_name("ErrorNum"), number);
    Py_DECREF(number);
    PyObject *index = PyLong_FromLong(error_index);
    if (!index) return;
    set_attr_object(session, interned_name("ErrorInd"), index);
    Py_DECREF(index);
}

// An attribute of the package (a new reference), or null.
static PyObject *package_attribute(const char *name) {
    PyObject *package = import_package();
    if (!package) return nullptr;
    PyObject *dict = PyModule_GetDict(package);
    PyObject *value = dict ? PyDict_GetItemString(dict, name) : nullptr;
    Py_XINCREF(value);
    Py_DECREF(package);
    return value;
}

// A class of the package, looked up until found and then kept for the life
// of the process; null while the package has none.
static PyTypeObject *package_type(const char *name, PyObject **cache) {
    if (!*cache) {
        *cache = package_attribute(name);
        if (!*cache) PyErr_Clear();
    }
    return *cache && PyType_Check(*cache) ? reinterpret_cast<PyTypeObject *>(*cache) : nullptr;
}

PyObject *varbind_class(void) { return package_attribute("Varbind"); }

// The package's own Varbind class; its four attributes are __slots__, whose
// offsets are read from their member descriptors so that a Varbind of that
// class can be filled with plain stores.
static PyObject *package_varbind = nullptr;
static varbind_slots package_slots{};

static Py_ssize_t slot_offset(PyTypeObject *type, PyObject *name) {
    PyObject *descriptor = PyDict_GetItemWithError(type->tp_dict, name);
    if (!descriptor || Py_TYPE(descriptor) != &PyMemberDescr_Type) return -1;
    PyMemberDef *member = reinterpret_cast<PyMemberDescrObject *>(descriptor)->d_member;
    return member->type == T_OBJECT_EX ? member->offset : -1;
}

// True when a Varbind of the class is all slots: nothing else for an
// allocator to set up.
static bool slots_only(const PyTypeObject *type) {
#ifdef Py_TPFLAGS_MANAGED_DICT
    if (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) return false;
#endif
    return package_slots.ready && type->tp_itemsize == 0 && type->tp_dictoffset == 0 &&
           type->tp_weaklistoffset == 0 && (type->tp_flags & Py_TPFLAGS_HAVE_GC);
}

// The class once found with its slots read; every result asks for it.
static PyTypeObject *package_varbind_known = nullptr;
static bool package_varbind_slots_only = false;

static PyTypeObject *package_varbind_type(void) {
    if (package_varbind_known) return package_varbind_known;
    PyTypeObject *type = package_type("Varbind", &package_varbind);
    const varbind_attr_names *names = varbind_names();
    if (type && names) {
        package_slots.tag = slot_offset(type, names->tag);
        package_slots.iid = slot_offset(type, names->iid);
        package_slots.type = slot_offset(type, names->type);
        package_slots.val = slot_offset(type, names->val);
        package_slots.ready =
            package_slots.tag > 0 && package_slots.iid > 0 && package_slots.type > 0 && package_slots.val > 0;
        if (PyErr_Occurred()) {
            PyErr_Clear();
            package_slots.ready = false;
        }
        package_varbind_slots_only = slots_only(type);
        package_varbind_known = type;
    }
    return type;
}

const varbind_slots *direct_slots(PyObject *varbind) {
    PyTypeObject *type = package_varbind_type();
    if (!package_slots.ready || Py_TYPE(varbind) != type) return nullptr;
    return &package_slots;
}

PyObject *varbind_sequence(PyObject *varlist) {
    // The package's VarList iterates and indexes its `varbinds` list, and
    // nothing else: that list serves directly, without a Python call per
    // item. Any other variable list is used through its own protocols.
    static PyObject *varlist_class = nullptr;
    if (Py_TYPE(varlist) == package_type("VarList", &varlist_class)) {
        PyObject *list = lookup_attr_object(varlist, interned_name("varbinds"));
        if (list && PyList_CheckExact(list)) return list;
        Py_XDECREF(list);
    }
    Py_INCREF(varlist);
    return varlist;
}

PyObject *make_result_varbind(PyObject *cls) {
    // The package's own Varbind class: made without running its __init__,
    // since fill_varbind sets every attribute at once. Its results hold only
    // str, bytes and None, which form no cycle, so they are made without
    // joining the cycle collector's lists at all (instead of joining and
    // being taken off again). Any other class (a subclass with its own
    // constructor) is called as usual.
    PyTypeObject *type = package_varbind_type();
    if (type && cls == reinterpret_cast<PyObject *>(type)) {
        if (!package_varbind_slots_only) return type->tp_alloc(type, 0);
        PyObject *varbind = _PyObject_GC_New(type);
        if (varbind)
            memset(reinterpret_cast<char *>(varbind) + sizeof(PyObject), 0,
                   static_cast<size_t>(type->tp_basicsize) - sizeof(PyObject));
        return varbind;
    }
    return PyObject_CallNoArgs(cls);
}

const varbind_attr_names *varbind_names(void) {
    // Made on first use and kept for the life of the process, like the
    // interpreter's own interned strings.
    static varbind_attr_names names{};
    if (!names.tag) {
        names.tag = PyUnicode_InternFromString("tag");
        names.iid = PyUnicode_InternFromString("iid");
        names.type = PyUnicode_InternFromString("type");
        names.val = PyUnicode_InternFromString("val");
        if (!names.tag || !names.iid || !names.type || !names.val) {
            Py_CLEAR(names.tag);
            Py_CLEAR(names.iid);
            Py_CLEAR(names.type);
            Py_CLEAR(names.val);
            return nullptr;
        }
    }
    return &names;
}
