// The authentication and privacy protocols the User-based Security Model
// knows: their names, OIDs, hashes, ciphers and key sizes.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "kestrum/types.h"
#include "kestrum/usm.h"

namespace kestrum::usm {

struct AuthProtocol {
    int type;                          // KESTRUM_AUTH_*
    std::string_view name;             // canonical name, for messages
    std::span<const kestrum_oid> oid;  // the protocol's registered OID
    const char *digest;                // OpenSSL digest name; null for no authentication
    size_t key_length;                 // hash output: the length of Ku and Kul
    size_t mac_length;                 // truncated HMAC carried in msgAuthenticationParameters
};

// How a localised key too short for the cipher is lengthened.
enum class KeyExtension {
    none,        // the localised key is long enough for every hash
    blumenthal,  // append H(key so far) (draft-blumenthal-aes-usm-04)
    reeder,      // append Kul(Ku(previous chunk)) (draft-reeder-snmpv3-usm-3desede)
};

enum class CipherMode { none, des_cbc, tdes_cbc, aes_cfb };

struct PrivProtocol {
    int type;  // KESTRUM_PRIV_*
    std::string_view name;
    std::span<const kestrum_oid> oid;
    const char *cipher;  // OpenSSL cipher name; null for no privacy
    CipherMode mode;
    size_t cipher_key_length;  // bytes of the localised key used as the cipher key
    size_t key_material;       // bytes of localised key the protocol needs (key plus pre-IV)
    KeyExtension extension;
    bool legacy_provider;  // the cipher lives in OpenSSL's legacy provider
};

// By type number; null when unknown.
const AuthProtocol *find_auth(int type);
const PrivProtocol *find_priv(int type);

// By OID; null when no protocol has it.
const AuthProtocol *find_auth(const kestrum_oid *oid, size_t length);
const PrivProtocol *find_priv(const kestrum_oid *oid, size_t length);

// By name, ignoring case and the usual variant spellings; -1 when unknown.
int lookup_auth_type(std::string_view name);
int lookup_priv_type(std::string_view name);

}  // namespace kestrum::usm
