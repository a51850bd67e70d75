#include "security/usm/keys.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <memory>

#include "kestrum/session.h"

namespace kestrum::usm {
namespace {

// RFC 3414 A.2.1: the pass phrase is repeated to fill exactly this many bytes.
constexpr size_t kPasswordStretch = 1048576;

struct DigestContext {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

int password_to_key(const AuthProtocol &auth, std::span<const uint8_t> passphrase, SecretKey &ku) {
    ku.wipe();
    const EVP_MD *md = digest_for(auth);
    if (!md) return KESTRUM_ERR_UNSUPPORTED_AUTH;
    if (passphrase.empty() || auth.key_length > ku.bytes.size()) return KESTRUM_ERR_KEY_GENERATION;

    // Feed the stretch in large pieces: a buffer holding a whole number of
    // copies of the pass phrase continues seamlessly from one piece to the
    // next. A very long pass phrase is its own piece.
    uint8_t repeated[4096];
    std::span<const uint8_t> piece = passphrase;
    if (passphrase.size() <= sizeof repeated) {
        const size_t copies = sizeof repeated / passphrase.size();
        for (size_t i = 0; i < copies; ++i) {
            std::copy(passphrase.begin(), passphrase.end(), repeated + i * passphrase.size());
        }
        piece = {repeated, copies * passphrase.size()};
    }

    DigestContext digest;
    bool ok = digest.ctx && EVP_DigestInit_ex2(digest.ctx, md, nullptr) == 1;
    size_t left = kPasswordStretch;
    while (ok && left > 0) {
        const size_t take = std::min(left, piece.size());
        ok = EVP_DigestUpdate(digest.ctx, piece.data(), take) == 1;
        left -= take;
    }
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(digest.ctx, ku.bytes.data(), &length) == 1 && length == auth.key_length;
    OPENSSL_cleanse(repeated, sizeof repeated);
    if (!ok) {
        ku.wipe();
        return KESTRUM_ERR_KEY_GENERATION;
    }
    ku.length = length;
    return KESTRUM_ERR_SUCCESS;
}

int localize_key(const AuthProtocol &auth, std::span<const uint8_t> engine_id, std::span<const uint8_t> ku,
                 SecretKey &kul) {
    const EVP_MD *md = digest_for(auth);
    if (!md) return KESTRUM_ERR_UNSUPPORTED_AUTH;
    if (engine_id.empty()) return KESTRUM_ERR_BAD_ENGINE_ID;
    if (ku.empty()) return KESTRUM_ERR_KEY_GENERATION;
    // Ku may alias kul's own bytes (the Reeder extension localises in place),
    // so the result goes to a scratch key first.
    SecretKey out;
    DigestContext digest;
    unsigned int length = 0;
    const bool ok = digest.ctx && EVP_DigestInit_ex2(digest.ctx, md, nullptr) == 1 &&
                    EVP_DigestUpdate(digest.ctx, ku.data(), ku.size()) == 1 &&
                    EVP_DigestUpdate(digest.ctx, engine_id.data(), engine_id.size()) == 1 &&
                    EVP_DigestUpdate(digest.ctx, ku.data(), ku.size()) == 1 &&
                    EVP_DigestFinal_ex(digest.ctx, out.bytes.data(), &length) == 1 &&
                    length == auth.key_length;
    if (!ok) return KESTRUM_ERR_KEY_GENERATION;
    out.length = length;
    kul = out;
    return KESTRUM_ERR_SUCCESS;
}

int extend_key(const AuthProtocol &auth, KeyExtension extension, std::span<const uint8_t> engine_id,
               SecretKey &key, size_t needed) {
    if (needed > key.bytes.size()) return KESTRUM_ERR_KEY_GENERATION;
    const EVP_MD *md = digest_for(auth);
    if (!md) return KESTRUM_ERR_UNSUPPORTED_AUTH;
    while (key.length < needed) {
        SecretKey chunk;
        if (extension == KeyExtension::blumenthal) {
            // Append the hash of the whole key so far.
            DigestContext digest;
            unsigned int length = 0;
            if (!digest.ctx || EVP_DigestInit_ex2(digest.ctx, md, nullptr) != 1 ||
                EVP_DigestUpdate(digest.ctx, key.bytes.data(), key.length) != 1 ||
                EVP_DigestFinal_ex(digest.ctx, chunk.bytes.data(), &length) != 1) {
                return KESTRUM_ERR_KEY_GENERATION;
            }
            chunk.length = length;
        } else if (extension == KeyExtension::reeder) {
            // Append Kul(Ku(previous chunk)): the last chunk of localised key
            // is taken as a pass phrase. Each chunk is a whole hash output, at
            // least 16 bytes, and every key this serves is at most 32 bytes,
            // so in practice one round is ever needed.
            const size_t last = key.length >= auth.key_length ? key.length - auth.key_length : 0;
            SecretKey ku;
            int rc = password_to_key(auth, {key.bytes.data() + last, key.length - last}, ku);
            if (rc == KESTRUM_ERR_SUCCESS) rc = localize_key(auth, engine_id, ku.view(), chunk);
            if (rc != KESTRUM_ERR_SUCCESS) return rc;
        } else {
            return KESTRUM_ERR_KEY_GENERATION;
        }
        const size_t take = std::min(chunk.length, key.bytes.size() - key.length);
        std::copy(chunk.bytes.begin(), chunk.bytes.begin() + take, key.bytes.begin() + key.length);
        key.length += take;
    }
    // Cut to the key size; the bytes beyond it are wiped.
    OPENSSL_cleanse(key.bytes.data() + needed, key.bytes.size() - needed);
    key.length = needed;
    return KESTRUM_ERR_SUCCESS;
}

int localize_priv_key(const AuthProtocol &auth, const PrivProtocol &priv, std::span<const uint8_t> engine_id,
                      std::span<const uint8_t> ku, SecretKey &key) {
    int rc = localize_key(auth, engine_id, ku, key);
    if (rc != KESTRUM_ERR_SUCCESS) return rc;
    if (key.length >= priv.key_material) {
        OPENSSL_cleanse(key.bytes.data() + priv.key_material, key.bytes.size() - priv.key_material);
        key.length = priv.key_material;
        return KESTRUM_ERR_SUCCESS;
    }
    if (priv.extension == KeyExtension::none) return KESTRUM_ERR_KEY_GENERATION;
    rc = extend_key(auth, priv.extension, engine_id, key, priv.key_material);
    if (rc != KESTRUM_ERR_SUCCESS) key.wipe();
    return rc;
}

}  // namespace kestrum::usm
