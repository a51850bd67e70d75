// The session functions of the facade. No exception leaves them: failures
// become the library's error codes.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "config/settings_hooks.h"
#include "kestrum/session.h"
#include "session/registry.h"
#include "session/session.h"
#include "transport/wait.h"

namespace {

using kestrum::session::Registry;
using kestrum::session::Session;

// Both are kept per thread, so they describe the calling thread's own failures. No function here
// resets them on success, so read them only after a call has reported failure.
thread_local int thread_errno = 0;
thread_local std::string thread_open_error;

const uint8_t default_community[] = {'p', 'u', 'b', 'l', 'i', 'c'};

void note_open_failure(int code, std::string text) {
    thread_errno = code;
    try {
        thread_open_error = std::move(text);
    } catch (...) {
        thread_open_error.clear();
    }
}

// A malloc'ed copy for callers that release it with free().
char *duplicate(const std::string &text) {
    // The extra byte takes the terminating NUL that c_str() supplies. The result is null when
    // malloc fails, so callers must expect that.
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

extern "C" {

// The address belongs to the calling thread and stays valid until that thread ends.
int *kestrum_errno_location(void) { return &thread_errno; }

// The pointer is good until the next failed open in this thread, which rewrites the string.
const char *kestrum_last_open_error(void) { return thread_open_error.c_str(); }

void snmp_sess_init(kestrum_session_record *record) {
    if (record == nullptr) return;
    // Zeroing comes first because it would wipe the defaults set below. Retries and timeout need
    // -1, since Session::open replaces only negative values with the library defaults: a 0 left
    // here would mean no retries and no waiting time.
    std::memset(record, 0, sizeof *record);
    record->version = KESTRUM_VERSION_2C;
    record->retries = -1;
    record->timeout = -1;
    // The record borrows this static array, so nobody may free it. It has no terminating NUL; its
    // length is the 6 bytes of sizeof.
    record->community = default_community;
    record->community_length = sizeof default_community;
}

void *snmp_sess_open(const kestrum_session_record *record) {
    try {
        if (record == nullptr) {
            note_open_failure(KESTRUM_ERR_GENERIC, "no session record given");
            return nullptr;
        }
        kestrum::transport::Failure failure;
        std::shared_ptr<Session> session = Session::open(*record, failure);
        if (!session) {
            // A failed open may leave the code at 0 or the text empty. Both are filled in here,
            // the code first because the text is derived from it.
            if (failure.library_error == 0) failure.library_error = KESTRUM_ERR_GENERIC;
            if (failure.text.empty()) failure.text = snmp_api_errstring(failure.library_error);
            note_open_failure(failure.library_error, std::move(failure.text));
            return nullptr;
        }
        // The registry takes over this reference to the session, and later calls find the session
        // again through the handle.
        void *handle = Registry::instance().add(std::move(session));
        kestrum::config::note_session_opened();
        return handle;
    } catch (const std::bad_alloc &) {
        note_open_failure(KESTRUM_ERR_NO_MEMORY, "out of memory while opening the session");
    } catch (...) {
        note_open_failure(KESTRUM_ERR_GENERIC, "unexpected failure while opening the session");
    }
    return nullptr;
}

int snmp_sess_close(void *handle) {
    try {
        // Returns 1 when a session was removed, otherwise 0. A request still running in another
        // thread holds its own shared_ptr, so the Session object lives until that call returns.
        return Registry::instance().remove(handle) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// The request is consumed on every path, successful or not, so the caller must not touch it
// afterwards. The result is 1 for an unknown handle, a null argument or an exception; otherwise it
// is what Session::synch_response returned.
int snmp_sess_synch_response_overlapped(void *handle, kestrum_pdu *request, kestrum_pdu **response,
                                        void (*while_waiting)(void *), void *argument) {
    // The same object is passed by reference into the exchange, which lets the final run_once()
    // see whether the work has already run. A null while_waiting means there is nothing to
    // overlap.
    kestrum::session::WaitWork work{while_waiting, argument};
    int result = 1;
    if (response) *response = nullptr;
    try {
        // This reference keeps the session alive for the whole exchange, even if another thread
        // closes the handle meanwhile.
        std::shared_ptr<Session> session = Registry::instance().find(handle);
        if (!session) {
            snmp_free_pdu(request);
            thread_errno = KESTRUM_ERR_NO_SUCH_SESSION;
        } else if (request == nullptr || response == nullptr) {
            snmp_free_pdu(request);
            thread_errno = KESTRUM_ERR_GENERIC;
        } else {
            result = session->synch_response(*request, response, work);
            snmp_free_pdu(request);
            if (result != 0) thread_errno = session->last_library_errno();
        }
    } catch (...) {
        // Only memory can run out here; the request is still ours to free.
        snmp_free_pdu(request);
        thread_errno = KESTRUM_ERR_NO_MEMORY;
        result = 1;
    }
    work.run_once();  // on the ways where no request went out
    return result;
}

int snmp_sess_synch_response(void *handle, kestrum_pdu *request, kestrum_pdu **response) {
    return snmp_sess_synch_response_overlapped(handle, request, response, nullptr, nullptr);
}

void kestrum_set_interrupt_check(kestrum_interrupt_check check) {
    kestrum::transport::set_interrupt_check(check);
}

void snmp_sess_error(void *handle, int *system_errno, int *library_errno, char **text) {
    // The result is gathered in a local first, so all paths, exceptions included, reach the writes
    // at the end. Each output pointer may be null; the text is the caller's to release with
    // free().
    kestrum::session::ErrorRecord error;
    try {
        if (std::shared_ptr<Session> session = Registry::instance().find(handle)) {
            error = session->last_error();
            if (error.library_errno != 0 && error.text.empty())
                error.text = snmp_api_errstring(error.library_errno);
        } else {
            error.library_errno = KESTRUM_ERR_NO_SUCH_SESSION;
            error.text = snmp_api_errstring(KESTRUM_ERR_NO_SUCH_SESSION);
        }
    } catch (...) {
        error = {0, KESTRUM_ERR_NO_MEMORY, {}};
    }
    if (system_errno) *system_errno = error.system_errno;
    if (library_errno) *library_errno = error.library_errno;
    if (text) *text = duplicate(error.text);
}

// Reads only the number, without the copy of the text that snmp_sess_error has to make.
int kestrum_sess_library_errno(void *handle) {
    try {
        std::shared_ptr<Session> session = Registry::instance().find(handle);
        return session ? session->last_library_errno() : KESTRUM_ERR_NO_SUCH_SESSION;
    } catch (...) {
        return KESTRUM_ERR_NO_MEMORY;
    }
}

}  // extern "C"
