// Shared declarations of the client_intf extension module: buffer sizes,
// label flags, value styles, and the functions the four source files offer
// each other.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "kestrum/kestrum.h"
#include "oid_text.h"

// Sub-identifiers in every OID buffer of the module.
constexpr size_t OID_CAPACITY = KESTRUM_MAX_OID_LEN;
// Bytes in the error text buffer filled by the exchange.
constexpr size_t ERR_TEXT_SIZE = 4096;
// The value-text buffer: its first allocation, and the floor it never
// drops below when a value is rendered into it.
constexpr size_t VALUE_TEXT_INITIAL_SIZE = 4096;
constexpr size_t VALUE_TEXT_MIN_SIZE = 32;

// Value styles: how a response value becomes text.
constexpr int VALUE_STYLE_PLAIN = 0;
constexpr int VALUE_STYLE_ENUMS = 1;
constexpr int VALUE_STYLE_LIBRARY = 2;

// Best-guess modes of OID resolution; every other value means exact.
constexpr long BEST_GUESS_PATTERN = 1;
constexpr long BEST_GUESS_DIRECT = 2;

// The value-text buffer of one request: taken by the first fill_varbind,
// grown by the printers, given back when the request's holder goes. Its size
// travels with it, so that a buffer that is big enough is never reallocated.
// Each thread keeps one given-back buffer for its next request, which spares
// every GET an allocation and its release.
struct value_buffer {
    uint8_t *data = nullptr;
    size_t size = 0;

    value_buffer() = default;
    ~value_buffer() { give_back(); }
    value_buffer(const value_buffer &) = delete;
    value_buffer &operator=(const value_buffer &) = delete;

    // Holds a buffer of at least VALUE_TEXT_INITIAL_SIZE bytes; false when
    // no memory can be had.
    bool take();
    void give_back();
};

// ---- module.cpp: module frame, start-up, attribute helpers ----

void init_library(const char *application_name);
long get_attr_long(PyObject *object, const char *name);
long module_verbose(void);
void *get_session_handle(PyObject *object);
// printf to standard output, flushed at once so that messages without a line
// end reach the reader in order with the rest of the output.
void print_message(const char *format, ...) __attribute__((format(printf, 1, 2)));

int get_attr_string(PyObject *object, const char *name, const char **text, Py_ssize_t *length);
// get_attr_string with an interned attribute name and no length; -1 (no
// text) also for a text with a NUL inside.
int get_attr_text(PyObject *object, PyObject *name, const char **text);
// Sets attribute name (interned) of object to a str, bytes or None by the
// text-or-bytes rule; 0 on success, -1 on failure.
int set_attr_value(PyObject *object, PyObject *name, const char *bytes, Py_ssize_t length);
// A str, bytes or None by the text-or-bytes rule; a new reference or null.
PyObject *build_value(const char *bytes, Py_ssize_t length);
// The rule in two steps, the first of which needs no Python: what the bytes
// are (text when every byte is printable or white space in the locale,
// plain ASCII being the case worth a shortcut), and the object made of
// bytes of that kind (the empty str for none).
enum class text_kind : uint8_t { binary, ascii, text };
text_kind classify_text(const uint8_t *bytes, size_t length);
PyObject *text_object(text_kind kind, const char *bytes, Py_ssize_t length);
// Writes ErrorStr, ErrorNum and ErrorInd; an error pending before the call
// is pending after it.
void store_session_errors(PyObject *session, const char *error_text, int error_number, int error_index);
// The package's Varbind class (a new reference), for callers that make many.
PyObject *varbind_class(void);
// A new Varbind of that class for a response variable, to be filled at once
// with fill_varbind (its attributes may be unset until then).
PyObject *make_result_varbind(PyObject *cls);
// Whether make_result_varbind makes instances of cls without running any
// Python code (cls is the package's own Varbind class).
bool is_package_varbind_class(PyObject *cls);
// The member descriptors of the package's Varbind's four __slots__: a fresh
// result is filled through them directly, without an attribute lookup per
// store. Null for any object of another class.
struct varbind_slots {
    PyObject *tag, *iid, *type, *val;
    // Where each slot lies in an instance, for stores that need no call.
    Py_ssize_t tag_at, iid_at, type_at, val_at;
    bool ready;
};
const varbind_slots *direct_slots(PyObject *varbind);
// What to iterate and index for the Varbinds of a variable list (a new
// reference): the package's VarList gives its `varbinds` list, any other
// object itself.
PyObject *varbind_sequence(PyObject *varlist);
// Releases a reference when it goes out of scope.
struct owned_ref {
    PyObject *object;
    ~owned_ref() { Py_XDECREF(object); }
};
// The interned str of an attribute name given as a string literal
// (borrowed; kept for the life of the process).
PyObject *interned_name(const char *name);

