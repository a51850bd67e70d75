// gather: many requests, on many sessions, sent together by the engine's
// gather driver. Each request is built as its single call builds it, and
// finished as its single call finishes it; only the waiting is shared.
// The interpreter lock is released for the driver's loop and taken back
// for a batch of finished requests at a time, so that other Python threads
// go on running. With a receiver, each request is handed to it as it ends
// and then let go, so that what a finished request made need not outlive
// the receiver's use of it.
#include <memory>
#include <string>
#include <vector>

#include "client_intf.h"

namespace {

// Finished requests whose Python objects are made together, with the
// interpreter lock taken once.
constexpr size_t FINISH_BATCH = 64;

// Set while this thread's gather hands a result to its receiver: a gather
// started from there would wait for the sessions its caller holds.
thread_local bool in_receiver = false;

struct gather_entry {
    prepared_request prepared;  // a GET, GETNEXT, GETBULK or SET
    walk_job *walk = nullptr;   // or a walk
    exchange_progress progress{};
    bool sent = false;  // handed to the driver
    bool done = false;
    int status = 0;
    kestrum_pdu *response = nullptr;  // owned until finished
    std::string error_text;
    int error_number = 0;
    int error_index = 0;

    ~gather_entry() { release(); }

    // What the request holds once its result is made: its walk, its built
    // request and its Varbinds.
    void release() {
        snmp_free_pdu(response);
        response = nullptr;
        delete_walk_job(walk);
        walk = nullptr;
        Py_CLEAR(prepared.items);
        snmp_free_pdu(prepared.request);
        prepared.request = nullptr;
        std::string().swap(error_text);
    }
};

struct gather_run {
    gather_entry *entries;
    // Shared by every walk: the iids and tags made (with the interpreter
    // lock held) and the scratch room of the value printers (in the
    // driver's thread).
    iid_cache *iids;
    iid_cache *tags;
    value_buffer *render;
    std::vector<size_t> entry_of_job;
    std::vector<size_t> finished;  // entries done, waiting for their objects
    PyObject *calls;               // the requests' tuples, let go of as each ends when handed out
    PyObject *results;             // the list of results, or null when handed out
    PyObject *receiver;            // called with (index, result, built), or null
    bool handing_out = true;       // false once the receiver failed or the run was cut short
    PyThreadState *thread = nullptr;
    // The first Python error met while finishing; the rest go on.
    PyObject *error_type = nullptr, *error_value = nullptr, *error_traceback = nullptr;

    void finish(size_t index) {
        gather_entry &entry = entries[index];
        request_outcome outcome{entry.status, entry.response, entry.error_text.c_str(), entry.error_number,
                                entry.error_index};
        entry.response = nullptr;  // finish_request frees it
        PyObject *result = entry.walk ? finish_walk(*entry.walk, outcome.error_text, outcome.error_number,
                                                    outcome.error_index)
                                      : finish_request(entry.prepared, outcome);
        entry.release();
        if (result && !receiver) {
            PyList_SetItem(results, static_cast<Py_ssize_t>(index), result);
            return;
        }
        if (result) {
            if (handing_out) hand_out(index, result, true);
            Py_DECREF(result);
            if (!PyErr_Occurred()) return;
        }
        keep_error();
    }

    // Gives the receiver one request's result, then lets go of the request.
    void hand_out(size_t index, PyObject *result, bool built) {
        in_receiver = true;
        PyObject *done = PyObject_CallFunction(receiver, "nOO", static_cast<Py_ssize_t>(index), result,
                                               built ? Py_True : Py_False);
        in_receiver = false;
        if (done) {
            Py_DECREF(done);
        } else {
            handing_out = false;  // nothing more is handed out
        }
        Py_INCREF(Py_None);
        PyList_SetItem(calls, static_cast<Py_ssize_t>(index), Py_None);
    }

    // Keeps the first Python error pending; the rest are dropped.
    void keep_error() {
        if (!error_type) {
            PyErr_Fetch(&error_type, &error_value, &error_traceback);
        } else {
            PyErr_Clear();
        }
    }

