// The interface every transport implements, so that the exchange neither
// knows nor cares which one carries its messages.
//
// A transport carries whole SNMP messages to one peer and back. Datagram
// transports (UDP, later DTLS) map one message to one datagram; stream
// transports (TCP, later TLS and SSH) frame messages by their BER length.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace kestrum::transport {

using Clock = std::chrono::steady_clock;

enum class Style { datagram, stream };

// What went wrong, in the terms the session records: the library's own code,
// the system's errno (0 when none), and a text for people.
struct Failure {
    int library_error = 0;
    int system_errno = 0;
    std::string text;
};

// lost: the connection broke while waiting (failure says how); the next
// send sets it up again, so another try may still succeed. interrupted: the
// interrupt check asked the wait to stop (see wait.h).
enum class Received { message, timeout, failed, lost, interrupted };

class Transport {
public:
    virtual ~Transport() = default;

    virtual Style style() const = 0;

    // Sends one whole message. 0, or a negative library error code with
    // failure filled in.
    virtual int send(std::span<const uint8_t> message, Failure &failure) = 0;

    // Waits until deadline for the next message from the peer. Data from
    // any other address is dropped here without ending the wait. On
    // Received::message, message points into the transport's own buffer and
    // stays valid until the next call of send() or receive().
    virtual Received receive(Clock::time_point deadline, std::span<const uint8_t> &message,
                             Failure &failure) = 0;

    // For a driver that waits on many transports at once: the socket to
    // watch for readability (-1 when there is none to watch, e.g. a stream
    // whose connection is closed; it may change after a send), and a
    // receive that never waits: Received::timeout when no whole message is
    // there yet. The message stays valid as with receive().
    virtual int descriptor() const { return -1; }
    virtual Received receive_now(std::span<const uint8_t> &message, Failure &failure) {
        return receive(Clock::now(), message, failure);
    }

    // The peer as people read it, e.g. "udp:127.0.0.1:161"; for messages.
    virtual const std::string &peer_text() const = 0;
};

}  // namespace kestrum::transport
