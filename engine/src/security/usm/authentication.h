// Message authentication: HMAC-MD5-96, HMAC-SHA-96 (RFC 3414 6, 7) and the
// HMAC-SHA-2 protocols (RFC 7860), computed over the whole message with the
// digest's own field zero-filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "security/usm/crypto.h"
#include "security/usm/protocols.h"

namespace kestrum::usm {

class Authenticator {
public:
    // The protocol and the localised authentication key.
    bool set_key(const AuthProtocol &protocol, const SecretKey &key);
    bool ready() const { return protocol_ != nullptr; }
    void clear();

    size_t digest_length() const { return protocol_ ? protocol_->mac_length : 0; }

    // Writes the digest of message into its zero-filled field at offset.
    bool sign(std::span<uint8_t> message, size_t offset);

    // True when the digest in the field at offset is the message's own
    // (computed as if the field were zero-filled). Compares in constant time.
    bool verify(std::span<const uint8_t> message, size_t offset);

private:
    const AuthProtocol *protocol_ = nullptr;
    Hmac hmac_;
};

}  // namespace kestrum::usm
