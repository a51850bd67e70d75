#include "helper_threads.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace helper_threads {

struct helper {
    std::mutex lock;
    std::condition_variable changed;
    void (*job)(void *) = nullptr;  // set while a job is given and not yet done
    void *argument = nullptr;
    bool retire = false;  // end the thread instead of waiting for a job
    helper *next = nullptr;
};

namespace {

// The parked helpers. Made once and never destroyed: parked threads wait on
// their own records until the process ends, and nothing may tear those
// down under them at exit.
struct pool_state {
    std::mutex lock;
    helper *parked = nullptr;
    size_t parked_count = 0;
};

pool_state *the_pool = nullptr;

// A child of fork() has none of the parent's helper threads: it forgets the
// parked ones (their records are left as they are, since threads of the
// parent may have held their locks) and starts new ones when it needs them.
void before_fork() { the_pool->lock.lock(); }
void after_fork_in_parent() { the_pool->lock.unlock(); }
void after_fork_in_child() {
    new (&the_pool->lock) std::mutex;
    the_pool->parked = nullptr;
    the_pool->parked_count = 0;
}

pool_state &pool() {
    static std::once_flag made;
    std::call_once(made, [] {
        the_pool = new pool_state;
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    });
    return *the_pool;
}

void helper_main(helper *self) {
    std::unique_lock<std::mutex> hold(self->lock);
    for (;;) {
        self->changed.wait(hold, [self] { return self->job != nullptr || self->retire; });
        if (self->retire) break;
        void (*job)(void *) = self->job;
        void *argument = self->argument;
        hold.unlock();
        job(argument);
        hold.lock();
        self->job = nullptr;
        self->changed.notify_all();
    }
    hold.unlock();
    delete self;
}

}  // namespace

helper *start(void (*job)(void *), void *argument) {
    pool_state &p = pool();
    helper *taken = nullptr;
    {
        std::lock_guard<std::mutex> hold(p.lock);
        if (p.parked) {
            taken = p.parked;
            p.parked = taken->next;
            --p.parked_count;
        }
    }
    if (taken) {
        {
            std::lock_guard<std::mutex> hold(taken->lock);
            taken->job = job;
            taken->argument = argument;
        }
        taken->changed.notify_all();
        return taken;
    }
    auto *made = new (std::nothrow) helper;
    if (!made) return nullptr;
    made->job = job;  // the new thread finds its first job waiting
    made->argument = argument;
    try {
        std::thread(helper_main, made).detach();
    } catch (const std::system_error &) {
        delete made;
        return nullptr;
    }
    return made;
}

void finish(helper *running) {
    {
        std::unique_lock<std::mutex> hold(running->lock);
        running->changed.wait(hold, [running] { return running->job == nullptr; });
    }
    pool_state &p = pool();
    {
        std::lock_guard<std::mutex> hold(p.lock);
        if (p.parked_count < MAX_PARKED) {
            running->next = p.parked;
            p.parked = running;
            ++p.parked_count;
            return;
        }
    }
    // Enough are parked: this one ends, and frees its own record. Told under
    // its lock, and not touched after.
    std::lock_guard<std::mutex> hold(running->lock);
    running->retire = true;
    running->changed.notify_all();
}

size_t parked() {
    pool_state &p = pool();
    std::lock_guard<std::mutex> hold(p.lock);
    return p.parked_count;
}

}  // namespace helper_threads
