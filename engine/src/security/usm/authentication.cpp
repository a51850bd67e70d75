/*
 * Signs and checks messages with a keyed HMAC that each call restarts, once set_key has succeeded.
 */
#include "security/usm/authentication.h"

#include <openssl/crypto.h>

namespace kestrum::usm {
namespace {

constexpr uint8_t kZeros[64] = {};

}  // namespace

bool Authenticator::set_key(const AuthProtocol &protocol, const SecretKey &key) {
    // Cleared first, so a failed re-key leaves the object not ready.
    protocol_ = nullptr;
    if (!protocol.digest || key.length != protocol.key_length || !hmac_.set_key(protocol, key.view()))
        return false;
    // Only the address is kept, so protocol must outlive its use here.
    protocol_ = &protocol;
    return true;
}

// The HMAC context keeps its copy of the key until it is re-keyed or freed;
// freeing it (with the session) wipes that copy.
void Authenticator::clear() { protocol_ = nullptr; }

bool Authenticator::sign(std::span<uint8_t> message, size_t offset) {
    const size_t length = digest_length();
    if (!protocol_ || offset + length > message.size()) return false;
    uint8_t digest[64];
    const bool ok = hmac_.begin() && hmac_.update(message) && hmac_.finish({digest, length});
    if (ok) std::copy(digest, digest + length, message.begin() + offset);
    return ok;
}

bool Authenticator::verify(std::span<const uint8_t> message, size_t offset) {
    const size_t length = digest_length();
    // Comparing zero bytes would succeed for any message, so an empty digest is refused.
    if (!protocol_ || length == 0 || offset + length > message.size()) return false;
    uint8_t digest[64];
    // With offset 50 and length 12, this hashes bytes 0 to 49, twelve zeros, then byte 62 onwards,
    // leaving message itself untouched.
    const bool ok = hmac_.begin() && hmac_.update(message.first(offset)) && hmac_.update({kZeros, length}) &&
                    hmac_.update(message.subspan(offset + length)) && hmac_.finish({digest, length});
    return ok && CRYPTO_memcmp(digest, message.data() + offset, length) == 0;
}

}  // namespace kestrum::usm
