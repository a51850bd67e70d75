// The synchronous exchange, the request options shared by the operations,
// and the GET, GETNEXT and GETBULK operations.
#include <cstdlib>

#include "client_intf.h"

// ---- the exchange ----

static void copy_error_text(char *error_text, const char *text) {
    // A null text leaves the buffer as it was, so both callers store an empty string first. The
    // buffer must hold ERR_TEXT_SIZE bytes; longer text is cut to ERR_TEXT_SIZE - 1 bytes plus the
    // NUL.
    if (!text) return;
    size_t length = strnlen(text, ERR_TEXT_SIZE - 1);
    memcpy(error_text, text, length);
    error_text[length] = '\0';
}

// The variable at request position index (1-based) was left out of a resend:
// its entry leaves the map, so later answers pair with the positions that
// remain.
static void drop_answer_position(answer_map *map, long index) {
    // The sign is tested before the cast, so a zero or negative index cannot turn into a huge
    // size_t. With no map, or an index outside it, nothing changes.
    if (!map || index < 1 || static_cast<size_t>(index) > map->count) return;
    size_t at = static_cast<size_t>(index - 1);
    // With positions {0, 1, 2, 3} and index 2, at is 1 and 4 - 1 - 1 = 2 entries move down,
    // leaving {0, 2, 3}. For the last entry the length is zero and just the count drops.
    memmove(map->positions + at, map->positions + at + 1, (map->count - at - 1) * sizeof(size_t));
    --map->count;
}

// Decides what follows one exchange. A non-null return is the next request to send: the old answer
// has been freed and *response is null. A null return ends the operation: *result holds its
// status, and whatever is in *response still belongs to the caller.
kestrum_pdu *judge_exchange(void *handle, int status, kestrum_pdu **response, exchange_progress &progress,
                            char *error_text, int *error_number, int *error_index, int *result) {
    *error_number = 0;
    *error_index = 0;
    error_text[0] = '\0';  // every text written into it ends in a NUL
    // Success without an answer is turned into a failure here, because the branch below
    // dereferences the answer.
    if (status == 0 && !*response) status = 1;
    if (status == 0) {
        kestrum_pdu *answer = *response;
        *result = static_cast<int>(answer->error_status);
        if (answer->error_status == 0) return nullptr;
        // 2 is noSuchName, with which an agent refuses a whole request because of one variable. If
        // no reduced request can be made, control falls through and the refusal is reported like
        // any other agent error.
        if (answer->error_status == 2 && progress.retry_nosuch) {
            kestrum_pdu *next = snmp_fix_pdu(answer, progress.command);
            if (next) {
                // This reads error_index from the answer, so it must come before the answer is
                // freed. The map shrinks in step with the request, which keeps the agent's index
                // valid for it through several resends.
                drop_answer_position(progress.map, answer->error_index);
                snmp_free_pdu(answer);
                *response = nullptr;
                progress.resent = true;
                return next;
            }
        }
        // For example, with positions {0, 2, 3} left after a resend, an agent index of 2 becomes
        // positions[1] + 1 = 3, the third entry of the caller's list. Without a resend or a map,
        // the agent's index is passed on unchanged.
        answer_map *map = progress.map;
        copy_error_text(error_text, snmp_errstring(answer->error_status));
        *error_number = static_cast<int>(answer->error_status);
        *error_index = static_cast<int>(answer->error_index);
        // After a resend the agent's index counts in the shorter request;
        // report the position in the caller's list instead.
        if (progress.resent && map && answer->error_index >= 1 &&
            static_cast<size_t>(answer->error_index) <= map->count)
            *error_index = static_cast<int>(map->positions[answer->error_index - 1] + 1);
        // The answer is not freed on an agent error: finish_get still uses the variables before
        // the one the error names.
        return nullptr;
    }
    *result = status;
    // For these two statuses the session holds the details. The text it hands back is a separate
    // allocation, which must be freed here once copied.
    if (status == 1 || status == 2) {
        char *text = nullptr;
        snmp_sess_error(handle, error_number, error_index, &text);
        if (text) {
            copy_error_text(error_text, text);
            free(text);
        }
        return nullptr;
    }
    copy_error_text(error_text, "send_sync_pdu: unknown status");
    *error_number = kestrum_sess_library_errno(handle);
    return nullptr;
}

