// Sending requests and receiving replies on any channel (platform/channel.h). The handle names
// the channel, chosen when its port was opened: ICDEV_LPT_NIBBLE and ICDEV_LPT_BYTE are the
// parallel-port reader, any other value a serial port opened by open_port.
//
// Every receive is told the capacity of the buffer it fills. A reply announcing more data than
// fits ends the receive at once with IC_ERR_LENGTH; nothing is written past the buffer, and the
// rest of the reply is thrown away by the next send.
//
// How long a reader is given, by the line it is on:
//   serial line     first byte 2000 ms (recv_frame_long: 8000 ms), each further byte 200 ms after
//                   the one before. A byte's wait is never shorter than the line's read time-out
//                   for one byte (total multiplier + constant: 150 to 600 ms by the rate, set
//                   when the port was opened), since an unanswered read of the line waits that
//                   long before the limit is looked at. recv_frame_block reads under the line's
//                   read time-outs alone.
//   parallel port   a 1 ms pause, then the first handshake step of the first byte 3000 ms
//                   (recv_frame_long: 8000 ms), every other step 800 ms.
// A command whose reader needs longer passes its own read time-outs to its exchange
// (ReadTimeouts below); nothing it does changes the port.
#pragma once

#include <cstdint>
#include <span>

#include "zkic.h"

namespace zkic::link {

// Receive time limits, in milliseconds, measured on the clock seam (platform/clock.h).
inline constexpr int kFirstByteMs = 2000;      // serial, recv_frame
inline constexpr int kFirstByteLongMs = 8000;  // serial and parallel, recv_frame_long
inline constexpr int kNextByteMs = 200;        // serial, every byte after the first
inline constexpr int kLptFirstByteMs = 3000;   // parallel, recv_frame and recv_frame_block

// An exchange's own read time-outs on a serial line, in place of the line's for its one receive:
// how long an unanswered read of the reply's first byte, and of each further byte, waits before
// the receive looks at its own limits (which still hold where they are longer). A slow card
// operation passes longer ones for its exchange. The parallel port has no read time-outs: its
// handshake steps keep their limits.
struct ReadTimeouts {
    uint32_t first_byte_ms = 0;
    uint32_t next_byte_ms = 0;
};

// Purges the port, then writes the frame as a whole and waits until it has left. An empty frame
// writes nothing and gives 0. Returns 0, IC_ERR_WRITE (serial; also for a handle that is no open
// port) or a parallel transfer code.
int16_t send_frame(int32_t icdev, std::span<const uint8_t> frame) noexcept;

// Receives one reply frame within the limits above. A byte other than 0x55 first ends the
// receive at once. Returns 0, IC_ERR_READ (read failed, device gone, or a handle that is no open
// port), IC_ERR_TIMEOUT, IC_ERR_FRAME, IC_ERR_LENGTH (the buffer cannot hold the announced reply)
// or IC_ERR_BCC (the received bytes stay in the buffer).
int16_t recv_frame(int32_t icdev, std::span<uint8_t> reply) noexcept;
// As recv_frame with 8000 ms for the first byte.
int16_t recv_frame_long(int32_t icdev, std::span<uint8_t> reply) noexcept;
// Whole-block receive: on a serial line one timed read of the 4 header bytes, then one of the
// rest, each bounded by the line's read time-outs alone (total multiplier x count + constant,
// interval between bytes); a read that ends short gives IC_ERR_TIMEOUT. On the parallel port as
// recv_frame. Other codes as recv_frame.
int16_t recv_frame_block(int32_t icdev, std::span<uint8_t> reply) noexcept;

enum class Receive { Standard, Long, Block };

// The receive of that kind: recv_frame, recv_frame_long or recv_frame_block.
int16_t receive(int32_t icdev, std::span<uint8_t> reply, Receive kind) noexcept;
// recv_frame with the exchange's own read time-outs.
int16_t receive(int32_t icdev, std::span<uint8_t> reply, const ReadTimeouts& timeouts) noexcept;

// One command: send_frame, the receive, the reply status rule. Returns 0 (reply data available
// through reply_data(reply)), a transport code, or -s for a reply status s.
int16_t exchange(int32_t icdev, std::span<const uint8_t> request, std::span<uint8_t> reply,
                 Receive kind = Receive::Standard) noexcept;
// The same with recv_frame under the exchange's own read time-outs (a slow card operation).
int16_t exchange(int32_t icdev, std::span<const uint8_t> request, std::span<uint8_t> reply,
                 const ReadTimeouts& timeouts) noexcept;

// Pauses at least `ms` milliseconds (nothing for 0 or less) on the clock seam of platform/clock.h:
// the monotonic clock, or the time base a test installed.
void delay_ms(int ms) noexcept;

}  // namespace zkic::link
