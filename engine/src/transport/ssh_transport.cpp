/*
 * Carries messages over one libssh channel and rebuilds the connection when it is found broken.
 * connect() runs the whole set-up: TCP and key exchange, host key check, login, channel,
 * subsystem. send() first drains what has arrived, which also shows whether the channel still
 * lives, and reconnects if not; receive() never connects. Bytes read go into framer_, from which
 * receive_framed takes whole messages. A null channel_ marks the closed state that send() and
 * receive() test, and disconnect() is the one way back to it.
 */
#include "transport/ssh_transport.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "kestrum/session.h"
#include "transport/wait.h"

namespace kestrum::transport {

namespace {

Failure tunnel_failure(std::string text) { return {KESTRUM_ERR_TUNNEL, 0, std::move(text)}; }

// No pass phrase can be given: an encrypted key is refused, and libssh never
// asks on the terminal.
int no_pass_phrase(const char *, char *, size_t, int, int, void *) { return -1; }

// stat follows symbolic links, so a link to a regular file counts; a directory, or a path that
// cannot be looked up, does not.
bool is_file(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Without HOME this gives "/.ssh/known_hosts", and the is_file test in check_host_key decides
// whether that is usable.
std::string default_known_hosts() {
    const char *home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.ssh/known_hosts";
}

// "SHA256:…" as ssh-keygen -l prints it; the hash name in any case, the
// base64 with or without its padding.
std::string normal_fingerprint(std::string text) {
    while (!text.empty() && text.back() == '=') text.pop_back();
    // Only the hash name is raised to upper case, since base64 tells the cases apart:
    // "sha256:AbC=" becomes "SHA256:AbC". A text without a colon keeps its letters and so does not
    // match one that names its hash.
    if (size_t colon = text.find(':'); colon != std::string::npos) {
        std::string name = text.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), ::toupper);
        text = name + text.substr(colon);
    }
    return text;
}

}  // namespace

std::unique_ptr<SshTransport> SshTransport::open(const std::string &host, uint16_t port,
                                                 std::string peer_text, const TunnelSettings &settings,
                                                 Clock::duration io_timeout, Failure &failure) {
    if (settings.user.empty()) {
        failure = tunnel_failure("an ssh: session needs the SSH user as its security name (SecName)");
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot be used. If connect fails, the object
    // is destroyed on return.
    std::unique_ptr<SshTransport> t(new SshTransport(host, port, std::move(peer_text), settings, io_timeout));
    if (t->connect(failure) != 0) return nullptr;
    return t;
}

SshTransport::SshTransport(const std::string &host, uint16_t port, std::string peer_text,
                           const TunnelSettings &settings, Clock::duration io_timeout)
    : host_(host),
      port_(port),
      peer_text_(std::move(peer_text)),
      settings_(settings),
      io_timeout_(io_timeout) {
    // libssh keeps a pointer to this structure, not a copy, so it has to be a member that outlives
    // each session.
    callbacks_.userdata = this;
    callbacks_.auth_function = no_pass_phrase;
    ssh_callbacks_init(&callbacks_);
}

SshTransport::~SshTransport() { disconnect(); }

// The text belongs to the session, so callers build their failure before disconnect() frees it;
// afterwards this could only say "unknown error".
std::string SshTransport::error_text() const {
    const char *text = session_ ? ssh_get_error(session_) : nullptr;
    return text && *text ? text : "unknown error";
}

// Can be called in any state, even half set up or already closed. The channel goes first because
// it belongs to the session, and ssh_free would release it too.
void SshTransport::disconnect() {
    if (channel_ != nullptr) {
        if (ssh_channel_is_open(channel_)) ssh_channel_close(channel_);
        ssh_channel_free(channel_);
        channel_ = nullptr;
    }
    if (session_ != nullptr) {
        if (ssh_is_connected(session_)) ssh_disconnect(session_);
        ssh_free(session_);
        session_ = nullptr;
    }
    // A message cut off by the break must not be joined to the first bytes of the next connection.
    framer_.clear();
}

// Returns 0 with the subsystem running, or an error code with failure filled in and both handles
// null again, so the next send() starts from scratch.
int SshTransport::connect(Failure &failure) {
    disconnect();
    session_ = ssh_new();
    if (session_ == nullptr) {
        failure = tunnel_failure("cannot set up SSH");
        return KESTRUM_ERR_TUNNEL;
    }
    ssh_set_callbacks(session_, &callbacks_);
    // libssh takes the time-out in two parts: 2.5 s is 2500000 microseconds, giving seconds 2 and
    // rest 500000.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(io_timeout_).count();
    long seconds = static_cast<long>(micros / 1000000);
    long rest = static_cast<long>(micros % 1000000);
    // ssh_options_set reads each value through an untyped pointer, so the variable must have
    // exactly the type the option expects: unsigned int for the port, not uint16_t.
    unsigned int port = port_;
    bool no = false;
    int verbosity = SSH_LOG_NOLOG;
    // Only what the session's settings say: no ~/.ssh/config.
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    ssh_options_set(session_, SSH_OPTIONS_HOST, host_.c_str());
    ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session_, SSH_OPTIONS_USER, settings_.user.c_str());
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &seconds);
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT_USEC, &rest);
    if (ssh_connect(session_) != SSH_OK) {
        failure = {KESTRUM_ERR_CONNECT, 0, "cannot connect to " + peer_text_ + ": " + error_text()};
        disconnect();
        return KESTRUM_ERR_CONNECT;
    }
    // The order counts: the host key is checked before any login, so we never authenticate to a
    // host that failed the check.
    if (!check_host_key(failure) || !log_in(failure)) {
        disconnect();
        return KESTRUM_ERR_TUNNEL;
    }
    channel_ = ssh_channel_new(session_);
    if (channel_ == nullptr || ssh_channel_open_session(channel_) != SSH_OK) {
        failure = tunnel_failure(peer_text_ + " refused a session channel: " + error_text());
        disconnect();
        return KESTRUM_ERR_TUNNEL;
    }
    if (ssh_channel_request_subsystem(channel_, "snmp") != SSH_OK) {
        failure = tunnel_failure(peer_text_ +
                                 " refused the subsystem \"snmp\" (its SSH server runs no SNMP agent)");
        disconnect();
        return KESTRUM_ERR_TUNNEL;
    }
    return 0;
}

