#include "security/usm/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "kestrum/settings.h"

namespace kestrum::usm {
namespace {

constexpr int kAuthTypes = KESTRUM_AUTH_SHA512 + 1;
constexpr int kPrivTypes = KESTRUM_PRIV_AES256C + 1;

struct Digests {
    EVP_MD *by_type[kAuthTypes] = {};

    Digests() {
        for (int type = 0; type < kAuthTypes; ++type) {
            const AuthProtocol *protocol = find_auth(type);
            if (protocol && protocol->digest)
                by_type[type] = EVP_MD_fetch(nullptr, protocol->digest, nullptr);
        }
    }
};

EVP_MAC *hmac_algorithm() {
    static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

// Loading a provider explicitly stops OpenSSL from loading the default one
// by itself, so both are loaded together.
bool load_legacy_provider() {
    static const bool loaded = [] {
        OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER *standard = OSSL_PROVIDER_load(nullptr, "default");
        return legacy != nullptr && standard != nullptr;
    }();
    return loaded;
}

// Counts the forks this process went through, so that random bytes drawn
// before a fork are never used by both processes after it.
std::atomic<unsigned> g_fork_generation{1};

unsigned fork_generation() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
    });
    return g_fork_generation.load(std::memory_order_relaxed);
}

struct Ciphers {
    std::mutex lock;
    EVP_CIPHER *by_type[kPrivTypes] = {};
    bool tried[kPrivTypes] = {};
};

Ciphers &ciphers() {
    static Ciphers table;
    return table;
}

}  // namespace

SecretKey &SecretKey::operator=(const SecretKey &other) {
    if (this != &other) {
        bytes = other.bytes;
        length = other.length;
    }
    return *this;
}

void SecretKey::wipe() {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    length = 0;
}

const EVP_MD *digest_for(const AuthProtocol &protocol) {
    static const Digests digests;
    if (protocol.type < 0 || protocol.type >= kAuthTypes) return nullptr;
    return digests.by_type[protocol.type];
}

const EVP_CIPHER *cipher_for(const PrivProtocol &protocol) {
    if (!protocol.cipher || protocol.type < 0 || protocol.type >= kPrivTypes) return nullptr;
    Ciphers &table = ciphers();
    std::lock_guard guard(table.lock);
    if (!table.tried[protocol.type]) {
        table.tried[protocol.type] = true;
        if (protocol.legacy_provider && !load_legacy_provider()) {
            snmp_log(KESTRUM_LOG_ERR,
                     "%.*s privacy is not available: OpenSSL's legacy provider, which holds that cipher, "
                     "could not be loaded",
                     static_cast<int>(protocol.name.size()), protocol.name.data());
        } else {
            table.by_type[protocol.type] = EVP_CIPHER_fetch(nullptr, protocol.cipher, nullptr);
            if (!table.by_type[protocol.type]) {
                snmp_log(KESTRUM_LOG_ERR, "%.*s privacy is not available: OpenSSL has no %s cipher",
                         static_cast<int>(protocol.name.size()), protocol.name.data(), protocol.cipher);
            }
        }
    }
    return table.by_type[protocol.type];
}

bool random_bytes(std::span<uint8_t> out) {
    return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

RandomPool::~RandomPool() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool RandomPool::take(std::span<uint8_t> out) {
    if (out.size() > bytes_.size()) return random_bytes(out);
    const unsigned generation = fork_generation();
    if (used_ + out.size() > bytes_.size() || generation != filled_in_) {
        if (!random_bytes(bytes_)) return false;
        used_ = 0;
        filled_in_ = generation;
    }
    std::copy_n(bytes_.begin() + used_, out.size(), out.begin());
    // Bytes handed out are not kept.
    OPENSSL_cleanse(bytes_.data() + used_, out.size());
    used_ += out.size();
    return true;
}

Hmac::Hmac() {
    if (EVP_MAC *mac = hmac_algorithm()) ctx_ = EVP_MAC_CTX_new(mac);
}

Hmac::~Hmac() { EVP_MAC_CTX_free(ctx_); }

bool Hmac::set_key(const AuthProtocol &protocol, std::span<const uint8_t> key) {
    keyed_ = false;
    if (!ctx_ || !protocol.digest || key.empty()) return false;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(protocol.digest), 0),
        OSSL_PARAM_construct_end(),
    };
    keyed_ = EVP_MAC_init(ctx_, key.data(), key.size(), params) == 1;
    return keyed_;
}

// A null key re-initialises the context with the key it already holds.
bool Hmac::begin() { return keyed_ && EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1; }

bool Hmac::update(std::span<const uint8_t> data) {
    return data.empty() || EVP_MAC_update(ctx_, data.data(), data.size()) == 1;
}

bool Hmac::finish(std::span<uint8_t> out) {
    uint8_t full[EVP_MAX_MD_SIZE];
    size_t length = 0;
    if (EVP_MAC_final(ctx_, full, &length, sizeof full) != 1 || length < out.size()) return false;
    std::copy(full, full + out.size(), out.begin());
    OPENSSL_cleanse(full, sizeof full);
    return true;
}

Cipher::Cipher() : ctx_(EVP_CIPHER_CTX_new()) {}

Cipher::~Cipher() { EVP_CIPHER_CTX_free(ctx_); }

bool Cipher::run(const EVP_CIPHER *cipher, bool encrypt, std::span<const uint8_t> key,
                 std::span<const uint8_t> iv, std::span<const uint8_t> in, uint8_t *out) {
    if (!ctx_ || !cipher) return false;
    if (static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)) != key.size() ||
        static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)) != iv.size()) {
        return false;
    }
    // With the cipher it already holds, the context keeps its provider state
    // and only takes the new key and IV.
    const EVP_CIPHER *change = cipher == current_ ? nullptr : cipher;
    if (EVP_CipherInit_ex2(ctx_, change, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1) {
        current_ = nullptr;
        return false;
    }
    current_ = cipher;
    // USM pads the plaintext of the block modes (DES, 3DES) itself; AES runs
    // in CFB, a stream mode with nothing to pad. Setting the flag goes
    // through the provider's parameter lookup, so it is done only where it
    // matters.
    if (EVP_CIPHER_get_mode(cipher) == EVP_CIPH_CBC_MODE) EVP_CIPHER_CTX_set_padding(ctx_, 0);
    int written = 0;
    int tail = 0;
    const bool ok = EVP_CipherUpdate(ctx_, out, &written, in.data(), static_cast<int>(in.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx_, out + written, &tail) == 1 &&
                    static_cast<size_t>(written + tail) == in.size();
    return ok;
}

}  // namespace kestrum::usm
