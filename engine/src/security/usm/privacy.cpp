/*
 * Turns a localised key and the per-message salt, boots and time into an IV, and runs the
 * ScopedPDU through a cipher context kept for each direction. A key must be set first; until then
 * encryption, decryption and salt making return false. The sender makes a salt, sizes its buffer
 * with the padded length and then encrypts, and the receiver rebuilds the same IV from the salt,
 * boots and time in the message. CBC protocols and the others differ in IV layout, salt and
 * padding.
 */
#include "security/usm/privacy.h"

#include <openssl/crypto.h>

namespace kestrum::usm {
namespace {

constexpr size_t kDesBlock = 8;

void put_be32(uint8_t *out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

bool is_cbc(const PrivProtocol &protocol) {
    return protocol.mode == CipherMode::des_cbc || protocol.mode == CipherMode::tdes_cbc;
}

}  // namespace

bool Privacy::set_key(const PrivProtocol &protocol, const SecretKey &key) {
    // Clearing first means that a refused key leaves the object not ready, never holding the
    // previous key.
    clear();
    const EVP_CIPHER *cipher = cipher_for(protocol);
    if (!cipher || key.length < protocol.key_material) return false;
    // Only the pointer is kept, so the protocol entry must outlive its use here.
    protocol_ = &protocol;
    cipher_ = cipher;
    key_ = key;
    return true;
}

void Privacy::clear() {
    protocol_ = nullptr;
    cipher_ = nullptr;
    key_.wipe();
}

size_t Privacy::encrypted_length(size_t plain_length) const {
    if (!protocol_ || !is_cbc(*protocol_)) return plain_length;
    // Rounds up to a multiple of 8: 13 gives 16, while 16 stays 16 because no extra block is
    // added.
    return (plain_length + kDesBlock - 1) / kDesBlock * kDesBlock;
}

// Needs protocol_ set and a salt of exactly kSaltLength bytes. CBC writes 8 bytes of iv, the other
// modes all 16.
void Privacy::make_iv(std::span<const uint8_t> salt, uint32_t boots, uint32_t time, uint8_t *iv) const {
    if (is_cbc(*protocol_)) {
        // The pre-IV follows the cipher key in the localised key; the IV is
        // the pre-IV XOR the salt (RFC 3414 8.1.1.1).
        const uint8_t *pre_iv = key_.bytes.data() + protocol_->cipher_key_length;
        for (size_t i = 0; i < kSaltLength; ++i) iv[i] = pre_iv[i] ^ salt[i];
    } else {
        // boots | time | salt (RFC 3826 3.1.2.1).
        put_be32(iv, boots);
        put_be32(iv + 4, time);
        std::copy(salt.begin(), salt.end(), iv + 8);
    }
}

bool Privacy::make_salt(uint32_t boots, RandomPool &random, std::span<uint8_t, kSaltLength> salt) const {
    if (!protocol_) return false;
    if (!is_cbc(*protocol_)) return random.take(salt);
    // The sender's boots and a 32-bit integer of its choice (RFC 3414 8.1.1.1).
    put_be32(salt.data(), boots);
    return random.take(salt.subspan(4));
}

bool Privacy::encrypt(std::vector<uint8_t> &plain, std::span<const uint8_t, kSaltLength> salt, uint32_t boots,
                      uint32_t time, uint8_t *out) {
    if (!cipher_) return false;
    // Block ciphers take whole blocks; the padding bytes may be anything.
    plain.resize(encrypted_length(plain.size()), 0);
    uint8_t iv[16];
    make_iv(salt, boots, time, iv);
    const size_t iv_length = is_cbc(*protocol_) ? kDesBlock : 16;
    const bool ok = encryptor_.run(cipher_, true, {key_.bytes.data(), protocol_->cipher_key_length},
                                   {iv, iv_length}, plain, out);
    OPENSSL_cleanse(iv, sizeof iv);  // a block cipher's IV comes from the secret pre-IV
    return ok;
}

bool Privacy::decrypt(std::span<const uint8_t> cipher_text, std::span<const uint8_t> salt, uint32_t boots,
                      uint32_t time, std::vector<uint8_t> &plain) {
    // The salt length comes from the received message and must be checked before make_iv, which
    // would otherwise read or write past its buffers.
    if (!cipher_ || salt.size() != kSaltLength || cipher_text.empty()) return false;
    if (is_cbc(*protocol_) && cipher_text.size() % kDesBlock != 0) return false;
    uint8_t iv[16];
    make_iv(salt, boots, time, iv);
    const size_t iv_length = is_cbc(*protocol_) ? kDesBlock : 16;
    plain.resize(cipher_text.size());
    // Success means only that the cipher ran; a wrong key yields garbage, not false. On failure
    // plain has already been resized and its contents must not be used.
    const bool ok = decryptor_.run(cipher_, false, {key_.bytes.data(), protocol_->cipher_key_length},
                                   {iv, iv_length}, cipher_text, plain.data());
    OPENSSL_cleanse(iv, sizeof iv);
    return ok;
}

}  // namespace kestrum::usm