// A pinned fingerprint decides alone, and known_hosts is then not looked at. Otherwise the key
// must be in the trust file, or in the user's default file when none is set.
bool SshTransport::check_host_key(Failure &failure) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session_, &key) != SSH_OK) {
        failure = tunnel_failure("cannot get the host key of " + peer_text_ + ": " + error_text());
        return false;
    }
    unsigned char *hash = nullptr;
    size_t length = 0;
    std::string fingerprint;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) == 0) {
        if (char *text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length)) {
            fingerprint = text;
            ssh_string_free_char(text);
        }
        ssh_clean_pubkey_hash(&hash);
    }
    // From here on only the fingerprint text is needed; ssh_session_is_known_server gets the key
    // from the session itself.
    ssh_key_free(key);

    if (!settings_.their_identity.empty()) {
        if (normal_fingerprint(settings_.their_identity) != normal_fingerprint(fingerprint)) {
            failure = tunnel_failure("the host key of " + peer_text_ + " (" + fingerprint +
                                     ") is not the one pinned by TheirIdentity");
            return false;
        }
        return true;
    }
    const std::string known_hosts = settings_.trust.empty() ? default_known_hosts() : settings_.trust;
    // Tested ahead of libssh so that the failure can name the missing file and the settings that
    // would help.
    if (!is_file(known_hosts)) {
        failure = tunnel_failure("the host key of " + peer_text_ + " (" + fingerprint +
                                 ") cannot be checked: " + known_hosts +
                                 " does not exist (give TheirIdentity or a known_hosts file as TrustCert)");
        return false;
    }
    ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str());
    // Only the file named: the system's file is not consulted behind it.
    ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    // Only an exact match passes. An unknown key is refused, not added to the file, as there is no
    // user to ask.
    switch (ssh_session_is_known_server(session_)) {
        case SSH_KNOWN_HOSTS_OK:
            return true;
        case SSH_KNOWN_HOSTS_CHANGED:
            failure = tunnel_failure("the host key of " + peer_text_ + " (" + fingerprint +
                                     ") has CHANGED from the one in " + known_hosts +
                                     ": someone may be in between, or the host was set up anew");
            return false;
        case SSH_KNOWN_HOSTS_OTHER:
            failure =
                tunnel_failure("the host key of " + peer_text_ + " is of another type than the one in " +
                               known_hosts + " (" + fingerprint + ")");
            return false;
        case SSH_KNOWN_HOSTS_UNKNOWN:
        case SSH_KNOWN_HOSTS_NOT_FOUND:
            failure = tunnel_failure("the host key of " + peer_text_ + " (" + fingerprint +
                                     ") is unknown: it is not in " + known_hosts);
            return false;
        default:
            failure = tunnel_failure("cannot check the host key of " + peer_text_ + " against " +
                                     known_hosts + ": " + error_text());
            return false;
    }
}

