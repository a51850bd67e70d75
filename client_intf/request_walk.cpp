// The WALK operation: the subtrees of one or more roots, with one GETNEXT
// request per cycle that carries the roots still being walked — or, when the
// session's BulkRepetitions is above 0, one GETBULK request per cycle with
// that many repetitions of every root still being walked.
//
// Every root finishes on its own: when its answer leaves its subtree, does
// not move forward, or is an exception value. The other roots go on in the
// following requests until all have finished. A failed exchange or an agent
// error ends the walk for all roots and keeps what was gathered.
//
// The walk runs in its caller's thread. The interpreter lock is released for
// the whole chain of exchanges: judging an answer and building the next
// request touch no Python object. While each request is on its way, the
// names and values of the answers before it are printed, still without the
// lock, and once enough of them wait (FIRST_CONVERT_AT, then CONVERT_AT)
// the lock is taken to turn them into Varbinds and values, and released
// again before the answer is awaited. See docs/design.md.
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <new>

#include "client_intf.h"

namespace {

// Accepted variables wait until this many have gathered before they become
// Python objects. Each conversion takes the interpreter lock once: walks in
// other threads then wait for it seldom (a GETNEXT walk takes it once per
// this many exchanges, a GETBULK walk every few), and briefly (the objects
// of this many variables take some tens of microseconds), while the work
// still fits within the round trip it overlaps.
constexpr size_t CONVERT_AT = 64;
// The first conversion waits for more: a walk no longer than this (a poller's
// table, say) is converted once, when it ends. Each taking of the lock costs
// a thread-switch when many threads poll at once, and for a short walk the
// conversions before its end buy nothing.
constexpr size_t FIRST_CONVERT_AT = 256;

bool is_exception(uint8_t type) {
    return type == KESTRUM_ASN_NO_SUCH_OBJECT || type == KESTRUM_ASN_NO_SUCH_INSTANCE ||
           type == KESTRUM_ASN_END_OF_MIB_VIEW;
}

struct walk_root {
    kestrum_oid root[OID_CAPACITY];
    size_t root_length;
    // The last name accepted for this root: while an answer is judged, the
    // variable's own; copied into last when the answer has been read.
    const kestrum_oid *last_name;
    size_t last_length;
    kestrum_oid last[OID_CAPACITY];
    bool done;  // a bulk walk's root that no later answer continues

    void settle() {
        if (last_name != last) memcpy(last, last_name, last_length * sizeof(kestrum_oid));
        last_name = last;
    }
};

// An answer continues its root's walk when it lies inside the root's
// subtree, after the last name accepted for it, and is not an exception
// value.
bool continues_root(const walk_root &root, const kestrum_variable *variable) {
    const size_t length = variable->name_length;
    const kestrum_oid *name = variable->name;
    if (length < root.root_length || length > OID_CAPACITY || is_exception(variable->type)) return false;
    // In one piece: every answer but the walk's last lies inside the root.
    if (memcmp(name, root.root, root.root_length * sizeof(kestrum_oid)) != 0) return false;
    // Both lie in the subtree: only what follows the root needs comparing.
    const kestrum_oid *after = root.last_name;
    const size_t after_length = root.last_length;
    const size_t common = length < after_length ? length : after_length;
    for (size_t i = root.root_length; i < common; ++i)
        if (name[i] != after[i]) return name[i] > after[i];
    return length > after_length;
}

// A variable of an answer that continues its root, waiting to become a
// Varbind, with its texts once they are made.
struct accepted_variable {
    const kestrum_variable *variable;
    size_t root;
    result_text text;
};

// The values gathered during a walk, in order, until they become the
// result tuple: kept in an array of our own, which grows by doubling and
// hands its references over to the tuple without touching the objects.
// Once large (see grow), it is mapped from the system instead of the C
// library's heap.
struct object_array {
    PyObject **items = nullptr;
    size_t count = 0;
    size_t room = 0;
    bool mapped = false;  // items is a mapping of room entries

    object_array() = default;
    object_array(const object_array &) = delete;
    object_array &operator=(const object_array &) = delete;
    ~object_array() {
        for (size_t i = 0; i < count; ++i) Py_DECREF(items[i]);
        release();
    }

    // Takes over the reference; false (and the reference released) when no
    // memory can be had.
    bool push(PyObject *object) {
        if (count == room && !grow()) {
            Py_DECREF(object);
            PyErr_NoMemory();
            return false;
        }
        items[count++] = object;
        return true;
    }

