// kestrum.mib_intf: the MIB tree for people looking names up.
//
// A small module of its own beside client_intf, whose nine functions stay as
// they are. It links its own copy of the engine and loads the MIB modules
// itself, from the same configuration (MIBDIRS, MIBS, the configuration
// files) and by the same rules, at its first call; a process that only
// looks names up opens no session. Names resolve as in requests: exact,
// or with best guess 1 (a regular expression over every label) or 2 (a
// label or MODULE::label looked up directly).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "kestrum/kestrum.h"
#include "oid_text.h"

namespace {

constexpr long kBestGuessPattern = 1;
constexpr long kBestGuessDirect = 2;

void discard_log(int, const char *) {}

// Loads the MIB modules once. The load's problems are in the report, so
// they are not printed here as well. init_snmp runs once and makes a
// second caller wait until the first is done, so every thread that gets
// past this sees the loaded tree.
void start_library() {
    static std::atomic<bool> started{false};
    if (started.load(std::memory_order_acquire)) return;
    kestrum_set_log_handler(discard_log);
    PyThreadState *state = PyEval_SaveThread();
    init_snmp("python");
    PyEval_RestoreThread(state);
    started.store(true, std::memory_order_release);
}

// Text to OID by the rules of requests; false when the name is unknown.
bool resolve(const char *text, long best_guess, kestrum_oid *oid, size_t *length) {
    *length = 0;
    const bool guessing = best_guess == kBestGuessPattern || best_guess == kBestGuessDirect;
    if (guessing || std::strpbrk(text, ".:") != nullptr) {
        int numeric = scan_numeric_oid(text, oid, length, KESTRUM_MAX_OID_LEN);
        if (numeric < 0) return false;
        if (numeric == 1) return *length > 0;
        *length = KESTRUM_MAX_OID_LEN;
        if (best_guess == kBestGuessDirect) return get_node(text, oid, length) != 0;
        if (best_guess == kBestGuessPattern) {
            clear_tree_flags(get_tree_head());
            return get_wild_node(text, oid, length) != 0;
        }
        return read_objid(text, oid, length) != 0;
    }
    kestrum_mib_node *node = find_node(text, get_tree_head());
    if (node == nullptr) return false;
    size_t depth = 0;
    for (const kestrum_mib_node *n = node; n != nullptr; n = n->parent)
        if (++depth > KESTRUM_MAX_OID_LEN) return false;
    *length = depth;
    for (const kestrum_mib_node *n = node; n != nullptr; n = n->parent) oid[--depth] = n->subid;
    return true;
}

PyObject *text_or_none(const char *text) {
    if (text == nullptr) Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
}

const char *access_word(int access) {
    switch (access) {
        case KESTRUM_MIB_ACCESS_NOT_ACCESSIBLE:
            return "not-accessible";
        case KESTRUM_MIB_ACCESS_NOTIFY:
            return "accessible-for-notify";
        case KESTRUM_MIB_ACCESS_READ_ONLY:
            return "read-only";
        case KESTRUM_MIB_ACCESS_READ_WRITE:
            return "read-write";
        case KESTRUM_MIB_ACCESS_READ_CREATE:
            return "read-create";
        default:
            return nullptr;
    }
}

const char *status_word(int status) {
    switch (status) {
        case KESTRUM_MIB_STATUS_CURRENT:
            return "current";
        case KESTRUM_MIB_STATUS_DEPRECATED:
            return "deprecated";
        case KESTRUM_MIB_STATUS_MANDATORY:
            return "mandatory";
        case KESTRUM_MIB_STATUS_OPTIONAL:
            return "optional";
        case KESTRUM_MIB_STATUS_OBSOLETE:
            return "obsolete";
        default:
            return nullptr;
    }
}

const char *kind_word(int kind) {
    static const char *const words[] = {nullptr,  "node",         "scalar", "table",      "row",
                                        "column", "notification", "group",  "compliance", "capabilities"};
    return kind > 0 && kind < static_cast<int>(sizeof words / sizeof words[0]) ? words[kind] : nullptr;
}

// Builds a dict from name/value pairs; the values' references are taken over.
PyObject *make_dict(std::initializer_list<std::pair<const char *, PyObject *>> items) {
    PyObject *dict = PyDict_New();
    bool ok = dict != nullptr;
    for (const auto &[name, value] : items) {
        if (ok && (value == nullptr || PyDict_SetItemString(dict, name, value) != 0)) ok = false;
        Py_XDECREF(value);
    }
    if (!ok) Py_CLEAR(dict);
    return dict;
}

PyObject *oid_tuple(const kestrum_oid *oid, size_t length) {
    PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(length));
    if (tuple == nullptr) return nullptr;
    for (size_t i = 0; i < length; ++i) {
        PyObject *number = PyLong_FromUnsignedLong(oid[i]);
        if (number == nullptr) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), number);
    }
    return tuple;
}

