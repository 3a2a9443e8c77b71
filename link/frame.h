// Request and reply frames: building, checking and reading them. Pure code without I/O, so tests
// and fuzzers use it directly.
//
// Request: 0xAA, command, payload length (16 bits, high byte first), payload, BCC.
// Reply:   0x55, status, data length (16 bits, high byte first), data, BCC.
// BCC: exclusive OR of every byte before it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace zkic::link {

inline constexpr uint8_t kRequestStart = 0xAA;
inline constexpr uint8_t kReplyStart = 0x55;
inline constexpr size_t kHeaderSize = 4;     // start, command/status, length high, length low
inline constexpr size_t kFrameOverhead = 5;  // header and BCC

uint8_t xor_of(std::span<const uint8_t> bytes) noexcept;

// A request frame built in fixed storage: header, payload fields, data and BCC.
// `PayloadCapacity` bounds the payload; appending past it is a programming error caught by the
// size checks of the command that builds the frame, and is clipped here.
template <size_t PayloadCapacity>
class Request {
  public:
    Request(uint8_t command, std::initializer_list<uint8_t> fields,
            std::span<const uint8_t> data = {}) noexcept {
        bytes_[0] = kRequestStart;
        bytes_[1] = command;
        size_ = kHeaderSize;
        for (uint8_t b : fields)
            push(b);
        for (uint8_t b : data)
            push(b);
        finish();
    }

    // Rewrites the payload length field and the BCC after the payload was changed in place.
    void finish() noexcept {
        size_t payload = size_ - kHeaderSize;
        bytes_[2] = static_cast<uint8_t>(payload >> 8);
        bytes_[3] = static_cast<uint8_t>(payload);
        bytes_[size_] = xor_of({bytes_.data(), size_});
    }

    std::span<const uint8_t> view() const noexcept { return {bytes_.data(), size_ + 1}; }
    std::span<uint8_t> payload() noexcept {
        return {bytes_.data() + kHeaderSize, size_ - kHeaderSize};
    }

  private:
    void push(uint8_t b) noexcept {
        if (size_ < kHeaderSize + PayloadCapacity) bytes_[size_++] = b;
    }

    std::array<uint8_t, PayloadCapacity + kFrameOverhead> bytes_{};
    size_t size_ = 0;  // bytes before the BCC
};

// Storage for a reply frame whose data part holds at most `DataCapacity` bytes.
template <size_t DataCapacity>
using ReplyBuffer = std::array<uint8_t, DataCapacity + kFrameOverhead>;

// The 16-bit data length announced by a reply header (bytes 2 and 3).
inline size_t announced_length(std::span<const uint8_t> header) noexcept {
    return (static_cast<size_t>(header[2]) << 8) | header[3];
}

// Checks a reply header before its data are read: the start byte, then whether the whole frame
// (announced data plus five bytes) fits in `capacity`. Returns 0 and sets `frame_size`, or
// IC_ERR_FRAME / IC_ERR_LENGTH.
int16_t check_reply_header(std::span<const uint8_t> header, size_t capacity,
                           size_t& frame_size) noexcept;

// Checks a complete reply frame: header as above, size, BCC. Returns 0, IC_ERR_FRAME,
// IC_ERR_LENGTH or IC_ERR_BCC.
int16_t check_reply(std::span<const uint8_t> frame) noexcept;

// The data part of a received reply (offset 4, the announced length). Only valid after a
// successful receive into `reply`.
inline std::span<const uint8_t> reply_data(std::span<const uint8_t> reply) noexcept {
    return reply.subspan(kHeaderSize, announced_length(reply));
}

// The reply status rule: status byte s becomes -s, 0 stays 0.
inline int16_t status_result(std::span<const uint8_t> reply) noexcept {
    return static_cast<int16_t>(-static_cast<int16_t>(reply[1]));
}

}  // namespace zkic::link
