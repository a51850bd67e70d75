// Thin owners of the OpenSSL objects USM needs: digests, HMAC, ciphers and
// the random source. Algorithms are fetched once per process; contexts are
// per session and reused for every message.
#pragma once

// The digests' own functions serve the HMAC (see Hmac); OpenSSL 3 marks
// them deprecated in favour of the provider interface, which is slower.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "security/usm/protocols.h"

namespace kestrum::usm {

// Key bytes that are wiped when they go away. Large enough for every
// localised key (SHA-512: 64 bytes) and every extended privacy key.
struct SecretKey {
    std::array<uint8_t, 64> bytes{};
    size_t length = 0;

    SecretKey() = default;
    SecretKey(const SecretKey &other) : bytes(other.bytes), length(other.length) {}
    SecretKey &operator=(const SecretKey &other);
    ~SecretKey() { wipe(); }

    void wipe();
    std::span<const uint8_t> view() const { return {bytes.data(), length}; }
};

// The protocol's digest, fetched once; null when OpenSSL lacks it or the
// protocol authenticates nothing.
const EVP_MD *digest_for(const AuthProtocol &protocol);

// The protocol's cipher, fetched once; DES-CBC loads OpenSSL's legacy
// provider first. Null when it cannot be had (the reason is logged once).
const EVP_CIPHER *cipher_for(const PrivProtocol &protocol);

// Fills out from OpenSSL's cryptographic random generator.
bool random_bytes(std::span<uint8_t> out);

// Bytes of OpenSSL's random generator drawn a block at a time: each call of
// the generator costs microseconds whatever its size, and a message needs
// only a dozen bytes (msgID, salt). Refilled after a fork, so that parent and
// child never use the same bytes. One owner, one thread.
class RandomPool {
public:
    ~RandomPool();
    bool take(std::span<uint8_t> out);

private:
    std::array<uint8_t, 512> bytes_{};
    size_t used_ = bytes_.size();
    unsigned filled_in_ = 0;  // the fork generation it was filled in
};

// The running state of one of the digests USM authenticates with.
union DigestState {
    MD5_CTX md5;
    SHA_CTX sha1;
    SHA256_CTX sha256;  // SHA-224 and SHA-256
    SHA512_CTX sha512;  // SHA-384 and SHA-512
};
struct DigestFunctions;

// HMAC with one key, computed over a message given in pieces. The inner and
// outer digest states after the padded key (RFC 2104) are computed once, at
// keying; each message then starts from a plain copy of them. OpenSSL's own
// HMAC copies its digest contexts through the provider interface (an
// allocation and a release each time) and looks up its parameters by name,
// which costs more than hashing a whole request.
class Hmac {
public:
    Hmac() = default;
    ~Hmac();
    Hmac(const Hmac &) = delete;
    Hmac &operator=(const Hmac &) = delete;

    bool set_key(const AuthProtocol &protocol, std::span<const uint8_t> key);
    bool ready() const { return functions_ != nullptr; }

    // begin, any number of update calls, then finish writes the first
    // out.size() bytes of the HMAC (at most the hash length).
    bool begin();
    bool update(std::span<const uint8_t> data);
    bool finish(std::span<uint8_t> out);

private:
    void wipe();

    const DigestFunctions *functions_ = nullptr;
    DigestState inner_{}, outer_{}, work_{};
};

// A cipher context reused for every message of a session.
class Cipher {
public:
    Cipher();
    ~Cipher();
    Cipher(const Cipher &) = delete;
    Cipher &operator=(const Cipher &) = delete;

    // Runs the whole of in through the cipher without padding (the caller
    // pads CBC input to whole blocks). out must hold in.size() bytes.
    bool run(const EVP_CIPHER *cipher, bool encrypt, std::span<const uint8_t> key,
             std::span<const uint8_t> iv, std::span<const uint8_t> in, uint8_t *out);

private:
    EVP_CIPHER_CTX *ctx_ = nullptr;
    // What the context was last set up with: with the same cipher,
    // direction and key, a message only sets its IV, which spares the key
    // schedule and the provider's lookups.
    const EVP_CIPHER *current_ = nullptr;
    bool encrypting_ = false;
    SecretKey key_;
};

}  // namespace kestrum::usm
