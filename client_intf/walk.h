// What a WALK holds while it runs, shared by its two parts: request_walk.cpp
// runs the walk and judges its answers, walk_threads.cpp runs the rest of a
// long walk in more threads.
#pragma once

#include <atomic>

#include "client_intf.h"

namespace walk {

// A variable of an answer that continues its root, waiting to become a
// Varbind.
struct accepted_variable {
    const kestrum_variable *variable;
    size_t root;
    result_text text;         // its texts, made before it is converted
    const text_arena *texts;  // where they are: its answer's arena
};

// An answer kept while variables of it wait to become Varbinds, where they
// are in the batch, and the texts made of them (null until they are made).
struct held_answer {
    kestrum_pdu *answer;
    text_arena *texts;
    size_t first;  // batch positions
    size_t count;
    // In a walk in threads: how many of the answer's variables, the first
    // ones, the judging thread decoded (see walk_threads.cpp).
    size_t decoded_later = 0;
};

inline void release(const held_answer &held) {
    snmp_free_pdu(held.answer);
    delete held.texts;
}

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

    // Doubles the room; false when no memory can be had (nothing changed).
    bool grow();
    void release();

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
    // Finished: no later answer continues it, even one to a request that
    // was sent before it finished (see plan_bulk_request). Set by the
    // thread that judges the answers, read by the one that plans the
    // requests: hence atomic.
    bool done;
    // Where the latest request sent asks it to go on from: the planning
    // thread's own record (see plan_bulk_request).
    size_t asked_length;
    kestrum_oid asked[OID_CAPACITY];

    void settle() {
        if (last_name != last) memcpy(last, last_name, last_length * sizeof(kestrum_oid));
        last_name = last;
    }
    bool is_done() const {
        return std::atomic_ref<bool>(const_cast<bool &>(done)).load(std::memory_order_relaxed);
    }
    void mark_done() { std::atomic_ref<bool>(done).store(true, std::memory_order_relaxed); }
};

// What one walk holds; released on every way out.
struct walk_state {
    walk_root *roots = nullptr;
    size_t count = 0;
    size_t *in_request = nullptr;  // request position -> root, for the current request
    size_t *in_next = nullptr;     // the same for the request being built
    bool *finished = nullptr;      // request position -> its root finished in this answer
    // request position -> the last variable of an answer there (plan_bulk_request)
    const kestrum_variable **last_seen = nullptr;
    kestrum_pdu *request = nullptr;
    kestrum_pdu *next = nullptr;
    kestrum_pdu *response = nullptr;
    PyObject *varbinds = nullptr;  // the variable list's, which takes each Varbind made
    object_array values;           // the values, or None where a variable could not be used
    iid_cache iids;                // shared by the Varbinds of the rows of a table
    PyObject *varbind_cls = nullptr;
    // Accepted variables not yet turned into Varbinds, and the answers that
    // hold them (kept until then).
    accepted_variable *batch = nullptr;
    size_t batch_count = 0;
    size_t batch_room = 0;
    size_t per_answer = 0;  // the most one answer adds to the batch
    held_answer *held = nullptr;
    size_t held_count = 0;
    size_t held_prepared = 0;  // the held answers whose texts are made
    bool out_of_memory = false;
    value_buffer render;  // for the value printers, in the walk's own thread

    ~walk_state() {
        kestrum_free(roots);
        kestrum_free(in_request);
        kestrum_free(in_next);
        kestrum_free(finished);
        kestrum_free(last_seen);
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
};

// One exchange: sends walk.request, judges the answer into the batch (which
// holds the answer while it has variables there), and makes walk.request
// the next request. False when the walk is over: every root finished, the
// exchange failed, the agent reported an error, or memory ran out.
bool exchange_once(walk_state &walk, exchange_chain &chain, const overlap_work *meanwhile);

// The same in steps, for a bulk walk that sends each request as soon as the
// answer before it has shown where to go on, and judges that answer in
// another thread (walk_threads.cpp):
//
// Sends walk.request (which it takes) and puts the answer into
// walk.response, of which only the last row (the last request_count
// variables) is decoded; the rest waits for kestrum_pdu_decode_variables.
// False as exchange_once, but for the judging.
bool send_request(walk_state &walk, exchange_chain &chain, const overlap_work *meanwhile);
// Records in the roots' asked names where request (at roots, in request
// order) asks them to go on from.
void note_asked(walk_state &walk, const kestrum_pdu *request, const size_t *roots);
// Builds walk.next for the roots of the request that brought answer (at
// walk.in_request, request_count of them), from the answer's last row
// alone: a root goes on from its last variable there when that one
// continues it past where it was asked from. For an agent that answers in
// order this is what judging every row gives; a root that an agent ends in
// the middle of an answer is marked done when the answer is judged, and its
// places in the requests already sent are then passed over. Returns the
// roots the next request carries (at walk.in_next, their asked names set);
// -1 when the answer holds more than was asked for and must be judged
// first; -2 when memory ran out.
long plan_bulk_request(walk_state &walk, const kestrum_pdu *answer, size_t request_count, long repetitions);
// Judges a GETBULK answer, fully decoded, to a request of request_count
// roots (request position -> root at roots) into the batch, which holds the
// answer while it has variables there (else it is freed).
void judge_bulk_answer(walk_state &walk, kestrum_pdu *answer, const size_t *roots, size_t request_count);
// Builds walk.next from the roots of that request as the judging of its
// answer left them; returns how many it carries (at walk.in_next), -2 when
// memory ran out.
long next_bulk_request(walk_state &walk, const size_t *roots, size_t request_count, long repetitions);

// Makes the texts of the variables of count held answers from first on
// (those that have none yet), in the session's name format and value style,
// into an arena per answer. Returns how many answers have their texts:
// fewer when memory ran out.
size_t prepare_answers(accepted_variable *variables, held_answer *held, size_t first, size_t count,
                       const request_options &options, value_buffer &scratch);

// Makes the texts of the held answers that have none yet. When memory runs
// out the answers left without texts are let go, with their variables, and
// the walk ends (out_of_memory).
void prepare_pending(walk_state &walk, const request_options &options);

// Turns accepted variables, their texts made, into Varbinds and values, with
// the interpreter lock held.
void convert_variables(walk_state &walk, const accepted_variable *variables, size_t count);

// A bulk walk keeps its thread busy: decoding, judging and printing an
// answer and turning its variables into Python objects takes longer than
// the agent takes to send the next answer. Once a walk has shown itself
// long, two helper threads take over the exchanges and the judging and
// printing of the answers, which touch no Python object, while the walk's
// own thread makes the objects: the three run at once, and the walk takes
// about as long as the longest of them instead of their sum.
// A GETNEXT walk's answers are judged as they come, and a helper thread
// takes over its exchanges, judging and printing alone: then the exchanges
// never wait for the interpreter lock, which another thread may hold for
// milliseconds (to free the results of a walk of its own, say), while the
// walk's own thread, making the objects, does.
// (Handing work to another thread costs tens of microseconds: short walks
// stay in one.)
constexpr size_t PIPELINE_AFTER_OBJECTS = 100;

// The rest of a walk in more threads: this one makes the objects, helper
// threads (helper_threads.h) exchange, judge and print. Called, and
// returns, with the interpreter lock released. False when the helper
// threads could not be had: the walk goes on in this one.
bool walk_in_threads(walk_state &walk, exchange_chain &chain, PyThreadState **thread, bool *python_failed);

}  // namespace walk
