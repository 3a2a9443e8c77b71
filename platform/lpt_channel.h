// The parallel channel (platform/channel.h): the parallel-port reader's handshake on the port
// registers, for the handles ICDEV_LPT_NIBBLE and ICDEV_LPT_BYTE, and the process-wide port
// address.
//
// Registers: data at base, status at base + 1, control at base + 2. Status bit 7 is the reader's
// handshake line; in nibble mode status bits 3 to 6 carry four bits of a reply byte. Requests are
// always written eight bits at a time on the data lines; replies come four bits at a time
// (nibble mode, handle 6666) or eight bits at a time on the data lines turned to input (byte
// mode, handle 8888 and every other handle). Control values written:
//   0x0D idle before a request and after each request byte was taken
//   0x0F a request byte is on the data lines
//   0x26 / 0x24  nibble mode: ask for the next nibble / acknowledge it (0x24 is also the idle
//                state after an open and after every time-out)
//   0x27 / 0x25  byte mode: ask for the next byte / acknowledge it
//
// Every handshake step has a limit: 800 ms, except the first step of a byte the channel is asked
// to read, which ends by the read's deadline (the link gives the first byte of a reply 3000 ms,
// or 8000 ms for the long receive, and each further byte 800 ms). A step over its limit writes
// 0x24 to control and ends the transfer as a time-out (IC_ERR_TIMEOUT; a read gives 0); the
// failing byte ends the whole send or receive. A register access that fails
// (platform/lpt_port.h) ends the transfer at the next wait, without waiting for the line:
// IC_ERR_WRITE while sending, IC_ERR_READ (a read gives -1) while receiving, control back to
// 0x24 as after a time-out. The first byte of a reply is read carefully: every control value
// written three times, every data value read three times (the last counts), and each wait needs
// three consecutive status reads that agree. A write sends the whole frame (control 0x0D, data
// 0xFF, then every byte); a purge does nothing, a rate cannot be set, and a close leaves the
// port as it is.
//
// Waiting for the handshake line polls without pause for the first 200 microseconds of a step
// (a live reader answers within them), then every 50 microseconds up to 10 ms into the step,
// then once per millisecond: a dead reader costs about a thousand short wake-ups per second. The
// limits are measured and the pauses taken on the clock seam (platform/clock.h).
//
// The port registers are reached through the process's attached port (platform/lpt_port.h),
// attached when the port is opened. The channel find_channel hands out holds it, so a send or a
// receive works with one port from start to end, and an open at another address in another
// thread never frees it under a transfer. Without a port, every transfer is a time-out at once.
// The I/O address is process-wide, as the port.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/channel.h"

namespace zkic::platform {

inline constexpr int kLptStepMs = 800;  // every handshake step but the first of a reply

// Opens the parallel reader at I/O address `port` (control 0x24, data 0xFF) and returns
// ICDEV_LPT_BYTE when `mode` is 1, else ICDEV_LPT_NIBBLE. Always succeeds; only the low 16 bits
// of `port` are used. Nothing is sent to the reader.
int32_t lpt_open(int32_t port, int32_t mode) noexcept;

// The I/O address of the last parallel open (0 before the first).
uint16_t lpt_base() noexcept;

// The backend serving the port: "ppdev", "direct", "none", or what a port a test installed
// calls itself ("simulated").
std::string_view lpt_backend_kind() noexcept;

// The parallel channel for `handle` (ICDEV_LPT_NIBBLE: replies in nibble mode; any other: byte
// mode), holding the attached port and the address; for find_channel.
Channel parallel_channel(int32_t handle) noexcept;

// The single byte transfers, on the attached port. Each returns 0, IC_ERR_TIMEOUT, or the I/O
// error of a failed register access (IC_ERR_WRITE for lpt_write_byte, IC_ERR_READ for the
// reads). lpt_read_first_byte reads with the care of a reply's first byte, its first step
// within `first_limit_ms`.
int16_t lpt_write_byte(uint8_t b) noexcept;
int16_t lpt_read_byte(int32_t icdev, uint8_t& out) noexcept;
int16_t lpt_read_first_byte(int32_t icdev, uint8_t& out, int first_limit_ms) noexcept;

}  // namespace zkic::platform
