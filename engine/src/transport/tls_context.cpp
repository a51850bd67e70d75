/*
 * Builds the OpenSSL context for a TLS or DTLS client and decides whether the agent's certificate
 * is acceptable. make_tls_context loads our certificate and key, then fills a PeerCheck that the
 * later steps read. prepare_connection must run before the handshake, because name checking
 * happens inside it, and check_peer must run after it, because a pin is compared only there.
 * Failures become user-readable text, drawn in part from OpenSSL's error queue, which is cleared
 * at many points so that an old error is not reported as the cause of a new one.
 */
#include "transport/tls_context.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "kestrum/session.h"

namespace kestrum::transport {

namespace {

// This deleter and the two below let OpenSSL objects be held in unique_ptr, so the many early
// returns release them.
struct X509Deleter {
    void operator()(X509 *cert) const { X509_free(cert); }
};
using Certificate = std::unique_ptr<X509, X509Deleter>;
struct KeyDeleter {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;
struct BioDeleter {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

// The zero says that no errno belongs to the failure; the text carries the whole explanation.
Failure tunnel_failure(std::string text) { return {KESTRUM_ERR_TUNNEL, 0, std::move(text)}; }

// stat follows symbolic links, so a link to a regular file counts. True says nothing about whether
// the file can be read.
bool is_file(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes two upper-case digits for each byte with colons between: the bytes 171 and 12 give
// "AB:0C".
std::string hex_text(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) text += ':';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string time_text(const ASN1_TIME *time) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || ASN1_TIME_print(bio.get(), time) != 1) return "?";
    char *data = nullptr;
    // The memory BIO keeps ownership of the data and does not end it with a zero byte, so the text
    // is copied by its length before the BIO is freed.
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

// "" when the certificate is valid now, else why not.
std::string validity_problem(X509 *cert, const char *whose) {
    // A negative result means the time lies in the past, a positive one that it is still to come.
    if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) {
        return std::string(whose) + " certificate expired on " + time_text(X509_get0_notAfter(cert));
    }
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0) {
        return std::string(whose) + " certificate is not valid before " +
               time_text(X509_get0_notBefore(cert));
    }
    return {};
}

// The buffer starts at the largest digest size and is cut to the length actually written. A failed
// hash gives an empty vector, which cannot equal a parsed fingerprint, as those are never empty.
std::vector<uint8_t> digest_of(X509 *cert, const EVP_MD *hash) {
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (X509_digest(cert, hash, out.data(), &length) != 1) return {};
    out.resize(length);
    return out;
}

// The hashes of RFC 6353's fingerprints, by their TLS HashAlgorithm byte.
const EVP_MD *hash_of_byte(int byte) {
    switch (byte) {
        case 1:
            return EVP_md5();
        case 2:
            return EVP_sha1();
        case 3:
            return EVP_sha224();
        case 4:
            return EVP_sha256();
        case 5:
            return EVP_sha384();
        case 6:
            return EVP_sha512();
        default:
            return nullptr;
    }
}

// Works because the six digest lengths differ: 32 bytes can only mean SHA-256 among the hashes
// supported here.
const EVP_MD *hash_of_length(size_t length) {
    switch (length) {
        case 16:
            return EVP_md5();
        case 20:
            return EVP_sha1();
        case 28:
            return EVP_sha224();
        case 32:
            return EVP_sha256();
        case 48:
            return EVP_sha384();
        case 64:
            return EVP_sha512();
        default:
            return nullptr;
    }
}

// Case, hyphens and underscores are dropped before comparing, so "SHA-256" and "sha_256" both
// become "sha256". Unknown names give null.
const EVP_MD *hash_of_name(std::string name) {
    std::string plain;
    for (char c : name) {
        if (c != '-' && c != '_') plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (plain == "md5") return EVP_md5();
    if (plain == "sha1") return EVP_sha1();
    if (plain == "sha224") return EVP_sha224();
    if (plain == "sha256") return EVP_sha256();
    if (plain == "sha384") return EVP_sha384();
    if (plain == "sha512") return EVP_sha512();
    return nullptr;
}

// The pass phrase callback of key reading: there is no pass phrase to give,
// so an encrypted key is refused; the flag tells the caller why.
int no_pass_phrase(char *, int, int, void *asked) {
    *static_cast<bool *>(asked) = true;
    // A length of 0 makes OpenSSL give up on decrypting the key.
    return 0;
}

// The private key in path; null when the file holds none. *encrypted tells
// that it holds one under a pass phrase.
PrivateKey read_key(const std::string &path, bool *encrypted) {
    Bio bio(BIO_new_file(path.c_str(), "r"));
    // *encrypted is left untouched here, so the caller has to initialise it.
    if (!bio) return nullptr;
    bool asked = false;
    PrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, &asked));
    // A file without a key is an expected outcome, and its errors must not linger in the queue for
    // a later message to pick up.
    ERR_clear_error();
    *encrypted = asked;
    return key;
}

// path with its extension replaced by ".key" (appended when it has none).
std::string key_path_beside(const std::string &path) {
    // A dot counts as an extension only after the last slash: "/a/my.pem" becomes "/a/my.key",
    // while "/a.d/cert" becomes "/a.d/cert.key".
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ".key";
    return path.substr(0, dot) + ".key";
}

// Drops the folders and the last extension only: "/x/agent.v2.pem" gives "agent.v2".
std::string base_name(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// An unset HOME gives "", which certificate_folders takes as having no folder of the user's own.
std::string home_folder() {
    const char *home = std::getenv("HOME");
    return home ? home : "";
}

// Every certificate file of a folder.
std::vector<std::string> files_in(const std::string &folder) {
    // A folder that cannot be opened gives an empty list, the same as an empty folder. The order
    // is that of readdir, not sorted.
    std::vector<std::string> files;
    if (DIR *dir = ::opendir(folder.c_str())) {
        while (dirent *entry = ::readdir(dir)) {
            // Skips "." and ".." along with hidden files.
            if (entry->d_name[0] == '.') continue;
            std::string path = folder + "/" + entry->d_name;
            if (is_file(path)) files.push_back(std::move(path));
        }
        ::closedir(dir);
    }
    return files;
}

// Reads only the first certificate of a PEM file. Null covers both an unreadable file and one
// without a certificate; the queue is cleared because callers try files that may hold something
// else.
Certificate read_certificate(const std::string &path) {
    Bio bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) return nullptr;
    Certificate cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    return cert;
}

// Loads our certificate (with any chain after it) and its key into the
// context. key_paths are tried in order; the first that holds a key is used.
bool load_our_identity(SSL_CTX *context, const std::string &cert_path,
                       const std::vector<std::string> &key_paths, Failure &failure) {
    // The file's first certificate is ours; those after it are sent along as the chain.
    if (SSL_CTX_use_certificate_chain_file(context, cert_path.c_str()) != 1) {
        failure =
            tunnel_failure("cannot read our certificate from " + cert_path + ": " + take_openssl_error());
        return false;
    }
    // Borrowed from the context, so it must not be freed here.
    X509 *cert = SSL_CTX_get0_certificate(context);
    if (std::string problem = validity_problem(cert, "our"); !problem.empty()) {
        failure = tunnel_failure(problem + " (" + cert_path + ")");
        return false;
    }
    std::string tried;
    for (const std::string &path : key_paths) {
        // A missing candidate is passed over, as is a file that holds no key. An encrypted or
        // mismatched key ends the search instead of falling through to the next path.
        if (!is_file(path)) continue;
        bool encrypted = false;
        PrivateKey key = read_key(path, &encrypted);
        // Must come before the null test: an encrypted key also reads as null, and would otherwise
        // be skipped as if the file held none.
        if (encrypted) {
            failure = tunnel_failure("the private key in " + path +
                                     " is encrypted with a pass phrase; give an unencrypted key file "
                                     "(openssl pkey -in KEY -out PLAIN) kept readable by you alone");
            return false;
        }
        if (!key) {
            tried += (tried.empty() ? "" : ", ") + path;
            continue;
        }
        // The context takes its own reference to the key, so ours may be released at the end of
        // the loop body.
        if (SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
            ERR_clear_error();
            failure = tunnel_failure("the private key in " + path + " does not belong to our certificate " +
                                     cert_path);
            return false;
        }
        return true;
    }
    // Names every candidate path, including those that do not exist, so the user sees where a key
    // could be placed.
    std::string where;
    for (const std::string &path : key_paths) where += (where.empty() ? "" : " or ") + path;
    failure =
        tunnel_failure("no private key for our certificate " + cert_path + " (looked in " + where + ")");
    return false;
}

// Our certificate named by fingerprint: the file in a certificate folder
// whose certificate has that fingerprint.
bool find_certificate(const Fingerprint &fingerprint, std::string &cert_path,
                      std::vector<std::string> &keys) {
    for (const std::string &folder : certificate_folders()) {
        for (const std::string &path : files_in(folder)) {
            Certificate cert = read_certificate(path);
            // Each certificate is hashed with the fingerprint's own algorithm, as digests of
            // different hashes cannot be compared. The first match in folder order wins.
            if (!cert || digest_of(cert.get(), fingerprint.hash) != fingerprint.bytes) continue;
            cert_path = path;
            // Replaces the last folder name: "/etc/kestrum/tls/certs" leads to
            // "/etc/kestrum/tls/private".
            const std::string private_folder = folder.substr(0, folder.rfind('/')) + "/private";
            // load_our_identity tries these in order: the private folder, a .key file beside the
            // certificate, then the certificate file itself, which may hold both.
            keys = {private_folder + "/" + base_name(path) + ".key", key_path_beside(path), path};
            return true;
        }
    }
    return false;
}

// Picks the CA certificates for chain verification: the system's store when trust is empty, else
// every usable file of a folder, else a single file. It is not called when the agent is pinned.
bool load_trust(SSL_CTX *context, const std::string &trust, Failure &failure) {
    if (trust.empty()) {
        if (SSL_CTX_set_default_verify_paths(context) != 1) {
            failure =
                tunnel_failure("cannot load the system's trusted CA certificates: " + take_openssl_error());
            return false;
        }
        return true;
    }
    if (is_folder(trust)) {
        // The store belongs to the context. Files are read here one by one, so they need no
        // special names, but only the first certificate of each is taken.
        X509_STORE *store = SSL_CTX_get_cert_store(context);
        int loaded = 0;
        for (const std::string &path : files_in(trust)) {
            if (Certificate cert = read_certificate(path);
                cert && X509_STORE_add_cert(store, cert.get()) == 1) {
                ++loaded;
            }
        }
        // Files that were not certificates have left errors behind; one loaded certificate is
        // enough for success.
        ERR_clear_error();
        if (loaded == 0) {
            failure = tunnel_failure("the folder " + trust + " (TrustCert) holds no CA certificate");
            return false;
        }
        return true;
    }
    // Unlike a file within a folder, a file named directly may contribute several CA certificates.
    if (SSL_CTX_load_verify_locations(context, trust.c_str(), nullptr) != 1) {
        failure = tunnel_failure("cannot read the trusted CA certificate " + trust +
                                 " (TrustCert): " + take_openssl_error());
        return false;
    }
    return true;
}

// With a pin, the chain is not judged by a CA: the pin is checked after
// the handshake.
int accept_for_pin(int, X509_STORE_CTX *) { return 1; }

bool is_address(const std::string &host) {
    // An in6_addr is large enough for either family; the parsed value itself is not used.
    in6_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// Turns a verification result other than X509_V_OK into words. The untrusted-issuer codes share
// one sentence that points at the trust setting, with OpenSSL's own wording added to tell them
// apart.
std::string verify_text(long result, const PeerCheck &check, const std::string &peer_text) {
    switch (result) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "the certificate of " + peer_text + " is not made out to '" + check.host +
                   "' (TheirHostname names the host the certificate must carry)";
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return "the certificate of " + peer_text + " has expired";
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "the certificate of " + peer_text + " is not valid yet";
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
            return "the certificate of " + peer_text +
                   " is not signed by a CA we trust (TrustCert, else the system's store): " +
                   X509_verify_cert_error_string(result);
        default:
            return "the certificate of " + peer_text +
                   " failed verification: " + X509_verify_cert_error_string(result);
    }
}

}  // namespace

