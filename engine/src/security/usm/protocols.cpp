// The protocol tables. AES-192 and AES-256 have no IETF OID; we use the ones
// their deployed variants are registered under:
//   Blumenthal key extension (AES-192, AES-256): 1.3.6.1.4.1.14832.1.3 / .4,
//     the OIDs of draft-blumenthal-aes-usm-04;
//   Reeder key extension (AES-192C, AES-256C): 1.3.6.1.4.1.9.12.6.1.1 / .2,
//     the OIDs under which devices using that extension register them.
#include "security/usm/protocols.h"

#include <algorithm>
#include <array>

namespace kestrum::usm {
namespace {

// The protocol tables hold spans over these arrays, not copies, so the arrays need static storage
// and must outlive every pointer the lookups hand out.
constexpr kestrum_oid kNoAuthOid[] = {1, 3, 6, 1, 6, 3, 10, 1, 1, 1};
constexpr kestrum_oid kMd5Oid[] = {1, 3, 6, 1, 6, 3, 10, 1, 1, 2};
constexpr kestrum_oid kSha1Oid[] = {1, 3, 6, 1, 6, 3, 10, 1, 1, 3};
constexpr kestrum_oid kSha224Oid[] = {1, 3, 6, 1, 6, 3, 10, 1, 1, 4};
constexpr kestrum_oid kSha256Oid[] = {1, 3, 6, 1, 6, 3, 10, 1, 1, 5};
constexpr kestrum_oid kSha384Oid[] = {1, 3, 6, 1, 6, 3, 10, 1, 1, 6};
constexpr kestrum_oid kSha512Oid[] = {1, 3, 6, 1, 6, 3, 10, 1, 1, 7};

constexpr kestrum_oid kNoPrivOid[] = {1, 3, 6, 1, 6, 3, 10, 1, 2, 1};
constexpr kestrum_oid kDesOid[] = {1, 3, 6, 1, 6, 3, 10, 1, 2, 2};
constexpr kestrum_oid k3DesOid[] = {1, 3, 6, 1, 6, 3, 10, 1, 2, 3};
constexpr kestrum_oid kAes128Oid[] = {1, 3, 6, 1, 6, 3, 10, 1, 2, 4};
constexpr kestrum_oid kAes192Oid[] = {1, 3, 6, 1, 4, 1, 14832, 1, 3};
constexpr kestrum_oid kAes256Oid[] = {1, 3, 6, 1, 4, 1, 14832, 1, 4};
constexpr kestrum_oid kAes192COid[] = {1, 3, 6, 1, 4, 1, 9, 12, 6, 1, 1};
constexpr kestrum_oid kAes256COid[] = {1, 3, 6, 1, 4, 1, 9, 12, 6, 1, 2};

// A null digest marks the row that does no authentication, and callers that need a hash test for
// it after a successful lookup. The last two numbers are the full hash length and the shorter MAC
// length: SHA-256 yields a 32-byte key, but its message carries 24 bytes.
constexpr AuthProtocol kAuth[] = {
    {KESTRUM_AUTH_NONE, "none", kNoAuthOid, nullptr, 0, 0},
    {KESTRUM_AUTH_MD5, "MD5", kMd5Oid, "MD5", 16, 12},
    {KESTRUM_AUTH_SHA1, "SHA", kSha1Oid, "SHA1", 20, 12},
    {KESTRUM_AUTH_SHA224, "SHA-224", kSha224Oid, "SHA224", 28, 16},
    {KESTRUM_AUTH_SHA256, "SHA-256", kSha256Oid, "SHA256", 32, 24},
    {KESTRUM_AUTH_SHA384, "SHA-384", kSha384Oid, "SHA384", 48, 32},
    {KESTRUM_AUTH_SHA512, "SHA-512", kSha512Oid, "SHA512", 64, 48},
};

// The key material exceeds the cipher key where a pre-IV is cut from the same localised key: DES
// needs 8 + 8 = 16 bytes, 3DES 24 + 8 = 32, while the AES rows need the key alone. An extension
// matters only when the hash is too short: SHA-1 gives 20 bytes, so AES-192 lacks 4. AES-192 and
// AES-192C use the same cipher and differ in OID and extension, so with such a hash they end up
// with different keys.
constexpr PrivProtocol kPriv[] = {
    {KESTRUM_PRIV_NONE, "none", kNoPrivOid, nullptr, CipherMode::none, 0, 0, KeyExtension::none, false},
    {KESTRUM_PRIV_DES, "DES", kDesOid, "DES-CBC", CipherMode::des_cbc, 8, 16, KeyExtension::none, true},
    {KESTRUM_PRIV_3DES, "3DES", k3DesOid, "DES-EDE3-CBC", CipherMode::tdes_cbc, 24, 32, KeyExtension::reeder,
     false},
    {KESTRUM_PRIV_AES128, "AES", kAes128Oid, "AES-128-CFB", CipherMode::aes_cfb, 16, 16, KeyExtension::none,
     false},
    {KESTRUM_PRIV_AES192, "AES-192", kAes192Oid, "AES-192-CFB", CipherMode::aes_cfb, 24, 24,
     KeyExtension::blumenthal, false},
    {KESTRUM_PRIV_AES256, "AES-256", kAes256Oid, "AES-256-CFB", CipherMode::aes_cfb, 32, 32,
     KeyExtension::blumenthal, false},
    {KESTRUM_PRIV_AES192C, "AES-192C", kAes192COid, "AES-192-CFB", CipherMode::aes_cfb, 24, 24,
     KeyExtension::reeder, false},
    {KESTRUM_PRIV_AES256C, "AES-256C", kAes256COid, "AES-256-CFB", CipherMode::aes_cfb, 32, 32,
     KeyExtension::reeder, false},
};

// Names are compared exactly with normalised input, so an entry with a lower-case letter, a dash
// or more than 16 characters could never match.
struct Spelling {
    std::string_view name;  // upper case, dashes and underscores removed
    int type;
};

// Dashed forms need no entry of their own, as "SHA-256" is reduced to "SHA256" before the search.
constexpr Spelling kAuthSpellings[] = {
    {"NONE", KESTRUM_AUTH_NONE},     {"MD5", KESTRUM_AUTH_MD5},       {"SHA", KESTRUM_AUTH_SHA1},
    {"SHA1", KESTRUM_AUTH_SHA1},     {"SHA224", KESTRUM_AUTH_SHA224}, {"SHA256", KESTRUM_AUTH_SHA256},
    {"SHA384", KESTRUM_AUTH_SHA384}, {"SHA512", KESTRUM_AUTH_SHA512},
};

// The trailing C is significant: it selects the Reeder key extension instead of Blumenthal's.
constexpr Spelling kPrivSpellings[] = {
    {"NONE", KESTRUM_PRIV_NONE},       {"DES", KESTRUM_PRIV_DES},       {"3DES", KESTRUM_PRIV_3DES},
    {"3DESEDE", KESTRUM_PRIV_3DES},    {"AES", KESTRUM_PRIV_AES128},    {"AES128", KESTRUM_PRIV_AES128},
    {"AES192", KESTRUM_PRIV_AES192},   {"AES256", KESTRUM_PRIV_AES256}, {"AES192C", KESTRUM_PRIV_AES192C},
    {"AES256C", KESTRUM_PRIV_AES256C},
};

// Upper-cases the name and drops '-' and '_'; false when it cannot be one
// of ours (too long, or a character no spelling has).
bool normalise(std::string_view name, std::array<char, 16> &out, size_t &length) {
    length = 0;
    for (char c : name) {
        // Separators are skipped before the length test, so they don't count towards the 16
        // characters.
        if (c == '-' || c == '_') continue;
        // Plain ASCII arithmetic keeps the result independent of the locale.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
        // Sixteen kept characters fit; a seventeenth rejects the name instead of cutting it short.
        if (length == out.size()) return false;
        out[length++] = c;
    }
    // An empty name, or one made only of separators, is refused here.
    return length > 0;
}

// Normalises into a local buffer, then searches the spellings in order. For example "sha-1"
// becomes "SHA1" and yields KESTRUM_AUTH_SHA1.
template <size_t N>
int lookup(std::string_view name, const Spelling (&spellings)[N]) {
    std::array<char, 16> buffer{};
    size_t length = 0;
    if (!normalise(name, buffer, length)) return -1;
    // The buffer has no guaranteed terminator, so the view must carry the length.
    const std::string_view key(buffer.data(), length);
    for (const auto &spelling : spellings) {
        if (spelling.name == key) return spelling.type;
    }
    return -1;
}

// Serves both tables, since both row types have an oid member. The result points into a constant
// table and must not be freed.
template <typename Protocol, size_t N>
const Protocol *by_oid(const Protocol (&table)[N], const kestrum_oid *oid, size_t length) {
    if (!oid) return nullptr;
    for (const auto &protocol : table) {
        // The length is compared first because std::equal reads as many arcs from oid as the row
        // has. It also means that a mere prefix or a longer OID doesn't match.
        if (protocol.oid.size() == length && std::equal(protocol.oid.begin(), protocol.oid.end(), oid)) {
            return &protocol;
        }
    }
    return nullptr;
}

template <typename Protocol, size_t N>
const Protocol *by_type(const Protocol (&table)[N], int type) {
    for (const auto &protocol : table) {
        if (protocol.type == type) return &protocol;
    }
    return nullptr;
}

}  // namespace

// The "none" protocols have rows too, so a non-null result doesn't by itself promise a digest or a
// cipher.
const AuthProtocol *find_auth(int type) { return by_type(kAuth, type); }
const PrivProtocol *find_priv(int type) { return by_type(kPriv, type); }
const AuthProtocol *find_auth(const kestrum_oid *oid, size_t length) { return by_oid(kAuth, oid, length); }
const PrivProtocol *find_priv(const kestrum_oid *oid, size_t length) { return by_oid(kPriv, oid, length); }
// "none" is a known name and returns its own type, not -1.
int lookup_auth_type(std::string_view name) { return lookup(name, kAuthSpellings); }
int lookup_priv_type(std::string_view name) { return lookup(name, kPrivSpellings); }

}  // namespace kestrum::usm
