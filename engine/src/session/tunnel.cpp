/*
 * Turns a session record and a parsed peer name into a connected TLS, DTLS or SSH transport. The
 * record's configuration entries become tunnel settings, then the security name is settled, and
 * only then is the peer contacted. SSH is given the host and port as they stand, while TLS and
 * DTLS resolve the name to a socket address first. A failing step fills in failure and yields
 * null.
 */
#include "session/tunnel.h"

#include <sys/socket.h>

#include "kestrum/settings.h"
#include "security/tsm/processor.h"
#include "session/transport_config.h"
#include "transport/open_transport.h"
#include "transport/ssh_transport.h"
#include "transport/tls_transport.h"
#include "transport/tunnel_settings.h"

namespace kestrum::session {

using transport::Failure;
using transport::Kind;

bool is_tunnel(Kind kind) { return kind == Kind::tls || kind == Kind::dtls || kind == Kind::ssh; }

std::unique_ptr<transport::Transport> open_tunnel(const kestrum_session_record &record,
                                                  const transport::PeerName &name,
                                                  transport::Clock::duration io_timeout, Failure &failure) {
    const std::string kind(transport::kind_name(name.kind, false));
    transport::TunnelSettings settings =
        transport::tunnel_settings_of(copy_transport_config(record.transport_config));
    const bool use_prefix = kestrum_ds_get_boolean(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_TSM_USE_PREFIX) == 1;
    std::string error;
    // Done before resolving or connecting, so an unusable security name ends the open without
    // waiting for the network.
    if (int code = tsm::tunnel_security_name(record, kind, use_prefix, settings.user, &error); code != 0) {
        failure = {code, 0, std::move(error)};
        return nullptr;
    }
    if (name.kind == Kind::ssh) {
        // A colon in the host marks an IPv6 literal. Brackets keep its colons apart from the
        // port's: with kind "ssh", ::1 and port 22 give "ssh:[::1]:22".
        const bool literal = name.host.find(':') != std::string::npos;
        std::string text =
            kind + ":" + (literal ? "[" + name.host + "]" : name.host) + ":" + std::to_string(name.port);
        return transport::SshTransport::open(name.host, name.port, std::move(text), settings, io_timeout,
                                             failure);
    }
    const bool datagram = name.kind == Kind::dtls;
    transport::SocketAddress peer;
    if (transport::resolve(name, datagram ? SOCK_DGRAM : SOCK_STREAM, peer, failure) != 0) return nullptr;
    // The host goes along with the resolved address because the address alone no longer tells
    // which name was asked for.
    return transport::TlsTransport::open(datagram, peer, record.local_port, kind + ":" + endpoint_text(peer),
                                         name.host, settings, io_timeout, failure);
}

}  // namespace kestrum::session
