// Opening a connected socket, with a time-out on the connect.
#pragma once

#include <string>

#include "transport/socket_address.h"
#include "transport/transport.h"

namespace kestrum::transport {

// A non-blocking socket of the peer's family (a stream, or datagrams when
// datagram), bound to local_port when it is not 0 and connected to peer
// within timeout; a stream sends at once (TCP_NODELAY). The descriptor, or
// -1 with failure filled in: a connect the interrupt check stopped ends
// with KESTRUM_ERR_INTERRUPTED.
int open_connected_socket(const SocketAddress &peer, uint16_t local_port, bool datagram,
                          Clock::duration timeout, const std::string &peer_text, Failure &failure);

}  // namespace kestrum::transport
