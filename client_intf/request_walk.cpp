// The WALK operation: the subtrees of one or more roots, with one GETNEXT
// request per cycle that carries the roots still being walked — or, when the
// session's BulkRepetitions is above 0, one GETBULK request per cycle with
// that many repetitions of every root still being walked.
//
// Every root finishes on its own: when its answer leaves its subtree, does
// not move forward, or is an exception value. The other roots go on in the
// following requests until all have finished. A failed exchange or an agent
// error ends the walk for all roots and keeps what was gathered.
#include <sys/mman.h>

#include <cstring>
#include <new>

#include "walk.h"

namespace walk {

namespace {

// Answers are judged without the interpreter lock; their accepted variables
// become Python objects in batches, while the next request is on its way. A
// GETNEXT walk converts this many at a time: about a round trip's worth of
// work, so that it still overlaps the round trip, while the walk takes the
// lock once per batch instead of once per answer, which leaves it to walks
// in other threads. A bulk walk converts every answer, which is as much.
constexpr size_t GETNEXT_BATCH = 24;

bool is_exception(uint8_t type) {
    return type == KESTRUM_ASN_NO_SUCH_OBJECT || type == KESTRUM_ASN_NO_SUCH_INSTANCE ||
           type == KESTRUM_ASN_END_OF_MIB_VIEW;
}

// An answer continues its root's walk from after when it lies inside the
// root's subtree, after that name, and is not an exception value.
bool continues_from(const walk_root &root, const kestrum_oid *after, size_t after_length,
                    const kestrum_variable *variable) {
    const size_t length = variable->name_length;
    const kestrum_oid *name = variable->name;
    if (length < root.root_length || length > OID_CAPACITY || is_exception(variable->type)) return false;
    for (size_t i = root.root_length; i-- > 0;)  // the last of the root differs first, if any
        if (name[i] != root.root[i]) return false;
    // Both lie in the subtree: only what follows the root needs comparing.
    const size_t common = length < after_length ? length : after_length;
    for (size_t i = root.root_length; i < common; ++i)
        if (name[i] != after[i]) return name[i] > after[i];
    return length > after_length;
}

// Whether the answer continues the root past the last name accepted for it.
bool continues_root(const walk_root &root, const kestrum_variable *variable) {
    return continues_from(root, root.last_name, root.last_length, variable);
}

// Makes the Varbind of an accepted answer and stores it and its value;
// a variable that cannot be turned into a Varbind leaves None in the values.
void store_result(walk_state &walk, const accepted_variable &accepted) {
    PyObject *varbind = make_result_varbind(walk.varbind_cls);
    PyObject *value = nullptr;
    int type = varbind ? store_result_texts(varbind, accepted.variable, accepted.text, accepted.texts->data,
                                            &value, true, &walk.iids)
                       : 0;
    const size_t root = accepted.root;
    if (type == 0 || !value) {
        Py_XDECREF(value);
        Py_XDECREF(varbind);
        Py_INCREF(Py_None);
        walk.values.push(Py_None);
        print_message("kestrum_walk: bad varbind (%d)\n", static_cast<int>(root));
    } else {
        // Into the list while the Varbind is fresh in the cache: adding ten
        // thousand at the end of a walk would reach each one from memory
        // again, twice (the list's reference and the tuple's release).
        if (walk.values.push(value)) PyList_Append(walk.varbinds, varbind);
        Py_DECREF(varbind);
    }
}

// Puts an accepted variable into the batch and moves its root on.
void accept(walk_state &walk, const kestrum_variable *variable, size_t root_index) {
    walk.batch[walk.batch_count++] = {variable, root_index, {}, nullptr};
    walk_root &root = walk.roots[root_index];
    root.last_name = variable->name;
    root.last_length = variable->name_length;
}

// Judges one GETNEXT answer: accepted variables go into the batch and into
// the next request; roots that got no acceptable answer finish. Returns how
// many roots the next request carries.
size_t read_answer(walk_state &walk, const kestrum_pdu *answer, const answer_map &map) {
    size_t next_count = 0;
    size_t j = 0;
    for (const kestrum_variable *variable = answer->variables; variable && j < map.count;
         variable = variable->next, ++j) {
        size_t root_index = walk.in_request[map.positions[j]];
        if (!continues_root(walk.roots[root_index], variable)) continue;  // this root is done
        accept(walk, variable, root_index);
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
void judge_bulk_rows(walk_state &walk, const kestrum_pdu *answer, const size_t *roots, size_t request_count) {
    if (request_count == 0) return;
    for (size_t i = 0; i < request_count; ++i) walk.finished[i] = walk.roots[roots[i]].done;
    size_t position = 0;  // of variable j: j modulo request_count
    // An agent that sends more than it was asked for is read no further than
    // the batch has room.
    for (const kestrum_variable *variable = answer->variables; variable && walk.batch_count < walk.batch_room;
         variable = variable->next, position = position + 1 == request_count ? 0 : position + 1) {
        if (walk.finished[position]) continue;
        size_t root_index = roots[position];
        if (!continues_root(walk.roots[root_index], variable)) {
            walk.finished[position] = true;
            walk.roots[root_index].mark_done();
            continue;
        }
        accept(walk, variable, root_index);
    }
    for (size_t i = 0; i < request_count; ++i) walk.roots[roots[i]].settle();
}

// The batch holds an answer while variables of it wait there.
void hold_answer(walk_state &walk, kestrum_pdu *answer, size_t first) {
    if (walk.batch_count > first) {
        walk.held[walk.held_count++] = {answer, nullptr, first, walk.batch_count - first};
    } else {
        snmp_free_pdu(answer);
    }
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

}  // namespace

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

void convert_variables(walk_state &walk, const accepted_variable *variables, size_t count) {
    for (size_t i = 0; i < count && !PyErr_Occurred(); ++i) store_result(walk, variables[i]);
}

size_t prepare_answers(accepted_variable *variables, held_answer *held, size_t first, size_t count,
                       const request_options &options, value_buffer &scratch) {
    for (size_t a = first; a < first + count; ++a) {
        held_answer &answer = held[a];
        if (answer.texts) continue;  // made by the judging thread
        auto *texts = new (std::nothrow) text_arena;
        bool made = texts && texts->reserve(48 * answer.count);
        for (size_t i = answer.first; made && i < answer.first + answer.count; ++i) {
            made = prepare_result(variables[i].variable, options, *texts, scratch, variables[i].text);
            variables[i].texts = texts;
        }
        if (!made) {
            delete texts;
            return a - first;
        }
        answer.texts = texts;
    }
    return count;
}

void prepare_pending(walk_state &walk, const request_options &options) {
    size_t pending = walk.held_count - walk.held_prepared;
    size_t made = prepare_answers(walk.batch, walk.held, walk.held_prepared, pending, options, walk.render);
    walk.held_prepared += made;
    if (made == pending) return;
    walk.out_of_memory = true;
    walk.batch_count = walk.held[walk.held_prepared].first;
    for (size_t i = walk.held_prepared; i < walk.held_count; ++i) release(walk.held[i]);
    walk.held_count = walk.held_prepared;
}

namespace {

// Sends walk.request, which the exchange takes, and waits for the answer, of
// which the last decode_last variables are decoded.
bool send_and_wait(walk_state &walk, exchange_chain &chain, const overlap_work *meanwhile, answer_map &map,
                   size_t decode_last = SIZE_MAX) {
    for (size_t i = 0; i < chain.request_count; ++i) chain.positions[i] = i;
    // A resend after noSuchName is an SNMPv1 matter: bulk walks have none.
    int status = __send_sync_pdu(
        chain.handle, walk.request, &walk.response, chain.repetitions ? 0 : chain.options->retry_nosuch,
        chain.error_text, &chain.error_number, &chain.error_index, &map, false, meanwhile, decode_last);
    walk.request = nullptr;  // the exchange took it
    return walk.response && walk.response->variables && status == 0 && walk.response->error_status == 0;
}

}  // namespace

bool send_request(walk_state &walk, exchange_chain &chain, const overlap_work *meanwhile) {
    answer_map map{chain.positions, chain.request_count};
    return send_and_wait(walk, chain, meanwhile, map, chain.request_count);
}

void judge_bulk_answer(walk_state &walk, kestrum_pdu *answer, const size_t *roots, size_t request_count) {
    const size_t first = walk.batch_count;
    judge_bulk_rows(walk, answer, roots, request_count);
    hold_answer(walk, answer, first);
}

long next_bulk_request(walk_state &walk, const size_t *roots, size_t request_count, long repetitions) {
    walk.next = new_walk_request(repetitions);
    if (!walk.next) return -2;
    size_t next_count = 0;
    for (size_t position = 0; position < request_count; ++position) {
        if (walk.finished[position]) continue;
        const walk_root &root = walk.roots[roots[position]];
        if (!snmp_add_null_var(walk.next, root.last, root.last_length)) return -2;
        walk.in_next[next_count++] = roots[position];
    }
    return static_cast<long>(next_count);
}

void note_asked(walk_state &walk, const kestrum_pdu *request, const size_t *roots) {
    size_t position = 0;
    for (const kestrum_variable *variable = request->variables; variable; variable = variable->next) {
        walk_root &root = walk.roots[roots[position++]];
        memcpy(root.asked, variable->name, variable->name_length * sizeof(kestrum_oid));
        root.asked_length = variable->name_length;
    }
}

long plan_bulk_request(walk_state &walk, const kestrum_pdu *answer, size_t request_count, long repetitions) {
    if (request_count == 0) return 0;
    for (size_t i = 0; i < request_count; ++i) walk.last_seen[i] = nullptr;
    // No more than was asked for: then judging reads every variable (the
    // batch has room for it), and the last row it sees is this one. The
    // variables decoded are the last ones; those before them are counted.
    const size_t asked = request_count * static_cast<size_t>(repetitions);
    size_t seen = answer->undecoded_count;
    if (seen > asked) return -1;
    size_t position = seen % request_count;
    for (const kestrum_variable *variable = answer->variables; variable; variable = variable->next) {
        if (++seen > asked) return -1;
        walk.last_seen[position] = variable;
        position = position + 1 == request_count ? 0 : position + 1;
    }
    walk.next = new_walk_request(repetitions);
    if (!walk.next) return -2;
    size_t next_count = 0;
    for (size_t position = 0; position < request_count; ++position) {
        const size_t root_index = walk.in_request[position];
        const walk_root &root = walk.roots[root_index];
        if (root.is_done()) continue;
        const kestrum_variable *last = walk.last_seen[position];
        if (last && !continues_from(root, root.asked, root.asked_length, last)) continue;
        // A root the agent cut off before its turn is asked from where it was again.
        const kestrum_oid *name = last ? last->name : root.asked;
        const size_t length = last ? last->name_length : root.asked_length;
        if (!snmp_add_null_var(walk.next, name, length)) return -2;
        walk.in_next[next_count++] = root_index;
    }
    note_asked(walk, walk.next, walk.in_next);
    return static_cast<long>(next_count);
}

bool exchange_once(walk_state &walk, exchange_chain &chain, const overlap_work *meanwhile) {
    answer_map map{chain.positions, chain.request_count};
    if (!send_and_wait(walk, chain, meanwhile, map)) return false;
    kestrum_pdu *answer = walk.response;
    walk.response = nullptr;
    long next_count;
    if (chain.repetitions) {
        judge_bulk_answer(walk, answer, walk.in_request, chain.request_count);
        next_count = next_bulk_request(walk, walk.in_request, chain.request_count, chain.repetitions);
    } else {
        const size_t first = walk.batch_count;
        walk.next = new_walk_request(0);
        next_count = walk.next ? static_cast<long>(read_answer(walk, answer, map)) : -2;
        hold_answer(walk, answer, first);
    }
    if (next_count == -2) chain.out_of_memory = true;
    if (next_count <= 0) return false;
    walk.request = walk.next;
    walk.next = nullptr;
    size_t *swap = walk.in_request;
    walk.in_request = walk.in_next;
    walk.in_next = swap;
    chain.request_count = static_cast<size_t>(next_count);
    return true;
}

namespace {

// Converts the batch, then lets its answers go.
void convert_batch(walk_state &walk) {
    convert_variables(walk, walk.batch, walk.batch_count);
    walk.release_held();
}

// What converting a batch while the next request is on its way needs: it
// takes the interpreter lock for the conversion and releases it again.
struct overlapped_conversion {
    walk_state *walk;
    const request_options *options;
    PyThreadState **thread;
    bool *python_failed;

    static void run(void *self) {
        auto *c = static_cast<overlapped_conversion *>(self);
        prepare_pending(*c->walk, *c->options);
        PyEval_RestoreThread(*c->thread);
        convert_batch(*c->walk);
        *c->python_failed = PyErr_Occurred() != nullptr;
        *c->thread = PyEval_SaveThread();
    }
};

}  // namespace

}  // namespace walk

using namespace walk;

PyObject *kestrum_walk(PyObject *, PyObject *args) {
    long verbose = module_verbose();
    PyObject *session, *varlist;
    if (!PyArg_ParseTuple(args, "OO", &session, &varlist)) return nullptr;
    if (PyErr_Occurred()) return python_error(verbose, "error: walk: unknown python error (varlist)");
    walk_state walk;
    walk.varbinds = PyObject_GetAttrString(varlist, "varbinds");
    if (!walk.varbinds) return nullptr;

    void *handle = get_session_handle(session);
    const char *unused;
    if (get_attr_string(session, "ErrorStr", &unused, nullptr) < 0) return none_unless_error();
    request_options options;
    read_request_options(session, &options);
    const long repetitions = bulk_repetitions(session);
    if (PyErr_Occurred()) return python_error(verbose, "error: walk: unknown python error (varlist)");

    // The roots: resolved once, into the first request.
    walk.request = new_walk_request(repetitions);
    if (!walk.request) return PyErr_NoMemory();
    owned_ref items{varbind_sequence(varlist)};
    switch (add_varbinds(items.object, walk.request, options.best_guess, verbose, "walk", &walk.count)) {
        case BUILD_OK:
            break;
        case BUILD_UNKNOWN_OBJECT:
            return none_unless_error();
        case BUILD_PYTHON_ERROR:
            return python_error(verbose, "error: walk: unknown python error (varlist)");
    }
    size_t slots = walk.count ? walk.count : 1;
    walk.roots = static_cast<walk_root *>(kestrum_malloc(slots * sizeof(walk_root)));
    walk.in_request = static_cast<size_t *>(kestrum_malloc(slots * sizeof(size_t)));
    walk.in_next = static_cast<size_t *>(kestrum_malloc(slots * sizeof(size_t)));
    walk.finished = static_cast<bool *>(kestrum_malloc(slots * sizeof(bool)));
    walk.last_seen =
        static_cast<const kestrum_variable **>(kestrum_malloc(slots * sizeof(const kestrum_variable *)));
    position_list positions(walk.count);
    if (!walk.roots || !walk.in_request || !walk.in_next || !walk.finished || !walk.last_seen ||
        !positions.data)
        return PyErr_NoMemory();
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
        root.asked_length = 0;
        walk.in_request[k] = k;
    }

    if (!PyList_Check(walk.varbinds)) {
        PyErr_SetString(PyExc_TypeError, "walk: the variable list's varbinds must be a list");
        return python_error(verbose, "error: walk: unknown python error (varlist)");
    }
    Py_ssize_t old_length = PySequence_Size(walk.varbinds);
    if (old_length < 0 || PySequence_DelSlice(walk.varbinds, 0, old_length) < 0)
        return python_error(verbose, "error: walk: deleting old varbinds failed\n");
    walk.varbind_cls = varbind_class();
    if (!walk.varbind_cls)
        return python_error(verbose, "error: walk response processing: unknown python error");

    // Room for a batch, plus the most one answer can add to it.
    walk.per_answer = (repetitions ? static_cast<size_t>(repetitions) : 1) * slots;
    walk.batch_room = GETNEXT_BATCH + walk.per_answer;
    walk.batch =
        static_cast<accepted_variable *>(kestrum_malloc(walk.batch_room * sizeof(accepted_variable)));
    walk.held = static_cast<held_answer *>(kestrum_malloc(walk.batch_room * sizeof(held_answer)));
    if (!walk.batch || !walk.held) return PyErr_NoMemory();

    // The exchanges and the judging of their answers touch no Python object:
    // the interpreter lock is released for the whole chain and taken back
    // only to turn accepted answers into Varbinds, during the next exchange
    // (see GETNEXT_BATCH), and for what is left at the end. A long walk goes
    // on in more threads (see walk_in_threads).
    exchange_chain chain{handle, &options, repetitions, positions.data, walk.count, {}};
    bool python_failed = false;
    // The answers' names and values are printed as they are judged, in the
    // session's format.
    const int saved_format = apply_output_format(options.output_format);
    PyThreadState *thread = PyEval_SaveThread();
    overlapped_conversion conversion{&walk, &options, &thread, &python_failed};
    const overlap_work convert_meanwhile{overlapped_conversion::run, &conversion};
    const size_t convert_at = repetitions ? 1 : GETNEXT_BATCH;
    bool tried_threads = false;
    for (;;) {
        const bool convert = walk.batch_count >= convert_at;
        if (!exchange_once(walk, chain, convert ? &convert_meanwhile : nullptr) || python_failed ||
            walk.out_of_memory)
            break;
        if (!tried_threads && walk.values.count + walk.batch_count >= PIPELINE_AFTER_OBJECTS) {
            tried_threads = true;
            if (walk_in_threads(walk, chain, &thread, &python_failed)) break;
        }
    }
    prepare_pending(walk, options);  // what the last exchange brought
    PyEval_RestoreThread(thread);
    restore_output_format(saved_format);
    if (chain.out_of_memory || walk.out_of_memory) PyErr_NoMemory();
    if (!python_failed && !PyErr_Occurred()) convert_batch(walk);
    // An error raised while the results were made is kept aside while the
    // session is written (Python code may run there, which must not find it
    // pending), and raised after. What was gathered stays in the list, also
    // when the walk failed.
    PyObject *error_type, *error_value, *error_traceback;
    PyErr_Fetch(&error_type, &error_value, &error_traceback);
    // Only the last exchange's outcome is left on the session object.
    store_session_errors(session, chain.error_text, chain.error_number, chain.error_index);
    if (error_type) {
        PyErr_Clear();
        PyErr_Restore(error_type, error_value, error_traceback);
    }

    if (PyErr_Occurred())
        return python_error(verbose, "error: walk response processing: unknown python error");
    PyObject *values = walk.values.take_tuple();
    if (!values) return python_error(verbose, "error: walk: couldn't allocate a new value tuple");
    return values;
}