PyObject *string_list(const char *const *texts, size_t count) {
    PyObject *list = PyList_New(0);
    for (size_t i = 0; list != nullptr && i < count; ++i) {
        PyObject *text = text_or_none(texts[i]);
        if (text == nullptr || PyList_Append(list, text) != 0) Py_CLEAR(list);
        Py_XDECREF(text);
    }
    return list;
}

// The node's labels from the top of the tree down to it.
PyObject *label_path(const kestrum_mib_node *node) {
    PyObject *list = PyList_New(0);
    for (const kestrum_mib_node *n = node; list != nullptr && n != nullptr; n = n->parent) {
        PyObject *label = text_or_none(n->label);
        if (label == nullptr || PyList_Insert(list, 0, label) != 0) Py_CLEAR(list);
        Py_XDECREF(label);
    }
    return list;
}

PyObject *enum_list(const kestrum_mib_enum *entry) {
    PyObject *list = PyList_New(0);
    for (; list != nullptr && entry != nullptr; entry = entry->next) {
        PyObject *pair = Py_BuildValue("(iN)", entry->value, text_or_none(entry->label));
        if (pair == nullptr || PyList_Append(list, pair) != 0) Py_CLEAR(list);
        Py_XDECREF(pair);
    }
    return list;
}

// lookup(name, best_guess) -> dict, or None for a name the tree does not know.
PyObject *mib_lookup(PyObject *, PyObject *args) {
    const char *text = nullptr;
    long best_guess = 0;
    if (!PyArg_ParseTuple(args, "s|l", &text, &best_guess)) return nullptr;
    start_library();
    kestrum_oid oid[KESTRUM_MAX_OID_LEN];
    size_t length = 0;
    if (!resolve(text, best_guess, oid, &length)) Py_RETURN_NONE;
    const kestrum_mib_node *node = get_tree(oid, length, get_tree_head());
    if (node == nullptr) {
        return make_dict({{"oid", oid_tuple(oid, length)}, {"node_length", PyLong_FromLong(0)}});
    }
    size_t node_length = 0;
    for (const kestrum_mib_node *n = node; n != nullptr; n = n->parent) ++node_length;
    kestrum_mib_definition definition{};
    kestrum_mib_describe(node, &definition);
    return make_dict({
        {"oid", oid_tuple(oid, length)},
        {"node_length", PyLong_FromSize_t(node_length)},
        {"labels", label_path(node)},
        {"module", text_or_none(node->module)},
        {"type", PyLong_FromLong(node->type)},
        {"syntax", text_or_none(definition.syntax)},
        {"kind", text_or_none(kind_word(definition.kind))},
        {"access", text_or_none(access_word(node->access))},
        {"status", text_or_none(status_word(definition.status))},
        {"enums", enum_list(node->enums)},
        {"display_hint", text_or_none(node->display_hint)},
        {"units", text_or_none(node->units)},
        {"indexes", string_list(definition.indexes, definition.index_count)},
        {"implied", PyBool_FromLong(definition.implied)},
        {"augments", text_or_none(definition.augments)},
    });
}

PyObject *module_entries(const kestrum_mib_module_entry *entries, size_t count) {
    PyObject *list = PyList_New(0);
    for (size_t i = 0; list != nullptr && i < count; ++i) {
        PyObject *entry = Py_BuildValue("(NNN)", text_or_none(entries[i].module),
                                        text_or_none(entries[i].path), text_or_none(entries[i].reason));
        if (entry == nullptr || PyList_Append(list, entry) != 0) Py_CLEAR(list);
        Py_XDECREF(entry);
    }
    return list;
}

// report() -> dict: what the loading of the MIB modules did.
PyObject *mib_report(PyObject *, PyObject *) {
    start_library();
    const kestrum_mib_load_report *report = kestrum_mib_report();
    if (report == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the MIB modules could not be loaded");
        return nullptr;
    }
    return make_dict({
        {"folders", string_list(report->folders, report->folder_count)},
        {"loaded", module_entries(report->loaded, report->loaded_count)},
        {"failed", module_entries(report->failed, report->failed_count)},
        {"missing_defaults", string_list(report->missing_defaults, report->missing_default_count)},
        {"problems", string_list(report->problems, report->problem_count)},
    });
}

PyMethodDef mib_intf_methods[] = {
    {"lookup", mib_lookup, METH_VARARGS,
     "lookup(name, best_guess=0): the OID of a name and the definition the MIB tree holds, or None."},
    {"report", mib_report, METH_NOARGS,
     "report(): the MIB folders searched, the modules loaded and their files, the failures."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef mib_intf_module = {
    PyModuleDef_HEAD_INIT,
    "mib_intf",
    "The MIB tree for lookups by people.",
    -1,
    mib_intf_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_mib_intf(void) { return PyModule_Create(&mib_intf_module); }
