// Cuts a byte stream into SNMP messages by their BER header.
//
// A message on a stream is one BER SEQUENCE: the tag 0x30, a definite
// length, then exactly that many content bytes. The framer collects what the
// stream delivers and hands out one whole message at a time; bytes of the
// next message stay for later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrum::transport {

class MessageFramer {
public:
    // The largest message accepted; a longer announced length means the
    // stream is not carrying SNMP (or is out of step) and is refused.
    static constexpr size_t max_message = 1u << 20;

    enum class Next { message, need_more, malformed };

    MessageFramer();

    // Room to receive into: at least min_room bytes at the end of the
    // buffered data. Call commit() with how many were filled.
    std::span<uint8_t> room(size_t min_room = 4096);
    void commit(size_t filled);

    // The next whole message, valid until the next call of room() or
    // next(). Malformed: not a SEQUENCE, indefinite or over-long length, or
    // longer than max_message; the stream cannot be resynchronised.
    Next next(std::span<const uint8_t> &message);

    // Forgets everything buffered (after the connection was replaced).
    void clear();

    size_t buffered() const { return end_ - start_; }

private:
    std::vector<uint8_t> buffer_;
    size_t start_ = 0;  // first byte not yet handed out
    size_t end_ = 0;    // one past the last byte received
};

}  // namespace kestrum::transport