    // A tuple of the references, which it takes over; null when it cannot be
    // made (the references stay here then).
    PyObject *take_tuple() {
        PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(count));
        if (!tuple) return nullptr;
        for (size_t i = 0; i < count; ++i) PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), items[i]);
        count = 0;
        return tuple;
    }

private:
    bool grow();
    void release();
};

// From the C library's heap, a freed block this large raises the library's
// threshold for mapping blocks of their own, so that the next walk's big
// arrays (this one, the variable list's and the result tuple's) came from
// the heap, at places that depend on what else it held: the process's size
// then swung by a megabyte and more from one long walk to the next. Mapped,
// the array also grows without being copied, and is given back when freed.
constexpr size_t MAPPED_ARRAY_BYTES = 256 * 1024;

bool object_array::grow() {
    const size_t bigger = room ? 2 * room : 256;
    const size_t bytes = bigger * sizeof(PyObject *);
#ifdef __linux__
    if (bytes >= MAPPED_ARRAY_BYTES) {
        void *grown = mapped
                          ? mremap(items, room * sizeof(PyObject *), bytes, MREMAP_MAYMOVE)
                          : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (grown == MAP_FAILED) return false;
        if (!mapped) {
            memcpy(grown, items, count * sizeof(PyObject *));
            kestrum_free(items);
            mapped = true;
        }
        items = static_cast<PyObject **>(grown);
        room = bigger;
        return true;
    }
#endif
    auto *grown = static_cast<PyObject **>(kestrum_realloc(items, bytes));
    if (!grown) return false;
    items = grown;
    room = bigger;
    return true;
}

void object_array::release() {
#ifdef __linux__
    if (mapped) {
        munmap(items, room * sizeof(PyObject *));
        return;
    }
#endif
    kestrum_free(items);
}

// What one walk holds; released on every way out.
struct walk_state {
    walk_root *roots = nullptr;
    size_t count = 0;
    size_t *in_request = nullptr;  // request position -> root, for the current request
    size_t *in_next = nullptr;     // the same for the request being built
    bool *finished = nullptr;      // request position -> its root finished in this answer
    kestrum_pdu *request = nullptr;
    kestrum_pdu *next = nullptr;
    PyObject *varbinds = nullptr;  // the variable list's, which takes each Varbind made
    object_array values;           // the values, or None where a variable could not be used
    iid_cache iids;                // shared by the Varbinds of the rows of a table
    // gather's walks share one iid cache and one scratch buffer instead of
    // their own (32 KiB and 4 KiB a walk, with thousands of walks at once).
    iid_cache *shared_iids = nullptr;
    // And one cache of tags: thousands of walks of the same table bring the
    // same tags, which the last-tag reuse finds only within one column.
    iid_cache *shared_tags = nullptr;
    value_buffer *shared_render = nullptr;
    PyObject *varbind_cls = nullptr;
    // Accepted variables not yet turned into Varbinds (the first `prepared`
    // of them with their texts made, in `texts`), and the answers that hold
    // them, kept until then.
    accepted_variable *batch = nullptr;
    size_t batch_count = 0;
    size_t batch_room = 0;
    size_t prepared = 0;
    size_t convert_at = FIRST_CONVERT_AT;  // how many prepared ones the next conversion waits for
    text_arena texts;
    kestrum_pdu **held = nullptr;
    size_t held_count = 0;
    value_buffer render;  // scratch room for the value printers
    bool out_of_memory = false;

    walk_state() = default;
    walk_state(const walk_state &) = delete;
    walk_state &operator=(const walk_state &) = delete;
    ~walk_state() {
        release_batch();
        kestrum_free(roots);
        kestrum_free(in_request);
        kestrum_free(in_next);
        kestrum_free(finished);
        snmp_free_pdu(request);
        snmp_free_pdu(next);
        Py_XDECREF(varbinds);
        Py_XDECREF(varbind_cls);
        kestrum_free(batch);
        kestrum_free(held);
    }

    // Lets the batch and the answers that hold it go.
    void release_batch() {
        for (size_t i = 0; i < held_count; ++i) snmp_free_pdu(held[i]);
        held_count = 0;
        batch_count = 0;
        prepared = 0;
        texts.used = 0;
    }

