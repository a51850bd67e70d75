// Certificates and verification for the TLS and DTLS transports (RFC 6353).
//
// Our certificate is always presented. The agent is always verified, in one
// of three ways: pinned (its certificate, or a fingerprint of it, is given),
// or its chain against the CA given plus its host name, or its chain
// against the system's trust store plus its host name.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "transport/transport.h"
#include "transport/tunnel_settings.h"

namespace kestrum::transport {

struct SslContextDeleter {
    void operator()(SSL_CTX *context) const { SSL_CTX_free(context); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslContextDeleter>;

// A certificate fingerprint: the hash it was made with, and its bytes.
struct Fingerprint {
    const EVP_MD *hash = nullptr;
    std::vector<uint8_t> bytes;
};

// Parses "SHA256:AB:CD:..", "04:AB:CD..." (RFC 6353's hash byte first),
// or plain hex with or without colons (the hash then known by the length).
// False when the text is not a fingerprint.
bool parse_fingerprint(const std::string &text, Fingerprint &out);

// The folders searched for certificates named by fingerprint, and the
// private folder beside each for their keys.
std::vector<std::string> certificate_folders();

// How the agent is verified once the handshake is done.
struct PeerCheck {
    bool pinned = false;
    Fingerprint pin;
    std::string host;  // the name the certificate must carry, when not pinned
};

// A context for TLS 1.2 or later (datagram: DTLS 1.2) with our certificate
// and key loaded and the agent's verification set up. Null with failure
// filled in (a missing, unreadable or mismatched certificate or key, an
// expired certificate of ours, an unreadable trust file).
SslContext make_tls_context(bool datagram, const TunnelSettings &settings, const std::string &peer_host,
                            PeerCheck &check, Failure &failure);

// Prepares a connection of the context for the check (the host name to
// verify). False with failure filled in.
bool prepare_connection(SSL *ssl, const PeerCheck &check, Failure &failure);

// After a successful handshake: the pin, or what the chain verification
// found. 0, or KESTRUM_ERR_TUNNEL with failure saying why.
int check_peer(SSL *ssl, const PeerCheck &check, const std::string &peer_text, Failure &failure);

// Words for a failed handshake: what verification found, or the alert the
// agent sent (our certificate refused), or OpenSSL's reason.
std::string handshake_failure_text(SSL *ssl, const PeerCheck &check, const std::string &peer_text);

// OpenSSL's queued reason, "" when none; clears the queue.
std::string take_openssl_error();

}  // namespace kestrum::transport
