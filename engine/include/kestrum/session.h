/* Sessions, the synchronous exchange, error reporting and the transport
 * configuration containers used by tunneled sessions. */
#ifndef KESTRUM_SESSION_H
#define KESTRUM_SESSION_H

#include "kestrum/pdu.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KESTRUM_MAX_KEY_LEN 64
#define KESTRUM_DEFAULT_RETRIES 5
#define KESTRUM_DEFAULT_TIMEOUT_US 1000000L

struct kestrum_container;

/* What a caller fills in to open a session. snmp_sess_open copies everything
 * it keeps, so the pointers need only live for the duration of that call. */
typedef struct kestrum_session_record {
    long version;               /* KESTRUM_VERSION_* */
    int retries;                /* -1: the library default */
    long timeout;               /* microseconds; -1: the library default */
    const char *peer_name;      /* [transport:]host[:port] */
    uint16_t local_port;        /* 0: any */
    int (*authenticator)(void); /* reserved hook; always null */

    /* SNMPv1 / SNMPv2c */
    const uint8_t *community;
    size_t community_length;

    /* SNMPv3 */
    const uint8_t *context_engine_id;
    size_t context_engine_id_length;
    uint32_t engine_boots;
    uint32_t engine_time;
    const char *context_name;
    size_t context_name_length;
    const uint8_t *security_engine_id;
    size_t security_engine_id_length;
    const char *security_name;
    size_t security_name_length;
    kestrum_oid *auth_protocol;
    size_t auth_protocol_length;
    uint8_t auth_key[KESTRUM_MAX_KEY_LEN]; /* Ku: not yet localised */
    size_t auth_key_length;
    kestrum_oid *priv_protocol;
    size_t priv_protocol_length;
    uint8_t priv_key[KESTRUM_MAX_KEY_LEN]; /* Ku: not yet localised */
    size_t priv_key_length;
    int security_model; /* KESTRUM_SEC_MODEL_* */
    int security_level; /* KESTRUM_SEC_LEVEL_* */

    /* Tunneled sessions: container of kestrum_transport_config entries.
     * The open copies the entries; the caller keeps the container and
     * releases it with kestrum_container_free. */
    struct kestrum_container *transport_config;
} kestrum_session_record;

/* Fills the record with the library's defaults (version 2c, community
 * "public", default retries and time-out, nothing else). */
void snmp_sess_init(kestrum_session_record *record);

/* Opens a session: resolves the peer, opens the transport. Returns an opaque
 * handle, or null with snmp_errno set. The handle names an entry in the
 * library's registry of open sessions: every function below treats a handle
 * that names no open session exactly like null. */
void *snmp_sess_open(const kestrum_session_record *record);

/* The calling thread's detailed text of its last failed snmp_sess_open,
 * naming what was wrong, e.g. "unknown host 'nosuch.invalid': Name or
 * service not known"; "" when no open has failed on this thread. Valid
 * until the thread's next failed open. */
const char *kestrum_last_open_error(void);

/* Closes a session; null or unknown handles are ignored. Returns 1 when a
 * session was closed, 0 otherwise. */
int snmp_sess_close(void *handle);

/* Sends the request and waits for its answer, retrying on time-out. Takes
 * over the request on every path. 0: an answer is in *response; 1: the
 * library failed (see snmp_sess_error); 2: time-out. */
int snmp_sess_synch_response(void *handle, kestrum_pdu *request, kestrum_pdu **response);

/* snmp_sess_synch_response with work that overlaps the round trip:
 * while_waiting(argument) runs exactly once, as soon as the request is on its
 * way and before the wait for its answer (or before the call returns, when
 * the request never went out). A request on the same session from inside it
 * fails at once instead of waiting for the exchange it interrupts. */
int snmp_sess_synch_response_overlapped(void *handle, kestrum_pdu *request, kestrum_pdu **response,
                                        void (*while_waiting)(void *), void *argument);

/* A check that a request makes while it waits: ten times a second, and
 * at once when a signal interrupts the wait. It answers
 * KESTRUM_INTERRUPT_STOP to end the request at once as failed (1), with the
 * library error KESTRUM_ERR_INTERRUPTED, without sending it again;
 * KESTRUM_INTERRUPT_GO_ON to go on waiting; KESTRUM_INTERRUPT_NOT_WATCHED to
 * go on and be asked again in this wait only when a signal interrupts it
 * (for a thread that nothing can ask to stop: its waits then sleep until
 * their deadline). It runs in the waiting thread, also when waits in many
 * threads overlap, so it must be quick and safe to call from any of them.
 * One check for the whole process; null (the start) removes it, and waits
 * then sleep until their deadline. */
#define KESTRUM_INTERRUPT_GO_ON 0
#define KESTRUM_INTERRUPT_STOP 1
#define KESTRUM_INTERRUPT_NOT_WATCHED 2
typedef int (*kestrum_interrupt_check)(void);
void kestrum_set_interrupt_check(kestrum_interrupt_check check);

/* The session's last error: the system error number, the library's own
 * (negative) code, and a malloc'ed text the caller releases with free().
 * For an unknown handle: 0, -4 and the text for -4. */
