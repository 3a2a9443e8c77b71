// The parallel-port reader: the process-wide port address and the byte transfers behind
// send_frame and the receives for the handles ICDEV_LPT_NIBBLE and ICDEV_LPT_BYTE.
#pragma once

#include <cstdint>
#include <span>

namespace zkic::link {

// Opens the parallel reader at I/O address `port` (control 0x24, data 0xFF) and returns
// ICDEV_LPT_BYTE when `mode` is 1, else ICDEV_LPT_NIBBLE. Always succeeds.
int32_t lpt_open(int32_t port, int32_t mode) noexcept;

// The I/O address of the last parallel open (0 before the first).
uint16_t lpt_base() noexcept;

// Sends a whole request frame. Returns 0 or IC_ERR_TIMEOUT.
int16_t lpt_send(std::span<const uint8_t> frame) noexcept;

// Receives a reply frame; the first handshake step may take `first_limit_ms`.
// Returns 0, IC_ERR_TIMEOUT, IC_ERR_FRAME, IC_ERR_LENGTH or IC_ERR_BCC.
int16_t lpt_receive(int32_t icdev, std::span<uint8_t> reply, int first_limit_ms) noexcept;

}  // namespace zkic::link
