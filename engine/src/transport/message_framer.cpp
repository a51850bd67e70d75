/*
 * Keeps received bytes in one buffer, where start_ to end_ marks those not yet handed out. A
 * reader asks room() for space, reports the bytes received with commit(), then calls next() until
 * it wants more. Messages are handed out as views into the buffer, not copies.
 */
#include "transport/message_framer.h"

#include <cstring>

namespace kestrum::transport {

MessageFramer::MessageFramer() : buffer_(65536 + 16) {}

std::span<uint8_t> MessageFramer::room(size_t min_room) {
    if (start_ == end_) {
        start_ = end_ = 0;
    } else if (start_ > 0 && buffer_.size() - end_ < min_room) {
        // Move the partial message to the front instead of growing.
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        // end_ must shrink before start_ is zeroed. With 65552 bytes, start_ 60000 and end_ 65000,
        // only 552 are free; moving the 5000 pending bytes makes room for 4096 without growing.
        end_ -= start_;
        start_ = 0;
    }
    if (buffer_.size() - end_ < min_room) buffer_.resize(end_ + min_room);
    return {buffer_.data() + end_, buffer_.size() - end_};
}

// filled must not exceed the span room() returned; it is not checked here.
void MessageFramer::commit(size_t filled) { end_ += filled; }

MessageFramer::Next MessageFramer::next(std::span<const uint8_t> &message) {
    const uint8_t *p = buffer_.data() + start_;
    size_t have = end_ - start_;
    if (have < 2) return Next::need_more;
    if (p[0] != 0x30) return Next::malformed;

    size_t header = 2;
    size_t length = p[1];
    // With the high bit set, the low seven bits count the length bytes. For 30 82 01 2C, count is
    // 2, header 4 and length 300, so the message takes 304 bytes.
    if (length & 0x80) {
        size_t count = length & 0x7F;
        if (count == 0 || count > 4) return Next::malformed;  // indefinite, or beyond any sane size
        header += count;
        if (have < header) return Next::need_more;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | p[2 + i];
    }
    // Checked before the resize below, so an announced length cannot make the buffer grow without
    // bound.
    if (length > max_message) return Next::malformed;
    if (have < header + length) {
        // Make sure room() can hold the whole message once it has arrived.
        if (buffer_.size() - start_ < header + length) {
            std::memmove(buffer_.data(), p, have);
            start_ = 0;
            end_ = have;
            buffer_.resize(header + length);
        }
        return Next::need_more;
    }
    message = std::span<const uint8_t>(p, header + length);
    start_ += header + length;
    return Next::message;
}

void MessageFramer::clear() { start_ = end_ = 0; }

}  // namespace kestrum::transport
