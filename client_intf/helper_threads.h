// Threads that run one job at a time for a request and wait, parked,
// between jobs.
//
// A long bulk walk hands its exchanges and its judging to two more threads
// (walk_threads.cpp).
// Starting a thread for every walk and joining it at the end costs about a
// hundred microseconds on a virtual machine, as much as five exchanges with
// a nearby agent; a parked thread is handed the next walk's job instead. No
// Python object is touched here: the threads never take the interpreter lock.
#pragma once

#include <cstddef>

namespace helper_threads {

struct helper;

// Starts job(argument) on a parked helper thread, or on a new one when none
// is parked. Null when no thread can be had (the job has not run then).
helper *start(void (*job)(void *), void *argument);

// Waits until the job given to start has returned, then parks its thread
// for the next job (or lets it end when enough are parked already).
void finish(helper *running);

// How many helper threads are parked now.
size_t parked();

// At most this many threads stay parked; more end when their job is done.
constexpr size_t MAX_PARKED = 8;

}  // namespace helper_threads
