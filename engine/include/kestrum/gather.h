/* Many sessions' requests driven together from the calling thread: one wait
 * over every socket in flight, each request its own exchange with its own
 * time-out and retries, exactly as snmp_sess_synch_response runs it. */
#ifndef KESTRUM_GATHER_H
#define KESTRUM_GATHER_H

#include <stddef.h>

#include "kestrum/pdu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One job: a request on a session. The driver takes the request over. */
typedef struct kestrum_gather_job {
    void *handle;
    kestrum_pdu *request;
} kestrum_gather_job;

/* Called in the driver's thread as each exchange of a job ends, with what
 * snmp_sess_synch_response would have returned (0 answered, 1 failed, 2
 * timed out) and the answer (null unless 0; the callee owns it). The
 * session's error record already tells how this exchange ended, so
 * snmp_sess_error reads it. Returns the job's next request (taken over by
 * the driver and sent on the same session before that session's next job),
 * or null when the job is done. Setting *stop ends the whole run at once:
 * the exchanges in flight are dropped, the jobs not started are not, their
 * requests are freed, every session is let go and kestrum_gather returns
 * KESTRUM_GATHER_STOPPED. */
typedef kestrum_pdu *(*kestrum_gather_step)(void *context, size_t job, int result, kestrum_pdu *response,
                                            int *stop);

/* What kestrum_gather returns when a step stopped it. */
#define KESTRUM_GATHER_STOPPED 1

/* Runs every job. Jobs on the same session run one after another in the
 * order given; jobs on different sessions at once, at most concurrency
 * sessions in flight (0: no bound). A session another thread is using is
 * waited for; a session this thread's gather holds refuses the thread's
 * synchronous requests instead of waiting for itself. Every job ends in at
 * least one call of step, but for the jobs still unstarted or in flight
 * when the driver fails or is stopped: their requests are freed. Returns
 * 0, KESTRUM_GATHER_STOPPED, or a negative library error code when the
 * driver failed. */
int kestrum_gather(kestrum_gather_job *jobs, size_t count, size_t concurrency, kestrum_gather_step step,
                   void *context);

#ifdef __cplusplus
}
#endif

#endif
