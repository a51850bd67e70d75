/*
 * Carries messages through OpenSSL over one connected socket, as a TLS stream or as DTLS records,
 * and replaces the connection when it has broken. open() builds the context once; connect() makes
 * socket, SSL object and handshake from it, and send() runs connect() again when ssl_ is null.
 * send() first drains what has arrived, to notice a close before writing. receive() reads records
 * for DTLS or feeds the framer through take_in() for TLS, and leaves reconnecting to the next
 * send(). Until a message has been received, fresh_ makes a close count as a refusal instead of a
 * break to mend.
 */
#include "transport/tls_transport.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kestrum/session.h"
#include "transport/connect.h"

namespace kestrum::transport {

namespace {

// The largest DTLS record's content.
constexpr size_t kMaxRecord = 16384 + 2048;

}  // namespace

std::unique_ptr<TlsTransport> TlsTransport::open(bool datagram, const SocketAddress &peer,
                                                 uint16_t local_port, std::string peer_text,
                                                 const std::string &host, const TunnelSettings &settings,
                                                 Clock::duration io_timeout, Failure &failure) {
    std::unique_ptr<TlsTransport> t(
        new TlsTransport(datagram, peer, local_port, std::move(peer_text), io_timeout));
    t->context_ = make_tls_context(datagram, settings, host, t->check_, failure);
    if (!t->context_) return nullptr;
    // Lets a repeated SSL_write pass the same bytes from another address; without this mode
    // OpenSSL rejects the retry as a bad write.
    SSL_CTX_set_mode(t->context_.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // An agent that closes without close_notify has closed all the same:
    // every message carries its own length, so nothing can be cut off
    // unnoticed, and the connection is set up again.
    SSL_CTX_set_options(t->context_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (t->connect(failure) != 0) return nullptr;
    return t;
}

TlsTransport::TlsTransport(bool datagram, const SocketAddress &peer, uint16_t local_port,
                           std::string peer_text, Clock::duration io_timeout)
    : datagram_(datagram),
      peer_(peer),
      local_port_(local_port),
      peer_text_(std::move(peer_text)),
      io_timeout_(io_timeout) {
    if (datagram_) datagram_buffer_.resize(kMaxRecord);
}

TlsTransport::~TlsTransport() { disconnect(); }

void TlsTransport::disconnect() {
    if (ssl_ != nullptr) {
        // A polite close when the connection still works; never waits.
        if (!(SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN)) SSL_shutdown(ssl_);
        // SSL_shutdown sends its alert through the socket, so the descriptor is closed only after
        // the SSL object is done with it.
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Bytes of a half-received message would otherwise be taken for the start of the first message
    // on the next connection.
    framer_.clear();
    ERR_clear_error();
}

int TlsTransport::connect_socket(Failure &failure) {
    int fd = open_connected_socket(peer_, local_port_, datagram_, io_timeout_, peer_text_, failure);
    if (fd < 0) return failure.library_error;
    fd_ = fd;
    return 0;
}

int TlsTransport::connect(Failure &failure) {
    disconnect();
    if (int rc = connect_socket(failure); rc != 0) return rc;
    ssl_ = SSL_new(context_.get());
    if (ssl_ == nullptr) {
        disconnect();
        failure = {KESTRUM_ERR_TUNNEL, 0, "cannot set up TLS: " + take_openssl_error()};
        return KESTRUM_ERR_TUNNEL;
    }
    if (datagram_) {
        // BIO_NOCLOSE leaves the descriptor to disconnect(); if the BIO closed it too, the second
        // close could hit a descriptor reused elsewhere in the process.
        BIO *bio = BIO_new_dgram(fd_, BIO_NOCLOSE);
        if (bio == nullptr) {
            disconnect();
            failure = {KESTRUM_ERR_TUNNEL, 0, "cannot set up DTLS: " + take_openssl_error()};
            return KESTRUM_ERR_TUNNEL;
        }
        // The socket is already connected, so the BIO must be told to send without naming an
        // address.
        BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, const_cast<sockaddr *>(peer_.get()));
        SSL_set_bio(ssl_, bio, bio);
    } else {
        SSL_set_fd(ssl_, fd_);
    }
    if (!prepare_connection(ssl_, check_, failure)) {
        disconnect();
        return KESTRUM_ERR_TUNNEL;
    }
    if (int rc = handshake(failure); rc != 0) {
        disconnect();
        return rc;
    }
    // Set only once the peer has passed its check, and cleared by receive() at the first message.
    fresh_ = true;
    return 0;
}

// Waits for the socket in the direction OpenSSL wants, but wakes early for a DTLS resend. With the
// deadline 5 s away and the DTLS timer at 1 s, the wait ends after 1 s, the timer is handled and
// ready is returned, so the caller repeats its SSL call. With the timer at 8 s, until equals the
// deadline and a time-out is reported as such.
Readiness TlsTransport::wait_as_asked(int error, Clock::time_point deadline) {
    Clock::time_point until = deadline;
    timeval left{};
    if (datagram_ && DTLSv1_get_timeout(ssl_, &left)) {
        // DTLS resends its handshake flights itself, on its own clock.
        until = std::min(deadline, Clock::now() + std::chrono::seconds(left.tv_sec) +
                                       std::chrono::microseconds(left.tv_usec));
    }
    Readiness r = wait_for(fd_, until, error == SSL_ERROR_WANT_WRITE);
    if (r == Readiness::timeout && until < deadline) {
        DTLSv1_handle_timeout(ssl_);
        return Readiness::ready;
    }
    return r;
}

int TlsTransport::handshake(Failure &failure) {
    // Fixed once for the whole handshake, so that repeated waits and resends cannot extend it.
    const Clock::time_point deadline = Clock::now() + io_timeout_;
    // SSL_get_error also looks at the thread's error queue: an entry left by an earlier operation
    // would turn a plain "want read" into a fatal error.
    ERR_clear_error();
    for (;;) {
        int rc = SSL_connect(ssl_);
        if (rc == 1) break;
        int error = SSL_get_error(ssl_, rc);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            Readiness r = wait_as_asked(error, deadline);
            if (r == Readiness::ready) continue;
            if (r == Readiness::interrupted) {
                failure = interrupted_failure();
                return KESTRUM_ERR_INTERRUPTED;
            }
            int system = r == Readiness::timeout ? ETIMEDOUT : errno;
            failure = {KESTRUM_ERR_TUNNEL, system,
                       r == Readiness::timeout ? "the handshake with " + peer_text_ + " timed out"
                                               : system_error_text("cannot wait for the handshake", system)};
            return KESTRUM_ERR_TUNNEL;
        }
        // Saved before the calls below can overwrite it; errno has a meaning here only for
        // SSL_ERROR_SYSCALL.
        int system = errno;
        if (error == SSL_ERROR_ZERO_RETURN) {
            failure = {KESTRUM_ERR_TUNNEL, 0, peer_text_ + " closed the connection during the handshake"};
            return KESTRUM_ERR_TUNNEL;
        }
        if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
            std::string text =
                system == 0 || system == ECONNRESET
                    ? peer_text_ + " closed the connection during the handshake"
                    : system_error_text(("the handshake with " + peer_text_ + " failed").c_str(), system);
            if (system == ECONNREFUSED) text = "nothing answers at " + peer_text_ + " (connection refused)";
            failure = {KESTRUM_ERR_TUNNEL, system, std::move(text)};
            return KESTRUM_ERR_TUNNEL;
        }
        failure = {KESTRUM_ERR_TUNNEL, 0, handshake_failure_text(ssl_, check_, peer_text_)};
        return KESTRUM_ERR_TUNNEL;
    }
    // A completed handshake is not yet acceptance: a non-zero result here makes connect() drop the
    // connection.
    return check_peer(ssl_, check_, peer_text_, failure);
}

// Must run before disconnect(), because it needs ssl_ and the error queue, both of which
// disconnect() clears. The code is KESTRUM_ERR_RECEIVE throughout; send() replaces it with its
// own.
Failure TlsTransport::broken(int error, const char *what) {
    int system = errno;
    if (error == SSL_ERROR_ZERO_RETURN ||
        (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && system == 0)) {
        return {KESTRUM_ERR_RECEIVE, 0, peer_text_ + " closed the connection"};
    }
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        if (system == ECONNREFUSED) return {KESTRUM_ERR_RECEIVE, system, "nothing answers at " + peer_text_};
        return {KESTRUM_ERR_RECEIVE, system,
                system_error_text((std::string(what) + " " + peer_text_).c_str(), system)};
    }
    // An alert: in TLS 1.3 the agent judges our certificate after our side
    // of the handshake is done, so its refusal arrives here.
    std::string text = handshake_failure_text(ssl_, check_, peer_text_);
    return {KESTRUM_ERR_RECEIVE, 0, text};
}