    // The batch holds an answer while variables of it wait there.
    void hold(kestrum_pdu *answer, size_t first_in_batch) {
        if (batch_count > first_in_batch)
            held[held_count++] = answer;
        else
            snmp_free_pdu(answer);
    }

    // Puts an accepted variable into the batch and moves its root on.
    void accept(const kestrum_variable *variable, size_t root_index) {
        batch[batch_count++] = {variable, root_index, {}};
        walk_root &root = roots[root_index];
        root.last_name = variable->name;
        root.last_length = variable->name_length;
    }
};

// Makes the texts of the batch's variables that have none yet, in the
// session's name format and value style. When memory runs out, the
// variables left without texts are dropped and the walk ends.
void prepare_pending(walk_state &walk, const request_options &session_options) {
    if (walk.prepared == walk.batch_count) return;
    // The names are printed in the session's format, or else in the one set
    // for the library: read here once, not again for every name.
    request_options options = session_options;
    if (!options.output_format) options.output_format = library_output_format();
    value_buffer &render = walk.shared_render ? *walk.shared_render : walk.render;
    // One per thread rather than per walk (gather runs thousands at once):
    // it serves one batch, and a name kept from another batch or walk is not
    // trusted, the MIB tree may have been replaced since.
    static thread_local name_step names;
    names.ready = false;
    for (; walk.prepared < walk.batch_count; ++walk.prepared) {
        accepted_variable &accepted = walk.batch[walk.prepared];
        // Nothing is kept for a batch's last name (a GETNEXT walk's batch is
        // one answer).
        names.keep = walk.prepared + 1 < walk.batch_count;
        if (!prepare_result(accepted.variable, options, walk.texts, render, accepted.text, &names)) {
            walk.out_of_memory = true;
            walk.batch_count = walk.prepared;
            return;
        }
    }
}

// Makes the Varbind of an accepted variable and stores it and its value; a
// variable that cannot be turned into a Varbind leaves None in the values.
void store_result(walk_state &walk, const accepted_variable &accepted) {
    PyObject *varbind = make_result_varbind(walk.varbind_cls);
    PyObject *value = nullptr;
    int type = varbind
                   ? store_result_texts(varbind, accepted.variable, accepted.text, walk.texts.data, &value,
                                        walk.shared_iids ? walk.shared_iids : &walk.iids, walk.shared_tags)
                   : 0;
    if (type == 0 || !value) {
        Py_XDECREF(value);
        Py_XDECREF(varbind);
        Py_INCREF(Py_None);
        walk.values.push(Py_None);
        print_message("kestrum_walk: bad varbind (%d)\n", static_cast<int>(accepted.root));
    } else {
        // Into the list while the Varbind is fresh in the cache: adding ten
        // thousand at the end of a walk would reach each one from memory
        // again, twice (the list's reference and the tuple's release).
        if (walk.values.push(value)) PyList_Append(walk.varbinds, varbind);
        Py_DECREF(varbind);
    }
}

// Turns the batch, its texts made, into Varbinds and values (with the
// interpreter lock held), then lets its answers go.
//
// While the package's own Varbinds are made, the cycle collector is held
// off: every Varbind is tracked, and left on, the collector would pass over
// the young ones every few hundred and over the older ones again and again
// while the walk goes on, though none of them can be garbage yet (the
// variable list holds each one). Its count still grows, so it runs at the
// next allocation after the batch, as it would have, over the whole batch at
// once. No Python code runs meanwhile (the package's class is made without
// its __init__), so no other thread ever sees the collector off; a subclass
// with a constructor of its own is made with the collector as it is.
void convert_batch(walk_state &walk) {
    const bool collector_was_on = is_package_varbind_class(walk.varbind_cls) && PyGC_Disable();
    for (size_t i = 0; i < walk.prepared && !PyErr_Occurred(); ++i) store_result(walk, walk.batch[i]);
    if (collector_was_on) PyGC_Enable();
    walk.release_batch();
}

// Judges one GETNEXT answer: accepted variables go into the batch and into
// the next request; roots that got no acceptable answer finish. Returns how
// many roots the next request carries.
size_t read_getnext_answer(walk_state &walk, const kestrum_pdu *answer, const answer_map &map) {
    size_t next_count = 0;
    size_t j = 0;
    for (const kestrum_variable *variable = answer->variables; variable && j < map.count;
         variable = variable->next, ++j) {
        size_t root_index = walk.in_request[map.positions[j]];
        if (!continues_root(walk.roots[root_index], variable)) continue;  // this root is done
        walk.accept(variable, root_index);
        walk.roots[root_index].settle();
        snmp_add_null_var(walk.next, variable->name, variable->name_length);
        walk.in_next[next_count++] = root_index;
    }
    return next_count;
}