// Interned names of the Varbind attributes that every response writes.
struct varbind_attr_names {
    PyObject *tag, *iid, *type, *val;
};
const varbind_attr_names *varbind_names(void);
// The empty str (a new reference), or null.
PyObject *empty_text(void);

// Everything the module keeps from one call to the next, in one place. The
// module is created in a single phase, with no state of its own per
// interpreter: what it keeps belongs to the process, is made on first use,
// lives as long as the process, and is touched only with the interpreter
// lock held. (The value-text buffer that each thread keeps for its next
// request is that thread's own; see value_buffer.)
struct module_state {
    bool library_initialised;
    // Interned attribute names by the address of the literal that names
    // them (see interned_name).
    struct interned_entry {
        const char *literal;
        PyObject *object;
    };
    static constexpr size_t INTERNED_SLOTS = 128;  // more than twice the names there are
    interned_entry interned[INTERNED_SLOTS];
    size_t interned_used;
    PyObject *package_name;       // "kestrum"
    PyObject *package_namespace;  // the package's dictionary, for verbose
    PyObject *empty_text;
    varbind_attr_names varbind_names;
    // The package's classes once found, and where its Varbind keeps its
    // attributes (see direct_slots).
    PyObject *varbind_class;
    PyObject *varlist_class;
    PyTypeObject *varbind_type;  // set once its slots are found
    varbind_slots varbind_slots_found;
    // The str of each MIB type code's name, and the tag made last (see
    // translate.cpp).
    PyObject *type_names[256];
    PyObject *last_tag;
    // Which bytes are printable or white space in the locale (see
    // classify_text).
    struct byte_classes {
        bool ready;
        bool ascii_printable_safe;
        bool safe[256];
    } text_classes;
};
extern module_state process_state;

// ---- interrupt.cpp: Ctrl-C during a request ----

// Installs the check that lets a signal handler's exception stop a waiting
// request (once, at start-up).
void install_interrupt_check(void);

// Held by a request, made with the interpreter lock held, for as long as
// its thread waits for the agent with the lock released: in the main thread,
// the waits take the lock back ten times a second, and whenever
// a signal interrupts them, to run the Python signal handlers. One that
// raises ends the request: the exchange fails as "interrupted", and the
// exception is pending once the request has the lock again.
struct signal_watch {
    PyThreadState *thread;  // the waiting thread's, which the lock is taken back with
    signal_watch *outer;
    bool handles_signals;

    signal_watch();
    ~signal_watch();
    signal_watch(const signal_watch &) = delete;
    signal_watch &operator=(const signal_watch &) = delete;
};

// ---- session.cpp: the session calls ----

PyObject *kestrum_create_session(PyObject *module, PyObject *args);
PyObject *kestrum_create_session_v3(PyObject *module, PyObject *args);
PyObject *kestrum_create_session_tunneled(PyObject *module, PyObject *args);
PyObject *kestrum_delete_session(PyObject *module, PyObject *args);

// ---- translate.cpp: OIDs, types and values ----

// The request options read from the session object.
struct request_options {
    int label_flags;
    int value_style;
    long best_guess;
    long retry_nosuch;
    // The OID output format the results are printed in (0: as it is set).
    int output_format;
};

// Why a name's pattern (best-guess mode 1) was refused; empty when it was
// not. Made for every name of a request: only the first byte is cleared.
struct pattern_refusal {
    char text[160];
    pattern_refusal() { text[0] = '\0'; }
};

// With refusal given, a pattern that cannot be searched with says why there.
kestrum_mib_node *resolve_oid(const char *tag, const char *iid, kestrum_oid *oid, size_t *length,
                              int *mib_type, long best_guess, pattern_refusal *refusal = nullptr);
// resolve_oid for a caller that needs only the OID (*length 0: unknown).
bool resolve_oid_only(const char *tag, const char *iid, kestrum_oid *oid, size_t *length, long best_guess,
                      pattern_refusal *refusal = nullptr);
