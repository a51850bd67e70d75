/*
 * Copies four known configuration keys into the matching TunnelSettings fields in one pass,
 * leaving a field empty when its key does not occur.
 */
#include "transport/tunnel_settings.h"

namespace kestrum::transport {

TunnelSettings tunnel_settings_of(const std::vector<std::pair<std::string, std::string>> &entries) {
    TunnelSettings settings;
    for (const auto &[key, value] : entries) {
        if (key == "localCert") {
            settings.our_identity = value;
        } else if (key == "peerCert") {
            settings.their_identity = value;
        } else if (key == "their_hostname") {
            settings.their_hostname = value;
        } else if (key == "trust_cert") {
            settings.trust = value;
        }
    }
    // No key sets user, so it is still empty here.
    return settings;
}

}  // namespace kestrum::transport
