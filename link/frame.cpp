/*
 * Computes the XOR check byte and validates replies in the order start byte, length, checksum; the
 * C entry points reuse the same XOR.
 */
#include "link/frame.h"

#include "zkic.h"

namespace zkic::link {

uint8_t xor_of(std::span<const uint8_t> bytes) noexcept {
    uint8_t x = 0;
    for (uint8_t b : bytes)
        x ^= b;
    return x;
}

int16_t check_reply_header(std::span<const uint8_t> header, size_t capacity,
                           size_t& frame_size) noexcept {
    if (header.empty() || header[0] != kReplyStart) return IC_ERR_FRAME;
    // announced_length reads bytes 2 and 3 unchecked, so a shorter header must stop here.
    if (header.size() < kHeaderSize) return IC_ERR_LENGTH;
    frame_size = announced_length(header) + kFrameOverhead;
    return frame_size > capacity ? IC_ERR_LENGTH : 0;
}

int16_t check_reply(std::span<const uint8_t> frame) noexcept {
    size_t size = 0;
    if (int16_t s = check_reply_header(frame, frame.size(), size); s != 0) return s;
    // The BCC is part of the XOR, so an intact frame cancels to 0; bytes past size are ignored.
    return xor_of(frame.first(size)) == 0 ? 0 : IC_ERR_BCC;
}

}  // namespace zkic::link

// C entry points, declared and documented in include/zkic.h.
extern "C" {

int16_t cr_bcc(int16_t len, const uint8_t* data) {
    // A negative len would turn into a huge size_t in the cast below.
    if (len <= 0 || !data) return 0;
    return zkic::link::xor_of({data, static_cast<size_t>(len)});
}

int16_t ck_bcc(int16_t len, const uint8_t* data) {
    if (len <= 0 || !data) return 0;
    return zkic::link::xor_of({data, static_cast<size_t>(len)}) == 0 ? 0 : 118;
}

}  // extern "C"
