// The synchronous exchange, the request options shared by the operations,
// and the GET, GETNEXT and GETBULK operations.
#include <cstdlib>

#include "client_intf.h"

// ---- the exchange ----

static void copy_error_text(char *error_text, const char *text) {
    if (!text) return;
    size_t length = strnlen(text, ERR_TEXT_SIZE - 1);
    memcpy(error_text, text, length);
    error_text[length] = '\0';
}

// The variable at request position index (1-based) was left out of a resend:
// its entry leaves the map, so later answers pair with the positions that
// remain.
static void drop_answer_position(answer_map *map, long index) {
    if (!map || index < 1 || static_cast<size_t>(index) > map->count) return;
    size_t at = static_cast<size_t>(index - 1);
    memmove(map->positions + at, map->positions + at + 1, (map->count - at - 1) * sizeof(size_t));
    --map->count;
}

int __send_sync_pdu(void *handle, kestrum_pdu *request, kestrum_pdu **response, long retry_nosuch,
                    char *error_text, int *error_number, int *error_index, answer_map *map, bool release_lock,
                    const overlap_work *work) {
    void (*while_waiting)(void *) = work ? work->run : nullptr;
    void *argument = work ? work->argument : nullptr;
    const int command = request->command;
    *error_number = 0;
    *error_index = 0;
    *response = nullptr;
    error_text[0] = '\0';  // every text written into it ends in a NUL

    if (!handle) {
        if (while_waiting) while_waiting(argument);
        snmp_free_pdu(request);
        *error_index = KESTRUM_ERR_NO_SUCH_SESSION;
        copy_error_text(error_text, snmp_api_errstring(KESTRUM_ERR_NO_SUCH_SESSION));
        return KESTRUM_ERR_NO_SUCH_SESSION;
    }

    bool resent = false;
    for (;;) {
        // Only the engine's records are touched while the lock is released.
        int status;
        if (release_lock) {
            signal_watch watch;
            PyThreadState *thread = PyEval_SaveThread();
            status = snmp_sess_synch_response_overlapped(handle, request, response, while_waiting, argument);
            PyEval_RestoreThread(thread);
        } else {
            status = snmp_sess_synch_response_overlapped(handle, request, response, while_waiting, argument);
        }
        // The overlapped work goes with the first exchange; a resend has none.
        while_waiting = nullptr;

        if (status == 0 && !*response) status = 1;
        if (status == 0) {
            kestrum_pdu *answer = *response;
            if (answer->error_status == 0) return 0;
            if (answer->error_status == 2 && retry_nosuch) {
                kestrum_pdu *next = snmp_fix_pdu(answer, command);
                if (next) {
                    drop_answer_position(map, answer->error_index);
                    snmp_free_pdu(answer);
                    *response = nullptr;
                    request = next;
                    resent = true;
                    continue;
                }
            }
            copy_error_text(error_text, snmp_errstring(answer->error_status));
            *error_number = static_cast<int>(answer->error_status);
            *error_index = static_cast<int>(answer->error_index);
            // After a resend the agent's index counts in the shorter request;
            // report the position in the caller's list instead.
            if (resent && map && answer->error_index >= 1 &&
                static_cast<size_t>(answer->error_index) <= map->count)
                *error_index = static_cast<int>(map->positions[answer->error_index - 1] + 1);
            return static_cast<int>(answer->error_status);
        }
        if (status == 1 || status == 2) {
            char *text = nullptr;
            snmp_sess_error(handle, error_number, error_index, &text);
            if (text) {
                copy_error_text(error_text, text);
                free(text);
            }
            return status;
        }
        copy_error_text(error_text, "send_sync_pdu: unknown status");
        *error_number = kestrum_sess_library_errno(handle);
        return status;
    }
}

// ---- request options and the output-format switch ----

void read_request_options(PyObject *session, request_options *options) {
    long use_long_names = get_attr_long(session, "UseLongNames");
    long use_numeric = get_attr_long(session, "UseNumeric");
    long use_enums = get_attr_long(session, "UseEnums");
    long use_sprint_value = get_attr_long(session, "UseSprintValue");
    options->best_guess = get_attr_long(session, "BestGuess");
    options->retry_nosuch = get_attr_long(session, "RetryNoSuch");
    options->value_style = use_sprint_value ? VALUE_STYLE_LIBRARY
                           : use_enums      ? VALUE_STYLE_ENUMS
                                            : VALUE_STYLE_PLAIN;
    // Numeric names print every label as a number, from the root down.
    if (use_numeric) {
        options->label_flags = LABEL_LONG_NAMES | LABEL_NUMERIC;
        options->output_format = KESTRUM_OID_OUTPUT_NUMERIC;
    } else if (use_long_names) {
        options->label_flags = LABEL_LONG_NAMES;
        options->output_format = KESTRUM_OID_OUTPUT_FULL;
    } else {
        options->label_flags = 0;
        options->output_format = 0;
    }
}

