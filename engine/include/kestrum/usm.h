/* The User-based Security Model calls: protocol lookups, key derivation. */
#ifndef KESTRUM_USM_H
#define KESTRUM_USM_H

#include "kestrum/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Authentication protocol types (usm_lookup_auth_type). */
#define KESTRUM_AUTH_NONE 0
#define KESTRUM_AUTH_MD5 1
#define KESTRUM_AUTH_SHA1 2
#define KESTRUM_AUTH_SHA224 3
#define KESTRUM_AUTH_SHA256 4
#define KESTRUM_AUTH_SHA384 5
#define KESTRUM_AUTH_SHA512 6

/* Privacy protocol types (usm_lookup_priv_type). */
#define KESTRUM_PRIV_NONE 0
#define KESTRUM_PRIV_DES 1
#define KESTRUM_PRIV_3DES 2
#define KESTRUM_PRIV_AES128 3
#define KESTRUM_PRIV_AES192 4  /* Blumenthal key extension */
#define KESTRUM_PRIV_AES256 5  /* Blumenthal key extension */
#define KESTRUM_PRIV_AES192C 6 /* Reeder key extension */
#define KESTRUM_PRIV_AES256C 7 /* Reeder key extension */

/* Protocol type by name, ignoring case; negative when unknown. */
int usm_lookup_auth_type(const char *name);
int usm_lookup_priv_type(const char *name);

/* The protocol's OID (owned by the library) and its length; null when the
 * type has none. */
const kestrum_oid *sc_get_auth_oid(int type, size_t *length);
const kestrum_oid *sc_get_priv_oid(int type, size_t *length);

/* The configured default protocols (SHA and AES unless the configuration's
 * defAuthType / defPrivType say otherwise). */
const kestrum_oid *get_default_authtype(size_t *length);
const kestrum_oid *get_default_privtype(size_t *length);

/* RFC 3414 A.2 password-to-key with the hash of the given authentication
 * protocol OID. *key_length is the capacity in, the key's length out.
 * 0 on success, else a library error code (also in snmp_errno). */
int generate_Ku(const kestrum_oid *hash_type, size_t hash_type_length, const uint8_t *passphrase,
                size_t passphrase_length, uint8_t *key, size_t *key_length);

/* RFC 3414 A.2.2 key localisation: Kul = H(Ku | engineID | Ku).
 * 0 on success, else a library error code. */
int generate_kul(const kestrum_oid *hash_type, size_t hash_type_length, const uint8_t *engine_id,
                 size_t engine_id_length, const uint8_t *ku, size_t ku_length, uint8_t *kul,
                 size_t *kul_length);

/* Hexadecimal text (optional 0x prefix) to a newly malloc'ed binary buffer
 * stored in *out (released with free). Returns the binary length; on a
 * malformed text returns 0 with *out null and snmp_errno set. */
size_t hex_to_binary2(const uint8_t *text, size_t text_length, char **out);

#ifdef __cplusplus
}
#endif

#endif
