// The rest of a long walk in more threads (see walk.h). A bulk walk goes on
// in three, each doing one part of every answer while the others do theirs
// for the answers before and after it:
//
//   exchanging  sends a request, decodes of the answer only its last row,
//               which says where each root goes on from, sends the next
//               request at once and queues the answer for
//   judging     which decodes the rest, judges every row, makes the texts
//               of the variables accepted and hands them over to
//   converting  the walk's own thread, which makes the Python objects with
//               the interpreter lock held.
//
// A GETNEXT walk goes on in two: one exchanges, judges and makes the texts
// (run_getnext_exchanges), the walk's own thread makes the objects.
//
// Answers whose variables are objects now go back to the threads that made
// their parts, to be freed where they were allocated (see return_answer).
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "helper_threads.h"
#include "walk.h"

namespace walk {

namespace {

// The answers a thread may run ahead of the next one. On a busy virtual
// machine a thread loses its processor now and then for a millisecond or
// more; with room for that many answers (about 2 MB with 25 variables
// each) the exchanging thread goes on meanwhile, and the others, faster,
// catch up afterwards. (With room for 16, a walk took half as long again
// in such a phase: 16.1 ms against 11.7 ms, the median of eight pairs.)
constexpr size_t PIPELINE_AHEAD = 256;
// A GETNEXT walk's answers are small and come every few microseconds: with
// room for this many (about half a megabyte) its exchanges go on while the
// converting thread waits milliseconds for the interpreter lock, which
// another thread holds that long to free a walk's ten thousand results, say.
constexpr size_t GETNEXT_AHEAD = 1024;
// A GETNEXT walk hands over this many variables at a time: the walk's own
// thread then sleeps between hand-overs (about a millisecond apart with a
// nearby agent) instead of polling beside the exchanging thread, so that
// walks in several threads do not keep twice as many processors busy.
constexpr size_t GETNEXT_HAND_OVER = 256;
// How long a thread polls for the next answers before it sleeps: a
// sleeping thread is woken late on a virtual machine, a millisecond and
// more when the machine is busy, and the threads after it then wait for it
// in turn. While answers come fast (the last wait was shorter than
// PIPELINE_FAST) a thread polls for up to PIPELINE_POLL_STREAMING, so that
// a hiccup of the thread before it does not put it to sleep; otherwise
// (a distant agent) for PIPELINE_POLL.
constexpr std::chrono::microseconds PIPELINE_POLL{50};
constexpr std::chrono::microseconds PIPELINE_POLL_STREAMING{500};
constexpr std::chrono::microseconds PIPELINE_FAST{100};

// An answer on its way from the exchanging thread to the judging one, with
// the roots of the request that brought it (request position -> root).
struct queued_answer {
    kestrum_pdu *answer;
    size_t *roots;  // room for every root of the walk, in the queue's own store
    size_t count;
    bool plan_after;  // the judging thread builds the next request from it
};

// Each pair of neighbouring threads has a lock of its own: taken by all
// three, one lock kept them waiting for each other (and put them to sleep
// and woke them) about once an exchange.
struct walk_pipeline {
    // Something failed or the converting thread wants no more: every
    // thread stops its work and lets its answers go. Set under both locks.
    std::atomic<bool> stop{false};

    // Exchanging -> judging: a ring of PIPELINE_AHEAD answers, under queue_lock.
    alignas(64) std::mutex queue_lock;
    std::vector<queued_answer> queue;
    std::vector<size_t> queue_roots;
    size_t queue_first = 0;
    size_t queue_count = 0;
    bool queue_closed = false;  // the exchanging thread has finished
    // Counts what was queued, and the closing, so that the judging thread
    // can poll for it without taking the lock. On a cache line of its own,
    // like handed: the polling thread's reads of it then leave the other
    // thread's writes of the lock and the rest alone.
    alignas(64) std::atomic<size_t> queued{0};
    alignas(64) std::condition_variable judge_wakes;  // something queued, or the queue closed
    std::condition_variable exchanger_wakes;          // room in the queue, a request planned, or stop
    // The request the judging thread built after judging an answer with
    // more than was asked for (plan_after): how many roots it carries.
    bool planned = false;
    long planned_count = 0;
    // Judging -> exchanging: the parts of converted answers that the
    // exchanging thread made, for it to free.
    std::vector<kestrum_pdu *> returned;