    void finish_batch() {
        collector_pause paused;
        for (size_t index : finished) finish(index);
        finished.clear();
    }
};

// The driver's step: judges the exchange as the single call does, resends
// after noSuchName, and queues a finished request for its objects.
kestrum_pdu *gather_step(void *context, size_t job, int result, kestrum_pdu *response, int *stop) {
    auto *run = static_cast<gather_run *>(context);
    size_t index = run->entry_of_job[job];
    gather_entry &entry = run->entries[index];
    char error_text[ERR_TEXT_SIZE];
    if (entry.walk) {
        if (kestrum_pdu *next = walk_step(*entry.walk, result, response, error_text, &run->thread))
            return next;
        entry.error_number = walk_error_number(*entry.walk);
        entry.error_index = walk_error_index(*entry.walk);
    } else {
        int outcome = 0;
        kestrum_pdu *next = judge_exchange(entry.prepared.handle, result, &response, entry.progress,
                                           error_text, &entry.error_number, &entry.error_index, &outcome);
        if (next) return next;
        entry.status = outcome;
        entry.response = response;
    }
    entry.error_text = error_text;
    entry.done = true;
    if (run->receiver) {
        // Handed out before the session's next request starts; a receiver
        // that raised stops the run.
        PyEval_RestoreThread(run->thread);
        {
            collector_pause paused;
            run->finish(index);
        }
        if (!run->handing_out) *stop = 1;
        run->thread = PyEval_SaveThread();
        return nullptr;
    }
    run->finished.push_back(index);
    if (run->finished.size() >= FINISH_BATCH) {
        PyEval_RestoreThread(run->thread);
        run->finish_batch();
        run->thread = PyEval_SaveThread();
    }
    return nullptr;
}

// Builds one request from its tuple (session, operation, varlist, and for
// getbulk nonrepeaters and maxrepetitions, for walk the max-repetitions of
// a bulk walk or 0), as its single call would.
build_stage prepare_entry(PyObject *item, gather_entry &entry, gather_run &run) {
    PyObject *session, *varlist;
    const char *operation;
    int non_repeaters = 0, max_repetitions = 0;
    if (!PyArg_ParseTuple(item, "OsO|ii", &session, &operation, &varlist, &non_repeaters, &max_repetitions))
        return PREPARE_FAILED;
    prepared_request &prepared = entry.prepared;
    build_stage result;
    if (strcmp(operation, "walk") == 0) {
        entry.walk = new_walk_job(module_verbose());
        if (!entry.walk) {
            PyErr_NoMemory();
            return PREPARE_FAILED;
        }
        walk_share(*entry.walk, run.iids, run.tags, run.render);
        return prepare_walk(*entry.walk, session, varlist, non_repeaters);
    }
    if (strcmp(operation, "get") == 0) {
        result = prepare_get(session, varlist, KESTRUM_PDU_GET, prepared);
    } else if (strcmp(operation, "getnext") == 0) {
        result = prepare_get(session, varlist, KESTRUM_PDU_GETNEXT, prepared);
    } else if (strcmp(operation, "getbulk") == 0) {
        result = prepare_getbulk(session, non_repeaters, max_repetitions, varlist, prepared);
    } else if (strcmp(operation, "set") == 0) {
        prepared.verbose = module_verbose();
        result = prepare_set(session, varlist, prepared);
    } else {
        PyErr_Format(PyExc_ValueError, "gather cannot run the operation '%s'", operation);
        return PREPARE_FAILED;
    }
    if (result != PREPARED) return result;
    bool bulk_or_set = prepared.command == KESTRUM_PDU_GETBULK || prepared.command == KESTRUM_PDU_SET;
    entry.progress = {prepared.command,
                      prepared.command == KESTRUM_PDU_SET ? 0 : prepared.options.retry_nosuch, false,
                      bulk_or_set ? nullptr : &prepared.map};
    return PREPARED;
}

// The jobs for the driver; the requests not handed to it yet are freed
// with the list.
struct job_list : std::vector<kestrum_gather_job> {
    job_list() = default;
    job_list(const job_list &) = delete;
    job_list &operator=(const job_list &) = delete;
    ~job_list() {
        for (kestrum_gather_job &job : *this) snmp_free_pdu(job.request);
    }
};

}  // namespace