// Judges one GETBULK answer. Its variables come in rows, one variable per
// root of the request in request order, so variable j belongs to the root at
// position j modulo the request's count. A root finishes at its first answer
// that does not continue it, and is done from then on; the others go on from
// their last accepted name, also those the agent cut off before their turn.
void judge_bulk_rows(walk_state &walk, const kestrum_pdu *answer, size_t request_count) {
    if (request_count == 0) return;
    const size_t *roots = walk.in_request;
    for (size_t i = 0; i < request_count; ++i) walk.finished[i] = walk.roots[roots[i]].done;
    size_t position = 0;  // of variable j: j modulo request_count
    // An agent that sends more than it was asked for is read no further than
    // the batch has room; the roots go on from there in the next request.
    for (const kestrum_variable *variable = answer->variables; variable && walk.batch_count < walk.batch_room;
         variable = variable->next, position = position + 1 == request_count ? 0 : position + 1) {
        if (walk.finished[position]) continue;
        size_t root_index = roots[position];
        if (!continues_root(walk.roots[root_index], variable)) {
            walk.finished[position] = true;
            walk.roots[root_index].done = true;
            continue;
        }
        walk.accept(variable, root_index);
    }
    for (size_t i = 0; i < request_count; ++i) walk.roots[roots[i]].settle();
}

// The max-repetitions of a bulk walk: the session's BulkRepetitions when it
// has one above 0, else 0 for a GETNEXT walk.
long bulk_repetitions(PyObject *session) {
    PyObject *name = interned_name("BulkRepetitions");
    if (!name || !PyObject_HasAttr(session, name)) return 0;
    long repetitions = get_attr_long(session, "BulkRepetitions");
    return repetitions > 0 ? repetitions : 0;
}

kestrum_pdu *new_walk_request(long repetitions) {
    kestrum_pdu *request = snmp_pdu_create(repetitions > 0 ? KESTRUM_PDU_GETBULK : KESTRUM_PDU_GETNEXT);
    if (request && repetitions > 0) {
        request->error_status = 0;  // non-repeaters
        request->error_index = repetitions;
    }
    return request;
}

// Builds walk.next for the roots of the current GETBULK request that did
// not finish in its answer, each from its last accepted name. Returns how
// many it carries (at walk.in_next), -1 when memory ran out.
long next_bulk_request(walk_state &walk, size_t request_count, long repetitions) {
    walk.next = new_walk_request(repetitions);
    if (!walk.next) return -1;
    size_t next_count = 0;
    for (size_t position = 0; position < request_count; ++position) {
        if (walk.finished[position]) continue;
        const size_t root_index = walk.in_request[position];
        const walk_root &root = walk.roots[root_index];
        if (!snmp_add_null_var(walk.next, root.last, root.last_length)) return -1;
        walk.in_next[next_count++] = root_index;
    }
    return static_cast<long>(next_count);
}

// What the exchanges of a walk carry from one to the next, and the outcome
// of the last one.
struct exchange_chain {
    void *handle;
    const request_options *options;
    long repetitions;
    size_t *positions;
    size_t request_count;
    char *error_text;  // ERR_TEXT_SIZE bytes
    int error_number = 0;
    int error_index = 0;
    bool out_of_memory = false;
};

// Judges the answer that ended a request's exchanges (status as
// __send_sync_pdu returns it) into the batch, and makes walk.request the
// next request. False when the walk is over: every root finished, the
// exchange failed, the agent reported an error, or memory ran out. Touches
// no Python object.
bool judge_walk_answer(walk_state &walk, exchange_chain &chain, int status, kestrum_pdu *answer,
                       const answer_map &map) {
    if (!answer || !answer->variables || status != 0 || answer->error_status != 0) {
        snmp_free_pdu(answer);
        return false;
    }
    const size_t first = walk.batch_count;
    long next_count;
    if (chain.repetitions) {
        judge_bulk_rows(walk, answer, chain.request_count);
        next_count = next_bulk_request(walk, chain.request_count, chain.repetitions);
    } else {
        walk.next = new_walk_request(0);
        next_count = walk.next ? static_cast<long>(read_getnext_answer(walk, answer, map)) : -1;
    }
    walk.hold(answer, first);
    if (next_count < 0) chain.out_of_memory = true;
    if (next_count <= 0) return false;
    walk.request = walk.next;
    walk.next = nullptr;
    size_t *swap = walk.in_request;
    walk.in_request = walk.in_next;
    walk.in_next = swap;
    chain.request_count = static_cast<size_t>(next_count);
    return true;
}