// Raises ValueError for a name whose pattern was refused; the caller
// returns the error.
void raise_pattern_refused(const char *tag, const pattern_refusal &refusal);
// A result in two steps: its texts, made without the interpreter lock (by a
// walk while its next request is on its way, say), then its Python objects.
// The texts go to the end of an arena that grows as needed.
struct text_arena {
    uint8_t *data = nullptr;
    size_t size = 0;
    size_t used = 0;

    text_arena() = default;
    ~text_arena() { kestrum_free(data); }
    text_arena(const text_arena &) = delete;
    text_arena &operator=(const text_arena &) = delete;
    // Room for extra more bytes and a NUL; false when memory ran out.
    bool reserve(size_t extra);
};
struct text_piece {
    uint32_t at = 0;  // offset in the arena
    uint32_t length = 0;
    text_kind kind = text_kind::ascii;
};
struct result_text {
    int type = 0;  // the MIB type code; 0: a variable that cannot be used
    bool has_tag = false;
    text_piece tag, iid, value;
    bool value_in_variable = false;  // the value's bytes are the variable's own
};
// The last name a walk printed, kept so that the next one, when it differs
// from it in the last sub-identifier alone (the next row of a column, the
// usual step of a walk), is made from it without the MIB or the printer: the
// same text with the last number changed, cut at the same places, of the
// same node. Only names whose last number the printer says stands apart are
// kept (see kestrum_sprint_objid_parts). The walk forgets it at every batch.
struct name_step {
    bool ready = false;
    bool keep = true;  // false: no name follows in this batch, none is kept
    int format = 0;
    int label_flags = 0;
    // The name and its text, which stay where they are while the batch
    // lasts: the name in its answer, the text in the batch's arena.
    const kestrum_oid *name = nullptr;
    size_t length = 0;  // of name, in sub-identifiers
    size_t text_at = 0;
    const kestrum_mib_node *node = nullptr;
    int node_type = 0;  // the type the MIB gives, 0: the one of the value's tag
    bool has_tag = false, has_iid = false;
    // The pieces, at offsets from the name's start, and where each lies
    // against the last number: before it, running through it to the end
    // (it takes the new number), or empty at the end.
    enum place { before, to_end, at_end };
    text_piece tag, iid;
    place tag_place = before, iid_place = before;
    bool measured = false;  // number_at and the places found
    size_t number_at = 0;   // where the last number's digits start
};
// Prints the variable's name in the request's format and cut into tag and
// iid, and its value in the request's style, into the arena (scratch serves
// the value printers). A walk passes its name_step. False when memory ran
// out.
bool prepare_result(const kestrum_variable *variable, const request_options &options, text_arena &arena,
                    value_buffer &scratch, result_text &out, name_step *step = nullptr);
// The iids (or tags) made during one walk, found again by their characters: the rows
// of a table have the same iids in every column, so that a walk of a table
// makes each iid once instead of once per column (fewer objects to make, to
// hold and to free). A fixed number of places, each holding the last iid
// that fell there. Used, and destroyed, with the interpreter lock held.
class iid_cache {
public:
    iid_cache() = default;
    ~iid_cache();
    iid_cache(const iid_cache &) = delete;
    iid_cache &operator=(const iid_cache &) = delete;
    // A new reference to the str of these ASCII characters; null when it
    // cannot be made.
    PyObject *get(const char *chars, size_t length);

private:
    static constexpr unsigned PLACE_BITS = 12;
    PyObject **places_ = nullptr;  // made at the first iid
};
// Writes tag, iid, type and val of the Varbind from the texts (the arena's
// bytes and the variable, which must both still be there) and returns the
// MIB type code, as fill_varbind does. A walk passes its iid cache, and a
// gathered walk the cache of tags it shares with the others.
int store_result_texts(PyObject *varbind, const kestrum_variable *variable, const result_text &text,
                       const uint8_t *arena, PyObject **value_object, iid_cache *iids = nullptr,
                       iid_cache *tags = nullptr);
// Writes tag, iid, type and val of the Varbind from the variable, in the
// request's name format and value style, and returns the variable's MIB
// type code, 0 for a variable that cannot be used. The buffer is scratch
// room for the texts. *value_object (when given) receives a new reference
// to the object stored as val, for the caller's result tuple.
// A fresh Varbind (from make_result_varbind) skips the check for a tag.
int fill_varbind(PyObject *varbind, const kestrum_variable *variable, const request_options &options,
                 value_buffer *buffer, PyObject **value_object, bool fresh = false);