PyObject *kestrum_gather_requests(PyObject *, PyObject *args) {
    PyObject *requests, *receiver = Py_None;
    Py_ssize_t concurrency;
    if (!PyArg_ParseTuple(args, "O!n|O", &PyList_Type, &requests, &concurrency, &receiver)) return nullptr;
    if (concurrency < 0) {
        PyErr_SetString(PyExc_ValueError, "concurrency must not be negative");
        return nullptr;
    }
    if (receiver == Py_None) receiver = nullptr;
    if (receiver && !PyCallable_Check(receiver)) {
        PyErr_SetString(PyExc_TypeError, "on_result must be callable");
        return nullptr;
    }
    if (in_receiver) {
        PyErr_SetString(PyExc_RuntimeError,
                        "gather cannot run from inside another gather's on_result: that gather holds its "
                        "sessions until it returns");
        return nullptr;
    }
    // Without a receiver the list is held as it is now: its items are
    // borrowed below. With one, the list is the caller's own copy, and its
    // items are let go of one by one as they are handed out.
    owned_ref items{receiver ? Py_NewRef(requests) : PySequence_List(requests)};
    if (!items.object) return nullptr;
    const size_t count = static_cast<size_t>(PyList_GET_SIZE(items.object));
    owned_ref results{receiver ? nullptr : PyList_New(static_cast<Py_ssize_t>(count))};
    if (!receiver && !results.object) return nullptr;
    for (size_t i = 0; !receiver && i < count; ++i) {
        Py_INCREF(Py_None);
        PyList_SET_ITEM(results.object, static_cast<Py_ssize_t>(i), Py_None);
    }

    // Declared before the entries: their walks use them until the end.
    iid_cache iids, tags;
    value_buffer render;
    std::unique_ptr<gather_entry[]> entries(new (std::nothrow) gather_entry[count]);
    if (!entries) return PyErr_NoMemory();
    gather_run run{entries.get(), &iids, &tags, &render, {}, {}, items.object, results.object, receiver};
    job_list jobs;
    try {
        jobs.reserve(count);
        run.entry_of_job.reserve(count);
        run.finished.reserve(FINISH_BATCH);
    } catch (...) {
        return PyErr_NoMemory();
    }

    // Every request is built before anything is sent: a bad one stops the
    // whole call here.
    for (size_t i = 0; i < count; ++i) {
        switch (prepare_entry(PyList_GET_ITEM(items.object, static_cast<Py_ssize_t>(i)), entries[i], run)) {
            case PREPARED:
                break;
            case NOT_SENT:
                if (PyErr_Occurred()) return nullptr;
                if (receiver) {  // None, as the single call returns, handed out at once
                    entries[i].release();
                    run.hand_out(i, Py_None, false);
                    if (!run.handing_out) return nullptr;
                }
                continue;  // None, as the single call returns
            case PREPARE_FAILED:
                return nullptr;
        }
        gather_entry &entry = entries[i];
        void *handle = entry.prepared.handle;
        kestrum_pdu *request = entry.prepared.request;
        entry.prepared.request = nullptr;
        if (entry.walk) request = walk_take_request(*entry.walk, &handle);
        if (!handle) {  // finished at once, as the single call does
            char error_text[ERR_TEXT_SIZE];
            entry.status = no_session_outcome(request, error_text, &entry.error_number, &entry.error_index);
            entry.error_text = error_text;
            entry.done = true;
            continue;
        }
        entry.sent = true;
        jobs.push_back({handle, request});  // the driver takes the request over
        run.entry_of_job.push_back(i);
    }
    for (size_t i = 0; i < count; ++i)
        if (entries[i].done) run.finished.push_back(i);
    run.finish_batch();
    if (run.error_type) {
        PyErr_Restore(run.error_type, run.error_value, run.error_traceback);
        return nullptr;
    }

    int failure;
    {
        signal_watch watch;
        run.thread = PyEval_SaveThread();
        failure =
            kestrum_gather(jobs.data(), jobs.size(), static_cast<size_t>(concurrency), gather_step, &run);
        PyEval_RestoreThread(run.thread);
    }
    // A signal handler that stopped the loop left its exception pending: it
    // is kept aside while what was gathered is finished, and raised after.
    PyObject *stop_type, *stop_value, *stop_traceback;
    PyErr_Fetch(&stop_type, &stop_value, &stop_traceback);
    run.finish_batch();

    // Requests the driver could not finish end with its failure, or, when
    // the receiver stopped it, as stopped; they are not handed out.
    run.handing_out = false;
    for (size_t i = 0; i < count; ++i) {
        gather_entry &entry = entries[i];
        if (!entry.sent || entry.done) continue;
        entry.status = 1;
        entry.error_number = 0;
        if (failure == KESTRUM_GATHER_STOPPED) {
            entry.error_index = 0;
            entry.error_text = "gather stopped before this request ended: its on_result raised";
        } else {
            entry.error_index = failure;
            entry.error_text =
                std::string("the requests could not all be sent: ") + snmp_api_errstring(failure);
        }
        entry.done = true;
        run.finish(i);
    }
    if (run.error_type) {
        Py_XDECREF(stop_type);
        Py_XDECREF(stop_value);
        Py_XDECREF(stop_traceback);
        PyErr_Restore(run.error_type, run.error_value, run.error_traceback);
        return nullptr;
    }
    if (stop_type) {
        PyErr_Restore(stop_type, stop_value, stop_traceback);
        return nullptr;
    }
    if (!receiver) return Py_NewRef(results.object);
    Py_RETURN_NONE;
}