// One exchange, with the interpreter lock released: sends walk.request
// (which the exchange takes; meanwhile runs once it is on its way) and
// judges its answer (see judge_walk_answer).
bool exchange_once(walk_state &walk, exchange_chain &chain, const overlap_work *meanwhile) {
    for (size_t i = 0; i < chain.request_count; ++i) chain.positions[i] = i;
    answer_map map{chain.positions, chain.request_count};
    kestrum_pdu *answer = nullptr;
    // A resend after noSuchName is an SNMPv1 matter: bulk walks have none.
    int status = __send_sync_pdu(chain.handle, walk.request, &answer,
                                 chain.repetitions ? 0 : chain.options->retry_nosuch, chain.error_text,
                                 &chain.error_number, &chain.error_index, &map, false, meanwhile);
    walk.request = nullptr;  // the exchange took it
    return judge_walk_answer(walk, chain, status, answer, map);
}

// The work overlapped with each request's round trip: the texts of the
// answers before it, without the interpreter lock, and their objects, with
// it, once enough of them wait.
struct overlapped_results {
    walk_state *walk;
    const request_options *options;
    PyThreadState **thread;
    bool *python_failed;

    static void run(void *self) {
        auto *work = static_cast<overlapped_results *>(self);
        walk_state &walk = *work->walk;
        prepare_pending(walk, *work->options);
        if (walk.prepared < walk.convert_at) return;
        PyEval_RestoreThread(*work->thread);
        convert_batch(walk);
        walk.convert_at = CONVERT_AT;
        *work->python_failed = PyErr_Occurred() != nullptr;
        *work->thread = PyEval_SaveThread();
    }
};

}  // namespace

// A walk built and under way: what kestrum_walk keeps, and what gather
// keeps for each of its walks.
struct walk_job {
    walk_state walk;
    request_options options{};
    long repetitions = 0;
    long verbose = 0;
    PyObject *session = nullptr;  // borrowed: the caller holds it
    position_list positions;
    exchange_chain chain{};
    // A gathered walk: where its request in flight stands, and an error
    // raised while its objects were made, kept until it is finished.
    answer_map map{};
    exchange_progress progress{};
    bool python_failed = false;
    PyObject *error_type = nullptr, *error_value = nullptr, *error_traceback = nullptr;

    ~walk_job() {
        Py_XDECREF(error_type);
        Py_XDECREF(error_value);
        Py_XDECREF(error_traceback);
    }
};

walk_job *new_walk_job(long verbose) {
    walk_job *job = new (std::nothrow) walk_job;
    if (job) job->verbose = verbose;
    return job;
}

void delete_walk_job(walk_job *job) { delete job; }

void walk_share(walk_job &job, iid_cache *iids, iid_cache *tags, value_buffer *render) {
    job.walk.shared_iids = iids;
    job.walk.shared_tags = tags;
    job.walk.shared_render = render;
    // A gathered walk converts each answer as it comes (walk_step): its
    // batch needs no room for a single walk's longer first wait, which with
    // thousands of walks at once would add up.
    job.walk.convert_at = CONVERT_AT;
}

int walk_error_number(const walk_job &job) { return job.chain.error_number; }
int walk_error_index(const walk_job &job) { return job.chain.error_index; }