// Reads the oldest queued error and discards the rest, so a second call in a row returns "".
// Callers that also need the error code must peek at it first, as handshake_failure_text does.
std::string take_openssl_error() {
    // The first queued error says what went wrong; what follows it adds
    // where, which users need not read.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return {};
    const char *reason = ERR_reason_error_string(code);
    // OpenSSL has no text for some codes; the bare reason number is given then.
    return reason ? reason : "error " + std::to_string(ERR_GET_REASON(code));
}

// Strips an optional hash name, decodes the hex, then settles the hash from the name, a leading
// algorithm byte or the length, in that order. out is reset first and filled only on success, so a
// refused text leaves it empty.
bool parse_fingerprint(const std::string &text, Fingerprint &out) {
    out = Fingerprint{};
    std::string hex = text;
    const EVP_MD *named = nullptr;
    // A hash name first ("SHA256:", "sha-256:").
    if (size_t colon = hex.find(':'); colon != std::string::npos && colon > 2) {
        // A colon at position 2 or earlier separates hex bytes, as in "04:AB"; the shortest hash
        // name, "md5", puts it at 3. Hex grouped in fours, as in "ABCD:EF01", is therefore taken
        // for an unknown name and refused.
        named = hash_of_name(hex.substr(0, colon));
        if (!named) return false;
        hex.erase(0, colon + 1);
    }
    std::vector<uint8_t> bytes;
    int nibbles = 0;
    unsigned value = 0;
    for (char c : hex) {
        if (c == ':' || c == ' ') {
            // A separator may stand only between whole bytes, so "A:B" is refused.
            if (nibbles % 2) return false;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        // Each digit shifts the one before it up by four bits: "4f" gives 4, then 4 * 16 + 15 =
        // 79, which is stored after the second digit.
        value = (value << 4) |
                static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                          ? c - '0'
                                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        if (++nibbles % 2 == 0) {
            bytes.push_back(static_cast<uint8_t>(value));
            value = 0;
        }
    }
    // Refuses a dangling half byte and a text without digits; the code below relies on bytes[0]
    // existing.
    if (nibbles % 2 || bytes.empty()) return false;
    if (named) {
        // With a name given, the length must fit that hash exactly, and no algorithm byte is
        // looked for.
        if (bytes.size() != static_cast<size_t>(EVP_MD_get_size(named))) return false;
        out.hash = named;
    } else if (const EVP_MD *by_byte = hash_of_byte(bytes[0]);
               by_byte && bytes.size() == static_cast<size_t>(EVP_MD_get_size(by_byte)) + 1) {
        // RFC 6353's form: the hash algorithm's byte, then the digest.
        out.hash = by_byte;
        // For SHA-256 this form has 33 bytes, the first being 4. No supported digest is one byte
        // longer than another, so a bare digest that happens to begin with 4 is not mistaken for
        // it.
        bytes.erase(bytes.begin());
    } else {
        out.hash = hash_of_length(bytes.size());
        if (!out.hash) return false;
    }
    out.bytes = std::move(bytes);
    return true;
}

// The user's folder comes before the system's, so it wins when both hold a matching certificate.
std::vector<std::string> certificate_folders() {
    std::vector<std::string> folders;
    if (std::string home = home_folder(); !home.empty()) folders.push_back(home + "/.kestrum/tls/certs");
    folders.push_back("/etc/kestrum/tls/certs");
    return folders;
}

SslContext make_tls_context(bool datagram, const TunnelSettings &settings, const std::string &peer_host,
                            PeerCheck &check, Failure &failure) {
    // Errors left in this thread's queue by earlier OpenSSL calls would otherwise be reported as
    // the reason for a failure below.
    ERR_clear_error();
    SslContext context(SSL_CTX_new(datagram ? DTLS_client_method() : TLS_client_method()));
    if (!context) {
        failure = tunnel_failure("cannot set up TLS: " + take_openssl_error());
        return nullptr;
    }
    // DTLS is held to exactly 1.2, while TLS gets only a lower limit and may negotiate a later
    // version.
    if (datagram) {
        SSL_CTX_set_min_proto_version(context.get(), DTLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(context.get(), DTLS1_2_VERSION);
    } else {
        SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    }

    // Our certificate: a file, or a fingerprint of one in the folders.
    const char *kind = datagram ? "dtls" : "tls";
    if (settings.our_identity.empty()) {
        failure = tunnel_failure(std::string("a ") + kind +
                                 ": session needs our certificate (OurIdentity: a PEM file, or the "
                                 "fingerprint of one in ~/.kestrum/tls/certs)");
        return nullptr;
    }
    // An existing file takes precedence over reading the same text as a fingerprint.
    if (is_file(settings.our_identity)) {
        const std::string &path = settings.our_identity;
        // The certificate file itself is tried for the key first, then the .key file beside it,
        // the reverse of the order find_certificate gives.
        if (!load_our_identity(context.get(), path, {path, key_path_beside(path)}, failure)) return nullptr;
    } else {
        Fingerprint fingerprint;
        std::string cert_path;
        std::vector<std::string> keys;
        if (!parse_fingerprint(settings.our_identity, fingerprint)) {
            failure = tunnel_failure("our certificate '" + settings.our_identity +
                                     "' (OurIdentity) is neither a readable file nor a fingerprint");
            return nullptr;
        }
        if (!find_certificate(fingerprint, cert_path, keys)) {
            std::string folders;
            for (const std::string &folder : certificate_folders())
                folders += (folders.empty() ? "" : ", ") + folder;
            failure = tunnel_failure("no certificate with the fingerprint " + settings.our_identity +
                                     " (OurIdentity) in " + folders);
            return nullptr;
        }
        if (!load_our_identity(context.get(), cert_path, keys, failure)) return nullptr;
    }

    // The agent: pinned, or verified by its chain and host name.
    check = PeerCheck{};
    if (!settings.their_identity.empty()) {
        check.pinned = true;
        if (is_file(settings.their_identity)) {
            Certificate cert = read_certificate(settings.their_identity);
            if (!cert) {
                failure = tunnel_failure("cannot read the agent's certificate from " +
                                         settings.their_identity + " (TheirIdentity)");
                return nullptr;
            }
            // A certificate given as a file is reduced to its SHA-256 digest, so check_peer
            // compares both kinds of pin in the same way.
            check.pin.hash = EVP_sha256();
            check.pin.bytes = digest_of(cert.get(), check.pin.hash);
        } else if (!parse_fingerprint(settings.their_identity, check.pin)) {
            failure = tunnel_failure("the agent's certificate '" + settings.their_identity +
                                     "' (TheirIdentity) is neither a readable file nor a fingerprint");
            return nullptr;
        }
        // The callback accepts every chain, so the handshake succeeds for any certificate and the
        // decision rests with check_peer. The trust setting is not consulted on this path.
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, accept_for_pin);
    } else {
        if (!load_trust(context.get(), settings.trust, failure)) return nullptr;
        // Without a callback, a chain or name that fails verification ends the handshake itself.
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    }
    // Set for pinned agents too, since prepare_connection still sends the name to the server.
    check.host = settings.their_hostname.empty() ? peer_host : settings.their_hostname;
    return context;
}

bool prepare_connection(SSL *ssl, const PeerCheck &check, Failure &failure) {
    const bool address = is_address(check.host);
    // The server name extension carries host names only, not literal addresses, so it is left out
    // for those.
    if (!address && !check.host.empty()) SSL_set_tlsext_host_name(ssl, check.host.c_str());
    // A pin identifies the certificate itself, so the name in it is not compared.
    if (check.pinned) return true;
    // Addresses and names are matched against different entries of a certificate, so each needs
    // its own call. The comparison takes place during the handshake.
    int ok = address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), check.host.c_str())
                     : SSL_set1_host(ssl, check.host.c_str());
    if (ok != 1) {
        failure = tunnel_failure("cannot verify the agent against the host name '" + check.host + "'");
        return false;
    }
    return true;
}

