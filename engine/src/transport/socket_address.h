// A resolved socket address and what the transports need to know of it.
#pragma once

#include <sys/socket.h>

#include <string>

namespace kestrum::transport {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
    sockaddr *get() { return reinterpret_cast<sockaddr *>(&storage); }
};

// True when both name the same address and port (the IPv6 zone counts only
// when both carry one).
bool same_endpoint(const SocketAddress &a, const SocketAddress &b);

// "127.0.0.1:161" or "[::1]:161".
std::string endpoint_text(const SocketAddress &address);

}  // namespace kestrum::transport
