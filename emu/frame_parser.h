// Request frames as the emulated reader receives them: a byte-stream parser with no I/O, so tests
// and the fuzzer drive it directly. It is deliberately separate from the library's frame code, so
// that a fault on one side is never hidden by the same fault on the other.
//
// Three frame shapes:
//   request       0xAA, command, payload length (16 bits, high byte first), payload, BCC
//   card command  0xAA, command, 0x80, payload length (one byte), payload, BCC
//                 (any frame whose byte 2 is 0x80; a 16-bit length of 0x8000 or more would be
//                 over the bound anyway, so the two never overlap)
//   raw data      0x66, n data bytes, exclusive OR of 0x66 and the data
//                 (only while the reader expects one, see expect_raw_data)
// The BCC is checked as the exclusive OR of every byte before it; a frame that fails the check
// is still delivered (check_ok false) so that the reader can refuse it with a status.
//
// Bounds and resynchronisation:
//   - bytes before a start byte are dropped (counted in discarded());
//   - a payload length above kMaxPayload drops the start byte and the parser searches for the
//     next 0xAA in the bytes that followed it;
//   - a partial frame whose last byte is older than kStaleGap when new bytes arrive is dropped:
//     the host gave up on it (its purge and resend start a new frame).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zkic::emu {

inline constexpr uint8_t kRequestStart = 0xAA;
inline constexpr uint8_t kReplyStart = 0x55;
inline constexpr uint8_t kRawDataStart = 0x66;
inline constexpr uint8_t kCardCommandFlag = 0x80;

struct RequestFrame {
    std::vector<uint8_t> bytes;                     // the whole frame as received, BCC included
    uint8_t command = 0;                            // byte 1; 0x66 for a raw data frame
    bool card_command = false;                      // byte 2 was the 0x80 flag
    bool raw_data = false;                          // a 0x66 raw data frame
    std::vector<uint8_t> payload;                   // payload (raw frame: the n data bytes)
    bool check_ok = false;                          // the BCC matches
    std::chrono::steady_clock::time_point arrival;  // when its last byte arrived
};

class FrameParser {
  public:
    static constexpr size_t kMaxPayload = 4096;
    static constexpr std::chrono::milliseconds kStaleGap{500};

    // Parses `bytes`, appending every frame completed by them to `out`.
    void feed(std::span<const uint8_t> bytes, std::vector<RequestFrame>& out,
              std::chrono::steady_clock::time_point now);

    // The next frame may be a raw data frame of n data bytes (n = 0 withdraws the expectation;
    // n above kMaxPayload is ignored). A request start byte instead of 0x66 withdraws it as well.
    void expect_raw_data(size_t n);

    // Drops any partial frame and the raw-data expectation.
    void reset();

    // Bytes dropped so far: noise before a start byte, over-long headers, stale partial frames.
    size_t discarded() const { return discarded_; }

  private:
    void push(uint8_t b, std::vector<RequestFrame>& out, std::chrono::steady_clock::time_point now);
    void finish(std::vector<RequestFrame>& out, std::chrono::steady_clock::time_point now);

    std::vector<uint8_t> buffer_;  // the frame in progress
    size_t total_ = 0;             // its full length once the header is known, else 0
    bool raw_ = false;             // the frame in progress is a raw data frame
    size_t raw_expected_ = 0;
    size_t discarded_ = 0;
    std::chrono::steady_clock::time_point last_byte_{};
};

}  // namespace zkic::emu
