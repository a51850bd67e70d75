// The facade's USM calls (kestrum/usm.h): protocol lookups and OIDs, the
// configured defaults, key derivation and hexadecimal conversion.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "kestrum/session.h"
#include "kestrum/settings.h"
#include "kestrum/usm.h"
#include "security/usm/keys.h"
#include "security/usm/protocols.h"

using namespace kestrum::usm;

namespace {

// Sets snmp_errno and returns the same code, so that a caller can fail in one statement.
int fail(int code) {
    snmp_errno = code;
    return code;
}

// The protocol a defAuthType / defPrivType setting names, or the built-in
// default when it names none. A value that names no protocol is logged once
// for each distinct value, then ignored.
template <typename Lookup>
int configured_default(int setting, const char *directive, int fallback, const char *fallback_name,
                       Lookup lookup) {
    // Guards last_reported, and stays held while the setting is read and used. Each lookup lambda
    // has its own type, so the authentication and privacy callers get separate instantiations with
    // their own lock and strings.
    static std::mutex lock;
    static std::string last_reported[2];
    std::lock_guard guard(lock);
    const char *value = kestrum_ds_get_string(KESTRUM_DS_LIBRARY_ID, setting);
    // An unset or empty setting takes the fallback without a warning.
    if (!value || !*value) return fallback;
    const int type = lookup(value);
    if (type > 0) return type;
    // Only the last reported value is kept, so repeating a bad value stays quiet until a different
    // bad value replaces it.
    std::string &reported = last_reported[setting == KESTRUM_DS_LIB_DEF_AUTH_TYPE ? 0 : 1];
    if (reported != value) {
        reported = value;
        snmp_log(KESTRUM_LOG_WARNING, "%s: unknown protocol \"%s\"; using %s", directive, value,
                 fallback_name);
    }
    return fallback;
}

}  // namespace

