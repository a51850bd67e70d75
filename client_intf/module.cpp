// The module frame: definition, method table, the one-time start-up of the
// engine, and the helpers through which every entry reads and writes the
// attributes of Python objects.
#include <cstdarg>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "client_intf.h"
// After Python.h (from client_intf.h): the slot kinds of member descriptors.
#include <structmember.h>

module_state process_state{};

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
    {"gather", kestrum_gather_requests, METH_VARARGS, "perform many SNMP operations together."},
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
    process_state.library_initialised = true;
    kestrum_ds_set_boolean(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_QUICK_PRINT, 1);
    snmp_enable_stderrlog();
    init_snmp(application_name);
    kestrum_ds_set_boolean(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_DONT_BREAKDOWN_OIDS, 1);
    kestrum_ds_set_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT, KESTRUM_OID_OUTPUT_SUFFIX);
    install_interrupt_check();
}

void print_message(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
    fflush(stdout);
}

// The attribute, or null when the object has none. One lookup instead of a
// has-then-get pair; like the pair, it swallows the error of a failed lookup,
// and leaves an error raised earlier in the call pending for the caller (the
// lookup runs between a fetch and a restore of it).
static PyObject *lookup_attr_object(PyObject *object, PyObject *name) {
    if (!object) return nullptr;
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
    // address, so that no lookup hashes a new string. Open addressing on the
    // address: a probe or two per name.
    constexpr size_t slots = module_state::INTERNED_SLOTS;
    module_state::interned_entry *table = process_state.interned;
    size_t at = (reinterpret_cast<uintptr_t>(name) >> 3) % slots;
    for (; table[at].literal; at = (at + 1) % slots)
        if (table[at].literal == name) return table[at].object;
    PyObject *object = PyUnicode_InternFromString(name);
    if (object && process_state.interned_used < slots / 2) {
        table[at] = {name, object};
        ++process_state.interned_used;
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
    PyObject *&name = process_state.package_name;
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
    PyObject *&namespace_dict = process_state.package_namespace;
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

// The locale's classes of bytes for the text-or-bytes rule, read once: the
// test runs on every byte of every value.
static const module_state::byte_classes &text_classes(void) {
    module_state::byte_classes &classes = process_state.text_classes;
    if (!classes.ready) {
        // Printable ASCII (0x20 to 0x7e) is safe in every locale; checked,
        // since the many-at-a-time test below relies on it.
        classes.ascii_printable_safe = true;
        for (int c = 0; c < 256; ++c) classes.safe[c] = isprint(c) || isspace(c);
        for (int c = 0x20; c < 0x7f; ++c)
            classes.ascii_printable_safe = classes.ascii_printable_safe && classes.safe[c];
        classes.ready = true;
    }
    return classes;
}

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
    const module_state::byte_classes &classes = text_classes();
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
    if (length <= 0) return empty_text();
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
    int result = PyObject_SetAttr(object, name, value);
    Py_DECREF(value);
    return result;
}

PyObject *empty_text(void) {
    PyObject *&empty = process_state.empty_text;
    if (!empty) empty = PyUnicode_New(0, 0);
    Py_XINCREF(empty);
    return empty;
}

static void store_error_attributes(PyObject *session, const char *error_text, int error_number,
                                   int error_index) {
    PyObject *text_name = interned_name("ErrorStr");
    if (!session || !text_name) return;
    if (error_text[0] == '\0') {
        // The usual empty text is one shared object.
        if (PyObject *empty = empty_text()) {
            PyObject_SetAttr(session, text_name, empty);
            Py_DECREF(empty);
        }
    } else {
        set_attr_value(session, text_name, error_text, static_cast<Py_ssize_t>(strlen(error_text)));
    }
    PyObject *number = PyLong_FromLong(error_number);
    if (!number) return;
    PyObject_SetAttr(session, interned_name("ErrorNum"), number);
    Py_DECREF(number);
    PyObject *index = PyLong_FromLong(error_index);
    if (!index) return;
    PyObject_SetAttr(session, interned_name("ErrorInd"), index);
    Py_DECREF(index);
}

void store_session_errors(PyObject *session, const char *error_text, int error_number, int error_index) {
    // An error pending from the request (a signal handler's exception, or
    // one raised while results were made) is kept aside while the attributes
    // are written, since Python code may run there that must not find it,
    // and stays the one the request returns with.
    PyObject *error_type, *error_value, *error_traceback;
    PyErr_Fetch(&error_type, &error_value, &error_traceback);
    store_error_attributes(session, error_text, error_number, error_index);
    if (error_type) {
        PyErr_Clear();
        PyErr_Restore(error_type, error_value, error_traceback);
    }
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

// The package's own Varbind class keeps its four attributes in __slots__:
// the member descriptor of one (a new reference), or null.
static PyObject *slot_descriptor(PyTypeObject *type, PyObject *name) {
    PyObject *descriptor = PyObject_GetAttr(reinterpret_cast<PyObject *>(type), name);
    if (!descriptor) {
        PyErr_Clear();
        return nullptr;
    }
    if (Py_TYPE(descriptor) == &PyMemberDescr_Type) return descriptor;
    Py_DECREF(descriptor);
    return nullptr;
}

// Where an instance keeps the slot a member descriptor stands for, when it
// is an object slot that may be written (a __slots__ entry); -1 otherwise.
static Py_ssize_t slot_offset(PyObject *descriptor) {
    if (!descriptor) return -1;
    const PyMemberDef *member = reinterpret_cast<PyMemberDescrObject *>(descriptor)->d_member;
#ifdef Py_T_OBJECT_EX
    constexpr int object_slot = Py_T_OBJECT_EX;
#else
    constexpr int object_slot = T_OBJECT_EX;
#endif
#ifdef Py_READONLY
    constexpr int read_only = Py_READONLY;
#else
    constexpr int read_only = READONLY;
#endif
    if (member->type != object_slot || (member->flags & read_only) || member->offset <= 0) return -1;
    return member->offset;
}

// The class once found, with its slots; every result asks for it.
static PyTypeObject *package_varbind_type(void) {
    module_state &state = process_state;
    if (state.varbind_type) return state.varbind_type;
    PyTypeObject *type = package_type("Varbind", &state.varbind_class);
    const varbind_attr_names *names = varbind_names();
    if (type && names) {
        varbind_slots &slots = state.varbind_slots_found;
        slots.tag = slot_descriptor(type, names->tag);
        slots.iid = slot_descriptor(type, names->iid);
        slots.type = slot_descriptor(type, names->type);
        slots.val = slot_descriptor(type, names->val);
        slots.tag_at = slot_offset(slots.tag);
        slots.iid_at = slot_offset(slots.iid);
        slots.type_at = slot_offset(slots.type);
        slots.val_at = slot_offset(slots.val);
        slots.ready = slots.tag_at > 0 && slots.iid_at > 0 && slots.type_at > 0 && slots.val_at > 0;
        state.varbind_type = type;
    }
    return type;
}

const varbind_slots *direct_slots(PyObject *varbind) {
    PyTypeObject *type = package_varbind_type();
    if (!process_state.varbind_slots_found.ready || Py_TYPE(varbind) != type) return nullptr;
    return &process_state.varbind_slots_found;
}

PyObject *varbind_sequence(PyObject *varlist) {
    // The package's VarList iterates and indexes its `varbinds` list, and
    // nothing else: that list serves directly, without a Python call per
    // item. Any other variable list is used through its own protocols.
    if (Py_TYPE(varlist) == package_type("VarList", &process_state.varlist_class)) {
        PyObject *list = lookup_attr_object(varlist, interned_name("varbinds"));
        if (list && PyList_CheckExact(list)) return list;
        Py_XDECREF(list);
    }
    Py_INCREF(varlist);
    return varlist;
}

PyObject *make_result_varbind(PyObject *cls) {
    // The package's own Varbind class is made without running its __init__,
    // since fill_varbind sets every attribute at once. Any other class (a
    // subclass with its own constructor) is called as usual.
    PyTypeObject *type = package_varbind_type();
    if (type && cls == reinterpret_cast<PyObject *>(type)) return type->tp_alloc(type, 0);
    return PyObject_CallNoArgs(cls);
}

bool is_package_varbind_class(PyObject *cls) {
    PyTypeObject *type = package_varbind_type();
    return type && cls == reinterpret_cast<PyObject *>(type);
}

const varbind_attr_names *varbind_names(void) {
    varbind_attr_names &names = process_state.varbind_names;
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
