#include "link/parallel.h"

#include "zkic.h"

namespace zkic::link {
namespace {
uint16_t g_lpt_base = 0;
}

// No port-register backend yet: transfers time out, as on a machine without port access.
int32_t lpt_open(int32_t port, int32_t mode) noexcept {
    g_lpt_base = static_cast<uint16_t>(port);
    return mode == 1 ? ICDEV_LPT_BYTE : ICDEV_LPT_NIBBLE;
}

uint16_t lpt_base() noexcept {
    return g_lpt_base;
}

int16_t lpt_send(std::span<const uint8_t>) noexcept {
    return IC_ERR_TIMEOUT;
}

int16_t lpt_receive(int32_t, std::span<uint8_t>, int) noexcept {
    return IC_ERR_TIMEOUT;
}

}  // namespace zkic::link