// A key named in the settings is the only one tried: if it is missing, unreadable or refused,
// there is no falling back to the usual files or the agent.
bool SshTransport::log_in(Failure &failure) {
    const std::string &user = settings_.user;
    if (settings_.our_identity.empty()) {
        // The user's usual key files, then the SSH agent.
        if (ssh_userauth_publickey_auto(session_, nullptr, nullptr) == SSH_AUTH_SUCCESS) return true;
        failure = tunnel_failure(peer_text_ + " refused the SSH login of '" + user +
                                 "' with the user's keys and the SSH agent");
        return false;
    }
    const std::string &path = settings_.our_identity;
    if (!is_file(path)) {
        failure = tunnel_failure("the SSH private key file " + path + " (OurIdentity) does not exist");
        return false;
    }
    ssh_key key = nullptr;
    // For an encrypted key libssh calls no_pass_phrase, whose -1 makes the import fail, hence the
    // two causes in the text.
    if (ssh_pki_import_privkey_file(path.c_str(), nullptr, no_pass_phrase, nullptr, &key) != SSH_OK) {
        failure = tunnel_failure("cannot read the SSH private key " + path +
                                 " (OurIdentity): not a private key, or encrypted with a pass phrase "
                                 "(leave the key to the SSH agent instead)");
        return false;
    }
    const int result = ssh_userauth_publickey(session_, nullptr, key);
    // Freed before the result is looked at, so both outcomes release it.
    ssh_key_free(key);
    // A partial success, where the server wants a further method, also counts as a refusal.
    if (result != SSH_AUTH_SUCCESS) {
        failure =
            tunnel_failure(peer_text_ + " refused the SSH login of '" + user + "' with the key " + path);
        return false;
    }
    return true;
}

// Reads until nothing is left, asking the framer for room anew each turn. The final read decides:
// 0 on an open channel without end of file means idle and usable; an error or end of file means
// closed.
bool SshTransport::take_pending() {
    for (;;) {
        std::span<uint8_t> room = framer_.room();
        int n = ssh_channel_read_nonblocking(channel_, room.data(), static_cast<uint32_t>(room.size()), 0);
        if (n > 0) {
            framer_.commit(static_cast<size_t>(n));
            continue;
        }
        return n == 0 && ssh_channel_is_open(channel_) && !ssh_channel_is_eof(channel_);
    }
}

int SshTransport::send(std::span<const uint8_t> message, Failure &failure) {
    // An agent may have closed the connection between exchanges. Dropping it here makes channel_
    // null, so the next line connects again before the message is written.
    if (channel_ != nullptr && !take_pending()) disconnect();
    if (channel_ == nullptr && connect(failure) != 0) return failure.library_error;
    // A short write counts as failure too: the agent would take the next message for the rest of
    // this one, so the connection is dropped. The message is not sent again here; the next send()
    // reconnects.
    if (ssh_channel_write(channel_, message.data(), static_cast<uint32_t>(message.size())) !=
        static_cast<int>(message.size())) {
        failure = {KESTRUM_ERR_SEND, 0, "cannot send to " + peer_text_ + ": " + error_text()};
        disconnect();
        return KESTRUM_ERR_SEND;
    }
    return 0;
}

Intake SshTransport::take_in(Clock::time_point wake, Failure &failure) {
    // libssh waits inside its own poll, which a signal does not end: the
    // read waits no longer than the slice it is given.
    const auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
    std::span<uint8_t> room = framer_.room();
    // The clamp keeps the time-out in int range and above zero: 0.4 ms is cut to 0 and raised to
    // 1, and a wake already past gives 1 as well, where libssh would take a negative value as a
    // wait without end.
    int n = ssh_channel_read_timeout(channel_, room.data(), static_cast<uint32_t>(room.size()), 0,
                                     static_cast<int>(std::clamp<long long>(slice, 1, 1 << 30)));
    if (n > 0) {
        framer_.commit(static_cast<size_t>(n));
        return Intake::more;
    }
    // Zero bytes has two meanings: on an open channel the time ran out, while after end of file or
    // a close the agent has gone.
    if (n == 0 && ssh_channel_is_open(channel_) && !ssh_channel_is_eof(channel_)) return Intake::none;
    failure = {KESTRUM_ERR_RECEIVE, 0,
               n == SSH_ERROR ? "cannot receive from " + peer_text_ + ": " + error_text()
                              : peer_text_ + " closed the channel"};
    disconnect();
    return Intake::lost;
}

Received SshTransport::receive(Clock::time_point deadline, std::span<const uint8_t> &message,
                               Failure &failure) {
    // Not reconnected here, since an answer to a request sent on the old connection cannot arrive
    // on a new one.
    if (channel_ == nullptr) {
        failure = closed_connection(peer_text_);
        return Received::failed;
    }
    // take_in fills in the same failure that the caller gets, and the second lambda closes the
    // connection when the framer finds the bytes malformed.
    return receive_framed(
        framer_, deadline, message, failure, peer_text_, "channel",
        [&](Clock::time_point wake) { return take_in(wake, failure); }, [this] { disconnect(); });
}

}  // namespace kestrum::transport