// Stands in for an exchange when there is no session handle. It takes over the request and frees
// it, and the error code goes into *error_index and the return value, while *error_number stays 0.
int no_session_outcome(kestrum_pdu *request, char *error_text, int *error_number, int *error_index) {
    snmp_free_pdu(request);
    *error_number = 0;
    *error_index = KESTRUM_ERR_NO_SUCH_SESSION;
    error_text[0] = '\0';
    copy_error_text(error_text, snmp_api_errstring(KESTRUM_ERR_NO_SUCH_SESSION));
    return KESTRUM_ERR_NO_SUCH_SESSION;
}

// Repeats send and judge until judge_exchange has no further request. The request is taken over
// even when the handle is null, so the caller must not free it; the answer left in *response is
// the caller's to free.
int __send_sync_pdu(void *handle, kestrum_pdu *request, kestrum_pdu **response, long retry_nosuch,
                    char *error_text, int *error_number, int *error_index, answer_map *map, bool release_lock,
                    const overlap_work *work) {
    void (*while_waiting)(void *) = work ? work->run : nullptr;
    void *argument = work ? work->argument : nullptr;
    *response = nullptr;

    if (!handle) {
        // The work is run even though nothing is sent, so a caller that passed some can count on
        // it having been done.
        if (while_waiting) while_waiting(argument);
        return no_session_outcome(request, error_text, error_number, error_index);
    }

    // Lives outside the loop because the resent flag and the shrinking map must carry over from
    // one resend to the next.
    exchange_progress progress{request->command, retry_nosuch, false, map};
    for (;;) {
        // Only the engine's records are touched while the lock is released.
        int status;
        if (release_lock) {
            // Declared before the lock is released and destroyed at the end of this block, after
            // the lock is back, so both its ends run with the interpreter lock held.
            signal_watch watch;
            PyThreadState *thread = PyEval_SaveThread();
            // The interpreter lock is not held during this call, so work run from inside it must
            // not touch Python objects.
            status = snmp_sess_synch_response_overlapped(handle, request, response, while_waiting, argument);
            PyEval_RestoreThread(thread);
        } else {
            status = snmp_sess_synch_response_overlapped(handle, request, response, while_waiting, argument);
        }
        // The overlapped work goes with the first exchange; a resend has none.
        while_waiting = nullptr;
        int result = 0;
        request = judge_exchange(handle, status, response, progress, error_text, error_number, error_index,
                                 &result);
        if (!request) return result;
    }
}

// ---- request options and the output-format switch ----

void read_request_options(PyObject *session, request_options *options) {
    // Nothing is checked between these reads. A failed one leaves its Python error pending, and
    // read_session tests for that once after the last.
    long use_long_names = get_attr_long(session, "UseLongNames");
    long use_numeric = get_attr_long(session, "UseNumeric");
    long use_enums = get_attr_long(session, "UseEnums");
    long use_sprint_value = get_attr_long(session, "UseSprintValue");
    options->best_guess = get_attr_long(session, "BestGuess");
    options->retry_nosuch = get_attr_long(session, "RetryNoSuch");
    // UseSprintValue wins over UseEnums when both are set.
    options->value_style = use_sprint_value ? VALUE_STYLE_LIBRARY
                           : use_enums      ? VALUE_STYLE_ENUMS
                                            : VALUE_STYLE_PLAIN;
    // Numeric names print every label as a number, from the root down.
    if (use_numeric) {
        // UseNumeric wins over UseLongNames and brings the long-names flag with it.
        options->label_flags = LABEL_LONG_NAMES | LABEL_NUMERIC;
        options->output_format = KESTRUM_OID_OUTPUT_NUMERIC;
    } else if (use_long_names) {
        options->label_flags = LABEL_LONG_NAMES;
        options->output_format = KESTRUM_OID_OUTPUT_FULL;
    } else {
        options->label_flags = 0;
        // Zero means no format of its own: apply_output_format then leaves the library's setting
        // alone.
        options->output_format = 0;
    }
}

int library_output_format() {
    return kestrum_ds_get_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT);
}

