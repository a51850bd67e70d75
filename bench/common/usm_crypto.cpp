/*
 * Turns SNMPv3 pass phrases into keys bound to one engine, then authenticates and encrypts
 * messages with them through OpenSSL. derive_keys runs first; its two results key an HmacSha96 and
 * an AesCfb128, which are built once and reused for many messages. Both do the key-dependent work
 * in their constructors and keep it in OpenSSL contexts, so a message only adds its own bytes or
 * IV. Those contexts change during each call, so one object must not serve two threads at once.
 * Failures in key derivation, setup or hashing abort the process, while a failed AES run returns
 * false.
 */
#include "usm_crypto.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench::usm {

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "usm crypto: %s failed\n", what);
    std::abort();
}

// OpenSSL's EVP calls used here return 1 for success, so zero and negative results both count as
// failure.
void check(int ok, const char *what) {
    if (ok != 1) fail(what);
}

// The pass phrase must not be empty, since its size is the divisor of the index; derive_keys
// checks this beforehand.
std::array<uint8_t, kShaLength> password_to_key(std::string_view pass) {
    // 1 MiB of the pass phrase repeated, hashed 64 bytes at a time.
    constexpr size_t kTotal = 1u << 20;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx) fail("EVP_MD_CTX_new");
    check(EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr), "SHA-1 init");
    uint8_t block[64];
    size_t index = 0;
    for (size_t done = 0; done < kTotal; done += sizeof block) {
        // The index carries on across blocks, so the repetition is never restarted: with a
        // 10-character phrase the second block begins at index 64, which is character 4.
        for (uint8_t &byte : block) byte = static_cast<uint8_t>(pass[index++ % pass.size()]);
        check(EVP_DigestUpdate(ctx, block, sizeof block), "SHA-1 update");
    }
    std::array<uint8_t, kShaLength> ku{};
    check(EVP_DigestFinal_ex(ctx, ku.data(), nullptr), "SHA-1 final");
    EVP_MD_CTX_free(ctx);
    return ku;
}

// Mixing in the engine ID gives the same pass phrase a different key on each engine, so keys must
// be derived again for another engine ID.
std::array<uint8_t, kShaLength> localize(const std::array<uint8_t, kShaLength> &ku,
                                         std::span<const uint8_t> engine_id) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx) fail("EVP_MD_CTX_new");
    std::array<uint8_t, kShaLength> kul{};
    check(EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr), "SHA-1 init");
    check(EVP_DigestUpdate(ctx, ku.data(), ku.size()), "SHA-1 update");
    check(EVP_DigestUpdate(ctx, engine_id.data(), engine_id.size()), "SHA-1 update");
    check(EVP_DigestUpdate(ctx, ku.data(), ku.size()), "SHA-1 update");
    check(EVP_DigestFinal_ex(ctx, kul.data(), nullptr), "SHA-1 final");
    EVP_MD_CTX_free(ctx);
    return kul;
}

}  // namespace

LocalizedKeys derive_keys(std::string_view auth_pass, std::string_view priv_pass,
                          std::span<const uint8_t> engine_id) {
    if (auth_pass.empty() || priv_pass.empty()) fail("empty pass phrase");
    LocalizedKeys keys;
    keys.auth = localize(password_to_key(auth_pass), engine_id);
    auto priv = localize(password_to_key(priv_pass), engine_id);
    std::memcpy(keys.priv.data(), priv.data(), kAesKeyLength);
    return keys;
}

// inner_ and outer_ each hold the state after one block and are never finalised; work_ is the
// scratch copy. The fixed 20-byte key always fits the block, so no step for hashing long keys is
// needed.
HmacSha96::HmacSha96(std::span<const uint8_t, kShaLength> key) {
    inner_ = EVP_MD_CTX_new();
    outer_ = EVP_MD_CTX_new();
    work_ = EVP_MD_CTX_new();
    if (!inner_ || !outer_ || !work_) fail("EVP_MD_CTX_new");
    // RFC 2104: the key padded to the 64-byte block, XORed with 0x36 for the
    // inner hash and 0x5C for the outer one.
    uint8_t ipad[64], opad[64];
    for (size_t i = 0; i < 64; ++i) {
        uint8_t k = i < key.size() ? key[i] : 0;
        ipad[i] = k ^ 0x36;
        opad[i] = k ^ 0x5C;
    }
    check(EVP_DigestInit_ex(inner_, EVP_sha1(), nullptr), "SHA-1 init");
    check(EVP_DigestUpdate(inner_, ipad, sizeof ipad), "SHA-1 update");
    check(EVP_DigestInit_ex(outer_, EVP_sha1(), nullptr), "SHA-1 init");
    check(EVP_DigestUpdate(outer_, opad, sizeof opad), "SHA-1 update");
    OPENSSL_cleanse(ipad, sizeof ipad);
    OPENSSL_cleanse(opad, sizeof opad);
}

