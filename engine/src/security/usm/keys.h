// Key derivation of the User-based Security Model: password to key and key
// localisation (RFC 3414 A.2, RFC 7860), and the two ways of lengthening a
// localised key for ciphers that need more than the hash gives.
#pragma once

#include <cstdint>
#include <span>

#include "security/usm/crypto.h"
#include "security/usm/protocols.h"

namespace kestrum::usm {

// Ku: the hash of 1 MiB of the pass phrase repeated. Checks no minimum
// length (the facade does); refuses an empty pass phrase. 0 or a negative
// library error code.
int password_to_key(const AuthProtocol &auth, std::span<const uint8_t> passphrase, SecretKey &ku);

// Kul = H(Ku | engineID | Ku). 0 or a negative library error code.
int localize_key(const AuthProtocol &auth, std::span<const uint8_t> engine_id, std::span<const uint8_t> ku,
                 SecretKey &kul);

// Lengthens a localised key to `needed` bytes by the given extension and cuts
// it to exactly that length. 0 or a negative library error code.
int extend_key(const AuthProtocol &auth, KeyExtension extension, std::span<const uint8_t> engine_id,
               SecretKey &key, size_t needed);

// The privacy key a protocol uses: the privacy Ku localised with the
// authentication protocol's hash, extended as the protocol says and cut to
// the key material it needs.
int localize_priv_key(const AuthProtocol &auth, const PrivProtocol &priv, std::span<const uint8_t> engine_id,
                      std::span<const uint8_t> ku, SecretKey &key);

}  // namespace kestrum::usm