// Renders at the start of the buffer the values that prepare_result does not
// make straight from the variable's bytes or digits: every value in the
// library's style, and otherwise enumerations, OIDs, addresses, bits, the
// values wrapped in an Opaque and the exception values. Returns the length.
size_t __snprint_value(value_buffer *buffer, const kestrum_variable *variable, const kestrum_mib_node *node,
                       int value_style);

// ---- request.cpp: the exchange and the operations ----

// Which Varbind each answer variable belongs to. Before the exchange,
// positions[i] = i for the count variables of the request; every resend after
// noSuchName drops the entry of the variable left out, so that afterwards
// positions[j] is the request position that answer variable j answers.
struct answer_map {
    size_t *positions;
    size_t count;
};

// Work to do while a request is on its way (see
// snmp_sess_synch_response_overlapped): it runs exactly once.
struct overlap_work {
    void (*run)(void *);
    void *argument;
};

// Where a request stands between its exchanges: a resend after noSuchName
// leaves the variable the agent named out and goes again.
struct exchange_progress {
    int command;
    long retry_nosuch;
    bool resent;
    answer_map *map;
};
// Judges how one exchange of a request ended (status as
// snmp_sess_synch_response returns it, *response its answer). Returns the
// request to send next (a resend after noSuchName), or null when the
// request is done: then *result is what __send_sync_pdu returns and the
// error text, number and index are set. Touches no Python object.
kestrum_pdu *judge_exchange(void *handle, int status, kestrum_pdu **response, exchange_progress &progress,
                            char *error_text, int *error_number, int *error_index, int *result);
// The outcome of a request on a null session handle; frees the request.
int no_session_outcome(kestrum_pdu *request, char *error_text, int *error_number, int *error_index);

// The exchange releases the interpreter lock around the wait; a caller that
// has released it already (and touches no Python object meanwhile) passes
// release_lock false.
int __send_sync_pdu(void *handle, kestrum_pdu *request, kestrum_pdu **response, long retry_nosuch,
                    char *error_text, int *error_number, int *error_index, answer_map *map,
                    bool release_lock = true, const overlap_work *work = nullptr);

void read_request_options(PyObject *session, request_options *options);
// The OID output format set for this thread, or else for the library.
int library_output_format();
// Sets the format (unless 0) and returns the one found before.
int apply_output_format(int format);
void restore_output_format(int saved_format);

PyObject *kestrum_get(PyObject *module, PyObject *const *args, Py_ssize_t nargs);
PyObject *kestrum_getnext(PyObject *module, PyObject *const *args, Py_ssize_t nargs);
PyObject *kestrum_getbulk(PyObject *module, PyObject *args);
PyObject *kestrum_set(PyObject *module, PyObject *args);
PyObject *kestrum_walk(PyObject *module, PyObject *args);
// ---- request_gather.cpp ----
PyObject *kestrum_gather_requests(PyObject *module, PyObject *args);

// Turning a variable list into request variables.
enum build_result { BUILD_OK, BUILD_UNKNOWN_OBJECT, BUILD_PYTHON_ERROR };
// Resolves every Varbind that iterating items yields and appends it to the
// request as a NULL-valued variable; prints "error: <operation>: unknown
// object ID (<tag>)" when verbose and a name does not resolve.
build_result add_varbinds(PyObject *items, kestrum_pdu *request, long best_guess, long verbose,
                          const char *operation, size_t *count);

// None, or null when a Python error is pending: an entry never returns a
// value with an error set.
inline PyObject *none_unless_error(void) {
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// Null for the pending Python error, with the entry's message when verbose.
inline PyObject *python_error(long verbose, const char *message) {
    if (verbose) print_message("%s", message);
    return nullptr;
}

// A tuple of count slots, each None.
inline PyObject *none_tuple(size_t count) {
    PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(count));
    if (!tuple) return nullptr;
    for (size_t i = 0; i < count; ++i) {
        Py_INCREF(Py_None);
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), Py_None);
    }
    return tuple;
}

// Replaces slot i of a fresh tuple (holding None) with value, taking over the
// reference.
inline void tuple_store(PyObject *tuple, size_t i, PyObject *value) {
    PyObject **slot = &PyTuple_GET_ITEM(tuple, static_cast<Py_ssize_t>(i));
    Py_XDECREF(*slot);
    *slot = value;
}

// The identity map 0..count-1 of an answer_map, in place for the usual
// short lists.
struct position_list {
    size_t inline_positions[32];
    size_t *data = nullptr;