// Counts system errors with an empty queue as closed too, not just an orderly close_notify. A
// connection reset, for example, makes this true, while broken() still reports its errno.
bool TlsTransport::is_closed(int error) {
    return error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0);
}

Failure TlsTransport::closed_after_handshake(int library_error) const {
    return {library_error, 0,
            peer_text_ +
                " closed the connection right after the handshake, before answering: it may "
                "not take our certificate"};
}

// Reads until OpenSSL has nothing more to give. This comes before a write because writing to a
// connection the peer has closed can appear to succeed, and the request would be lost.
TlsTransport::Pending TlsTransport::take_pending(Failure &failure) {
    for (;;) {
        int n;
        if (datagram_) {
            // A late answer is of no use any more.
            n = SSL_read(ssl_, datagram_buffer_.data(), static_cast<int>(datagram_buffer_.size()));
            if (n > 0) continue;
        } else {
            std::span<uint8_t> room = framer_.room();
            // SSL_read takes an int, so the size is capped at 1 << 30: room for 3 GiB would not
            // fit one, and is offered as 1073741824 bytes instead.
            n = SSL_read(ssl_, room.data(), static_cast<int>(std::min<size_t>(room.size(), 1 << 30)));
            if (n > 0) {
                // Late bytes are kept, not dropped as on DTLS: the stream may stop in the middle
                // of a message, and the framer needs its beginning to find where the next one
                // starts.
                framer_.commit(static_cast<size_t>(n));
                continue;
            }
        }
        int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return Pending::open;
        if (is_closed(error)) {
            ERR_clear_error();
            return Pending::closed;
        }
        failure = broken(error, "cannot receive from");
        return Pending::refused;
    }
}

