// The receive loop of the stream transports (TCP, TLS, SSH): hands out the
// next whole message the framer holds and, while there is none, has the
// transport take in more from its connection, waiting for it in slices of
// interrupt_check_interval so that the interrupt check runs between them.
#pragma once

#include <cerrno>
#include <span>
#include <string>

#include "transport/message_framer.h"
#include "transport/transport.h"
#include "transport/wait.h"

namespace kestrum::transport {

// What one intake from a stream connection came to. more: bytes went into
// the framer (or may be there to read: look again). none: the wait ended
// with nothing (its time came, or a signal). failed, lost: failure is filled
// in (lost: the connection broke, and the next send sets it up again).
enum class Intake { more, none, failed, lost };

// The failure of a receive on a connection that is closed.
inline Failure closed_connection(const std::string &peer_text) {
    return {KESTRUM_ERR_RECEIVE, ENOTCONN, "the connection to " + peer_text + " is closed"};
}

// The failure of a wait for the answer; errno tells why.
inline Failure failed_wait() {
    return {KESTRUM_ERR_RECEIVE, errno, system_error_text("cannot wait for the answer", errno)};
}

// Waits until deadline for the next whole message. take_in(wake) takes in
// what the connection brings into framer.room(), waiting for it no longer
// than until wake; it closes the connection itself when it ends it. When
// the stream turns out not to carry SNMP, close() is called and the receive
// fails; carrier names the stream in that failure ("stream", "channel").
// A wait whose deadline has passed ends as a time-out without a check, so
// that with a deadline of now this is a receive that never waits.
template <class TakeIn, class Close>
Received receive_framed(MessageFramer &framer, Clock::time_point deadline, std::span<const uint8_t> &message,
                        Failure &failure, const std::string &peer_text, const char *carrier, TakeIn &&take_in,
                        Close &&close) {
    InterruptWatch watch;
    for (;;) {
        switch (framer.next(message)) {
            case MessageFramer::Next::message:
                return Received::message;
            case MessageFramer::Next::malformed:
                close();
                failure = {KESTRUM_ERR_RECEIVE, 0,
                           "the " + std::string(carrier) + " from " + peer_text +
                               " does not carry well-framed SNMP messages"};
                return Received::failed;
            case MessageFramer::Next::need_more:
                break;
        }
        switch (take_in(watch.next_wake(deadline))) {
            case Intake::more:
                break;
            case Intake::none:
                if (Clock::now() >= deadline) return Received::timeout;
                if (watch.stop_requested()) return Received::interrupted;
                break;
            case Intake::failed:
                return Received::failed;
            case Intake::lost:
                return Received::lost;
        }
    }
}

}  // namespace kestrum::transport
