#include "link/transport.h"

namespace zkic::link {
// Placeholder until the serial channel lands.
int16_t send_frame(int32_t, std::span<const uint8_t>) noexcept { return IC_ERR_WRITE; }
int16_t recv_frame(int32_t, std::span<uint8_t>) noexcept { return IC_ERR_READ; }
int16_t recv_frame_long(int32_t, std::span<uint8_t>) noexcept { return IC_ERR_READ; }
int16_t recv_frame_block(int32_t, std::span<uint8_t>) noexcept { return IC_ERR_READ; }
int16_t exchange(int32_t, std::span<const uint8_t>, std::span<uint8_t>, Receive) noexcept {
    return IC_ERR_READ;
}
void delay_ms(int) noexcept {}
}  // namespace zkic::link