extern "C" {

int usm_lookup_auth_type(const char *name) { return name ? lookup_auth_type(name) : -1; }

int usm_lookup_priv_type(const char *name) { return name ? lookup_priv_type(name) : -1; }

// Returns a pointer into the constant tables, which the caller must not free. An unknown type
// gives null and a length of 0; length itself may be null.
const kestrum_oid *sc_get_auth_oid(int type, size_t *length) {
    const AuthProtocol *protocol = find_auth(type);
    if (length) *length = protocol ? protocol->oid.size() : 0;
    return protocol ? protocol->oid.data() : nullptr;
}

const kestrum_oid *sc_get_priv_oid(int type, size_t *length) {
    const PrivProtocol *protocol = find_priv(type);
    if (length) *length = protocol ? protocol->oid.size() : 0;
    return protocol ? protocol->oid.data() : nullptr;
}

// Every type the lookup can yield has a table row, as has the fallback, so the result is not null
// even when the setting is wrong.
const kestrum_oid *get_default_authtype(size_t *length) {
    const int type = configured_default(KESTRUM_DS_LIB_DEF_AUTH_TYPE, "defAuthType", KESTRUM_AUTH_SHA1, "SHA",
                                        [](const char *name) { return lookup_auth_type(name); });
    return sc_get_auth_oid(type, length);
}

const kestrum_oid *get_default_privtype(size_t *length) {
    const int type = configured_default(KESTRUM_DS_LIB_DEF_PRIV_TYPE, "defPrivType", KESTRUM_PRIV_AES128,
                                        "AES", [](const char *name) { return lookup_priv_type(name); });
    return sc_get_priv_oid(type, length);
}

// key_length is the buffer's capacity on entry and the key's length on return. Both outputs are
// written only after the derivation succeeds, so a failure leaves them as they were.
int generate_Ku(const kestrum_oid *hash_type, size_t hash_type_length, const uint8_t *passphrase,
                size_t passphrase_length, uint8_t *key, size_t *key_length) {
    const AuthProtocol *auth = find_auth(hash_type, hash_type_length);
    // The "none" protocol is found by its OID but has no digest to derive a key with.
    if (!auth || !auth->digest) return fail(KESTRUM_ERR_UNSUPPORTED_AUTH);
    // The capacity must cover the whole hash output: 20 bytes for SHA-1, 64 for SHA-512.
    if (!key || !key_length || *key_length < auth->key_length) return fail(KESTRUM_ERR_KEY_GENERATION);
    if (!passphrase || passphrase_length < 8) return fail(KESTRUM_ERR_PASSPHRASE_TOO_SHORT);
    SecretKey ku;
    const int rc = password_to_key(*auth, {passphrase, passphrase_length}, ku);
    if (rc != KESTRUM_ERR_SUCCESS) return fail(rc);
    std::memcpy(key, ku.bytes.data(), ku.length);
    *key_length = ku.length;
    return KESTRUM_ERR_SUCCESS;
}

// Binds a Ku to one engine ID, so the result differs from engine to engine. It follows generate_Ku
// in its in-and-out length and in leaving the outputs alone on failure.
int generate_kul(const kestrum_oid *hash_type, size_t hash_type_length, const uint8_t *engine_id,
                 size_t engine_id_length, const uint8_t *ku, size_t ku_length, uint8_t *kul,
                 size_t *kul_length) {
    const AuthProtocol *auth = find_auth(hash_type, hash_type_length);
    if (!auth || !auth->digest) return fail(KESTRUM_ERR_UNSUPPORTED_AUTH);
    if (!kul || !kul_length || *kul_length < auth->key_length || !ku || ku_length == 0) {
        return fail(KESTRUM_ERR_KEY_GENERATION);
    }
    // Checked after the buffers, so a call wrong in both ways reports the key generation error.
    if (!engine_id || engine_id_length == 0) return fail(KESTRUM_ERR_BAD_ENGINE_ID);
    SecretKey localised;
    const int rc = localize_key(*auth, {engine_id, engine_id_length}, {ku, ku_length}, localised);
    if (rc != KESTRUM_ERR_SUCCESS) return fail(rc);
    std::memcpy(kul, localised.bytes.data(), localised.length);
    *kul_length = localised.length;
    return KESTRUM_ERR_SUCCESS;
}

// Allocates the result with malloc, and the caller must free it. "0x800A" gives the two bytes 80
// and 0A and returns 2. A return of 0 means either empty input or failure; only a failure sets
// snmp_errno, and *out is null in both cases.
size_t hex_to_binary2(const uint8_t *text, size_t text_length, char **out) {
    if (out) *out = nullptr;
    // Null text is accepted with a length of 0 and counts as empty input.
    if (!out || (!text && text_length > 0)) {
        snmp_errno = KESTRUM_ERR_BAD_ENGINE_ID;
        return 0;
    }
    // The length test protects both reads, and keeps null text from being read at all.
    if (text_length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
        text_length -= 2;
    }
    // Also reached by a bare "0x", which is treated as empty and not as an error.
    if (text_length == 0) return 0;
    // Digits must come in pairs: "0x123" is refused, not padded with a zero.
    if (text_length % 2 != 0) {
        snmp_errno = KESTRUM_ERR_BAD_ENGINE_ID;
        return 0;
    }
    auto nibble = [](uint8_t c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const size_t length = text_length / 2;
    auto *binary = static_cast<char *>(std::malloc(length));
    if (!binary) {
        snmp_errno = KESTRUM_ERR_NO_MEMORY;
        return 0;
    }
    for (size_t i = 0; i < length; ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        // The buffer hasn't been given to the caller yet, so it has to be freed here.
        if (high < 0 || low < 0) {
            std::free(binary);
            snmp_errno = KESTRUM_ERR_BAD_ENGINE_ID;
            return 0;
        }
        // The first digit is the high half: "7F" gives 7 * 16 + 15 = 127.
        binary[i] = static_cast<char>(high << 4 | low);
    }
    *out = binary;
    return length;
}

}  // extern "C"
