// The SNMPv3 cryptography the benchmark programs need, for one protocol pair
// only: HMAC-SHA-96 authentication (RFC 3414 section 7) and AES-128 in CFB
// mode for privacy (RFC 3826), with keys made from pass phrases and
// localised to an engine ID (RFC 3414 appendix A.2.2).
//
// Kept apart from the library's own USM code on purpose: the agent checks
// what the client under test sends with an implementation of its own.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace bench::usm {

inline constexpr size_t kDigestLength = 12;  // HMAC-SHA-96
inline constexpr size_t kSaltLength = 8;     // msgPrivacyParameters of AES
inline constexpr size_t kShaLength = 20;
inline constexpr size_t kAesKeyLength = 16;

struct LocalizedKeys {
    std::array<uint8_t, kShaLength> auth{};
    std::array<uint8_t, kAesKeyLength> priv{};
};

// Both keys of a user for one engine: each pass phrase hashed over 1 MiB of
// its repetitions, then localised as SHA-1(Ku | engineID | Ku); the privacy
// key is the first 16 bytes of its localised key.
LocalizedKeys derive_keys(std::string_view auth_pass, std::string_view priv_pass,
                          std::span<const uint8_t> engine_id);

// HMAC-SHA1 truncated to 12 bytes, with the keyed inner and outer hash
// states computed once, so that each message costs two state copies and the
// hashing itself.
class HmacSha96 {
public:
    explicit HmacSha96(std::span<const uint8_t, kShaLength> key);
    ~HmacSha96();
    HmacSha96(const HmacSha96 &) = delete;
    HmacSha96 &operator=(const HmacSha96 &) = delete;

    // Writes the digest of message into its zero-filled field at offset.
    void sign(std::span<uint8_t> message, size_t offset);
    // True when the field at offset holds the digest of the message taken
    // with that field zero-filled.
    bool verify(std::span<const uint8_t> message, size_t offset);

private:
    void digest(std::span<const uint8_t> message, size_t offset, uint8_t *out);

    EVP_MD_CTX *inner_ = nullptr;
    EVP_MD_CTX *outer_ = nullptr;
    EVP_MD_CTX *work_ = nullptr;
};

// AES-128-CFB with one key; the IV is the message's engine boots and time
// followed by its salt.
class AesCfb128 {
public:
    explicit AesCfb128(std::span<const uint8_t, kAesKeyLength> key);
    ~AesCfb128();
    AesCfb128(const AesCfb128 &) = delete;
    AesCfb128 &operator=(const AesCfb128 &) = delete;

    // in and out may be the same bytes; both are length bytes long.
    bool encrypt(uint32_t boots, uint32_t time, std::span<const uint8_t, kSaltLength> salt, const uint8_t *in,
                 uint8_t *out, size_t length);
    bool decrypt(uint32_t boots, uint32_t time, std::span<const uint8_t, kSaltLength> salt, const uint8_t *in,
                 uint8_t *out, size_t length);

private:
    bool run(EVP_CIPHER_CTX *ctx, uint32_t boots, uint32_t time, std::span<const uint8_t, kSaltLength> salt,
             const uint8_t *in, uint8_t *out, size_t length);

    EVP_CIPHER_CTX *encrypt_ = nullptr;
    EVP_CIPHER_CTX *decrypt_ = nullptr;
};

// Big-endian 32-bit store, for salts and IVs.
inline void put_u32(uint8_t *p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

}  // namespace bench::usm
