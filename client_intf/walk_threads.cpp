// The rest of a long bulk walk in two threads (see walk.h): a helper thread
// exchanges and judges the answers and hands each over at once; the walk's
// own thread makes their texts, without the interpreter lock, and their
// Python objects, with it. Finished answers go back to the exchanging
// thread to be freed while it waits for the agent. When the walk's own
// thread falls behind, the exchanging thread keeps each new answer back for
// one exchange and makes its texts itself while it waits for the next.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "helper_threads.h"
#include "walk.h"

namespace walk {

namespace {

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
    // How many answers wait in ready_answers: read without the lock by the
    // exchanging thread, to see whether the converting one is behind.
    std::atomic<size_t> waiting{0};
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

// Moves the held answers and their variables to the converting thread,
// which makes the texts they lack; all but the newest one with keep_newest.
// The last hand-over also says that no more come. Then waits while the
// converting thread is too far behind.
void hand_over(walk_state &walk, walk_pipeline &pipe, bool last, bool keep_newest) {
    const size_t answers = walk.held_count - (keep_newest ? 1 : 0);
    const size_t variables = keep_newest ? walk.held[answers].first : walk.batch_count;
    if (answers == 0 && !last) return;
    {
        std::lock_guard<std::mutex> hold(pipe.lock);
        // Either both lists take their part or, when memory runs out, neither
        // (the batch stays as it was).
        const size_t rebase = pipe.ready.size(), answers_at = pipe.ready_answers.size();
        pipe.ready.insert(pipe.ready.end(), walk.batch, walk.batch + variables);
        try {
            pipe.ready_answers.insert(pipe.ready_answers.end(), walk.held, walk.held + answers);
        } catch (const std::bad_alloc &) {
            pipe.ready.resize(rebase);
            throw;
        }
        // The answers say where their variables are: now in the ready list.
        for (size_t i = answers_at; i < pipe.ready_answers.size(); ++i) pipe.ready_answers[i].first += rebase;
        pipe.waiting.store(pipe.ready_answers.size(), std::memory_order_relaxed);
        if (keep_newest) {
            // The newest answer and its variables move to the front.
            held_answer &newest = walk.held[answers];
            memmove(walk.batch, walk.batch + variables, (walk.batch_count - variables) * sizeof *walk.batch);
            walk.batch_count -= variables;
            newest.first = 0;
            walk.held[0] = newest;
            walk.held_count = 1;
        } else {
            walk.batch_count = 0;
            walk.held_count = 0;
        }
        walk.held_prepared = 0;
        if (last) pipe.done = true;
        pipe.handed.fetch_add(1, std::memory_order_release);
    }
    pipe.changed.notify_all();
    // Only the converting thread takes answers away: room now is room still.
    if (last || pipe.waiting.load(std::memory_order_relaxed) < PIPELINE_AHEAD) return;
    std::unique_lock<std::mutex> hold(pipe.lock);
    pipe.changed.wait(hold, [&] { return pipe.ready_answers.size() < PIPELINE_AHEAD || pipe.stop.load(); });
}

// What the exchanging thread works with.
struct exchanging_side {
    walk_state &walk;
    exchange_chain &chain;
    walk_pipeline &pipe;
    value_buffer scratch;  // for the value printers, in this thread
    // The answer to judge while the next request is on its way, and how
    // many roots the request that brought it carried (at walk.in_request).
    kestrum_pdu *unjudged = nullptr;
    size_t unjudged_count = 0;
    bool out_of_memory = false;  // a hand-over found none

    // True when the answer just judged is better kept back for one exchange,
    // its texts made here meanwhile: the converting thread has not yet taken
    // the last answers handed over (a whole exchange ago), and the answer
    // kept back before has its texts.
    bool keep_back() const {
        return walk.held_count > 0 && walk.held_count - walk.held_prepared == 1 &&
               pipe.waiting.load(std::memory_order_relaxed) > 0;
    }

    // Judges the answer waiting for it and hands it over (see keep_back).
    void judge_and_hand_over() {
        kestrum_pdu *answer = unjudged;
        unjudged = nullptr;
        judge_bulk_answer(walk, answer, unjudged_count);
        try {
            hand_over(walk, pipe, false, keep_back());
        } catch (const std::bad_alloc &) {
            out_of_memory = true;
        }
    }