void snmp_sess_error(void *handle, int *system_errno, int *library_errno, char **text);

/* The library error number recorded in the session (the second number that
 * snmp_sess_error reports); -4 for an unknown handle. */
int kestrum_sess_library_errno(void *handle);

/* The calling thread's most recent library error code. */
int *kestrum_errno_location(void);
#define snmp_errno (*kestrum_errno_location())

/* Constant text of one of the library's own (negative) error codes. */
const char *snmp_api_errstring(int code);
/* Constant text of an RFC 3416 error status (0-18). */
const char *snmp_errstring(long status);

/* The library's own error codes. Texts are fixed; see snmp_api_errstring. */
#define KESTRUM_ERR_SUCCESS 0
#define KESTRUM_ERR_GENERIC (-1)
#define KESTRUM_ERR_BAD_LOCAL_PORT (-2)
#define KESTRUM_ERR_UNKNOWN_HOST (-3)
#define KESTRUM_ERR_NO_SUCH_SESSION (-4)
#define KESTRUM_ERR_TOO_LONG (-5)
#define KESTRUM_ERR_NO_SOCKET (-6)
#define KESTRUM_ERR_V2_IN_V1 (-7)
#define KESTRUM_ERR_BAD_VERSION (-8)
#define KESTRUM_ERR_SEND (-9)
#define KESTRUM_ERR_RECEIVE (-10)
#define KESTRUM_ERR_TIMEOUT (-11)
#define KESTRUM_ERR_ENCODE (-12)
#define KESTRUM_ERR_DECODE (-13)
#define KESTRUM_ERR_NO_MEMORY (-14)
#define KESTRUM_ERR_BAD_TRANSPORT (-15)
#define KESTRUM_ERR_CONNECT (-16)
#define KESTRUM_ERR_BAD_SEC_NAME (-17)
#define KESTRUM_ERR_BAD_SEC_LEVEL (-18)
#define KESTRUM_ERR_UNKNOWN_SEC_MODEL (-19)
#define KESTRUM_ERR_UNKNOWN_ENGINE_ID (-20)
#define KESTRUM_ERR_UNKNOWN_USER (-21)
#define KESTRUM_ERR_UNSUPPORTED_SEC_LEVEL (-22)
#define KESTRUM_ERR_WRONG_DIGEST (-23)
#define KESTRUM_ERR_DECRYPTION (-24)
#define KESTRUM_ERR_NOT_IN_TIME_WINDOW (-25)
#define KESTRUM_ERR_UNSUPPORTED_AUTH (-26)
#define KESTRUM_ERR_UNSUPPORTED_PRIV (-27)
#define KESTRUM_ERR_PASSPHRASE_TOO_SHORT (-28)
#define KESTRUM_ERR_KEY_GENERATION (-29)
#define KESTRUM_ERR_CRYPTO_UNAVAILABLE (-30)
#define KESTRUM_ERR_DISCOVERY (-31)
#define KESTRUM_ERR_BAD_ENGINE_ID (-32)
#define KESTRUM_ERR_REPORT (-33)
#define KESTRUM_ERR_TUNNEL (-34)
/* Reports of the Transport Security Model and of context lookup. */
#define KESTRUM_ERR_TSM_INVALID_CACHES (-35)
#define KESTRUM_ERR_TSM_INADEQUATE_LEVEL (-36)
#define KESTRUM_ERR_TSM_UNKNOWN_PREFIX (-37)
#define KESTRUM_ERR_TSM_INVALID_PREFIX (-38)
#define KESTRUM_ERR_UNKNOWN_CONTEXT (-39)
#define KESTRUM_ERR_UNAVAILABLE_CONTEXT (-40)
#define KESTRUM_ERR_INTERRUPTED (-41)
#define KESTRUM_ERR_LAST (-41)

/* ---- Transport configuration containers (tunneled sessions) ---- */

typedef struct kestrum_transport_config {
    char *key;
    char *value;
} kestrum_transport_config;

typedef struct kestrum_container {
    /* Orders entries for lookups; set by the creator. */
    int (*compare)(const void *a, const void *b);
    void *impl; /* the library's own storage */
} kestrum_container;

/* Registers the container kinds; safe to call any number of times. */
void kestrum_container_init_list(void);
/* A new container of a registered kind ("transport_configuration:fifo"),
 * or null. */
kestrum_container *kestrum_container_find(const char *kind);
/* Adds an entry (the container takes it over); 0 on success. */
int kestrum_container_insert(kestrum_container *container, void *entry);
#define CONTAINER_INSERT(container, entry) kestrum_container_insert((container), (entry))
/* Frees a container and the transport configuration entries in it. */
void kestrum_container_free(kestrum_container *container);
/* A new entry holding copies of key and value; null on failure. */
kestrum_transport_config *kestrum_transport_create_config(const char *key, const char *value);
/* Orders entries by key. */
int kestrum_transport_config_compare(const void *a, const void *b);

#ifdef __cplusplus
}
#endif

#endif