int TlsTransport::send(std::span<const uint8_t> message, Failure &failure) {
    // Late answers stay buffered (the processor drops them); a connection
    // that the agent closed since is set up again.
    if (ssl_ != nullptr) {
        switch (take_pending(failure)) {
            case Pending::open:
                break;
            case Pending::closed:
                // Nothing was ever answered on this connection, so a new one would probably end
                // the same way; report it instead of reconnecting.
                if (fresh_) {
                    failure = closed_after_handshake(KESTRUM_ERR_SEND);
                    disconnect();
                    return KESTRUM_ERR_SEND;
                }
                // Leaves ssl_ null, which makes the check below connect again before the message
                // is written.
                disconnect();
                break;
            case Pending::refused:
                disconnect();
                failure.library_error = KESTRUM_ERR_SEND;
                return KESTRUM_ERR_SEND;
        }
    }
    if (ssl_ == nullptr && connect(failure) != 0) return failure.library_error;

    // The write gets a time limit of its own: with io_timeout_ at 5 s, a reconnect whose handshake
    // took 4 s still leaves 5 s here.
    const Clock::time_point deadline = Clock::now() + io_timeout_;
    ERR_clear_error();
    for (;;) {
        int n = SSL_write(ssl_, message.data(), static_cast<int>(message.size()));
        if (n > 0) return 0;
        int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            Readiness r = wait_as_asked(error, deadline);
            if (r == Readiness::ready) continue;
            if (r == Readiness::interrupted) {
                disconnect();  // a record cut short leaves the connection out of step
                failure = interrupted_failure();
                return KESTRUM_ERR_INTERRUPTED;
            }
            failure = {KESTRUM_ERR_SEND, ETIMEDOUT, "cannot send to " + peer_text_ + ": timed out"};
        } else if (fresh_ && is_closed(error)) {
            failure = closed_after_handshake(KESTRUM_ERR_SEND);
        } else {
            failure = broken(error, "cannot send to");
            failure.library_error = KESTRUM_ERR_SEND;
        }
        disconnect();
        return KESTRUM_ERR_SEND;
    }
}