int apply_output_format(int format) {
    int saved = kestrum_ds_get_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT);
    if (format) kestrum_ds_set_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT, format);
    return saved;
}

void restore_output_format(int saved_format) {
    kestrum_ds_set_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT, saved_format);
}

// ---- building a request from a variable list ----

build_result add_varbinds(PyObject *items, kestrum_pdu *request, long best_guess, long verbose,
                          const char *operation, size_t *count) {
    *count = 0;
    const varbind_attr_names *names = varbind_names();
    if (!names) return BUILD_PYTHON_ERROR;
    PyObject *iterator = PyObject_GetIter(items);
    if (!iterator) return BUILD_PYTHON_ERROR;
    kestrum_oid oid[OID_CAPACITY];
    while (PyObject *item = PyIter_Next(iterator)) {
        const char *tag = nullptr, *iid = nullptr;
        size_t length = 0;
        bool known = get_attr_text(item, names->tag, &tag) == 0;
        if (!PyErr_Occurred()) known = get_attr_text(item, names->iid, &iid) == 0 && known;
        if (PyErr_Occurred()) {
            // A tag or iid that is not text: the caller reports the error.
            Py_DECREF(item);
            Py_DECREF(iterator);
            return BUILD_PYTHON_ERROR;
        }
        pattern_refusal refusal;
        if (known) resolve_oid_only(tag, iid, oid, &length, best_guess, &refusal);
        if (refusal.text[0]) {
            raise_pattern_refused(tag, refusal);
            Py_DECREF(item);
            Py_DECREF(iterator);
            return BUILD_PYTHON_ERROR;
        }
        Py_DECREF(item);
        if (length == 0) {
            if (verbose) print_message("error: %s: unknown object ID (%s)", operation, tag ? tag : "<null>");
            Py_DECREF(iterator);
            return BUILD_UNKNOWN_OBJECT;
        }
        snmp_add_null_var(request, oid, length);
        ++*count;
    }
    Py_DECREF(iterator);
    return PyErr_Occurred() ? BUILD_PYTHON_ERROR : BUILD_OK;
}

// ---- GET and GETNEXT ----

// GET and GETNEXT take their two arguments as the interpreter passes them,
// without an argument tuple to build and parse: they are the calls made most.
static PyObject *kestrum_get_or_getnext(PyObject *const *args, Py_ssize_t nargs, int request_type,
                                        const char *entry_name) {
    long verbose = module_verbose();
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "function takes exactly 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    PyObject *session = args[0], *varlist = args[1];
    if (PyErr_Occurred())  // left by the verbosity switch
        return python_error(verbose, "error: get: unknown python error");

    void *handle = get_session_handle(session);
    const char *unused;
    if (get_attr_string(session, "ErrorStr", &unused, nullptr) < 0) return none_unless_error();
    request_options options;
    read_request_options(session, &options);
    if (PyErr_Occurred())  // sess_ptr, ErrorStr or an option of the wrong type
        return python_error(verbose, "error: get: unknown python error");

    owned_ref items{varbind_sequence(varlist)};
    kestrum_pdu *request = snmp_pdu_create(request_type);
    if (!request) return PyErr_NoMemory();
    size_t count;
    switch (add_varbinds(items.object, request, options.best_guess, verbose, "get", &count)) {
        case BUILD_OK:
            break;
        case BUILD_UNKNOWN_OBJECT:
            snmp_free_pdu(request);
            return none_unless_error();
        case BUILD_PYTHON_ERROR:
            snmp_free_pdu(request);
            return python_error(verbose, "error: get: unknown python error");
    }

    position_list positions(count);
    if (!positions.data) {
        snmp_free_pdu(request);
        return PyErr_NoMemory();
    }
    answer_map map{positions.data, count};
    char error_text[ERR_TEXT_SIZE];
    int error_number, error_index;
    kestrum_pdu *response = nullptr;
    __send_sync_pdu(handle, request, &response, options.retry_nosuch, error_text, &error_number, &error_index,
                    &map);
    store_session_errors(session, error_text, error_number, error_index);

    int saved_format = apply_output_format(options.output_format);
    PyObject *result = PyErr_Occurred() ? nullptr : none_tuple(count);
    value_buffer buffer;
    if (result && response) {
        size_t j = 0;
        for (const kestrum_variable *variable = response->variables; variable && j < map.count;
             variable = variable->next, ++j) {
            // Each answer goes to the Varbind it answers; after an agent error
            // the variables from the one it names on are not answers.
            size_t position = map.positions[j];
            if (error_index > 0 && position >= static_cast<size_t>(error_index - 1)) continue;
            PyObject *varbind = PySequence_GetItem(items.object, static_cast<Py_ssize_t>(position));
            if (!varbind) PyErr_Clear();
            PyObject *value = nullptr;
            int type = varbind ? fill_varbind(varbind, variable, options, &buffer, &value) : 0;
            Py_XDECREF(varbind);
            if (PyErr_Occurred()) {
                Py_XDECREF(value);
                break;
            }
            if (type == 0) {
                print_message("%s: bad varbind (%d)\n", entry_name, static_cast<int>(position));
                Py_XDECREF(value);
            } else if (type == KESTRUM_MIB_TYPE_NOSUCHOBJECT || type == KESTRUM_MIB_TYPE_NOSUCHINSTANCE ||
                       type == KESTRUM_MIB_TYPE_ENDOFMIBVIEW) {
                Py_XDECREF(value);
            } else if (value) {
                tuple_store(result, position, value);
            }
        }
    }
    restore_output_format(saved_format);
    snmp_free_pdu(response);
    if (PyErr_Occurred()) {
        Py_XDECREF(result);
        return nullptr;
    }
    return result;
}