HmacSha96::~HmacSha96() {
    EVP_MD_CTX_free(inner_);
    EVP_MD_CTX_free(outer_);
    EVP_MD_CTX_free(work_);
}

// Hashes the message as if its digest field were zero, whatever it holds, without changing it.
// Callers must first ensure the field lies inside the message, or the remaining length would wrap
// around.
void HmacSha96::digest(std::span<const uint8_t> message, size_t offset, uint8_t *out) {
    static constexpr uint8_t kZeros[kDigestLength] = {};
    uint8_t inner_hash[kShaLength];
    uint8_t full[kShaLength];
    check(EVP_MD_CTX_copy_ex(work_, inner_), "SHA-1 copy");
    check(EVP_DigestUpdate(work_, message.data(), offset), "SHA-1 update");
    check(EVP_DigestUpdate(work_, kZeros, kDigestLength), "SHA-1 update");
    // For a 100-byte message with offset 40, this hashes 40 bytes, 12 zeros, then the 48 bytes
    // from position 52.
    size_t after = offset + kDigestLength;
    check(EVP_DigestUpdate(work_, message.data() + after, message.size() - after), "SHA-1 update");
    check(EVP_DigestFinal_ex(work_, inner_hash, nullptr), "SHA-1 final");
    check(EVP_MD_CTX_copy_ex(work_, outer_), "SHA-1 copy");
    check(EVP_DigestUpdate(work_, inner_hash, sizeof inner_hash), "SHA-1 update");
    check(EVP_DigestFinal_ex(work_, full, nullptr), "SHA-1 final");
    std::memcpy(out, full, kDigestLength);
}

void HmacSha96::sign(std::span<uint8_t> message, size_t offset) {
    if (offset + kDigestLength > message.size()) fail("digest field outside the message");
    // The output lies inside the message being hashed, which works because digest writes it only
    // after all hashing is done.
    digest(message, offset, message.data() + offset);
}

bool HmacSha96::verify(std::span<const uint8_t> message, size_t offset) {
    if (offset + kDigestLength > message.size()) return false;
    uint8_t expected[kDigestLength];
    digest(message, offset, expected);
    // The comparison takes the same time wherever the bytes differ, so timing does not reveal how
    // much of a digest matched.
    return CRYPTO_memcmp(expected, message.data() + offset, kDigestLength) == 0;
}

AesCfb128::AesCfb128(std::span<const uint8_t, kAesKeyLength> key) {
    encrypt_ = EVP_CIPHER_CTX_new();
    decrypt_ = EVP_CIPHER_CTX_new();
    if (!encrypt_ || !decrypt_) fail("EVP_CIPHER_CTX_new");
    // The key is set here without an IV; run supplies one for each message.
    check(EVP_CipherInit_ex(encrypt_, EVP_aes_128_cfb128(), nullptr, key.data(), nullptr, 1), "AES init");
    check(EVP_CipherInit_ex(decrypt_, EVP_aes_128_cfb128(), nullptr, key.data(), nullptr, 0), "AES init");
}

AesCfb128::~AesCfb128() {
    EVP_CIPHER_CTX_free(encrypt_);
    EVP_CIPHER_CTX_free(decrypt_);
}

bool AesCfb128::run(EVP_CIPHER_CTX *ctx, uint32_t boots, uint32_t time,
                    std::span<const uint8_t, kSaltLength> salt, const uint8_t *in, uint8_t *out,
                    size_t length) {
    // Boots fill bytes 0 to 3, time 4 to 7 and the salt 8 to 15, so boots 1 and time 256 give 00
    // 00 00 01 00 00 01 00 before the salt. Decryption needs the same three values as encryption.
    uint8_t iv[16];
    put_u32(iv, boots);
    put_u32(iv + 4, time);
    std::memcpy(iv + 8, salt.data(), kSaltLength);
    // Only the IV changes per message; the key schedule stays.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) != 1) return false;
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(length)) != 1) return false;
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx, out + written, &tail) != 1) return false;
    // CFB adds no padding, so output and input lengths must be equal.
    return static_cast<size_t>(written + tail) == length;
}

bool AesCfb128::encrypt(uint32_t boots, uint32_t time, std::span<const uint8_t, kSaltLength> salt,
                        const uint8_t *in, uint8_t *out, size_t length) {
    return run(encrypt_, boots, time, salt, in, out, length);
}

bool AesCfb128::decrypt(uint32_t boots, uint32_t time, std::span<const uint8_t, kSaltLength> salt,
                        const uint8_t *in, uint8_t *out, size_t length) {
    return run(decrypt_, boots, time, salt, in, out, length);
}

}  // namespace bench::usm