int apply_output_format(int format) {
    // The current format is returned even when nothing is changed, so callers can hand it to
    // restore_output_format without testing. The setting belongs to the library, not to one
    // request, so each path out of a caller must put it back.
    int saved = library_output_format();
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
    // Variables are added in list order, and *count tells how many were added. On failure the
    // request keeps those added so far and still belongs to the caller.
    const varbind_attr_names *names = varbind_names();
    if (!names) return BUILD_PYTHON_ERROR;
    PyObject *iterator = PyObject_GetIter(items);
    if (!iterator) return BUILD_PYTHON_ERROR;
    kestrum_oid oid[OID_CAPACITY];
    while (PyObject *item = PyIter_Next(iterator)) {
        const char *tag = nullptr, *iid = nullptr;
        size_t length = 0;
        bool known = get_attr_text(item, names->tag, &tag) == 0;
        // The iid is read even when the tag is missing, but not while an error is pending. Both
        // must be present for the name to be resolved; otherwise length stays 0 and the item
        // counts as unknown.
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
            // No Python exception is set for an unknown object. The prepare functions turn this
            // result into NOT_SENT, which is how the call comes to return None instead of raising.
            return BUILD_UNKNOWN_OBJECT;
        }
        snmp_add_null_var(request, oid, length);
        ++*count;
    }
    Py_DECREF(iterator);
    // PyIter_Next returns null both at the end and on failure; a pending exception is what tells
    // the two apart.
    return PyErr_Occurred() ? BUILD_PYTHON_ERROR : BUILD_OK;
}

// ---- GET and GETNEXT ----

// Reads the session's options before a request: false when one is of the
// wrong type (a Python error is pending) or the session has no ErrorStr
// (*not_sent: the result is None, or the error pending).
static bool read_session(PyObject *session, prepared_request &out, bool *not_sent) {
    *not_sent = false;
    out.session = session;
    // A null handle is not refused here. The request is still built, and __send_sync_pdu then
    // reports the missing session.
    out.handle = get_session_handle(session);
    const char *unused;
    // Only the presence of the attribute matters; its text is not used.
    if (get_attr_string(session, "ErrorStr", &unused, nullptr) < 0) {
        *not_sent = true;
        return false;
    }
    read_request_options(session, &out.options);
    return !PyErr_Occurred();  // sess_ptr, ErrorStr or an option of the wrong type
}

// The message is extra output for verbose mode. The Python exception stays pending and is what the
// caller of the operation sees.
static build_stage prepare_failed(long verbose, const char *message) {
    if (verbose) print_message("%s", message);
    return PREPARE_FAILED;
}

// Fills out in the order the steps depend on each other. Nothing is released on failure: the items
// and a partly built request stay in out.
build_stage prepare_get(PyObject *session, PyObject *varlist, int command, prepared_request &out) {
    long verbose = out.verbose = module_verbose();
    out.command = command;
    if (PyErr_Occurred())  // left by the verbosity switch
        return prepare_failed(verbose, "error: get: unknown python error");
    bool not_sent;
    if (!read_session(session, out, &not_sent))
        return not_sent ? NOT_SENT : prepare_failed(verbose, "error: get: unknown python error");

    out.items = varbind_sequence(varlist);
    out.request = snmp_pdu_create(command);
    if (!out.request) {
        PyErr_NoMemory();
        return PREPARE_FAILED;
    }
    switch (add_varbinds(out.items, out.request, out.options.best_guess, verbose, "get", &out.count)) {
        case BUILD_OK:
            break;
        case BUILD_UNKNOWN_OBJECT:
            return NOT_SENT;
        case BUILD_PYTHON_ERROR:
            return prepare_failed(verbose, "error: get: unknown python error");
    }
    // The positions can be sized only now that add_varbinds has counted the variables.
    if (!out.positions.reset(out.count)) {
        PyErr_NoMemory();
        return PREPARE_FAILED;
    }
    // The map points into out.positions, so out must stay alive during the exchange. Resends
    // shrink map.count, while out.count keeps the full length that finish_get needs for its tuple.
    out.map = {out.positions.data, out.count};
    return PREPARED;
}