PyObject *kestrum_get(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return kestrum_get_or_getnext(args, nargs, KESTRUM_PDU_GET, "kestrum_get");
}

PyObject *kestrum_getnext(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return kestrum_get_or_getnext(args, nargs, KESTRUM_PDU_GETNEXT, "kestrum_getnext");
}

// ---- GETBULK ----

PyObject *kestrum_getbulk(PyObject *, PyObject *args) {
    long verbose = module_verbose();
    PyObject *session, *varlist;
    int non_repeaters, max_repetitions;
    if (!PyArg_ParseTuple(args, "OiiO", &session, &non_repeaters, &max_repetitions, &varlist)) return nullptr;
    if (PyErr_Occurred()) return python_error(verbose, "error: get: unknown python error");
    PyObject *varbinds = PyObject_GetAttrString(varlist, "varbinds");
    if (!varbinds) return python_error(verbose, "error: getbulk response processing: unknown python error");

    void *handle = get_session_handle(session);
    const char *unused;
    if (get_attr_string(session, "ErrorStr", &unused, nullptr) < 0) {
        Py_DECREF(varbinds);
        return none_unless_error();
    }
    request_options options;
    read_request_options(session, &options);
    if (PyErr_Occurred()) {
        Py_DECREF(varbinds);
        return python_error(verbose, "error: get: unknown python error");
    }

    kestrum_pdu *request = snmp_pdu_create(KESTRUM_PDU_GETBULK);
    if (!request) {
        Py_DECREF(varbinds);
        return PyErr_NoMemory();
    }
    request->error_status = non_repeaters;
    request->error_index = max_repetitions;
    size_t count;
    switch (add_varbinds(varbinds, request, options.best_guess, verbose, "get", &count)) {
        case BUILD_OK:
            break;
        case BUILD_UNKNOWN_OBJECT:
            snmp_free_pdu(request);
            Py_DECREF(varbinds);
            return none_unless_error();
        case BUILD_PYTHON_ERROR:
            snmp_free_pdu(request);
            Py_DECREF(varbinds);
            return python_error(verbose, "error: get: unknown python error");
    }

    char error_text[ERR_TEXT_SIZE];
    int error_number, error_index;
    kestrum_pdu *response = nullptr;
    __send_sync_pdu(handle, request, &response, options.retry_nosuch, error_text, &error_number, &error_index,
                    nullptr);
    store_session_errors(session, error_text, error_number, error_index);

    int saved_format = apply_output_format(options.output_format);
    // The tuple is made at its final size: one slot per answer variable.
    size_t answers = 0;
    for (const kestrum_variable *variable = response ? response->variables : nullptr; variable;
         variable = variable->next)
        ++answers;
    PyObject *result = PyErr_Occurred() ? nullptr : none_tuple(answers);
    value_buffer buffer;

    if (result && answers > 0) {
        Py_ssize_t old_length = PySequence_Size(varbinds);
        if (old_length < 0 || PySequence_DelSlice(varbinds, 0, old_length) < 0) {
            if (verbose) print_message("error: bulk: deleting old varbinds failed\n");
            restore_output_format(saved_format);
            snmp_free_pdu(response);
            Py_DECREF(varbinds);
            Py_DECREF(result);
            return nullptr;
        }
        PyObject *cls = varbind_class();
        size_t i = 0;
        for (const kestrum_variable *variable = response->variables; variable && !PyErr_Occurred();
             variable = variable->next, ++i) {
            PyObject *varbind = cls ? make_result_varbind(cls) : nullptr;
            PyObject *value = nullptr;
            int type = varbind ? fill_varbind(varbind, variable, options, &buffer, &value, true) : 0;
            if (type == 0 || !value) {
                PyList_Append(varbinds, Py_None);
                Py_XDECREF(value);
            } else {
                PyList_Append(varbinds, varbind);
                tuple_store(result, i, value);
            }
            Py_XDECREF(varbind);
        }
        Py_XDECREF(cls);
    }

    restore_output_format(saved_format);
    snmp_free_pdu(response);
    Py_DECREF(varbinds);
    if (PyErr_Occurred()) {
        if (verbose) print_message("error: getbulk response processing: unknown python error");
        Py_XDECREF(result);
        return nullptr;
    }
    return result;
}
