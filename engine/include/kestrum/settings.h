/* The settings store, start-up and the log. */
#ifndef KESTRUM_SETTINGS_H
#define KESTRUM_SETTINGS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Setting groups; group 0 is the library's own. */
#define KESTRUM_DS_LIBRARY_ID 0
#define KESTRUM_DS_APPLICATION_ID 1
#define KESTRUM_DS_MAX_GROUPS 3
#define KESTRUM_DS_MAX_IDS 48

/* Booleans of group 0. */
#define KESTRUM_DS_LIB_DONT_BREAKDOWN_OIDS 10 /* print table indexes as plain numbers */
#define KESTRUM_DS_LIB_QUICK_PRINT 13         /* print values without type word or units */
/* Tunneled sessions: security names carry their transport's prefix
 * ("tls:", "dtls:", "ssh:"), which is checked and taken off (RFC 5591's
 * snmpTsmConfigurationUsePrefix); directive tsmUsePrefix. Off by default. */
#define KESTRUM_DS_LIB_TSM_USE_PREFIX 20

/* Integers of group 0. */
#define KESTRUM_DS_LIB_OID_OUTPUT_FORMAT 4

/* Strings of group 0, set from the configuration files' directives. */
#define KESTRUM_DS_LIB_MIBDIRS 1       /* mibdirs */
#define KESTRUM_DS_LIB_MIBS 2          /* mibs */
#define KESTRUM_DS_LIB_DEF_AUTH_TYPE 3 /* defAuthType */
#define KESTRUM_DS_LIB_DEF_PRIV_TYPE 4 /* defPrivType */

/* Values of the OID output format. */
#define KESTRUM_OID_OUTPUT_SUFFIX 1  /* sysDescr.0 */
#define KESTRUM_OID_OUTPUT_MODULE 2  /* SNMPv2-MIB::sysDescr.0 (before start-up) */
#define KESTRUM_OID_OUTPUT_FULL 3    /* .iso.org.dod.internet.mgmt.mib-2.system.sysDescr.0 */
#define KESTRUM_OID_OUTPUT_NUMERIC 4 /* .1.3.6.1.2.1.1.1.0 */

/* Each returns 0 on success, a negative library error code for a group or
 * id out of range.
 *
 * The OID output format (group 0, integer 4) is process-wide until the
 * first session opens; from then on a set of it applies to the calling
 * thread only, so that a request may switch it for its own length while
 * other threads' requests keep theirs. A set back to the process-wide value
 * drops the thread's own; a get gives the thread's own value when it has
 * one, else the process-wide value. */
int kestrum_ds_set_boolean(int group, int which, int value);
int kestrum_ds_get_boolean(int group, int which);
int kestrum_ds_set_int(int group, int which, int value);
int kestrum_ds_get_int(int group, int which);
/* The store keeps its own copy; null clears. */
int kestrum_ds_set_string(int group, int which, const char *value);
/* The stored text, or null. It stays valid for the life of the process: a
 * later set stores a new copy and keeps the old one. */
const char *kestrum_ds_get_string(int group, int which);

/* Start-up: reads snmp.conf and <app>.conf from the configuration path
 * (KESTRUM_CONFPATH, default /etc/kestrum:~/.kestrum), then loads the MIB
 * modules. Runs once per process; later calls do nothing. */
void init_snmp(const char *app);

/* Log priorities, syslog style. */
#define KESTRUM_LOG_EMERG 0
#define KESTRUM_LOG_ALERT 1
#define KESTRUM_LOG_CRIT 2
#define KESTRUM_LOG_ERR 3
#define KESTRUM_LOG_WARNING 4
#define KESTRUM_LOG_NOTICE 5
#define KESTRUM_LOG_INFO 6
#define KESTRUM_LOG_DEBUG 7

/* printf-style message to the log. Until a log destination is enabled,
 * messages of priority LOG_WARNING and more urgent go to standard error. */
void snmp_log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Sends the log to standard error. */
void snmp_enable_stderrlog(void);
/* Sends the log to a callback instead (tests); null restores the default. */
typedef void (*kestrum_log_handler)(int priority, const char *message);
void kestrum_set_log_handler(kestrum_log_handler handler);

#ifdef __cplusplus
}
#endif

#endif
