// The WALK operation: the subtrees of one or more roots, with one GETNEXT
// request per cycle that carries the roots still being walked — or, when the
// session's BulkRepetitions is above 0, one GETBULK request per cycle with
// that many repetitions of every root still being walked.
//
// Every root finishes on its own: when its answer leaves its subtree, does
// not move forward, or is an exception value. The other roots go on in the
// following requests until all have finished. A failed exchange or an agent
// error ends the walk for all roots and keeps what was gathered.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "client_intf.h"

namespace {

// A variable of an answer that continues its root, waiting to become a
// Varbind.
struct accepted_variable {
    const kestrum_variable *variable;
    size_t root;
    result_text text;         // its texts, made while the answer is judged
    const text_arena *texts;  // where they are: the answer's arena
};

// An answer kept while variables of it wait to become Varbinds, where they
// are in the batch, and the texts made of them (null until they are made).
struct held_answer {
    kestrum_pdu *answer;
    text_arena *texts;
    size_t first;  // batch positions
    size_t count;
};

void release(const held_answer &held) {
    snmp_free_pdu(held.answer);
    delete held.texts;
}

// Answers are judged without the interpreter lock; their accepted variables
// become Python objects in batches, while the next request is on its way. A
// GETNEXT walk converts this many at a time: about a round trip's worth of
// work, so that it still overlaps the round trip, while the walk takes the
// lock once per batch instead of once per answer, which leaves it to walks
// in other threads. A bulk walk converts every answer, which is as much.
constexpr size_t GETNEXT_BATCH = 24;

// References gathered during a walk, in order, until they become the
// result tuple or the end of the Varbind list: kept in an array of our own,
// which grows by doubling, instead of appending to a Python list one by one.
struct object_array {
    PyObject **items = nullptr;
    size_t count = 0;
    size_t room = 0;

    ~object_array() {
        for (size_t i = 0; i < count; ++i) Py_DECREF(items[i]);
        kestrum_free(items);
    }