    // While a request is on its way: judges and hands over the answer to
    // the one before, frees the answers converted meanwhile, and makes the
    // texts of the answers kept back. Those it cannot make (out of memory)
    // are left to the converting thread.
    static void meanwhile(void *self) {
        auto &side = *static_cast<exchanging_side *>(self);
        if (side.unjudged) side.judge_and_hand_over();
        free_converted(side.pipe);
        walk_state &walk = side.walk;
        walk.held_prepared +=
            prepare_answers(walk.batch, walk.held, walk.held_prepared, walk.held_count - walk.held_prepared,
                            *side.chain.options, side.scratch);
    }
};

// The exchanging thread. Each request goes out as soon as the answer before
// it has shown, by its last row, which roots go on from where (see
// plan_bulk_request); that answer is judged and handed over while the
// request is on its way, and kept back when the converting thread is
// behind (see keep_back).
void run_exchanges(walk_state &walk, exchange_chain &chain, walk_pipeline &pipe, int output_format) {
    exchanging_side side{walk, chain, pipe, {}};
    const overlap_work meanwhile{exchanging_side::meanwhile, &side};
    // Texts made here are printed in the walk's format.
    const int saved_format = apply_output_format(output_format);
    try {
        bool going = !pipe.stop.load() && send_request(walk, chain, &meanwhile);
        while (going && !side.out_of_memory) {
            kestrum_pdu *answer = walk.response;
            walk.response = nullptr;
            const size_t answer_count = chain.request_count;
            if (pipe.stop.load()) {
                snmp_free_pdu(answer);
                break;
            }
            long next_count = plan_bulk_request(walk, answer, answer_count, chain.repetitions);
            side.unjudged = answer;
            side.unjudged_count = answer_count;
            if (next_count == -1) {  // more than was asked for: judged before the next request
                side.judge_and_hand_over();
                next_count = next_bulk_request(walk, answer_count, chain.repetitions);
            } else if (next_count <= 0) {  // the last answer: handed over with the rest below
                side.unjudged = nullptr;
                judge_bulk_answer(walk, answer, answer_count);
            }
            if (next_count <= 0 || side.out_of_memory) {
                if (next_count == -2) chain.out_of_memory = true;
                break;
            }
            walk.request = walk.next;
            walk.next = nullptr;
            chain.request_count = static_cast<size_t>(next_count);
            going = send_request(walk, chain, &meanwhile);
            // The exchange runs meanwhile also when the request never goes
            // out; should it not, the answer is judged here all the same.
            if (side.unjudged) side.judge_and_hand_over();
            // The answer before is judged: the request sent is the current one now.
            size_t *swap = walk.in_request;
            walk.in_request = walk.in_next;
            walk.in_next = swap;
        }
        if (side.out_of_memory) throw std::bad_alloc();
        hand_over(walk, pipe, true, false);
    } catch (const std::bad_alloc &) {
        chain.out_of_memory = true;
        std::lock_guard<std::mutex> hold(pipe.lock);
        pipe.done = true;
        pipe.handed.fetch_add(1, std::memory_order_release);
    }
    restore_output_format(saved_format);
    pipe.changed.notify_all();
}

// What the helper thread is given.
struct exchanging_job {
    walk_state *walk;
    exchange_chain *chain;
    walk_pipeline *pipe;
    int output_format;  // the walk's, as its own thread has it

    static void run(void *self) {
        auto *job = static_cast<exchanging_job *>(self);
        run_exchanges(*job->walk, *job->chain, *job->pipe, job->output_format);
    }
};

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

}  // namespace

bool walk_in_two_threads(walk_state &walk, exchange_chain &chain, PyThreadState **thread,
                         bool *python_failed) {
    walk_pipeline pipe;
    exchanging_job job{&walk, &chain, &pipe,
                       kestrum_ds_get_int(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_OID_OUTPUT_FORMAT)};
    std::vector<accepted_variable> taken;
    std::vector<held_answer> answers;
    prepare_pending(walk, *chain.options);
    if (walk.out_of_memory) return true;  // the walk ends with what it has
    try {
        pipe.ready.reserve(std::min<size_t>(walk.batch_room * PIPELINE_AHEAD, 4096));
        pipe.ready_answers.reserve(PIPELINE_AHEAD + 1);
        // The last exchange's variables are converted while the helper thread
        // makes the next one.
        taken.assign(walk.batch, walk.batch + walk.batch_count);
        answers.assign(walk.held, walk.held + walk.held_count);
    } catch (const std::bad_alloc &) {
        return false;
    }
    // The helper thread must find the batch empty: what it held is this
    // thread's now. Emptied before the helper starts, and as it was again
    // when none can be had (the walk then goes on in this thread).
    const size_t batch_count = walk.batch_count, held_count = walk.held_count;
    const size_t held_prepared = walk.held_prepared;
    walk.batch_count = 0;
    walk.held_count = 0;
    walk.held_prepared = 0;
    helper_threads::helper *exchanging = helper_threads::start(exchanging_job::run, &job);
    if (!exchanging) {
        walk.batch_count = batch_count;
        walk.held_count = held_count;
        walk.held_prepared = held_prepared;
        return false;
    }
    size_t seen = 0;
    bool done = false;
    for (bool first = true; !done; first = false) {
        if (!first) {
            wait_for_hand_over(pipe, seen);
            std::lock_guard<std::mutex> hold(pipe.lock);
            seen = pipe.handed.load(std::memory_order_relaxed);
            taken.swap(pipe.ready);
            answers.swap(pipe.ready_answers);
            pipe.waiting.store(0, std::memory_order_relaxed);
            done = pipe.done;
        }
        pipe.changed.notify_all();  // room again for the exchanging thread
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
            {
                // Under the lock, so that a wait that has just checked cannot miss it.
                std::lock_guard<std::mutex> hold(pipe.lock);
                pipe.stop.store(true);
            }
            pipe.changed.notify_all();
            break;
        }
    }
    helper_threads::finish(exchanging);
    // What is left: answers handed over after a failure, and those converted
    // after the exchanging thread's last exchange.
    free_answers(pipe.ready_answers);
    free_answers(pipe.converted);
    return true;
}

}  // namespace walk
