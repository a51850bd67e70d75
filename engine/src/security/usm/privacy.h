// Encryption of the ScopedPDU: DES-CBC (RFC 3414 8), 3DES-EDE-CBC
// (draft-reeder-snmpv3-usm-3desede) and AES-CFB (RFC 3826, and its 192- and
// 256-bit variants).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "security/usm/crypto.h"
#include "security/usm/protocols.h"

namespace kestrum::usm {

// The salt carried in msgPrivacyParameters: 8 bytes for every protocol.
inline constexpr size_t kSaltLength = 8;

class Privacy {
public:
    // The protocol and its localised (and extended) key. False when the
    // cipher is not available or the key is too short.
    bool set_key(const PrivProtocol &protocol, const SecretKey &key);
    bool ready() const { return cipher_ != nullptr; }
    void clear();

    // Ciphertext length for a plaintext of the given length (block ciphers
    // pad to whole blocks).
    size_t encrypted_length(size_t plain_length) const;

    // A fresh salt for one message from the cryptographic random source
    // (block ciphers: the message's boots, then 4 random bytes).
    bool make_salt(uint32_t boots, RandomPool &random, std::span<uint8_t, kSaltLength> salt) const;

    // Encrypts plain (padded in place to encrypted_length) into out, which
    // holds encrypted_length bytes. boots and time are the message's
    // msgAuthoritativeEngineBoots/Time.
    bool encrypt(std::vector<uint8_t> &plain, std::span<const uint8_t, kSaltLength> salt, uint32_t boots,
                 uint32_t time, uint8_t *out);

    // Decrypts into plain (resized to the ciphertext's length; block-cipher
    // output keeps its padding). False when the lengths cannot be right.
    bool decrypt(std::span<const uint8_t> cipher_text, std::span<const uint8_t> salt, uint32_t boots,
                 uint32_t time, std::vector<uint8_t> &plain);

private:
    // The IV for a salt and the message's boots and time.
    void make_iv(std::span<const uint8_t> salt, uint32_t boots, uint32_t time, uint8_t *iv) const;

    const PrivProtocol *protocol_ = nullptr;
    const EVP_CIPHER *cipher_ = nullptr;
    SecretKey key_;
    // One context per direction, so that each stays keyed across messages.
    Cipher encryptor_, decryptor_;
};

}  // namespace kestrum::usm