int check_peer(SSL *ssl, const PeerCheck &check, const std::string &peer_text, Failure &failure) {
    // This call returns a reference of our own, which Certificate releases.
    Certificate cert(SSL_get1_peer_certificate(ssl));
    // Must precede the verification result, which OpenSSL also reports as X509_V_OK when the peer
    // sent no certificate.
    if (!cert) {
        failure = tunnel_failure(peer_text + " presented no certificate");
        return KESTRUM_ERR_TUNNEL;
    }
    if (check.pinned) {
        std::vector<uint8_t> digest = digest_of(cert.get(), check.pin.hash);
        // Vectors of different length also compare unequal. The message shows the digest actually
        // received, in the pin's hash, so the user can compare the two.
        if (digest != check.pin.bytes) {
            failure = tunnel_failure("the certificate of " + peer_text + " (" +
                                     EVP_MD_get0_name(check.pin.hash) + " fingerprint " + hex_text(digest) +
                                     ") is not the one pinned by TheirIdentity");
            return KESTRUM_ERR_TUNNEL;
        }
        // accept_for_pin also waved through errors about dates, so the validity period is checked
        // here by hand.
        std::string problem = validity_problem(cert.get(), "the agent's");
        if (!problem.empty()) {
            failure = tunnel_failure(problem + " (" + peer_text + ")");
            return KESTRUM_ERR_TUNNEL;
        }
        return 0;
    }
    if (long result = SSL_get_verify_result(ssl); result != X509_V_OK) {
        failure = tunnel_failure(verify_text(result, check, peer_text));
        return KESTRUM_ERR_TUNNEL;
    }
    return 0;
}

std::string handshake_failure_text(SSL *ssl, const PeerCheck &check, const std::string &peer_text) {
    // Only peeks, because take_openssl_error below still needs the entry for its text.
    unsigned long code = ERR_peek_error();
    if (!check.pinned) {
        // Both conditions are needed: the verification result explains the failure only if the
        // queued error says that verification is what stopped the handshake.
        if (long result = SSL_get_verify_result(ssl);
            result != X509_V_OK && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
            // This path does not go through take_openssl_error, so it empties the queue itself.
            ERR_clear_error();
            return verify_text(result, check, peer_text);
        }
    }
    std::string reason = take_openssl_error();
    // The code was copied before the queue was cleared. These alerts come from the agent and
    // concern the certificate we presented, so the text points at ours and not at the agent's.
    switch (ERR_GET_REASON(code)) {
        case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
        case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
        case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
        case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
            return peer_text + " refused our certificate (" + reason + ")";
        default:
            break;
    }
    // The queue may have been empty, in which case there is no reason to append.
    if (reason.empty()) return "the handshake with " + peer_text + " failed";
    return "the handshake with " + peer_text + " failed: " + reason;
}

}  // namespace kestrum::transport