Received TlsTransport::end_after_read(int error, Failure &failure) {
    // A closed connection can be set up again; a refusal stays one, and so
    // does a connection closed before it carried any answer.
    const bool closed = is_closed(error);
    if (closed && fresh_) {
        failure = closed_after_handshake(KESTRUM_ERR_RECEIVE);
        disconnect();
        return Received::failed;
    }
    failure = broken(error, "cannot receive from");
    disconnect();
    return closed ? Received::lost : Received::failed;
}

// Does one read and at most one wait, so the caller regains control by wake. After a successful
// wait it returns more without having added bytes; the next call reads them. A time-out or an
// interruption both come back as none, for the caller to tell apart.
Intake TlsTransport::take_in(Clock::time_point wake, Failure &failure) {
    std::span<uint8_t> room = framer_.room();
    int n = SSL_read(ssl_, room.data(), static_cast<int>(std::min<size_t>(room.size(), 1 << 30)));
    if (n > 0) {
        framer_.commit(static_cast<size_t>(n));
        return Intake::more;
    }
    int error = SSL_get_error(ssl_, n);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        // end_after_read() has already disconnected, which also cleared the framer.
        return end_after_read(error, failure) == Received::lost ? Intake::lost : Intake::failed;
    }
    switch (wait_once(fd_, wake, error == SSL_ERROR_WANT_WRITE)) {
        case Readiness::ready:
            return Intake::more;
        case Readiness::failed:
            failure = failed_wait();
            return Intake::failed;
        default:
            return Intake::none;
    }
}

Received TlsTransport::receive_record(Clock::time_point deadline, std::span<const uint8_t> &message,
                                      Failure &failure) {
    for (;;) {
        int n = SSL_read(ssl_, datagram_buffer_.data(), static_cast<int>(datagram_buffer_.size()));
        if (n > 0) {
            // Points into datagram_buffer_, which the next receive() or the draining in send()
            // overwrites.
            message = std::span<const uint8_t>(datagram_buffer_.data(), static_cast<size_t>(n));
            return Received::message;
        }
        int error = SSL_get_error(ssl_, n);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            return end_after_read(error, failure);
        }
        Readiness r = wait_as_asked(error, deadline);
        if (r == Readiness::timeout) return Received::timeout;
        if (r == Readiness::interrupted) return Received::interrupted;
        if (r == Readiness::failed) {
            failure = failed_wait();
            return Received::failed;
        }
    }
}

Received TlsTransport::receive(Clock::time_point deadline, std::span<const uint8_t> &message,
                               Failure &failure) {
    // Does not reconnect: a new connection would carry no answer to a request sent on the old one.
    if (ssl_ == nullptr) {
        failure = closed_connection(peer_text_);
        return Received::failed;
    }
    ERR_clear_error();
    Received r;
    if (datagram_) {
        r = receive_record(deadline, message, failure);
    } else {
        r = receive_framed(
            framer_, deadline, message, failure, peer_text_, "stream",
            [&](Clock::time_point wake) { return take_in(wake, failure); }, [this] { disconnect(); });
    }
    if (r == Received::message) fresh_ = false;
    return r;
}

}  // namespace kestrum::transport