    // Judging -> converting, under hand_lock; at most ahead answers wait there.
    alignas(64) std::mutex hand_lock;
    std::vector<accepted_variable> ready;
    std::vector<held_answer> ready_answers;  // the answers that hold them
    bool done = false;                       // the judging thread has finished
    // Given back by the converting thread: answers whose variables are
    // Python objects now.
    std::vector<held_answer> converted;
    // Counts hand-overs, so that the converting thread can poll for one
    // without taking the lock.
    alignas(64) std::atomic<size_t> handed{0};
    alignas(64) std::condition_variable converter_wakes;  // a hand-over
    std::condition_variable judge_room;                   // the converting thread took what waited, or stop
    size_t ahead = PIPELINE_AHEAD;

    void request_stop() {
        {
            // Under both, so that no wait that has just checked can miss it.
            std::scoped_lock hold(queue_lock, hand_lock);
            stop.store(true);
        }
        judge_wakes.notify_all();
        exchanger_wakes.notify_all();
        judge_room.notify_all();
    }
};

// Takes the lock, trying for a while before sleeping on it. Its holder
// keeps it for well under a microsecond, but a thread that sees a polled
// counter change comes for the lock at once, while the thread that changed
// the counter still holds it; sleeping on the mutex then cost the waiter a
// wake-up of tens of microseconds, and the holder a call into the kernel
// to wake it.
std::unique_lock<std::mutex> lock_soon(std::mutex &lock) {
    for (int tries = 0; tries < 256; ++tries) {
        if (lock.try_lock()) return std::unique_lock<std::mutex>(lock, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
    return std::unique_lock<std::mutex>(lock);
}

void free_answers(std::vector<held_answer> &answers) {
    for (const held_answer &held : answers) release(held);
    answers.clear();
}

// Frees, in the judging thread, what it made of a converted answer: the
// variables it decoded and the texts. The rest (the answer's record, its
// last variables and their encoding, which the exchanging thread made) is
// kept for the exchanging thread to free. Each thread so takes its next
// records from its own spares and its next buffers from its own allocator
// cache; freed in the other thread, they went back to the C library's
// allocator one by one, under its lock, and the thread that made them took
// new ones from it, under the same lock.
void return_answer(const held_answer &held, std::vector<kestrum_pdu *> &to_return) {
    delete held.texts;
    kestrum_pdu *answer = held.answer;
    if (held.decoded_later > 0) {
        kestrum_variable *own = answer->variables, **cut = &answer->variables;
        for (size_t i = 0; i < held.decoded_later && *cut; ++i) cut = &(*cut)->next;
        answer->variables = *cut;
        *cut = nullptr;
        kestrum_free_variables(own);
    }
    try {
        to_return.push_back(answer);
    } catch (const std::bad_alloc &) {
        snmp_free_pdu(answer);
    }
}

// Moves answers from one list to another, freeing them here instead when
// there is no memory for it.
void pass_answers(std::vector<kestrum_pdu *> &from, std::vector<kestrum_pdu *> &to) {
    try {
        to.insert(to.end(), from.begin(), from.end());
    } catch (const std::bad_alloc &) {
        for (kestrum_pdu *answer : from) snmp_free_pdu(answer);
    }
    from.clear();
}

void free_pdus(std::vector<kestrum_pdu *> &answers) {
    for (kestrum_pdu *answer : answers) snmp_free_pdu(answer);
    answers.clear();
}

// How one thread waits for the one before it.
struct waiter {
    bool streaming = false;  // the last wait was short

    // Waits until counter differs from seen: polls it for a while, then
    // sleeps on wakes (with lock, under which counter changes).
    void wait(std::mutex &lock, const std::atomic<size_t> &counter, size_t seen,
              std::condition_variable &wakes) {
        const auto started = std::chrono::steady_clock::now();
        const auto until = started + (streaming ? PIPELINE_POLL_STREAMING : PIPELINE_POLL);
        for (auto now = started; now < until; now = std::chrono::steady_clock::now()) {
            if (counter.load(std::memory_order_acquire) != seen) {
                streaming = now - started < PIPELINE_FAST;
                return;
            }
            sched_yield();
        }
        streaming = false;
        std::unique_lock<std::mutex> hold(lock);
        wakes.wait(hold, [&] { return counter.load(std::memory_order_relaxed) != seen; });
    }
};

// ---- the exchanging thread ----

// Puts an answer into the queue, waiting while the queue is full; lets it
// go instead when the walk stops. Frees the answers returned meanwhile.
void queue_answer(walk_pipeline &pipe, kestrum_pdu *answer, const size_t *roots, size_t count,
                  bool plan_after, std::vector<kestrum_pdu *> &returned) {
    {
        std::unique_lock<std::mutex> hold = lock_soon(pipe.queue_lock);
        returned.swap(pipe.returned);  // pipe.returned takes the empty list
        pipe.exchanger_wakes.wait(hold,
                                  [&] { return pipe.queue_count < PIPELINE_AHEAD || pipe.stop.load(); });
        if (!pipe.stop.load()) {
            queued_answer &slot = pipe.queue[(pipe.queue_first + pipe.queue_count) % PIPELINE_AHEAD];
            slot.answer = answer;
            memcpy(slot.roots, roots, count * sizeof *roots);
            slot.count = count;
            slot.plan_after = plan_after;
            if (plan_after) pipe.planned = false;
            ++pipe.queue_count;
            answer = nullptr;
            pipe.queued.fetch_add(1, std::memory_order_release);
        }
    }
    snmp_free_pdu(answer);  // null unless the walk stopped
    pipe.judge_wakes.notify_one();
    free_pdus(returned);
}

// What the exchanging thread works with.
struct exchanging_side {
    walk_state &walk;
    exchange_chain &chain;
    walk_pipeline &pipe;
    // The answer to queue once the next request is on its way, and how many
    // roots the request that brought it carried (at walk.in_request).
    kestrum_pdu *pending = nullptr;
    size_t pending_count = 0;
    std::vector<kestrum_pdu *> returned;  // by the judging thread, to be freed here

    void queue_pending(bool plan_after) {
        if (!pending) return;
        queue_answer(pipe, pending, walk.in_request, pending_count, plan_after, returned);
        pending = nullptr;
    }

    static void meanwhile(void *self) { static_cast<exchanging_side *>(self)->queue_pending(false); }

    // Waits for the judging thread to build the next request (plan_after);
    // returns how many roots it carries, 0 when the walk stopped.
    long wait_for_plan() {
        std::unique_lock<std::mutex> hold(pipe.queue_lock);
        pipe.exchanger_wakes.wait(hold, [&] { return pipe.planned || pipe.stop.load(); });
        return pipe.planned ? pipe.planned_count : 0;
    }
};

// Each request goes out as soon as the answer before it has shown, by its
// last row, which roots go on from where (see plan_bulk_request); that
// answer is queued for judging while the request is on its way.
void run_exchanges(walk_state &walk, exchange_chain &chain, walk_pipeline &pipe) {
    exchanging_side side{walk, chain, pipe, nullptr, 0, {}};
    try {
        side.returned.reserve(2 * PIPELINE_AHEAD);
    } catch (const std::bad_alloc &) {
    }
    const overlap_work meanwhile{exchanging_side::meanwhile, &side};
    note_asked(walk, walk.request, walk.in_request);
    bool going = !pipe.stop.load() && send_request(walk, chain, &meanwhile);
    while (going) {
        kestrum_pdu *answer = walk.response;
        walk.response = nullptr;
        const size_t answer_count = chain.request_count;
        if (pipe.stop.load()) {
            snmp_free_pdu(answer);
            break;
        }
        long next_count = plan_bulk_request(walk, answer, answer_count, chain.repetitions);
        side.pending = answer;
        side.pending_count = answer_count;
        if (next_count == -1) {  // more than was asked for: judged before the next request
            side.queue_pending(true);
            next_count = side.wait_for_plan();
            if (next_count > 0) note_asked(walk, walk.next, walk.in_next);
        } else if (next_count <= 0) {  // the last answer
            side.queue_pending(false);
        }
        if (next_count <= 0) {
            if (next_count == -2) chain.out_of_memory = true;
            break;
        }
        walk.request = walk.next;
        walk.next = nullptr;
        chain.request_count = static_cast<size_t>(next_count);
        going = send_request(walk, chain, &meanwhile);
        side.queue_pending(false);  // queued meanwhile, unless the exchange never got that far
        // The answer before is queued: the request sent is the current one now.
        std::swap(walk.in_request, walk.in_next);
    }
    {
        std::lock_guard<std::mutex> hold(pipe.queue_lock);
        pipe.queue_closed = true;
        pipe.queued.fetch_add(1, std::memory_order_release);
        side.returned.swap(pipe.returned);
    }
    pipe.judge_wakes.notify_one();
    free_pdus(side.returned);
}

// ---- the judging thread ----

// Moves the held answers and their variables to the converting thread, and
// takes into converted the answers it has given back meanwhile; the last
// hand-over also says that no more come.
void hand_over(walk_state &walk, walk_pipeline &pipe, std::vector<held_answer> &converted, bool last) {
    if (walk.held_count == 0 && !last) return;
    {
        std::unique_lock<std::mutex> hold = lock_soon(pipe.hand_lock);
        converted.swap(pipe.converted);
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
    pipe.converter_wakes.notify_one();
}

// The last hand-over; false when memory ran out for it (what is left in the
// batch is converted after the walk then).
bool hand_over_last(walk_state &walk, walk_pipeline &pipe, std::vector<held_answer> &converted) {
    try {
        hand_over(walk, pipe, converted, true);
        return true;
    } catch (const std::bad_alloc &) {
        {
            std::lock_guard<std::mutex> hold(pipe.hand_lock);
            pipe.done = true;
            pipe.handed.fetch_add(1, std::memory_order_release);
        }
        pipe.converter_wakes.notify_one();
        return false;
    }
}

// Makes, in a helper thread, the texts of the held answers that have none
// yet; those it cannot make (out of memory) are left to the converting
// thread.
void prepare_held_texts(walk_state &walk, const request_options &options, value_buffer &scratch) {
    walk.held_prepared += prepare_answers(walk.batch, walk.held, walk.held_prepared,
                                          walk.held_count - walk.held_prepared, options, scratch);
}

// Waits while the converting thread is too far behind.
void wait_for_room(walk_pipeline &pipe) {
    std::unique_lock<std::mutex> hold = lock_soon(pipe.hand_lock);
    pipe.judge_room.wait(hold, [&] { return pipe.ready_answers.size() < pipe.ahead || pipe.stop.load(); });
}

// What the judging thread works with.
struct judging_side {
    walk_state &walk;
    exchange_chain &chain;
    walk_pipeline &pipe;
    value_buffer scratch;                  // for the value printers, in this thread
    std::vector<held_answer> converted;    // given back, to be freed here
    std::vector<kestrum_pdu *> to_return;  // what is left of them, for the exchanging thread
    waiter waiting;                        // for the exchanging thread
    bool out_of_memory = false;
    bool undecodable = false;  // an answer's earlier variables could not be decoded

    void fail(bool memory) {
        (memory ? out_of_memory : undecodable) = true;
        pipe.request_stop();
    }

    // Tells the exchanging thread, waiting for it, how many roots the next
    // request carries (at walk.in_next; 0: none, the walk ends).
    void tell_plan(long count) {
        {
            std::lock_guard<std::mutex> hold(pipe.queue_lock);
            pipe.planned = true;
            pipe.planned_count = count;
        }
        pipe.exchanger_wakes.notify_all();
    }

    // Decodes, judges and hands over one answer.
    void judge(const queued_answer &item) {
        kestrum_pdu *answer = item.answer;
        if (pipe.stop.load()) {
            snmp_free_pdu(answer);
            if (item.plan_after) tell_plan(0);
            return;
        }
        const size_t decoded_here = answer->undecoded_count;
        if (int status = kestrum_pdu_decode_variables(answer)) {
            snmp_free_pdu(answer);
            fail(status == KESTRUM_ERR_NO_MEMORY);
            return;
        }
        const size_t held_before = walk.held_count;
        judge_bulk_answer(walk, answer, item.roots, item.count);
        if (walk.held_count > held_before) walk.held[walk.held_count - 1].decoded_later = decoded_here;
        if (item.plan_after) {
            long count = next_bulk_request(walk, item.roots, item.count, chain.repetitions);
            tell_plan(count);  // -2, out of memory, ends the walk there
        }
        prepare_held_texts(walk, *chain.options, scratch);
        try {
            hand_over(walk, pipe, converted, false);
        } catch (const std::bad_alloc &) {
            fail(true);
            return;
        }
        give_back_converted();
        wait_for_room(pipe);
    }

    // Frees what this thread made of the answers converted since, and keeps
    // the rest for the exchanging thread.
    void give_back_converted() {
        for (const held_answer &held : converted) return_answer(held, to_return);
        converted.clear();
    }
};

void run_judging(walk_state &walk, exchange_chain &chain, walk_pipeline &pipe, int output_format) {
    judging_side side{walk, chain, pipe, {}, {}, {}, {}};
    try {
        side.to_return.reserve(2 * PIPELINE_AHEAD);
    } catch (const std::bad_alloc &) {
    }
    // Texts made here are printed in the walk's format.
    const int saved_format = apply_output_format(output_format);
    bool judged = false;  // the answer at queue_first, whose slot is given back with the next look
    for (;;) {
        queued_answer item{};
        size_t seen = 0;
        {
            std::unique_lock<std::mutex> hold = lock_soon(pipe.queue_lock);
            if (judged) {
                // The slot, and its roots, are the exchanging thread's again.
                pipe.queue_first = (pipe.queue_first + 1) % PIPELINE_AHEAD;
                --pipe.queue_count;
            }
            if (!side.to_return.empty()) pass_answers(side.to_return, pipe.returned);
            if (pipe.queue_count > 0) {
                item = pipe.queue[pipe.queue_first];
            } else if (pipe.queue_closed) {
                break;
            } else {
                seen = pipe.queued.load(std::memory_order_relaxed);
            }
        }
        if (judged) pipe.exchanger_wakes.notify_one();
        judged = item.answer != nullptr;
        if (!judged) {
            // Nothing was queued when seen was read: whatever is queued
            // since, or the closing, changes it.
            side.waiting.wait(pipe.queue_lock, pipe.queued, seen, pipe.judge_wakes);
            continue;
        }
        side.judge(item);
    }
    if (!hand_over_last(walk, pipe, side.converted)) side.out_of_memory = true;
    side.give_back_converted();
    // The exchanging thread has finished: what is left goes here.
    free_pdus(side.to_return);
    restore_output_format(saved_format);
    if (side.out_of_memory) chain.out_of_memory = true;
    if (side.undecodable) {
        // The walk ended here: this is its outcome.
        chain.error_number = 0;
        chain.error_index = KESTRUM_ERR_DECODE;
        snprintf(chain.error_text, sizeof chain.error_text, "%s",
                 "cannot decode the agent's answer: one of its variables is malformed");
    }
}

// ---- a GETNEXT walk's exchanging thread ----

// Each GETNEXT request is made of the answer before it, judged: this thread
// exchanges and judges, makes the texts of the variables accepted, and
// hands them to the converting thread in batches of GETNEXT_HAND_OVER.
// While each request is on its way it makes the texts of the answer before
// and frees a few of the answers given back: done at once for a whole batch
// at each hand-over, that work held one exchange in 256 up for a quarter of
// a millisecond, where spread over the exchanges it fills their waits for
// the agent.
struct getnext_side {
    walk_state &walk;
    exchange_chain &chain;
    walk_pipeline &pipe;
    value_buffer scratch;                // for the value printers, in this thread
    std::vector<held_answer> converted;  // given back, to be freed here
    size_t freed = 0;                    // of converted, from the first
    bool out_of_memory = false;

    // Frees up to most of the answers given back.
    void free_converted(size_t most) {
        const size_t until = freed + std::min(most, converted.size() - freed);
        for (; freed < until; ++freed) release(converted[freed]);
        if (freed == converted.size()) {
            converted.clear();
            freed = 0;
        }
    }

    void work_meanwhile() {
        prepare_held_texts(walk, *chain.options, scratch);
        if (walk.batch_count < GETNEXT_HAND_OVER) {
            free_converted(2);  // more than come back: one per answer handed over
            return;
        }
        free_converted(SIZE_MAX);
        try {
            hand_over(walk, pipe, converted, false);
        } catch (const std::bad_alloc &) {
            // The walk ends; the batch must have room for the answer on its way.
            out_of_memory = true;
            pipe.request_stop();
            walk.release_held();
            return;
        }
        wait_for_room(pipe);
    }

    static void meanwhile(void *self) { static_cast<getnext_side *>(self)->work_meanwhile(); }
};

void run_getnext_exchanges(walk_state &walk, exchange_chain &chain, walk_pipeline &pipe, int output_format) {
    getnext_side side{walk, chain, pipe, {}, {}};
    // Texts made here are printed in the walk's format.
    const int saved_format = apply_output_format(output_format);
    const overlap_work meanwhile{getnext_side::meanwhile, &side};
    while (!pipe.stop.load() && exchange_once(walk, chain, &meanwhile)) {
    }
    prepare_held_texts(walk, *chain.options, side.scratch);
    side.free_converted(SIZE_MAX);
    if (!hand_over_last(walk, pipe, side.converted)) side.out_of_memory = true;
    side.free_converted(SIZE_MAX);
    restore_output_format(saved_format);
    if (side.out_of_memory) chain.out_of_memory = true;
}

// Makes room for count variables in the batch, keeping what it holds.
bool grow_batch(walk_state &walk, size_t count) {
    if (count <= walk.batch_room) return true;
    auto *batch = static_cast<accepted_variable *>(kestrum_realloc(walk.batch, count * sizeof *walk.batch));
    if (!batch) return false;
    walk.batch = batch;
    auto *held = static_cast<held_answer *>(kestrum_realloc(walk.held, count * sizeof *walk.held));
    if (!held) return false;
    walk.held = held;
    walk.batch_room = count;
    return true;
}

// What the helper threads are given.
struct pipeline_job {
    walk_state *walk;
    exchange_chain *chain;
    walk_pipeline *pipe;
    int output_format;  // the walk's, as its own thread has it

    static void exchange(void *self) {
        auto *job = static_cast<pipeline_job *>(self);
        run_exchanges(*job->walk, *job->chain, *job->pipe);
    }
    static void judge(void *self) {
        auto *job = static_cast<pipeline_job *>(self);
        run_judging(*job->walk, *job->chain, *job->pipe, job->output_format);
    }
    static void exchange_getnext(void *self) {
        auto *job = static_cast<pipeline_job *>(self);
        run_getnext_exchanges(*job->walk, *job->chain, *job->pipe, job->output_format);
    }
};

}  // namespace

bool walk_in_threads(walk_state &walk, exchange_chain &chain, PyThreadState **thread, bool *python_failed) {
    walk_pipeline pipe;
    pipeline_job job{&walk, &chain, &pipe,
                     kestrum_ds_get_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT)};
    std::vector<accepted_variable> taken;
    std::vector<held_answer> answers;
    prepare_pending(walk, *chain.options);
    if (walk.out_of_memory) return true;  // the walk ends with what it has
    const bool bulk = chain.repetitions > 0;
    pipe.ahead = bulk ? PIPELINE_AHEAD : GETNEXT_AHEAD;
    if (!bulk && !grow_batch(walk, GETNEXT_HAND_OVER + walk.per_answer)) return false;
    try {
        if (bulk) {
            pipe.queue.resize(PIPELINE_AHEAD);
            pipe.queue_roots.resize(PIPELINE_AHEAD * walk.count);
            for (size_t i = 0; i < PIPELINE_AHEAD; ++i)
                pipe.queue[i].roots = pipe.queue_roots.data() + i * walk.count;
            pipe.returned.reserve(2 * PIPELINE_AHEAD);
        }
        pipe.ready.reserve(std::min<size_t>(walk.batch_room * pipe.ahead, 4096));
        pipe.ready_answers.reserve(pipe.ahead + 1);
        // The last exchange's variables are converted while the helper threads
        // make the next ones.
        taken.assign(walk.batch, walk.batch + walk.batch_count);
        answers.assign(walk.held, walk.held + walk.held_count);
    } catch (const std::bad_alloc &) {
        return false;
    }
    // The thread that judges must find the batch empty: what it held is this
    // thread's now. Emptied before the helpers start, and as it was again
    // when they cannot be had (the walk then goes on in this thread).
    const size_t batch_count = walk.batch_count, held_count = walk.held_count;
    const size_t held_prepared = walk.held_prepared;
    walk.batch_count = 0;
    walk.held_count = 0;
    walk.held_prepared = 0;
    helper_threads::helper *judging = bulk ? helper_threads::start(pipeline_job::judge, &job) : nullptr;
    helper_threads::helper *exchanging = !bulk ? helper_threads::start(pipeline_job::exchange_getnext, &job)
                                         : judging ? helper_threads::start(pipeline_job::exchange, &job)
                                                   : nullptr;
    if (!exchanging) {
        if (judging) {
            {
                std::lock_guard<std::mutex> hold(pipe.queue_lock);
                pipe.queue_closed = true;
                pipe.queued.fetch_add(1, std::memory_order_release);
            }
            pipe.judge_wakes.notify_one();
            helper_threads::finish(judging);
        }
        walk.batch_count = batch_count;
        walk.held_count = held_count;
        walk.held_prepared = held_prepared;
        return false;
    }
    std::vector<held_answer> converted;  // to give back with the next taking
    waiter waiting;
    size_t seen = 0;
    bool done = false;
    for (bool first = true; !done; first = false) {
        if (!first) {
            waiting.wait(pipe.hand_lock, pipe.handed, seen, pipe.converter_wakes);
            std::unique_lock<std::mutex> hold = lock_soon(pipe.hand_lock);
            seen = pipe.handed.load(std::memory_order_relaxed);
            try {
                pipe.converted.insert(pipe.converted.end(), converted.begin(), converted.end());
                converted.clear();
            } catch (const std::bad_alloc &) {
            }
            taken.swap(pipe.ready);
            answers.swap(pipe.ready_answers);
            done = pipe.done;
        }
        pipe.judge_room.notify_all();  // room again for the judging thread
        free_answers(converted);       // those the judging thread could not be given
        if (!first) {
            // The texts not yet made, still without the interpreter lock.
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
        converted.swap(answers);
        if (*python_failed || walk.out_of_memory) {
            pipe.request_stop();
            break;
        }
    }
    helper_threads::finish(exchanging);
    if (judging) helper_threads::finish(judging);
    // What is left: the answers converted last, those handed over after a
    // failure, and those given back after the judging thread's last answer.
    free_answers(converted);
    free_answers(pipe.ready_answers);
    free_answers(pipe.converted);
    free_pdus(pipe.returned);
    return true;
}

}  // namespace walk