    // Takes over the reference; false (and the reference released) when no
    // memory can be had.
    bool push(PyObject *object) {
        if (count == room) {
            size_t bigger = room ? 2 * room : 256;
            auto *grown = static_cast<PyObject **>(kestrum_realloc(items, bigger * sizeof(PyObject *)));
            if (!grown) {
                Py_DECREF(object);
                PyErr_NoMemory();
                return false;
            }
            items = grown;
            room = bigger;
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
};

struct walk_root {
    kestrum_oid root[OID_CAPACITY];
    size_t root_length;
    // The last name accepted for this root: while an answer is judged, the
    // variable's own; copied into last when the answer has been read.
    const kestrum_oid *last_name;
    size_t last_length;
    kestrum_oid last[OID_CAPACITY];

    void settle() {
        if (last_name != last) memcpy(last, last_name, last_length * sizeof(kestrum_oid));
        last_name = last;
    }
};

// What one walk holds; released on every way out.
struct walk_state {
    walk_root *roots = nullptr;
    size_t count = 0;
    size_t *in_request = nullptr;  // request position -> root, for the current request
    size_t *in_next = nullptr;     // the same for the request being built
    bool *finished = nullptr;      // request position -> its root finished in this answer
    kestrum_pdu *request = nullptr;
    kestrum_pdu *next = nullptr;
    kestrum_pdu *response = nullptr;
    PyObject *varbinds = nullptr;  // the variable list's, filled at the end from results
    object_array results;          // the Varbinds made
    object_array values;           // the values, or None where a variable could not be used
    PyObject *varbind_cls = nullptr;
    // Accepted variables not yet turned into Varbinds, and the answers that
    // hold them (kept until then).
    accepted_variable *batch = nullptr;
    size_t batch_count = 0;
    size_t batch_room = 0;
    held_answer *held = nullptr;
    size_t held_count = 0;
    size_t held_prepared = 0;  // the held answers whose texts are made
    bool out_of_memory = false;
    value_buffer render;  // for the value printers, in the thread that judges the answers

    ~walk_state() {
        kestrum_free(roots);
        kestrum_free(in_request);
        kestrum_free(in_next);
        kestrum_free(finished);
        snmp_free_pdu(request);
        snmp_free_pdu(next);
        snmp_free_pdu(response);
        Py_XDECREF(varbinds);
        Py_XDECREF(varbind_cls);
        release_held();
        kestrum_free(batch);
        kestrum_free(held);
    }

    void release_held() {
        for (size_t i = 0; i < held_count; ++i) release(held[i]);
        held_count = 0;
        held_prepared = 0;
        batch_count = 0;
    }
};

bool is_exception(uint8_t type) {
    return type == KESTRUM_ASN_NO_SUCH_OBJECT || type == KESTRUM_ASN_NO_SUCH_INSTANCE ||
           type == KESTRUM_ASN_END_OF_MIB_VIEW;
}

// An answer continues its root's walk when it lies inside the root's subtree,
// after the last name accepted for the root, and is not an exception value.
bool continues_root(const walk_root &root, const kestrum_variable *variable) {
    const size_t length = variable->name_length;
    const kestrum_oid *name = variable->name;
    if (length < root.root_length || length > OID_CAPACITY || is_exception(variable->type)) return false;
    for (size_t i = root.root_length; i-- > 0;)  // the last of the root differs first, if any
        if (name[i] != root.root[i]) return false;
    // Both lie in the subtree: only what follows the root needs comparing.
    const size_t common = length < root.last_length ? length : root.last_length;
    for (size_t i = root.root_length; i < common; ++i)
        if (name[i] != root.last_name[i]) return name[i] > root.last_name[i];
    return length > root.last_length;
}

// Makes the Varbind of an accepted answer and stores it and its value;
// a variable that cannot be turned into a Varbind leaves None in the values.
void store_result(walk_state &walk, const accepted_variable &accepted) {
    PyObject *varbind = make_result_varbind(walk.varbind_cls);
    PyObject *value = nullptr;
    int type = varbind ? store_result_texts(varbind, accepted.variable, accepted.text, accepted.texts->data,
                                            &value, true)
                       : 0;
    const size_t root = accepted.root;
    if (type == 0 || !value) {
        Py_XDECREF(value);
        Py_XDECREF(varbind);
        Py_INCREF(Py_None);
        walk.values.push(Py_None);
        print_message("kestrum_walk: bad varbind (%d)\n", static_cast<int>(root));
    } else if (walk.values.push(value)) {
        walk.results.push(varbind);
    } else {
        Py_DECREF(varbind);
    }
}

// Appends the Varbinds made to the variable list's own list, in one step.
bool store_results(walk_state &walk) {
    if (walk.results.count == 0) return true;
    PyObject *made = walk.results.take_tuple();
    if (!made) return false;
    Py_ssize_t end = PyList_GET_SIZE(walk.varbinds);
    int status = PyList_SetSlice(walk.varbinds, end, end, made);
    Py_DECREF(made);
    return status == 0;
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
size_t read_answer(walk_state &walk, const answer_map &map) {
    size_t next_count = 0;
    size_t j = 0;
    for (const kestrum_variable *variable = walk.response->variables; variable && j < map.count;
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

// Reads one GETBULK answer. Its variables come in rows, one variable per
// root of the request in request order, so variable j belongs to the root at
// position j modulo the request's count. A root finishes at its first answer
// that does not continue it; the others go on from their last accepted name,
// also those the agent cut off before their turn.
size_t read_bulk_answer(walk_state &walk, size_t request_count) {
    if (request_count == 0) return 0;
    for (size_t i = 0; i < request_count; ++i) walk.finished[i] = false;
    size_t position = 0;  // of variable j: j modulo request_count
    // An agent that sends more than it was asked for is read no further than
    // the batch has room.
    for (const kestrum_variable *variable = walk.response->variables;
         variable && walk.batch_count < walk.batch_room;
         variable = variable->next, position = position + 1 == request_count ? 0 : position + 1) {
        if (walk.finished[position]) continue;
        size_t root_index = walk.in_request[position];
        if (!continues_root(walk.roots[root_index], variable)) {
            walk.finished[position] = true;
            continue;
        }
        accept(walk, variable, root_index);
    }
    size_t next_count = 0;
    for (size_t position = 0; position < request_count; ++position) {
        walk_root &root = walk.roots[walk.in_request[position]];
        root.settle();
        if (walk.finished[position]) continue;
        snmp_add_null_var(walk.next, root.last, root.last_length);
        walk.in_next[next_count++] = walk.in_request[position];
    }
    return next_count;
}

// Turns accepted variables into Varbinds and values, with the interpreter
// lock held.
void convert_variables(walk_state &walk, const accepted_variable *variables, size_t count) {
    for (size_t i = 0; i < count && !PyErr_Occurred(); ++i) store_result(walk, variables[i]);
}

// Converts the batch, then lets its answers go.
void convert_batch(walk_state &walk) {
    convert_variables(walk, walk.batch, walk.batch_count);
    walk.release_held();
}

// Makes the texts of the variables of count held answers from first on, in
// the session's name format and value style, into an arena per answer.
// Returns how many answers got their texts: fewer when memory ran out.
size_t prepare_answers(accepted_variable *variables, held_answer *held, size_t first, size_t count,
                       const request_options &options, value_buffer &scratch) {
    for (size_t a = first; a < first + count; ++a) {
        held_answer &answer = held[a];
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

// Makes the texts of the held answers that have none yet, while the next
// request is on its way. When memory runs out the answers left without texts
// are let go, with their variables, and the walk ends (out_of_memory).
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

// What the exchanges of a walk carry from one to the next, and the outcome
// of the last one.
struct exchange_chain {
    void *handle;
    const request_options *options;
    long repetitions;
    size_t *positions;
    size_t request_count;
    char error_text[ERR_TEXT_SIZE];
    int error_number = 0;
    int error_index = 0;
    bool out_of_memory = false;
    size_t exchanges = 0;
};

// One exchange: sends walk.request, judges the answer into the batch (which
// holds the answer while it has variables there), and makes walk.request
// the next request. False when the walk is over: every root finished, the
// exchange failed, the agent reported an error, or memory ran out.
bool exchange_once(walk_state &walk, exchange_chain &chain, const overlap_work *meanwhile) {
    answer_map map{chain.positions, chain.request_count};
    for (size_t i = 0; i < chain.request_count; ++i) chain.positions[i] = i;
    // A resend after noSuchName is an SNMPv1 matter: bulk walks have none.
    int status = __send_sync_pdu(chain.handle, walk.request, &walk.response,
                                 chain.repetitions ? 0 : chain.options->retry_nosuch, chain.error_text,
                                 &chain.error_number, &chain.error_index, &map, false, meanwhile);
    walk.request = nullptr;  // the exchange took it
    ++chain.exchanges;
    if (!walk.response || !walk.response->variables || status != 0 || walk.response->error_status != 0)
        return false;

    walk.next = new_walk_request(chain.repetitions);
    if (!walk.next) {
        chain.out_of_memory = true;
        return false;
    }
    size_t before = walk.batch_count;
    size_t next_count =
        chain.repetitions ? read_bulk_answer(walk, chain.request_count) : read_answer(walk, map);
    if (walk.batch_count > before) {
        walk.held[walk.held_count++] = {walk.response, nullptr, before, walk.batch_count - before};
    } else {
        snmp_free_pdu(walk.response);
    }
    walk.response = nullptr;
    if (next_count == 0) return false;
    walk.request = walk.next;
    walk.next = nullptr;
    size_t *swap = walk.in_request;
    walk.in_request = walk.in_next;
    walk.in_next = swap;
    chain.request_count = next_count;
    return true;
}

// ---- bulk walks in two threads ----
//
// A bulk walk keeps its thread busy: turning an answer's variables into
// Python objects takes longer than the agent takes to send the next answer.
// Once a walk has shown itself long, a second thread takes over the
// exchanges and the judging of the answers, which touch no Python object,
// while the walk's own thread makes the objects: the two run at once, and
// the walk takes about as long as the longer of the two instead of their
// sum. (Starting a thread costs tens of microseconds: short walks stay in
// one.)
constexpr size_t PIPELINE_AFTER_OBJECTS = 100;
// The answers the exchanging thread may run ahead of the converting one.
constexpr size_t PIPELINE_AHEAD = 16;
// How long the converting thread polls for the next answers before it
// sleeps (a sleeping thread is woken late on a virtual machine).
constexpr std::chrono::microseconds PIPELINE_POLL{50};

struct walk_pipeline {
    std::mutex lock;
    std::condition_variable changed;
    // Handed over by the exchanging thread, under the lock.
    std::vector<accepted_variable> ready;
    std::vector<held_answer> ready_answers;  // the answers that hold them
    bool done = false;                       // the exchanging thread has finished
    // Given back by the converting thread: answers whose variables are
    // Python objects now, freed by the exchanging thread while it waits
    // for the agent (so that their records return to its own spares).
    std::vector<held_answer> converted;
    // Counts hand-overs, so that the converting thread can poll for one
    // without taking the lock.
    std::atomic<size_t> handed{0};
    std::atomic<bool> stop{false};  // the converting thread wants no more
};

void free_answers(std::vector<held_answer> &answers) {
    for (const held_answer &held : answers) release(held);
    answers.clear();
}

// Frees the answers converted since the last call.
void free_converted(walk_pipeline &pipe) {
    std::vector<held_answer> answers;
    {
        std::lock_guard<std::mutex> hold(pipe.lock);
        answers.swap(pipe.converted);
    }
    free_answers(answers);
}

// Moves the batch and its answers to the converting thread, which makes
// their texts; the last hand-over also says that no more come. Then waits
// while the converting thread is too far behind.
void hand_over(walk_state &walk, walk_pipeline &pipe, bool last) {
    if (walk.held_count == 0 && !last) return;
    {
        std::lock_guard<std::mutex> hold(pipe.lock);
        // Either both lists take their part or, when memory runs out, neither
        // (the batch stays as it was).
        const size_t rebase = pipe.ready.size(), answers_at = pipe.ready_answers.size();
        pipe.ready.insert(pipe.ready.end(), walk.batch, walk.batch + walk.batch_count);
        try {
            pipe.ready_answers.insert(pipe.ready_answers.end(), walk.held, walk.held + walk.held_count);
        } catch (const std::bad_alloc &) {
            pipe.ready.resize(rebase);
            throw;
        }
        // The answers say where their variables are: now in the ready list.
        for (size_t i = answers_at; i < pipe.ready_answers.size(); ++i) pipe.ready_answers[i].first += rebase;
        walk.batch_count = 0;
        walk.held_count = 0;
        walk.held_prepared = 0;
        if (last) pipe.done = true;
        pipe.handed.fetch_add(1, std::memory_order_release);
    }
    pipe.changed.notify_all();
    if (last) return;
    std::unique_lock<std::mutex> hold(pipe.lock);
    pipe.changed.wait(hold, [&] { return pipe.ready_answers.size() < PIPELINE_AHEAD || pipe.stop.load(); });
}

// While a request of the exchanging thread is on its way: frees the
// answers converted meanwhile.
void free_converted_meanwhile(void *pipe) { free_converted(*static_cast<walk_pipeline *>(pipe)); }

// The exchanging thread: exchanges and judges, and hands every answer over
// at once. It prints nothing: the converting thread has time to spare
// while it waits for the next answer, and makes the texts.
void run_exchanges(walk_state &walk, exchange_chain &chain, walk_pipeline &pipe) {
    const overlap_work meanwhile{free_converted_meanwhile, &pipe};
    try {
        for (;;) {
            bool going = !pipe.stop.load() && exchange_once(walk, chain, &meanwhile);
            hand_over(walk, pipe, !going);
            if (!going) break;
        }
    } catch (const std::bad_alloc &) {
        chain.out_of_memory = true;
        std::lock_guard<std::mutex> hold(pipe.lock);
        pipe.done = true;
        pipe.handed.fetch_add(1, std::memory_order_release);
    }
    pipe.changed.notify_all();
}

// Waits, with the interpreter lock released, until the exchanging thread has
// handed something over since seen.
void wait_for_hand_over(walk_pipeline &pipe, size_t seen) {
    const auto until = std::chrono::steady_clock::now() + PIPELINE_POLL;
    do {
        if (pipe.handed.load(std::memory_order_acquire) != seen) return;
        sched_yield();
    } while (std::chrono::steady_clock::now() < until);
    std::unique_lock<std::mutex> hold(pipe.lock);
    pipe.changed.wait(hold, [&] { return pipe.handed.load(std::memory_order_relaxed) != seen; });
}

// The rest of a bulk walk in two threads: this one converts, a new one
// exchanges. Called, and returns, with the interpreter lock released.
// False when no thread could be started (nothing has changed then).
bool walk_in_two_threads(walk_state &walk, exchange_chain &chain, PyThreadState **thread,
                         bool *python_failed) {
    walk_pipeline pipe;
    std::thread exchanging;
    std::vector<accepted_variable> taken;
    std::vector<held_answer> answers;
    prepare_pending(walk, *chain.options);
    try {
        pipe.ready.reserve(walk.batch_room * PIPELINE_AHEAD);
        pipe.ready_answers.reserve(PIPELINE_AHEAD + 1);
        // The last exchange's variables are converted while the new thread
        // makes the next one.
        taken.assign(walk.batch, walk.batch + walk.batch_count);
        answers.assign(walk.held, walk.held + walk.held_count);
        exchanging = std::thread(run_exchanges, std::ref(walk), std::ref(chain), std::ref(pipe));
    } catch (const std::exception &) {
        return false;
    }
    walk.batch_count = 0;
    walk.held_count = 0;
    walk.held_prepared = 0;
    size_t seen = 0;
    bool done = false;
    for (bool first = true; !done; first = false) {
        if (!first) {
            wait_for_hand_over(pipe, seen);
            std::lock_guard<std::mutex> hold(pipe.lock);
            seen = pipe.handed.load(std::memory_order_relaxed);
            taken.swap(pipe.ready);
            answers.swap(pipe.ready_answers);
            done = pipe.done;
        }
        pipe.changed.notify_all();  // room again for the exchanging thread
        if (!first) {
            // The texts, still without the interpreter lock.
            size_t made =
                prepare_answers(taken.data(), answers.data(), 0, answers.size(), *chain.options, walk.render);
            if (made < answers.size()) {
                walk.out_of_memory = true;
                taken.resize(answers[made].first);
                for (size_t i = made; i < answers.size(); ++i) release(answers[i]);
                answers.resize(made);
            }
        }
        if (!taken.empty()) {
            PyEval_RestoreThread(*thread);
            convert_variables(walk, taken.data(), taken.size());
            *python_failed = PyErr_Occurred() != nullptr;
            *thread = PyEval_SaveThread();
            taken.clear();
        }
        {
            std::lock_guard<std::mutex> hold(pipe.lock);
            try {
                pipe.converted.insert(pipe.converted.end(), answers.begin(), answers.end());
                answers.clear();
            } catch (const std::bad_alloc &) {
            }
        }
        free_answers(answers);  // those the exchanging thread could not be given
        if (*python_failed || walk.out_of_memory) {
            pipe.stop.store(true);
            pipe.changed.notify_all();
            break;
        }
    }
    exchanging.join();
    // What is left: answers handed over after a failure, and those converted
    // after the exchanging thread's last exchange.
    free_answers(pipe.ready_answers);
    free_answers(pipe.converted);
    return true;
}

}  // namespace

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
    position_list positions(walk.count);
    if (!walk.roots || !walk.in_request || !walk.in_next || !walk.finished || !positions.data)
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
    const size_t per_answer = (repetitions ? static_cast<size_t>(repetitions) : 1) * slots;
    walk.batch_room = GETNEXT_BATCH + per_answer;
    walk.batch =
        static_cast<accepted_variable *>(kestrum_malloc(walk.batch_room * sizeof(accepted_variable)));
    walk.held = static_cast<held_answer *>(kestrum_malloc(walk.batch_room * sizeof(held_answer)));
    if (!walk.batch || !walk.held) return PyErr_NoMemory();

    // The exchanges and the judging of their answers touch no Python object:
    // the interpreter lock is released for the whole chain and taken back
    // only to turn accepted answers into Varbinds, during the next exchange
    // (see GETNEXT_BATCH), and for what is left at the end. A long bulk walk
    // goes on in two threads (see walk_in_two_threads).
    exchange_chain chain{handle, &options, repetitions, positions.data, walk.count, {}};
    bool python_failed = false;
    // The answers' names and values are printed as they are judged, in the
    // session's format.
    const int saved_format = apply_output_format(options.output_format);
    PyThreadState *thread = PyEval_SaveThread();
    overlapped_conversion conversion{&walk, &options, &thread, &python_failed};
    const overlap_work convert_meanwhile{overlapped_conversion::run, &conversion};
    const size_t convert_at = repetitions ? 1 : GETNEXT_BATCH;
    bool tried_two_threads = false;
    for (;;) {
        const bool convert = walk.batch_count >= convert_at;
        if (!exchange_once(walk, chain, convert ? &convert_meanwhile : nullptr) || python_failed ||
            walk.out_of_memory)
            break;
        if (repetitions && !tried_two_threads &&
            walk.values.count + walk.batch_count >= PIPELINE_AFTER_OBJECTS) {
            tried_two_threads = true;
            if (walk_in_two_threads(walk, chain, &thread, &python_failed)) break;
        }
    }
    prepare_pending(walk, options);  // what the last exchange brought
    PyEval_RestoreThread(thread);
    if (chain.out_of_memory || walk.out_of_memory) PyErr_NoMemory();
    // Only the last exchange's outcome is left on the session object.
    store_session_errors(session, chain.error_text, chain.error_number, chain.error_index);
    restore_output_format(saved_format);
    if (!python_failed) convert_batch(walk);
    // What was gathered stays in the list, also when the walk failed.
    PyObject *error_type, *error_value, *error_traceback;
    PyErr_Fetch(&error_type, &error_value, &error_traceback);
    if (!store_results(walk) && error_type) PyErr_Clear();
    if (error_type) PyErr_Restore(error_type, error_value, error_traceback);

    if (PyErr_Occurred())
        return python_error(verbose, "error: walk response processing: unknown python error");
    PyObject *values = walk.values.take_tuple();
    if (!values) return python_error(verbose, "error: walk: couldn't allocate a new value tuple");
    return values;
}
