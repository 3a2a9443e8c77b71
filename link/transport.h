// Sending requests and receiving replies on either channel. The handle chooses the channel:
// ICDEV_LPT_NIBBLE and ICDEV_LPT_BYTE are the parallel-port reader, any other value a serial
// port opened by open_port.
//
// Every receive is told the capacity of the buffer it fills. A reply announcing more data than
// fits ends the receive at once with IC_ERR_LENGTH; nothing is written past the buffer, and the
// rest of the reply is thrown away by the next send.
#pragma once

#include <cstdint>
#include <span>

#include "zkic.h"

namespace zkic::link {

constexpr bool is_parallel(int32_t icdev) noexcept {
    return icdev == ICDEV_LPT_NIBBLE || icdev == ICDEV_LPT_BYTE;
}

// Receive time limits, in milliseconds, measured on the clock seam (platform/clock.h).
inline constexpr int kFirstByteMs = 2000;      // serial, recv_frame
inline constexpr int kFirstByteLongMs = 8000;  // serial and parallel, recv_frame_long
inline constexpr int kNextByteMs = 200;        // serial, every byte after the first
inline constexpr int kLptFirstByteMs = 3000;   // parallel, recv_frame and recv_frame_block

// Purges the port, then writes the frame as a whole and waits until it has left. An empty frame
// writes nothing and gives 0. Returns 0, IC_ERR_WRITE (serial; also for a handle that is no open
// port) or a parallel transfer code.
int16_t send_frame(int32_t icdev, std::span<const uint8_t> frame) noexcept;

// Receives one reply frame: first byte within 2000 ms, each further byte within 200 ms of the one
// before. When the port's read time-out for one byte (total multiplier + constant) is longer than
// a limit, that time-out is the limit instead, as a one-byte read waits that long before the
// limit is looked at (slow card operations widen it for one exchange). A byte other than 0x55
// first ends the receive at once. Returns 0, IC_ERR_READ (read failed, device gone, or a handle
// that is no open port), IC_ERR_TIMEOUT, IC_ERR_FRAME, IC_ERR_LENGTH (the buffer cannot hold the
// announced reply) or IC_ERR_BCC (the received bytes stay in the buffer).
int16_t recv_frame(int32_t icdev, std::span<uint8_t> reply) noexcept;
// As recv_frame with 8000 ms for the first byte.
int16_t recv_frame_long(int32_t icdev, std::span<uint8_t> reply) noexcept;
// Whole-block receive: one timed read of the 4 header bytes, then one of the rest, each bounded by
// the port's read time-outs alone (total multiplier x count + constant, interval between bytes).
// A read that ends short gives IC_ERR_TIMEOUT; other codes as recv_frame.
int16_t recv_frame_block(int32_t icdev, std::span<uint8_t> reply) noexcept;

enum class Receive { Standard, Long, Block };

// The receive of that kind: recv_frame, recv_frame_long or recv_frame_block.
int16_t receive(int32_t icdev, std::span<uint8_t> reply, Receive kind) noexcept;

// One command: send_frame, the receive, the reply status rule. Returns 0 (reply data available
// through reply_data(reply)), a transport code, or -s for a reply status s.
int16_t exchange(int32_t icdev, std::span<const uint8_t> request, std::span<uint8_t> reply,
                 Receive kind = Receive::Standard) noexcept;

// Pauses at least `ms` milliseconds (nothing for 0 or less) on the clock seam of platform/clock.h:
// the monotonic clock, or the time base a test installed.
void delay_ms(int ms) noexcept;

}  // namespace zkic::link
