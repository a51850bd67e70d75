// The transport configuration containers of tunneled sessions, seen from
// inside the library.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kestrum/session.h"

namespace kestrum::session {

// Copies of a container's entries, in insertion order; empty for null.
std::vector<std::pair<std::string, std::string>> copy_transport_config(const kestrum_container *container);

}  // namespace kestrum::session
