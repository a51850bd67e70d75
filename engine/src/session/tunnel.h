// Opening the transport of a tunneled session (TLS, DTLS, SSH) from the
// session record: its settings, its security name, its peer.
#pragma once

#include <memory>

#include "kestrum/session.h"
#include "transport/peer_name.h"
#include "transport/transport.h"

namespace kestrum::session {

bool is_tunnel(transport::Kind kind);

// Connects, shakes hands and verifies the agent within io_timeout. Null with
// failure filled in.
std::unique_ptr<transport::Transport> open_tunnel(const kestrum_session_record &record,
                                                  const transport::PeerName &name,
                                                  transport::Clock::duration io_timeout,
                                                  transport::Failure &failure);

}  // namespace kestrum::session
