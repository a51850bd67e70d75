// Peer names: [transport:]host[:port].
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum::transport {

enum class Kind { udp, tcp, tls, dtls, ssh };

struct PeerName {
    Kind kind = Kind::udp;
    bool ipv6 = false;  // udp6, tcp6, or an IPv6 literal
    std::string host;   // without brackets
    uint16_t port = 0;
};

// Splits a peer name. Transports: udp (the default), udp6, tcp, tcp6, tls,
// dtls, ssh, in any letter case. IPv6 literals go in brackets
// ("udp6:[::1]:1161"); a bare literal ("::1", "fe80::1%eth0") is taken
// whole, without a port, since its last group could be either. A missing
// port is the transport's default. Returns 0, or a negative library error
// code with a text that says what is wrong in *error.
int parse_peer_name(std::string_view text, PeerName &out, std::string *error);

// The transport's default port: 161 for udp and tcp, 10161 for tls and
// dtls, 5161 for ssh.
uint16_t default_port(Kind kind);

// "udp", "tcp6", ... as in peer names.
std::string_view kind_name(Kind kind, bool ipv6);

}  // namespace kestrum::transport
