// USM key derivation, protocol lookups and hexadecimal conversion.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kestrum/session.h"
#include "kestrum/settings.h"
#include "kestrum/usm.h"
#include "security/usm/crypto.h"
#include "security/usm/keys.h"
#include "security/usm/protocols.h"

namespace {

using namespace kestrum::usm;

// Reads two digits at a time; an odd last digit is dropped, so "0102a" gives 01 02. The condition
// is written as i + 1 < size() because size() - 1 would wrap around for an empty string.
std::vector<uint8_t> from_hex(std::string_view hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(std::stoi(std::string(hex.substr(i, 2)), 0, 16));
    return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        // The high half of the byte comes first: 0xab gives digits[10] and digits[11], "ab". The
        // digits are lower case, so the expected strings in the tables must be lower case too.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// With the pass phrase below, these are the inputs of the RFC 3414 A.3 examples. The expected keys
// in kDerivations and kExtensions are computed from both, so changing either one invalidates the
// two tables.
const std::vector<uint8_t> kEngineId = from_hex("000000000000000000000002");
const std::string kPassphrase = "maplesyrup";

// ku is the key made from the pass phrase alone, kul the same key localised to kEngineId. Both are
// as long as the digest: 16 bytes, or 32 hex digits, for MD5.
struct DerivationCase {
    int auth;
    const char *ku;
    const char *kul;
};

// MD5 and SHA-1: RFC 3414 A.3. SHA-2: computed once with pysnmp.
const DerivationCase kDerivations[] = {
    {KESTRUM_AUTH_MD5, "9faf3283884e92834ebc9847d8edd963", "526f5eed9fcce26f8964c2930787d82b"},
    {KESTRUM_AUTH_SHA1, "9fb5cc0381497b3793528939ff788d5d79145211",
     "6695febc9288e36282235fc7151f128497b38f3f"},
    {KESTRUM_AUTH_SHA224, "282a5867ee9aac639ad59df9572c7d3ac0fbc13a905b6df07dbbf00b",
     "0bd8827c6e29f8065e08e09237f177e410f69b90e1782be682075674"},
    {KESTRUM_AUTH_SHA256, "ab51014d1e077f6017df2b12bee5f5aa72993177e9bb569c4dff5a4ca0b4afac",
     "8982e0e549e866db361a6b625d84cccc11162d453ee8ce3a6445c2d6776f0f8b"},
    {KESTRUM_AUTH_SHA384,
     "e06eccdf2c68a06ed034723c9c26e0db3b669e1e2efed49150b55377a2e98f383c86fb836857444654b287c93f51ff64",
     "3b298f16164a11184279d5432bf169e2d2a48307de02b3d3f7e2b4f36eb6f0455a53689a3937eea07319a633d2ccba78"},
    {KESTRUM_AUTH_SHA512,
     "7e4396de5aadc77be853819b98c9406265b3a9c37cc3176569847a4e4f6fba63dd3a73d04924d31a63f95a601f9385af6be4ed1"
     "b"
     "37f87d040f7c6ed6f8d38a91",
     "22a5a36cedfcc085807a128d7bc6c2382167ad6c0dbc5fdff856740f3d84c099ad1ea87a8db096714d9788bd544047c9021e422"
     "9"
     "ce27e4c0a69250adfcffbb0b"},
};

TEST(UsmKeys, PasswordToKeyAndLocalisationMatchPublishedVectors) {
    for (const auto &c : kDerivations) {
        SCOPED_TRACE(c.auth);
        size_t oid_length = 0;
        const kestrum_oid *oid = sc_get_auth_oid(c.auth, &oid_length);
        ASSERT_NE(oid, nullptr);

        // Has to hold the longest digest in the table, the 64 bytes of SHA-512.
        uint8_t ku[KESTRUM_MAX_KEY_LEN];
        // Goes in as the capacity and comes back as the key's length. The comparison below uses
        // the returned length, so a key that is too short or too long fails as well.
        size_t ku_length = sizeof ku;
        ASSERT_EQ(generate_Ku(oid, oid_length, reinterpret_cast<const uint8_t *>(kPassphrase.data()),
                              kPassphrase.size(), ku, &ku_length),
                  0);
        EXPECT_EQ(to_hex({ku, ku_length}), c.ku);

        uint8_t kul[KESTRUM_MAX_KEY_LEN];
        size_t kul_length = sizeof kul;
        // Localisation hashes Ku, the engine ID and Ku again. It starts from the ku just derived,
        // so an error in the first step shows up in both comparisons.
        ASSERT_EQ(generate_kul(oid, oid_length, kEngineId.data(), kEngineId.size(), ku, ku_length, kul,
                               &kul_length),
                  0);
        EXPECT_EQ(to_hex({kul, kul_length}), c.kul);
    }
}

TEST(UsmKeys, LongPassPhraseIsStretchedLikeAShortOne) {
    // A pass phrase longer than the stretching buffer takes the other path;
    // both must agree with a plain hash of the repeated text.
    const std::string long_phrase(5000, 'x');
    const AuthProtocol &md5 = *find_auth(KESTRUM_AUTH_MD5);
    // USM hashes the pass phrase repeated to 1,048,576 bytes. 5000 does not divide that: 209 whole
    // copies make 1,045,000 bytes and the last copy is cut after 3,576. Eight divides it evenly,
    // so the two calls also differ in how the text ends.
    SecretKey from_long, from_short;
    ASSERT_EQ(
        password_to_key(md5, {reinterpret_cast<const uint8_t *>(long_phrase.data()), long_phrase.size()},
                        from_long),
        0);
    // Eight characters is the shortest pass phrase accepted, as
    // GenerateKuRefusesWhatItCannotDerive shows.
    ASSERT_EQ(password_to_key(md5, {reinterpret_cast<const uint8_t *>("xxxxxxxx"), 8}, from_short), 0);
    // 1 MiB of 'x' is the same text whatever the pass phrase's own length.
    EXPECT_EQ(to_hex(from_long.view()), to_hex(from_short.view()));
}

// The digest's length and the privacy protocol's need together decide whether the localised key is
// extended, cut or used as it is.
struct ExtensionCase {
    int priv;
    int auth;
    const char *key;  // the localised, extended privacy key (computed once with pysnmp)
};

// Each row begins with the Kul of its digest from kDerivations, cut where the protocol needs less.
// For AES-192 with SHA-1 that is 20 bytes plus 4 of extension, 505e07eb by Blumenthal and 9b8b6d78
// by Reeder. An AES-256 key starts with the AES-192 key of the same method and digest. 3DES needs
// 32 bytes like AES-256C, so their rows are equal.
const ExtensionCase kExtensions[] = {
    // Blumenthal: append H(key so far).
    {KESTRUM_PRIV_AES192, KESTRUM_AUTH_MD5, "526f5eed9fcce26f8964c2930787d82bfa24a92467426c2f"},
    {KESTRUM_PRIV_AES192, KESTRUM_AUTH_SHA1, "6695febc9288e36282235fc7151f128497b38f3f505e07eb"},
    {KESTRUM_PRIV_AES256, KESTRUM_AUTH_MD5,
     "526f5eed9fcce26f8964c2930787d82bfa24a92467426c2f4b09192be10dfaec"},
    {KESTRUM_PRIV_AES256, KESTRUM_AUTH_SHA1,
     "6695febc9288e36282235fc7151f128497b38f3f505e07eb9af25568fa1f5dbe"},
    // Reeder: append Kul(Ku(previous chunk)); 3DES uses it too.
    {KESTRUM_PRIV_AES192C, KESTRUM_AUTH_MD5, "526f5eed9fcce26f8964c2930787d82b79eff44a90650ee0"},
    {KESTRUM_PRIV_AES192C, KESTRUM_AUTH_SHA1, "6695febc9288e36282235fc7151f128497b38f3f9b8b6d78"},
    {KESTRUM_PRIV_AES256C, KESTRUM_AUTH_MD5,
     "526f5eed9fcce26f8964c2930787d82b79eff44a90650ee0a3a40abfac5acc12"},
    {KESTRUM_PRIV_AES256C, KESTRUM_AUTH_SHA1,
     "6695febc9288e36282235fc7151f128497b38f3f9b8b6d78936ba6e7d19dfd9c"},
    {KESTRUM_PRIV_3DES, KESTRUM_AUTH_MD5, "526f5eed9fcce26f8964c2930787d82b79eff44a90650ee0a3a40abfac5acc12"},
    {KESTRUM_PRIV_3DES, KESTRUM_AUTH_SHA1,
     "6695febc9288e36282235fc7151f128497b38f3f9b8b6d78936ba6e7d19dfd9c"},
    // Long enough already: cut to the key material, no extension.
    {KESTRUM_PRIV_AES128, KESTRUM_AUTH_SHA1, "6695febc9288e36282235fc7151f1284"},
    {KESTRUM_PRIV_DES, KESTRUM_AUTH_MD5, "526f5eed9fcce26f8964c2930787d82b"},
    {KESTRUM_PRIV_AES256, KESTRUM_AUTH_SHA256,
     "8982e0e549e866db361a6b625d84cccc11162d453ee8ce3a6445c2d6776f0f8b"},
};

TEST(UsmKeys, PrivacyKeysAreLocalisedAndExtendedPerProtocol) {
    for (const auto &c : kExtensions) {
        const PrivProtocol &priv = *find_priv(c.priv);
        const AuthProtocol &auth = *find_auth(c.auth);
        SCOPED_TRACE(std::string(priv.name) + " with " + std::string(auth.name));
        SecretKey ku, key;
        // The privacy key starts from the same kind of Ku as an authentication key, made with the
        // authentication digest; the privacy protocol first matters in the next call.
        ASSERT_EQ(password_to_key(
                      auth, {reinterpret_cast<const uint8_t *>(kPassphrase.data()), kPassphrase.size()}, ku),
                  0);
        // Localises the key and then extends or cuts it in one call. Comparing the whole view
        // checks the length too, for example 16 bytes for AES-128 out of SHA-1's 20.
        ASSERT_EQ(localize_priv_key(auth, priv, kEngineId, ku.view(), key), 0);
        EXPECT_EQ(to_hex(key.view()), c.key);
    }
}

TEST(UsmKeys, GenerateKuRefusesWhatItCannotDerive) {
    size_t sha_length = 0;
    const kestrum_oid *sha = sc_get_auth_oid(KESTRUM_AUTH_SHA1, &sha_length);
    size_t none_length = 0;
    // This OID exists, so the refusal expected below is about a protocol that has no digest to
    // derive a key with, not about a failed lookup.
    const kestrum_oid *none = sc_get_auth_oid(KESTRUM_AUTH_NONE, &none_length);
    const kestrum_oid bogus[] = {1, 3, 6, 1, 4, 1, 99999, 1};
    const auto *seven = reinterpret_cast<const uint8_t *>("1234567");
    const auto *eight = reinterpret_cast<const uint8_t *>("12345678");

    struct Case {
        const char *what;
        const kestrum_oid *oid;
        size_t oid_length;
        const uint8_t *pass;
        size_t pass_length;
        // Passed in as the key length. It may not exceed KESTRUM_MAX_KEY_LEN, the real size of the
        // key array below. The value 19 is one byte less than a SHA-1 key needs.
        size_t capacity;
        int expected;
    } cases[] = {
        {"7-character pass phrase", sha, sha_length, seven, 7, 64, KESTRUM_ERR_PASSPHRASE_TOO_SHORT},
        {"empty pass phrase", sha, sha_length, eight, 0, 64, KESTRUM_ERR_PASSPHRASE_TOO_SHORT},
        {"8-character pass phrase", sha, sha_length, eight, 8, 64, KESTRUM_ERR_SUCCESS},
        {"no-authentication protocol", none, none_length, eight, 8, 64, KESTRUM_ERR_UNSUPPORTED_AUTH},
        {"unknown protocol OID", bogus, std::size(bogus), eight, 8, 64, KESTRUM_ERR_UNSUPPORTED_AUTH},
        {"key buffer too small", sha, sha_length, eight, 8, 19, KESTRUM_ERR_KEY_GENERATION},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t key[KESTRUM_MAX_KEY_LEN];
        size_t key_length = c.capacity;
        // Cleared for each case, so that an error left by the case before cannot satisfy the check
        // below.
        snmp_errno = 0;
        EXPECT_EQ(generate_Ku(c.oid, c.oid_length, c.pass, c.pass_length, key, &key_length), c.expected);
        // Errors are reported twice, as the return value and in snmp_errno, and the two must
        // agree.
        if (c.expected != KESTRUM_ERR_SUCCESS) {
            EXPECT_EQ(snmp_errno, c.expected);
        }
    }
    // The wording is left open apart from the word "short", which tells the user what is wrong
    // with the pass phrase.
    const std::string text = snmp_api_errstring(KESTRUM_ERR_PASSPHRASE_TOO_SHORT);
    EXPECT_NE(text.find("short"), std::string::npos) << text;
}

TEST(UsmHmac, MatchesPublishedVectorsForEveryDigest) {
    // RFC 2202 and RFC 4231 test case 1 (a short key), and a key longer than
    // every block (hashed first); each message given in two pieces, twice in
    // a row on one keyed context.
    struct Case {
        int auth;
        // The published short keys have the byte 0x0b 16 times for MD5 and 20 times for the other
        // digests.
        size_t short_key_length;
        const char *short_key_hmac, *long_key_hmac;
    } cases[] = {
        {KESTRUM_AUTH_MD5, 16, "9294727a3638bb1c13f48ef8158bfc9d", "bfecaf4efff90a3a668f3922fec3762d"},
        {KESTRUM_AUTH_SHA1, 20, "b617318655057264e28bc0b6fb378c8ef146be00",
         "90d0dace1c1bdc957339307803160335bde6df2b"},
        {KESTRUM_AUTH_SHA224, 20, "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22",
         "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e"},
        {KESTRUM_AUTH_SHA256, 20, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {KESTRUM_AUTH_SHA384, 20,
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
        {KESTRUM_AUTH_SHA512, 20,
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9"
         "d914eeb61"
         "f1702e696c203a126854",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e"
         "64f73f63f"
         "0aec8b915a985d786598"},
    };
    // Computes one HMAC on a context that already has its key. The message goes in as two halves,
    // "Hi T" and "here" for the short one, so that state has to carry over between updates. The &&
    // chain stops at the first step that fails.
    auto hmac_of = [](Hmac &hmac, std::string_view message, size_t length) {
        std::vector<uint8_t> out(length);
        const auto *bytes = reinterpret_cast<const uint8_t *>(message.data());
        const size_t half = message.size() / 2;
        EXPECT_TRUE(hmac.begin() && hmac.update({bytes, half}) &&
                    hmac.update({bytes + half, message.size() - half}) && hmac.finish(out));
        return to_hex(out);
    };
    for (const Case &c : cases) {
        const AuthProtocol *protocol = find_auth(c.auth);
        ASSERT_NE(protocol, nullptr);
        // Two hex digits make one byte, so the expected text also gives the size of the output: 32
        // digits for MD5 ask for 16 bytes.
        const size_t length = std::strlen(c.short_key_hmac) / 2;
        Hmac hmac;
        ASSERT_TRUE(hmac.set_key(*protocol, std::vector<uint8_t>(c.short_key_length, 0x0b)));
        // The second round runs without setting the key again. It gives the same result only if
        // finish() leaves the keyed state intact and begin() discards what the first message left.
        for (int round = 0; round < 2; ++round)
            EXPECT_EQ(hmac_of(hmac, "Hi There", length), c.short_key_hmac);
        // 131 bytes exceed the largest block here, the 128 bytes of SHA-384 and SHA-512, so each
        // digest has to hash the key first. Setting it on the used context also checks that a new
        // key fully replaces the old one.
        ASSERT_TRUE(hmac.set_key(*protocol, std::vector<uint8_t>(131, 0xaa)));
        for (int round = 0; round < 2; ++round)
            EXPECT_EQ(hmac_of(hmac, "Test Using Larger Than Block-Size Key - Hash Key First", length),
                      c.long_key_hmac);
    }
}

TEST(UsmHex, ConvertsWithOptionalPrefixAndRefusesMalformedText) {
    struct Case {
        const char *text;
        const char *binary;  // hex of the expected result; null for an error
    } cases[] = {
        {"0102abCD", "0102abcd"},
        {"0x8000000001", "8000000001"},
        {"0XfF", "ff"},
        {"", ""},
        {"0x", ""},
        {"abc", nullptr},
        {"0x12g4", nullptr},
        {"12 34", nullptr},
        {"x12", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Starts as a pointer that is not null, so the null expected after an error proves that
        // the function wrote it. A starting value of null would hide a function that left it
        // alone.
        char *out = reinterpret_cast<char *>(1);
        snmp_errno = 0;
        const size_t length =
            hex_to_binary2(reinterpret_cast<const uint8_t *>(c.text), std::strlen(c.text), &out);
        // A length of 0 does not mean an error by itself: "" and "0x" are valid and give no bytes.
        // snmp_errno tells the two apart, which is why it is cleared before the call.
        if (c.binary) {
            EXPECT_EQ(snmp_errno, 0);
            EXPECT_EQ(to_hex({reinterpret_cast<uint8_t *>(out), length}), c.binary);
        } else {
            EXPECT_EQ(length, 0u);
            EXPECT_EQ(out, nullptr);
            EXPECT_NE(snmp_errno, 0);
        }
        // The caller owns the result. After an error out is null, which free() accepts.
        std::free(out);
    }
}

// Case and the usual hyphens do not matter, but the rest of the name has to match as a whole:
// SHA5120 is not taken for SHA512, SHA-3 not for SHA384, and a space as in "MD 5" is not skipped.
// Names that are not known give -1.
TEST(UsmLookup, NamesIgnoreCaseAndUsualSpellings) {
    struct Case {
        const char *name;
        int type;
    } auth[] = {{"MD5", KESTRUM_AUTH_MD5},
                {"md5", KESTRUM_AUTH_MD5},
                {"SHA", KESTRUM_AUTH_SHA1},
                {"sha1", KESTRUM_AUTH_SHA1},
                {"SHA-1", KESTRUM_AUTH_SHA1},
                {"SHA-224", KESTRUM_AUTH_SHA224},
                {"sha256", KESTRUM_AUTH_SHA256},
                {"Sha-384", KESTRUM_AUTH_SHA384},
                {"SHA512", KESTRUM_AUTH_SHA512},
                {"SHA-3", -1},
                {"", -1},
                {"MD 5", -1},
                {"SHA5120", -1},
                {"DEFAULT", -1}},
      priv[] = {{"DES", KESTRUM_PRIV_DES},
                {"3des", KESTRUM_PRIV_3DES},
                {"3DES-EDE", KESTRUM_PRIV_3DES},
                {"AES", KESTRUM_PRIV_AES128},
                {"aes-128", KESTRUM_PRIV_AES128},
                {"AES128", KESTRUM_PRIV_AES128},
                {"AES-192", KESTRUM_PRIV_AES192},
                {"aes256", KESTRUM_PRIV_AES256},
                {"AES-192C", KESTRUM_PRIV_AES192C},
                {"aes256c", KESTRUM_PRIV_AES256C},
                {"AES-512", -1},
                {"BLOWFISH", -1},
                {"", -1}};
    for (const auto &c : auth) EXPECT_EQ(usm_lookup_auth_type(c.name), c.type) << c.name;
    for (const auto &c : priv) EXPECT_EQ(usm_lookup_priv_type(c.name), c.type) << c.name;
    // A null name is treated like an unknown one.
    EXPECT_EQ(usm_lookup_auth_type(nullptr), -1);
}

// Calls a facade function that returns an OID and its length; "null" when
// it gives none.
template <typename Get>
std::string oid_text(Get get) {
    // Starts at a value that is neither 0 nor the length of an OID tested here. A function that
    // returns null and leaves the length alone is then reported as "null with a length", which no
    // test expects.
    size_t length = 99;
    const kestrum_oid *oid = get(&length);
    if (!oid) return length == 0 ? "null" : "null with a length";
    std::string out;
    // The dot goes before each number except the first, so 1, 3, 6 becomes "1.3.6".
    for (size_t i = 0; i < length; ++i) out += (i ? "." : "") + std::to_string(oid[i]);
    return out;
}

// Pins the OIDs that identify the protocols to other software. AES with 192 and 256 bits has a
// separate OID for each key extension, so a mix-up of the two would show here.
TEST(UsmLookup, ProtocolOids) {
    const std::pair<int, const char *> auth[] = {
        {KESTRUM_AUTH_NONE, "1.3.6.1.6.3.10.1.1.1"},   {KESTRUM_AUTH_MD5, "1.3.6.1.6.3.10.1.1.2"},
        {KESTRUM_AUTH_SHA1, "1.3.6.1.6.3.10.1.1.3"},   {KESTRUM_AUTH_SHA224, "1.3.6.1.6.3.10.1.1.4"},
        {KESTRUM_AUTH_SHA256, "1.3.6.1.6.3.10.1.1.5"}, {KESTRUM_AUTH_SHA384, "1.3.6.1.6.3.10.1.1.6"},
        {KESTRUM_AUTH_SHA512, "1.3.6.1.6.3.10.1.1.7"},
    };
    const std::pair<int, const char *> priv[] = {
        {KESTRUM_PRIV_NONE, "1.3.6.1.6.3.10.1.2.1"},      {KESTRUM_PRIV_DES, "1.3.6.1.6.3.10.1.2.2"},
        {KESTRUM_PRIV_3DES, "1.3.6.1.6.3.10.1.2.3"},      {KESTRUM_PRIV_AES128, "1.3.6.1.6.3.10.1.2.4"},
        {KESTRUM_PRIV_AES192, "1.3.6.1.4.1.14832.1.3"},   {KESTRUM_PRIV_AES256, "1.3.6.1.4.1.14832.1.4"},
        {KESTRUM_PRIV_AES192C, "1.3.6.1.4.1.9.12.6.1.1"}, {KESTRUM_PRIV_AES256C, "1.3.6.1.4.1.9.12.6.1.2"},
    };
    for (const auto &[type, text] : auth) {
        // The lambda fixes the type, leaving the one length argument that oid_text() passes.
        EXPECT_EQ(oid_text([type](size_t *l) { return sc_get_auth_oid(type, l); }), text);
    }
    for (const auto &[type, text] : priv) {
        EXPECT_EQ(oid_text([type](size_t *l) { return sc_get_priv_oid(type, l); }), text);
    }
    // Numbers without a protocol, one of them negative, must give null and set the length to 0.
    EXPECT_EQ(oid_text([](size_t *l) { return sc_get_auth_oid(42, l); }), "null");
    EXPECT_EQ(oid_text([](size_t *l) { return sc_get_priv_oid(-1, l); }), "null");
}

TEST(UsmRandom, ParentAndChildOfAForkDrawDifferentBytes) {
    // Salts drawn twice would repeat an AES-CFB key stream.
    RandomPool pool;
    uint8_t first[8], parent[8], child[8];
    // fork() copies the filled pool into the child. Without a check for the fork, both processes
    // would go on to hand out the same next bytes; an empty pool would be filled separately in
    // each and prove nothing.
    ASSERT_TRUE(pool.take(first));  // the pool is filled before the fork
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        uint8_t bytes[8] = {};
        pool.take(bytes);
        // _exit() ends the child without running the exit handlers or flushing the stdio buffers
        // it inherited, so the test program's output is not written twice. Eight bytes fit into
        // the pipe, so the write does not wait for the parent.
        _exit(write(pipe_fds[1], bytes, sizeof bytes) == sizeof bytes ? 0 : 1);
    }
    ASSERT_TRUE(pool.take(parent));
    // Blocks until the child has written, so the two processes need no other synchronisation.
    ASSERT_EQ(read(pipe_fds[0], child, sizeof child), static_cast<ssize_t>(sizeof child));
    int status = 0;
    // Collects the child, which would otherwise remain as a zombie while the test program runs.
    waitpid(pid, &status, 0);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    EXPECT_NE(to_hex(parent), to_hex(child));
    // Two draws within one process must differ too, so bytes already handed out are not given
    // again.
    EXPECT_NE(to_hex(first), to_hex(parent));
}

std::vector<std::string> g_log;
// The log handler is set as a plain function that has no context argument, so the messages are
// collected in a global. Each text is copied into a string and does not depend on the caller's
// buffer.
void capture_log(int, const char *message) { g_log.emplace_back(message); }

TEST(UsmLookup, DefaultsFollowTheConfigurationAndReportABadValueOnce) {
    kestrum_set_log_handler(capture_log);
    // Both settings are global to the process. Null clears whatever is there, so the first checks
    // see the built-in defaults, SHA-1 and AES-128.
    kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_DEF_AUTH_TYPE, nullptr);
    kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_DEF_PRIV_TYPE, nullptr);
    EXPECT_EQ(oid_text(get_default_authtype), "1.3.6.1.6.3.10.1.1.3");
    EXPECT_EQ(oid_text(get_default_privtype), "1.3.6.1.6.3.10.1.2.4");

    kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_DEF_AUTH_TYPE, "sha-512");
    kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_DEF_PRIV_TYPE, "DES");
    EXPECT_EQ(oid_text(get_default_authtype), "1.3.6.1.6.3.10.1.1.7");
    EXPECT_EQ(oid_text(get_default_privtype), "1.3.6.1.6.3.10.1.2.2");
    // Valid names are taken over without a message, whatever their case or hyphens.
    EXPECT_TRUE(g_log.empty());

    kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_DEF_AUTH_TYPE, "whirlpool");
    // NONE has an OID of its own in the lookup, but as a default privacy type it is refused like
    // an unknown name and AES-128 is used.
    kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_DEF_PRIV_TYPE, "NONE");
    // Three rounds make six lookups of a bad value, three for each setting, and yet just two
    // messages may appear, one for each setting.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(oid_text(get_default_authtype), "1.3.6.1.6.3.10.1.1.3");
        EXPECT_EQ(oid_text(get_default_privtype), "1.3.6.1.6.3.10.1.2.4");
    }
    // Fatal, because the lines below index both entries. The authentication type is looked up
    // first in the loop, so its message is entry 0 and the privacy type's entry 1.
    ASSERT_EQ(g_log.size(), 2u);
    EXPECT_NE(g_log[0].find("whirlpool"), std::string::npos) << g_log[0];
    EXPECT_NE(g_log[1].find("defPrivType"), std::string::npos) << g_log[1];

    // Puts back the global state, so that tests running later in this process see the built-in
    // defaults and do not log into g_log.
    kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_DEF_AUTH_TYPE, nullptr);
    kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, KESTRUM_DS_LIB_DEF_PRIV_TYPE, nullptr);
    kestrum_set_log_handler(nullptr);
}

}  // namespace
