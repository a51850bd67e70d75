// What a Report PDU says: the counter in its first variable names the
// reason the agent refused the request (RFC 3414 3.2, RFC 3412 7.2).
#pragma once

#include "kestrum/pdu.h"

namespace kestrum::usm {

enum class ReportKind {
    unsupported_sec_level,   // usmStatsUnsupportedSecLevels
    not_in_time_window,      // usmStatsNotInTimeWindows
    unknown_user,            // usmStatsUnknownUserNames
    unknown_engine_id,       // usmStatsUnknownEngineIDs
    wrong_digest,            // usmStatsWrongDigests
    decryption_error,        // usmStatsDecryptionErrors
    unknown_security_model,  // snmpUnknownSecurityModels
    other,                   // anything else (unknown context, invalid message...)
};

ReportKind classify_report(const kestrum_pdu &report);

// The library error code a Report of this kind ends a request with.
int report_error(ReportKind kind);

}  // namespace kestrum::usm