build_stage prepare_walk(walk_job &job, PyObject *session, PyObject *varlist, long repetitions) {
    const long verbose = job.verbose;
    walk_state &walk = job.walk;
    walk.varbinds = PyObject_GetAttrString(varlist, "varbinds");
    if (!walk.varbinds) return PREPARE_FAILED;
    job.session = session;
    request_options &options = job.options;
    void *handle = get_session_handle(session);
    const char *unused;
    if (get_attr_string(session, "ErrorStr", &unused, nullptr) < 0) return NOT_SENT;
    read_request_options(session, &options);
    if (repetitions < 0) repetitions = bulk_repetitions(session);
    job.repetitions = repetitions;
    if (PyErr_Occurred()) {
        if (verbose) print_message("error: walk: unknown python error (varlist)");
        return PREPARE_FAILED;
    }

    // The roots: resolved once, into the first request.
    walk.request = new_walk_request(repetitions);
    if (!walk.request) {
        PyErr_NoMemory();
        return PREPARE_FAILED;
    }
    owned_ref items{varbind_sequence(varlist)};
    switch (add_varbinds(items.object, walk.request, options.best_guess, verbose, "walk", &walk.count)) {
        case BUILD_OK:
            break;
        case BUILD_UNKNOWN_OBJECT:
            return NOT_SENT;
        case BUILD_PYTHON_ERROR:
            if (verbose) print_message("error: walk: unknown python error (varlist)");
            return PREPARE_FAILED;
    }
    size_t slots = walk.count ? walk.count : 1;
    walk.roots = static_cast<walk_root *>(kestrum_malloc(slots * sizeof(walk_root)));
    walk.in_request = static_cast<size_t *>(kestrum_malloc(slots * sizeof(size_t)));
    walk.in_next = static_cast<size_t *>(kestrum_malloc(slots * sizeof(size_t)));
    walk.finished = static_cast<bool *>(kestrum_malloc(slots * sizeof(bool)));
    if (!walk.roots || !walk.in_request || !walk.in_next || !walk.finished ||
        !job.positions.reset(walk.count)) {
        PyErr_NoMemory();
        return PREPARE_FAILED;
    }
    size_t k = 0;
    for (const kestrum_variable *variable = walk.request->variables; variable;
         variable = variable->next, ++k) {
        walk_root &root = walk.roots[k];
        memcpy(root.root, variable->name, variable->name_length * sizeof(kestrum_oid));
        root.root_length = variable->name_length;
        memcpy(root.last, variable->name, variable->name_length * sizeof(kestrum_oid));
        root.last_length = variable->name_length;
        root.last_name = root.last;
        root.done = false;
        walk.in_request[k] = k;
    }

    if (!PyList_Check(walk.varbinds)) {
        PyErr_SetString(PyExc_TypeError, "walk: the variable list's varbinds must be a list");
        if (verbose) print_message("error: walk: unknown python error (varlist)");
        return PREPARE_FAILED;
    }
    Py_ssize_t old_length = PySequence_Size(walk.varbinds);
    if (old_length < 0 || PySequence_DelSlice(walk.varbinds, 0, old_length) < 0) {
        if (verbose) print_message("error: walk: deleting old varbinds failed\n");
        return PREPARE_FAILED;
    }
    walk.varbind_cls = varbind_class();
    if (!walk.varbind_cls) {
        if (verbose) print_message("error: walk response processing: unknown python error");
        return PREPARE_FAILED;
    }

    // Room for as many as the next conversion waits for, plus the most one
    // answer can add to them.
    const size_t per_answer = (repetitions ? static_cast<size_t>(repetitions) : 1) * slots;
    walk.batch_room = walk.convert_at + per_answer;
    walk.batch =
        static_cast<accepted_variable *>(kestrum_malloc(walk.batch_room * sizeof(accepted_variable)));
    walk.held = static_cast<kestrum_pdu **>(kestrum_malloc(walk.batch_room * sizeof(kestrum_pdu *)));
    if (!walk.batch || !walk.held) {
        PyErr_NoMemory();
        return PREPARE_FAILED;
    }
    job.chain = {handle, &job.options, repetitions, job.positions.data, walk.count, nullptr};
    job.map = {job.positions.data, walk.count};
    job.progress = {walk.request->command, repetitions ? 0 : options.retry_nosuch, false, &job.map};
    return PREPARED;
}

kestrum_pdu *walk_take_request(walk_job &job, void **handle) {
    *handle = job.chain.handle;
    kestrum_pdu *request = job.walk.request;
    job.walk.request = nullptr;
    return request;
}

