/*
 * Turns a peer name into a connected or ready transport in three steps: parse the text, resolve
 * the host to one address, hand that address to the UDP or TCP class. The text overload parses and
 * then calls the PeerName overload, which does the rest. Each step reports through the same
 * Failure, so a caller that gets null finds the reason of the first step that failed.
 */
#include "transport/open_transport.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "kestrum/session.h"
#include "transport/tcp_transport.h"
#include "transport/udp_transport.h"
#include "transport/wait.h"

namespace kestrum::transport {

int resolve(const PeerName &name, int socket_type, SocketAddress &out, Failure &failure) {
    addrinfo hints{};
    hints.ai_family = name.ipv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = socket_type;
    // The port is already a number, so the resolver need not look it up as a service name.
    hints.ai_flags = AI_NUMERICSERV;
    const std::string port = std::to_string(name.port);
    addrinfo *found = nullptr;
    int status = ::getaddrinfo(name.host.c_str(), port.c_str(), &hints, &found);
    if (status != 0 || found == nullptr) {
        // errno carries the reason only with EAI_SYSTEM; any other status has its own text and
        // leaves the system error 0.
        int error = status == EAI_SYSTEM ? errno : 0;
        std::string reason = status == EAI_SYSTEM ? std::strerror(error) : ::gai_strerror(status);
        // Just one address family was asked for, so a host with IPv6 addresses alone fails under
        // "udp:"; the suffix shows which family was tried.
        if (status == EAI_NONAME || status == EAI_NODATA || status == EAI_ADDRFAMILY) {
            reason += name.ipv6 ? " (as an IPv6 host)" : " (as an IPv4 host)";
        }
        failure = {KESTRUM_ERR_UNKNOWN_HOST, error, "unknown host '" + name.host + "': " + reason};
        if (found) ::freeaddrinfo(found);
        return KESTRUM_ERR_UNKNOWN_HOST;
    }
    // Copied before the list is freed, since ai_addr points into it.
    std::memcpy(&out.storage, found->ai_addr, found->ai_addrlen);
    out.length = static_cast<socklen_t>(found->ai_addrlen);
    ::freeaddrinfo(found);
    return 0;
}

std::unique_ptr<Transport> open_transport(std::string_view peer_name, uint16_t local_port,
                                          Clock::duration io_timeout, Failure &failure) {
    PeerName name;
    std::string error;
    if (int code = parse_peer_name(peer_name, name, &error); code != 0) {
        failure = {code, 0, std::move(error)};
        return nullptr;
    }
    return open_transport(name, local_port, io_timeout, failure);
}

std::unique_ptr<Transport> open_transport(const PeerName &name, uint16_t local_port,
                                          Clock::duration io_timeout, Failure &failure) {
    const std::string kind(kind_name(name.kind, name.ipv6));
    if (name.kind != Kind::udp && name.kind != Kind::tcp) {
        failure = {KESTRUM_ERR_BAD_TRANSPORT, 0, "transport '" + kind + "' is opened by a tunneled session"};
        return nullptr;
    }
    const bool stream = name.kind == Kind::tcp;
    SocketAddress peer;
    if (resolve(name, stream ? SOCK_STREAM : SOCK_DGRAM, peer, failure) != 0) return nullptr;

    std::string text = kind + ":" + endpoint_text(peer);
    if (stream) return TcpTransport::open(peer, local_port, std::move(text), io_timeout, failure);
    return UdpTransport::open(peer, local_port, std::move(text), failure);
}

}  // namespace kestrum::transport