    position_list() = default;
    explicit position_list(size_t count) { reset(count); }
    ~position_list() { release(); }
    position_list(const position_list &) = delete;
    position_list &operator=(const position_list &) = delete;
    // The identity map of count entries; false when memory ran out.
    bool reset(size_t count) {
        release();
        data = count <= 32 ? inline_positions : static_cast<size_t *>(kestrum_malloc(count * sizeof(size_t)));
        if (data)
            for (size_t i = 0; i < count; ++i) data[i] = i;
        return data != nullptr;
    }

private:
    void release() {
        if (data != inline_positions) kestrum_free(data);
        data = nullptr;
    }
};

// Keeps the cycle collector from running while results are made, with the
// interpreter lock held, for many requests at once: the results are new
// objects no collection could free, and as thousands of them pile up the
// collector would otherwise pass over every live object again and again
// (two fifths of gather's CPU time over a thousand walks). Afterwards the
// collector is as it was, and the results are tracked and collected as
// usual.
struct collector_pause {
    int was_enabled;
    collector_pause() : was_enabled(PyGC_Disable()) {}
    ~collector_pause() {
        if (was_enabled) PyGC_Enable();
    }
    collector_pause(const collector_pause &) = delete;
    collector_pause &operator=(const collector_pause &) = delete;
};

// ---- the operations in two halves: built, then finished ----

// A request of GET, GETNEXT, GETBULK or SET built from its arguments, and
// what its result needs. The single call sends it at once; gather sends
// many together and finishes each as its single call would.
struct prepared_request {
    int command = 0;
    PyObject *session = nullptr;  // borrowed: the caller holds it
    PyObject *items = nullptr;    // the Varbinds the answers go to (owned)
    void *handle = nullptr;
    kestrum_pdu *request = nullptr;  // owned until it is sent
    request_options options{};
    long verbose = 0;
    size_t count = 0;
    position_list positions;
    answer_map map{};

    prepared_request() = default;
    ~prepared_request() {
        Py_XDECREF(items);
        snmp_free_pdu(request);
    }
    prepared_request(const prepared_request &) = delete;
    prepared_request &operator=(const prepared_request &) = delete;
};
enum build_stage {
    PREPARED,        // request is ready to go
    NOT_SENT,        // nothing to send: the result is None (the session may say why)
    PREPARE_FAILED,  // a Python error is pending
};
build_stage prepare_get(PyObject *session, PyObject *varlist, int command, prepared_request &out);
build_stage prepare_getbulk(PyObject *session, int non_repeaters, int max_repetitions, PyObject *varlist,
                            prepared_request &out);
build_stage prepare_set(PyObject *session, PyObject *varlist, prepared_request &out);
// How the request's exchanges ended (as __send_sync_pdu reports it).
struct request_outcome {
    int status;
    kestrum_pdu *response;  // owned
    const char *error_text;
    int error_number;
    int error_index;
};
// Stores the session's error triple and makes the operation's result (a new
// reference, or null with a Python error); frees the response.
PyObject *finish_request(prepared_request &prepared, request_outcome &outcome);
// A walk, built by prepare_walk (repetitions: a bulk walk's max-repetitions,
// 0 for GETNEXT, -1 for the session's BulkRepetitions) as kestrum_walk builds
// it. gather takes its first request with walk_take_request and hands each
// ended exchange to walk_step, without the interpreter lock (walk_step takes
// it through *thread to make the objects of a full batch): the next request,
// or null when the walk is over. finish_walk ends it with the lock held,
// writing the session's error triple, and returns the values.
struct walk_job;
walk_job *new_walk_job(long verbose);
void delete_walk_job(walk_job *job);
// Makes the walk use the caller's caches of iids and tags and scratch
// buffer, which must outlive it (gather's walks share them).
void walk_share(walk_job &job, iid_cache *iids, iid_cache *tags, value_buffer *render);
build_stage prepare_walk(walk_job &job, PyObject *session, PyObject *varlist, long repetitions);
kestrum_pdu *walk_take_request(walk_job &job, void **handle);
kestrum_pdu *walk_step(walk_job &job, int status, kestrum_pdu *response, char *error_text,
                       PyThreadState **thread);
PyObject *finish_walk(walk_job &job, const char *error_text, int error_number, int error_index);
// The error number and index of the walk's last exchange.
int walk_error_number(const walk_job &job);
int walk_error_index(const walk_job &job);
// Sends a prepared request and finishes it: the single call.
PyObject *send_prepared(prepared_request &prepared);
