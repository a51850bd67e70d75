// The settings a tunnel is set up with, taken from the session's transport
// configuration entries.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kestrum::transport {

struct TunnelSettings {
    std::string our_identity;    // "localCert": our certificate (TLS, DTLS) or private key file (SSH)
    std::string their_identity;  // "peerCert": the agent's certificate or host key, pinned
    std::string their_hostname;  // "their_hostname": the name the agent's certificate must carry
    std::string trust;           // "trust_cert": CA file or folder (TLS, DTLS); known_hosts file (SSH)
    std::string user;            // the SSH user: the session's security name
};

// Later entries of the same key win; unknown keys are ignored.
TunnelSettings tunnel_settings_of(const std::vector<std::pair<std::string, std::string>> &entries);

}  // namespace kestrum::transport
