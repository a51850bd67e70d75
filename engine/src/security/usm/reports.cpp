/*
 * Turns a Report PDU into a reason and that reason into a library error code. classify_report
 * looks only at the name of the first variable, never at its counter value, and report_error maps
 * the resulting kind to the code. Both are stateless, and whatever isn't recognised ends as the
 * general report error.
 */
#include "security/usm/reports.h"

#include <algorithm>
#include <iterator>
#include <span>

#include "kestrum/session.h"

namespace kestrum::usm {
namespace {

// usmStats: 1.3.6.1.6.3.15.1.1.N.0
constexpr kestrum_oid kUsmStats[] = {1, 3, 6, 1, 6, 3, 15, 1, 1};
// snmpUnknownSecurityModels.0
constexpr kestrum_oid kUnknownSecurityModels[] = {1, 3, 6, 1, 6, 3, 11, 2, 1, 1, 0};

// The length test must come first, or std::equal could read past the end of a short name.
bool has_prefix(const kestrum_variable &variable, std::span<const kestrum_oid> prefix) {
    return variable.name_length >= prefix.size() && std::equal(prefix.begin(), prefix.end(), variable.name);
}

}  // namespace

ReportKind classify_report(const kestrum_pdu &report) {
    const kestrum_variable *variable = report.variables;
    if (!variable) return ReportKind::other;
    // Equal length plus a matching prefix amounts to an exact match.
    if (variable->name_length == std::size(kUnknownSecurityModels) &&
        has_prefix(*variable, kUnknownSecurityModels)) {
        return ReportKind::unknown_security_model;
    }
    // Two arcs must follow the prefix, the counter number and a zero instance: 9 + 2 = 11 in all.
    if (variable->name_length != std::size(kUsmStats) + 2 || !has_prefix(*variable, kUsmStats) ||
        variable->name[std::size(kUsmStats) + 1] != 0) {
        return ReportKind::other;
    }
    // Index 9 holds the counter number; 2, for instance, means not_in_time_window.
    switch (variable->name[std::size(kUsmStats)]) {
        case 1:
            return ReportKind::unsupported_sec_level;
        case 2:
            return ReportKind::not_in_time_window;
        case 3:
            return ReportKind::unknown_user;
        case 4:
            return ReportKind::unknown_engine_id;
        case 5:
            return ReportKind::wrong_digest;
        case 6:
            return ReportKind::decryption_error;
        default:
            return ReportKind::other;
    }
}

int report_error(ReportKind kind) {
    switch (kind) {
        case ReportKind::unsupported_sec_level:
            return KESTRUM_ERR_UNSUPPORTED_SEC_LEVEL;
        case ReportKind::not_in_time_window:
            return KESTRUM_ERR_NOT_IN_TIME_WINDOW;
        case ReportKind::unknown_user:
            return KESTRUM_ERR_UNKNOWN_USER;
        case ReportKind::unknown_engine_id:
            return KESTRUM_ERR_UNKNOWN_ENGINE_ID;
        case ReportKind::wrong_digest:
            return KESTRUM_ERR_WRONG_DIGEST;
        case ReportKind::decryption_error:
            return KESTRUM_ERR_DECRYPTION;
        case ReportKind::unknown_security_model:
            return KESTRUM_ERR_UNKNOWN_SEC_MODEL;
        case ReportKind::other:
            break;
    }
    // Reached for ReportKind::other and for a value outside the enumeration.
    return KESTRUM_ERR_REPORT;
}

}  // namespace kestrum::usm
