// The SNMPv3 message processor for the Transport Security Model (RFC 5591):
// the tunnel (TLS, DTLS, SSH) authenticates and encrypts, so messages carry
// no security parameters and a plaintext ScopedPDU.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kestrum/session.h"
#include "message/message_processor.h"

namespace kestrum::tsm {

// The name the tunnel is set up for: the record's security name, or with
// use_prefix that name less its transport prefix ("tls:", "dtls:", "ssh:"),
// which must be the prefix of transport. 0, or a negative library error
// code with the reason in *error.
int tunnel_security_name(const kestrum_session_record &record, std::string_view transport, bool use_prefix,
                         std::string &name, std::string *error);

// A processor for the record's context and security level, taking its own
// copies. Null with *library_error and *error set when the settings cannot
// work (a security level outside 1 to 3, a malformed context engine ID).
std::unique_ptr<MessageProcessor> make_tsm_processor(const kestrum_session_record &record, int *library_error,
                                                     std::string *error);

}  // namespace kestrum::tsm
