// The SNMPv3 / USM message processor (RFC 3412, RFC 3414).
#pragma once

#include <memory>

#include "kestrum/session.h"
#include "message/message_processor.h"

namespace kestrum::usm {

// A processor for an SNMPv3 session with the User-based Security Model,
// taking its own copies of everything it needs from the record (keys
// included). Null with *library_error set when the record's security
// settings cannot work (unknown protocol, missing key, ...).
std::unique_ptr<MessageProcessor> make_usm_processor(const kestrum_session_record &record,
                                                     int *library_error);

}  // namespace kestrum::usm
