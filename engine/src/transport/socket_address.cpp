/*
 * Compares and prints resolved addresses by viewing the generic storage as the IPv4 or IPv6
 * structure that its family field names.
 */
#include "transport/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace kestrum::transport {

// Compares field by field, not the raw storage, so that padding and the IPv6 flow label cannot
// make equal endpoints differ. Two addresses of a family other than these two are never equal.
bool same_endpoint(const SocketAddress &a, const SocketAddress &b) {
    if (a.family() != b.family()) return false;
    if (a.family() == AF_INET) {
        const auto &x = reinterpret_cast<const sockaddr_in &>(a.storage);
        const auto &y = reinterpret_cast<const sockaddr_in &>(b.storage);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.family() == AF_INET6) {
        const auto &x = reinterpret_cast<const sockaddr_in6 &>(a.storage);
        const auto &y = reinterpret_cast<const sockaddr_in6 &>(b.storage);
        if (x.sin6_port != y.sin6_port) return false;
        if (std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) != 0) return false;
        // Zone 0 means none given: zones 2 and 0 match, 2 and 3 do not.
        return x.sin6_scope_id == 0 || y.sin6_scope_id == 0 || x.sin6_scope_id == y.sin6_scope_id;
    }
    return false;
}

std::string endpoint_text(const SocketAddress &address) {
    // The buffer fits both families; "?" is the whole result for any other.
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.family() == AF_INET) {
        const auto &a = reinterpret_cast<const sockaddr_in &>(address.storage);
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
    }
    if (address.family() == AF_INET6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(address.storage);
        inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        std::string out(1, '[');
        out.append(text).append("]:").append(std::to_string(ntohs(a.sin6_port)));
        return out;
    }
    return text;
}

}  // namespace kestrum::transport