static PyObject *finish_get(prepared_request &p, request_outcome &o) {
    const char *entry_name = p.command == KESTRUM_PDU_GET ? "kestrum_get" : "kestrum_getnext";
    int saved_format = apply_output_format(p.options.output_format);
    // The result starts as a tuple of None, one slot per requested variable, so those dropped or
    // unanswered need no handling. If the second of three was dropped, positions is {0, 2}: the
    // second answer goes to slot 2 and slot 1 stays None.
    PyObject *result = PyErr_Occurred() ? nullptr : none_tuple(p.count);
    value_buffer buffer;
    const answer_map &map = p.map;
    if (result && o.response) {
        size_t j = 0;
        for (const kestrum_variable *variable = o.response->variables; variable && j < map.count;
             variable = variable->next, ++j) {
            // Each answer goes to the Varbind it answers; after an agent error
            // the variables from the one it names on are not answers.
            size_t position = map.positions[j];
            // The comparison uses position, not j, because judge_exchange has already translated
            // error_index to the caller's list. An error_index of 3 lets positions 0 and 1 through
            // and skips 2 and above.
            if (o.error_index > 0 && position >= static_cast<size_t>(o.error_index - 1)) continue;
            PyObject *varbind = PySequence_GetItem(p.items, static_cast<Py_ssize_t>(position));
            // An entry that can no longer be fetched is reported below as a bad varbind instead of
            // failing the whole call.
            if (!varbind) PyErr_Clear();
            PyObject *value = nullptr;
            int type = varbind ? fill_varbind(varbind, variable, p.options, &buffer, &value) : 0;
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
    // Restored before the error check, so the success and failure returns are both covered.
    restore_output_format(saved_format);
    if (PyErr_Occurred()) {
        Py_XDECREF(result);
        return nullptr;
    }
    return result;
}

// ---- GETBULK ----

build_stage prepare_getbulk(PyObject *session, int non_repeaters, int max_repetitions, PyObject *varlist,
                            prepared_request &out) {
    long verbose = out.verbose = module_verbose();
    out.command = KESTRUM_PDU_GETBULK;
    if (PyErr_Occurred()) return prepare_failed(verbose, "error: get: unknown python error");
    // This is the caller's own list: finish_getbulk empties it and refills it in place with the
    // answers.
    out.items = PyObject_GetAttrString(varlist, "varbinds");
    if (!out.items)
        return prepare_failed(verbose, "error: getbulk response processing: unknown python error");
    bool not_sent;
    if (!read_session(session, out, &not_sent))
        return not_sent ? NOT_SENT : prepare_failed(verbose, "error: get: unknown python error");

    out.request = snmp_pdu_create(KESTRUM_PDU_GETBULK);
    if (!out.request) {
        PyErr_NoMemory();
        return PREPARE_FAILED;
    }
    // A GETBULK request carries non-repeaters and max-repetitions in the fields that hold the
    // error status and error index in other PDUs.
    out.request->error_status = non_repeaters;
    out.request->error_index = max_repetitions;
    switch (add_varbinds(out.items, out.request, out.options.best_guess, verbose, "get", &out.count)) {
        case BUILD_OK:
            return PREPARED;
        case BUILD_UNKNOWN_OBJECT:
            return NOT_SENT;
        case BUILD_PYTHON_ERROR:
            break;
    }
    return prepare_failed(verbose, "error: get: unknown python error");
}

static PyObject *finish_getbulk(prepared_request &p, request_outcome &o) {
    PyObject *varbinds = p.items;
    int saved_format = apply_output_format(p.options.output_format);
    // The tuple is made at its final size: one slot per answer variable.
    size_t answers = 0;
    for (const kestrum_variable *variable = o.response ? o.response->variables : nullptr; variable;
         variable = variable->next)
        ++answers;
    // Without a response, answers is 0: the result is an empty tuple and the caller's list keeps
    // its old entries.
    PyObject *result = PyErr_Occurred() ? nullptr : none_tuple(answers);
    value_buffer buffer;

    if (result && answers > 0) {
        Py_ssize_t old_length = PySequence_Size(varbinds);
        if (old_length < 0 || PySequence_DelSlice(varbinds, 0, old_length) < 0) {
            if (p.verbose) print_message("error: bulk: deleting old varbinds failed\n");
            // This path returns early, so it has to restore the format itself.
            restore_output_format(saved_format);
            Py_DECREF(result);
            return nullptr;
        }
        PyObject *cls = varbind_class();
        size_t i = 0;
        // The loop ends at the first pending exception. That also covers the appends below, whose
        // return values are not tested.
        for (const kestrum_variable *variable = o.response->variables; variable && !PyErr_Occurred();
             variable = variable->next, ++i) {
            PyObject *varbind = cls ? make_result_varbind(cls) : nullptr;
            PyObject *value = nullptr;
            int type = varbind ? fill_varbind(varbind, variable, p.options, &buffer, &value, true) : 0;
            // A None is appended for an answer without a value so that the list and the tuple stay
            // aligned. If the second of three fails, the list is [first, None, third] and slot 1
            // of the tuple is None too.
            if (type == 0 || !value) {
                PyList_Append(varbinds, Py_None);
                Py_XDECREF(value);
            } else {
                PyList_Append(varbinds, varbind);
                tuple_store(result, i, value);
            }
            // PyList_Append takes its own reference, so this one is released whether or not the
            // varbind was added.
            Py_XDECREF(varbind);
        }
        Py_XDECREF(cls);
    }

    restore_output_format(saved_format);
    if (PyErr_Occurred()) {
        if (p.verbose) print_message("error: getbulk response processing: unknown python error");
        Py_XDECREF(result);
        return nullptr;
    }
    return result;
}

// ---- both halves together ----

PyObject *finish_set(prepared_request &p, request_outcome &o);

PyObject *finish_request(prepared_request &prepared, request_outcome &outcome) {
    // Stored before any result is made, so the session carries the outcome even if making the
    // result fails. An error raised here stays pending, and finish_get and finish_getbulk check
    // for it before building their tuple.
    store_session_errors(prepared.session, outcome.error_text, outcome.error_number, outcome.error_index);
    PyObject *result;
    switch (prepared.command) {
        case KESTRUM_PDU_GETBULK:
            result = finish_getbulk(prepared, outcome);
            break;
        case KESTRUM_PDU_SET:
            result = finish_set(prepared, outcome);
            break;
        default:
            result = finish_get(prepared, outcome);
            break;
    }
    // The response is freed once, here, whatever the finish function returned, and the pointer is
    // cleared so the owner of outcome does not free it again.
    snmp_free_pdu(outcome.response);
    outcome.response = nullptr;
    return result;
}

PyObject *send_prepared(prepared_request &prepared) {
    // The outcome points into this buffer, so finish_request has to run before this function
    // returns.
    char error_text[ERR_TEXT_SIZE];
    request_outcome outcome{0, nullptr, error_text, 0, 0};
    kestrum_pdu *request = prepared.request;
    prepared.request = nullptr;  // the exchange takes it over
    // A SET is meant to take effect as a whole, so a refused variable must not be dropped and the
    // rest sent again. Zero turns the resend off.
    long retry_nosuch = prepared.command == KESTRUM_PDU_SET ? 0 : prepared.options.retry_nosuch;
    // GETBULK answers do not pair one to one with the requested variables, and a SET is not
    // resent, so neither needs a map. The agent's error index is then reported as it came.
    answer_map *map = prepared.command == KESTRUM_PDU_GETBULK || prepared.command == KESTRUM_PDU_SET
                          ? nullptr
                          : &prepared.map;
    outcome.status = __send_sync_pdu(prepared.handle, request, &outcome.response, retry_nosuch, error_text,
                                     &outcome.error_number, &outcome.error_index, map);
    return finish_request(prepared, outcome);
}

static PyObject *run_operation(prepared_request &prepared, build_stage prepared_as) {
    switch (prepared_as) {
        case PREPARED:
            return send_prepared(prepared);
        case NOT_SENT:
            // NOT_SENT covers both an unknown object, which gives None, and a missing ErrorStr,
            // which may have left an exception to raise.
            return none_unless_error();
        case PREPARE_FAILED:
            break;
    }
    return nullptr;
}

// GET and GETNEXT take their two arguments as the interpreter passes them,
// without an argument tuple to build and parse: they are the calls made most.
static PyObject *kestrum_get_or_getnext(PyObject *const *args, Py_ssize_t nargs, int command) {
    // The arguments arrive as a bare array, so their number must be checked before args[0] and
    // args[1] are read.
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "function takes exactly 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    prepared_request prepared;
    // The prepare call is evaluated before run_operation starts, and prepared is passed by
    // reference, so run_operation sees it filled in.
    return run_operation(prepared, prepare_get(args[0], args[1], command, prepared));
}

PyObject *kestrum_get(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return kestrum_get_or_getnext(args, nargs, KESTRUM_PDU_GET);
}

PyObject *kestrum_getnext(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return kestrum_get_or_getnext(args, nargs, KESTRUM_PDU_GETNEXT);
}

PyObject *kestrum_getbulk(PyObject *, PyObject *args) {
    PyObject *session, *varlist;
    int non_repeaters, max_repetitions;
    // The parsed objects are borrowed from args, so they are not released here.
    if (!PyArg_ParseTuple(args, "OiiO", &session, &non_repeaters, &max_repetitions, &varlist)) return nullptr;
    prepared_request prepared;
    return run_operation(prepared,
                         prepare_getbulk(session, non_repeaters, max_repetitions, varlist, prepared));
}

PyObject *kestrum_set(PyObject *, PyObject *args) {
    long verbose = module_verbose();
    PyObject *session, *varlist;
    if (!PyArg_ParseTuple(args, "OO", &session, &varlist)) return nullptr;
    if (PyErr_Occurred()) return python_error(verbose, "error: set: unknown python error");
    prepared_request prepared;
    // Set here before prepare_set is called, whereas prepare_get and prepare_getbulk read the
    // verbosity themselves.
    prepared.verbose = verbose;
    return run_operation(prepared, prepare_set(session, varlist, prepared));
}
