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

#include "config/package_data.h"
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

// Loading a provider explicitly stops OpenSSL from loading the default one
// by itself, so both are loaded together. A wheel carries its own copy of
// the legacy provider, built for the OpenSSL it carries, and loads that one
// by its path: OpenSSL's own module folder is the system's.
bool load_legacy_provider() {
    static const bool loaded = [] {
        const std::string &packaged = config::package_legacy_provider();
        OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, packaged.empty() ? "legacy" : packaged.c_str());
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

// How to run one digest: its block and output sizes and its three steps.
struct DigestFunctions {
    size_t block_size;
    size_t size;
    int (*init)(DigestState &);
    int (*update)(DigestState &, const void *, size_t);
    int (*final)(uint8_t *, DigestState &);
};

namespace {

// The three steps of one digest, run on its member of the state.
template <auto Member, auto Init, auto Update, auto Final>
constexpr DigestFunctions functions_of(size_t block_size, size_t size) {
    return {block_size, size, [](DigestState &s) { return Init(&(s.*Member)); },
            [](DigestState &s, const void *data, size_t n) { return Update(&(s.*Member), data, n); },
            [](uint8_t *out, DigestState &s) { return Final(out, &(s.*Member)); }};
}

constexpr DigestFunctions kMd5 =
    functions_of<&DigestState::md5, MD5_Init, MD5_Update, MD5_Final>(64, MD5_DIGEST_LENGTH);
constexpr DigestFunctions kSha1 =
    functions_of<&DigestState::sha1, SHA1_Init, SHA1_Update, SHA1_Final>(64, SHA_DIGEST_LENGTH);
constexpr DigestFunctions kSha224 =
    functions_of<&DigestState::sha256, SHA224_Init, SHA224_Update, SHA224_Final>(64, SHA224_DIGEST_LENGTH);
constexpr DigestFunctions kSha256 =
    functions_of<&DigestState::sha256, SHA256_Init, SHA256_Update, SHA256_Final>(64, SHA256_DIGEST_LENGTH);
constexpr DigestFunctions kSha384 =
    functions_of<&DigestState::sha512, SHA384_Init, SHA384_Update, SHA384_Final>(128, SHA384_DIGEST_LENGTH);
constexpr DigestFunctions kSha512 =
    functions_of<&DigestState::sha512, SHA512_Init, SHA512_Update, SHA512_Final>(128, SHA512_DIGEST_LENGTH);

const DigestFunctions *digest_functions(int auth_type) {
    switch (auth_type) {
        case KESTRUM_AUTH_MD5:
            return &kMd5;
        case KESTRUM_AUTH_SHA1:
            return &kSha1;
        case KESTRUM_AUTH_SHA224:
            return &kSha224;
        case KESTRUM_AUTH_SHA256:
            return &kSha256;
        case KESTRUM_AUTH_SHA384:
            return &kSha384;
        case KESTRUM_AUTH_SHA512:
            return &kSha512;
        default:
            return nullptr;
    }
}

}  // namespace

Hmac::~Hmac() { wipe(); }

void Hmac::wipe() {
    OPENSSL_cleanse(&inner_, sizeof inner_);
    OPENSSL_cleanse(&outer_, sizeof outer_);
    OPENSSL_cleanse(&work_, sizeof work_);
    functions_ = nullptr;
}

bool Hmac::set_key(const AuthProtocol &protocol, std::span<const uint8_t> key) {
    wipe();
    const DigestFunctions *f = digest_functions(protocol.type);
    if (!f || key.empty()) return false;
    // RFC 2104: a key longer than the block is hashed first; then it is
    // padded with zeros to the block and XORed with 0x36 (inner) and 0x5C
    // (outer).
    uint8_t block[128] = {};
    if (key.size() > f->block_size) {
        if (f->init(work_) != 1 || f->update(work_, key.data(), key.size()) != 1 ||
            f->final(block, work_) != 1)
            return false;
    } else {
        std::copy(key.begin(), key.end(), block);
    }
    uint8_t pad[128];
    for (size_t i = 0; i < f->block_size; ++i) pad[i] = block[i] ^ 0x36;
    bool ok = f->init(inner_) == 1 && f->update(inner_, pad, f->block_size) == 1;
    for (size_t i = 0; i < f->block_size; ++i) pad[i] = block[i] ^ 0x5C;
    ok = ok && f->init(outer_) == 1 && f->update(outer_, pad, f->block_size) == 1;
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
    if (!ok) {
        wipe();
        return false;
    }
    functions_ = f;
    return true;
}

bool Hmac::begin() {
    if (!functions_) return false;
    work_ = inner_;
    return true;
}

bool Hmac::update(std::span<const uint8_t> data) {
    return functions_ && (data.empty() || functions_->update(work_, data.data(), data.size()) == 1);
}

bool Hmac::finish(std::span<uint8_t> out) {
    if (!functions_ || out.size() > functions_->size) return false;
    uint8_t inner_hash[EVP_MAX_MD_SIZE], full[EVP_MAX_MD_SIZE];
    bool ok = functions_->final(inner_hash, work_) == 1;
    work_ = outer_;
    ok = ok && functions_->update(work_, inner_hash, functions_->size) == 1 &&
         functions_->final(full, work_) == 1;
    if (ok) std::copy(full, full + out.size(), out.begin());
    OPENSSL_cleanse(inner_hash, sizeof inner_hash);
    OPENSSL_cleanse(full, sizeof full);
    OPENSSL_cleanse(&work_, sizeof work_);
    return ok;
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
    const bool keyed = cipher == current_ && encrypt == encrypting_ && key.size() == key_.length &&
                       CRYPTO_memcmp(key.data(), key_.bytes.data(), key.size()) == 0;
    // With the cipher it already holds, the context keeps its provider state
    // and only takes the new key and IV; with the key too, only the IV.
    const EVP_CIPHER *change = cipher == current_ ? nullptr : cipher;
    if (EVP_CipherInit_ex2(ctx_, change, keyed ? nullptr : key.data(), iv.data(), encrypt ? 1 : 0, nullptr) !=
        1) {
        current_ = nullptr;
        key_.wipe();
        return false;
    }
    current_ = cipher;
    encrypting_ = encrypt;
    if (!keyed) {
        key_.wipe();
        if (key.size() <= key_.bytes.size()) {
            std::copy(key.begin(), key.end(), key_.bytes.begin());
            key_.length = key.size();
        }
    }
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
