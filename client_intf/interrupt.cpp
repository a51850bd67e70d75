// Ctrl-C during a request.
//
// The engine's waits ask a check of ours whether to stop, ten times a second
// and at once when a signal interrupts them. A request that waits with the
// interpreter lock released holds a signal_watch, which tells the check who
// is waiting. Python runs signal handlers in its main thread
// only: there the check takes the lock back for a moment and lets the
// handlers run (PyErr_CheckSignals); a handler that raises (KeyboardInterrupt,
// or whatever the program's own handler raises) stops the request, and its
// exception stays pending for the request to return with. In any other
// thread, and in a thread not waiting for one of our requests, the check
// says "go on, not watched" at once, without the lock, so that the wait
// sleeps until its deadline.
#include <pthread.h>

#include "client_intf.h"

namespace {

thread_local signal_watch *watching = nullptr;

// The ident of the thread that Python runs signal handlers in, once known;
// 0 before. A forked child's only thread is its main thread, so the ident
// is found again there.
unsigned long main_thread_ident = 0;

void forget_main_thread(void) { main_thread_ident = 0; }

unsigned long find_main_thread(void) {
    if (main_thread_ident) return main_thread_ident;
    PyObject *error_type, *error_value, *error_traceback;
    PyErr_Fetch(&error_type, &error_value, &error_traceback);
    PyObject *threading = PyImport_ImportModule("threading");
    PyObject *main = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
    PyObject *ident = main ? PyObject_GetAttrString(main, "ident") : nullptr;
    unsigned long found = ident ? PyLong_AsUnsignedLong(ident) : 0;
    if (PyErr_Occurred()) found = 0;
    Py_XDECREF(ident);
    Py_XDECREF(main);
    Py_XDECREF(threading);
    PyErr_Restore(error_type, error_value, error_traceback);
    if (found) {
        static bool fork_handler_installed = false;
        if (!fork_handler_installed)
            fork_handler_installed = pthread_atfork(nullptr, nullptr, forget_main_thread) == 0;
        main_thread_ident = found;
    }
    return found;
}

// The check the engine's waits make.
int check_for_signals(void) {
    signal_watch *watch = watching;
    if (!watch || !watch->handles_signals) return KESTRUM_INTERRUPT_NOT_WATCHED;
    PyEval_RestoreThread(watch->thread);
    // An error already pending (raised while results were made, say) stays
    // unless a handler raises one of its own.
    PyObject *error_type, *error_value, *error_traceback;
    PyErr_Fetch(&error_type, &error_value, &error_traceback);
    const bool raised = PyErr_CheckSignals() < 0;
    if (raised) {
        Py_XDECREF(error_type);
        Py_XDECREF(error_value);
        Py_XDECREF(error_traceback);
    } else {
        PyErr_Restore(error_type, error_value, error_traceback);
    }
    PyEval_SaveThread();
    return raised ? KESTRUM_INTERRUPT_STOP : KESTRUM_INTERRUPT_GO_ON;
}

}  // namespace

signal_watch::signal_watch() : thread(PyThreadState_Get()), outer(watching) {
    // When the main thread's ident cannot be found, every thread counts as
    // the main one: PyErr_CheckSignals does nothing in the others.
    unsigned long main = find_main_thread();
    handles_signals = PyThreadState_GetInterpreter(thread) == PyInterpreterState_Main() &&
                      (main == 0 || PyThread_get_thread_ident() == main);
    watching = this;
}

signal_watch::~signal_watch() { watching = outer; }

void install_interrupt_check(void) { kestrum_set_interrupt_check(check_for_signals); }
