// From a peer name to an open transport: parsing, resolution, set-up.
#pragma once

#include <memory>
#include <string_view>

#include "transport/peer_name.h"
#include "transport/socket_address.h"
#include "transport/transport.h"

namespace kestrum::transport {

// Resolves host for the given family (AF_INET or AF_INET6) and socket type,
// once; the first address found is used. 0, or KESTRUM_ERR_UNKNOWN_HOST
// with a failure text that names the host and the resolver's reason.
int resolve(const PeerName &name, int socket_type, SocketAddress &out, Failure &failure);

// Opens the transport that the peer name asks for, bound to local_port when
// that is not 0. io_timeout bounds connecting a stream transport.
std::unique_ptr<Transport> open_transport(const PeerName &name, uint16_t local_port,
                                          Clock::duration io_timeout, Failure &failure);
std::unique_ptr<Transport> open_transport(std::string_view peer_name, uint16_t local_port,
                                          Clock::duration io_timeout, Failure &failure);

}  // namespace kestrum::transport
