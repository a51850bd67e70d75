// Fixed texts for the library's own error codes and for the error statuses
// an agent reports (RFC 3416).
#include <array>

#include "kestrum/session.h"

namespace {

// Index: the negated library code.
constexpr std::array<const char *, 1 - KESTRUM_ERR_LAST> library_texts{
    "no error",                                                                              //   0
    "generic error",                                                                         //  -1
    "cannot bind the local port",                                                            //  -2
    "unknown host",                                                                          //  -3
    "no such session",                                                                       //  -4
    "message too long",                                                                      //  -5
    "cannot create a socket",                                                                //  -6
    "request type not available in SNMPv1",                                                  //  -7
    "unsupported SNMP version",                                                              //  -8
    "cannot send the request",                                                               //  -9
    "cannot receive the answer",                                                             // -10
    "timeout",                                                                               // -11
    "cannot encode the request",                                                             // -12
    "cannot decode the message",                                                             // -13
    "out of memory",                                                                         // -14
    "unsupported transport",                                                                 // -15
    "cannot connect to the peer",                                                            // -16
    "missing or unusable security name",                                                     // -17
    "invalid security level",                                                                // -18
    "unknown security model",                                                                // -19
    "unknown engine ID",                                                                     // -20
    "unknown user name",                                                                     // -21
    "security level not supported by the agent for this user",                               // -22
    "wrong digest: authentication failed",                                                   // -23
    "decryption failed",                                                                     // -24
    "not in the agent's time window",                                                        // -25
    "unsupported authentication protocol",                                                   // -26
    "unsupported privacy protocol",                                                          // -27
    "pass phrase too short: at least 8 characters are needed",                               // -28
    "key generation failed",                                                                 // -29
    "cryptographic algorithm not available (single DES needs OpenSSL's legacy provider)",    // -30
    "engine ID discovery failed",                                                            // -31
    "malformed engine ID",                                                                   // -32
    "the agent answered with a report",                                                      // -33
    "tunnel set-up failed",                                                                  // -34
    "snmpTsmInvalidCaches: the agent found no security state for the tunnel's message",      // -35
    "snmpTsmInadequateSecurityLevels: the tunnel cannot give the security level asked for",  // -36
    "snmpTsmUnknownPrefixes: the security name's transport prefix is unknown",               // -37
    "snmpTsmInvalidPrefixes: the security name's prefix does not match the transport",       // -38
    "snmpUnknownContexts: the agent knows no such context",                                  // -39
    "snmpUnavailableContexts: the context is not available",                                 // -40
    "interrupted",                                                                           // -41
};

// Index: the error status, 0 to 18.
constexpr std::array<const char *, 19> status_texts{
    "(noError) No error.",
    "(tooBig) Response message would have been too large.",
    "(noSuchName) The agent knows no variable of that name.",
    "(badValue) The value has the wrong type, length or content for the variable.",
    "(readOnly) The variable can only be read.",
    "(genErr) The agent failed to process the request.",
    "(noAccess) The variable is not accessible to this request.",
    "(wrongType) The value's type does not suit the variable.",
    "(wrongLength) The value's length does not suit the variable.",
    "(wrongEncoding) The value is wrongly encoded.",
    "(wrongValue) The variable cannot take that value.",
    "(noCreation) The variable does not exist and cannot be created.",
    "(inconsistentValue) The variable cannot take that value in the agent's present state.",
    "(resourceUnavailable) The agent lacks the resources to assign the value.",
    "(commitFailed) The agent could not commit the assignments; none was made.",
    "(undoFailed) The agent could not commit the assignments, nor undo those already made.",
    "(authorizationError) The request was not authorized.",
    "(notWritable) The variable cannot be written or created.",
    "(inconsistentName) The variable cannot be created in the agent's present state.",
};

}  // namespace

extern "C" {

// Library codes are zero or negative, and the negated code is the index: -11 reads entry 11,
// "timeout", and 0 reads "no error". The result points to constant text that lasts as long as the
// program, so callers may keep it but must not free or change it.
const char *snmp_api_errstring(int code) {
    // The range is tested before the negation below, so even the lowest int, which has no positive
    // counterpart, is turned away without being negated. KESTRUM_ERR_LAST is itself a valid code,
    // which is why the array has 1 - KESTRUM_ERR_LAST entries and the test uses a strict
    // comparison.
    if (code > 0 || code < KESTRUM_ERR_LAST) return "unknown library error code";
    // The array's size follows KESTRUM_ERR_LAST, not the number of texts. If that constant is
    // lowered for a new code and no text is added, the missing entry is a null pointer and would
    // be returned from here; more texts than codes don't compile. A text put in the wrong place
    // shifts the ones after it, so new ones belong at the end, in code order.
    return library_texts[static_cast<size_t>(-code)];
}

// Takes the error status from an agent's response, which is a different number space from the
// library codes above. Status 5 gives the genErr text here, while snmp_api_errstring(5) gives its
// unknown-code text; in the other direction, a library code such as -11 is out of range here.
// Callers must therefore know which kind of number they hold. The text is constant and isn't the
// caller's to free.
const char *snmp_errstring(long status) {
    // The status can be whatever number the agent sent, so both ends are tested before it is used
    // as an index. Casting the size to long keeps the comparison signed. With 19 texts, 18 is the
    // last status accepted and 19 is the first refused.
    if (status < 0 || status >= static_cast<long>(status_texts.size())) {
        // This text doesn't include the number, so a caller that wants it shown must print the
        // status itself.
        return "(unknown error status) The agent reported an error status that SNMP does not define.";
    }
    // All 19 entries have a text, so this is not null for a status that passed the test.
    return status_texts[static_cast<size_t>(status)];
}

}  // extern "C"