kestrum_pdu *walk_step(walk_job &job, int status, kestrum_pdu *response, char *error_text,
                       PyThreadState **thread) {
    walk_state &walk = job.walk;
    exchange_chain &chain = job.chain;
    int result = 0;
    kestrum_pdu *resend = judge_exchange(chain.handle, status, &response, job.progress, error_text,
                                         &chain.error_number, &chain.error_index, &result);
    if (resend) return resend;
    bool going_on = judge_walk_answer(walk, chain, result, response, job.map);
    // The texts of the answer now, without the lock, and its objects at
    // once: the answer is let go then. (A single walk waits for a batch of
    // them, to take the lock seldom while other threads may want it; with
    // thousands of walks at once, the answers they held would add up.)
    const int saved_format = apply_output_format(job.options.output_format);
    prepare_pending(walk, job.options);
    restore_output_format(saved_format);
    if (going_on && !walk.out_of_memory && walk.prepared > 0) {
        PyEval_RestoreThread(*thread);
        convert_batch(walk);  // with the collector held off, as it judges
        if (PyErr_Occurred()) {
            job.python_failed = true;
            PyErr_Fetch(&job.error_type, &job.error_value, &job.error_traceback);
        }
        *thread = PyEval_SaveThread();
    }
    if (!going_on || job.python_failed || walk.out_of_memory) return nullptr;
    kestrum_pdu *next = walk.request;
    walk.request = nullptr;
    job.positions.reset(chain.request_count);  // never more than the roots: no allocation fails here
    job.map = {job.positions.data, chain.request_count};
    job.progress.resent = false;
    return next;
}

PyObject *finish_walk(walk_job &job, const char *error_text, int error_number, int error_index) {
    walk_state &walk = job.walk;
    exchange_chain &chain = job.chain;
    const long verbose = job.verbose;
    if (job.error_type) {
        PyErr_Restore(job.error_type, job.error_value, job.error_traceback);
        job.error_type = job.error_value = job.error_traceback = nullptr;
    }
    // The error pending now, if any, was raised while results were made (no
    // more are made then), or by a signal handler that stopped the walk: it
    // is kept aside while the results gathered before it are made, so that
    // they stay in the list.
    PyObject *error_type, *error_value, *error_traceback;
    PyErr_Fetch(&error_type, &error_value, &error_traceback);
    if (!job.python_failed && !chain.out_of_memory && !walk.out_of_memory) convert_batch(walk);
    if (error_type) {
        PyErr_Clear();
        PyErr_Restore(error_type, error_value, error_traceback);
    } else if (chain.out_of_memory || walk.out_of_memory) {
        PyErr_NoMemory();
    }
    // Only the last exchange's outcome is left on the session object. An
    // error raised while the results were made is raised after; what was
    // gathered stays in the list, also when the walk failed.
    store_session_errors(job.session, error_text, error_number, error_index);

    if (PyErr_Occurred())
        return python_error(verbose, "error: walk response processing: unknown python error");
    PyObject *values = walk.values.take_tuple();
    if (!values) return python_error(verbose, "error: walk: couldn't allocate a new value tuple");
    return values;
}

PyObject *kestrum_walk(PyObject *, PyObject *args) {
    long verbose = module_verbose();
    PyObject *session, *varlist;
    if (!PyArg_ParseTuple(args, "OO", &session, &varlist)) return nullptr;
    if (PyErr_Occurred()) return python_error(verbose, "error: walk: unknown python error (varlist)");
    std::unique_ptr<walk_job> job(new_walk_job(verbose));
    if (!job) return PyErr_NoMemory();
    switch (prepare_walk(*job, session, varlist, -1)) {
        case PREPARED:
            break;
        case NOT_SENT:
            return none_unless_error();
        case PREPARE_FAILED:
            return nullptr;
    }

    walk_state &walk = job->walk;
    const request_options &options = job->options;
    char error_text[ERR_TEXT_SIZE];
    error_text[0] = '\0';
    job->chain.error_text = error_text;
    // The answers' names are printed in the session's format, in this thread.
    const int saved_format = apply_output_format(options.output_format);
    {
        signal_watch watch;
        PyThreadState *thread = PyEval_SaveThread();
        overlapped_results results{&walk, &options, &thread, &job->python_failed};
        const overlap_work meanwhile{overlapped_results::run, &results};
        while (exchange_once(walk, job->chain, &meanwhile) && !job->python_failed && !walk.out_of_memory) {
        }
        prepare_pending(walk, options);  // what the last exchange brought
        PyEval_RestoreThread(thread);
    }
    restore_output_format(saved_format);
    return finish_walk(*job, error_text, job->chain.error_number, job->chain.error_index);
}
