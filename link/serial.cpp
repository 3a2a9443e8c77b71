#include "link/serial.h"

#include "zkic.h"

namespace zkic::link {
// Placeholder until the serial channel lands.
bool is_supported_rate(int32_t) noexcept { return false; }
std::string port_path(int32_t) { return {}; }
int32_t open_port(int32_t, int32_t) noexcept { return IC_ERR_PORT; }
int32_t open_port_quick(int32_t, int32_t) noexcept { return IC_ERR_PORT; }
bool set_host_rate(int32_t, int32_t) noexcept { return false; }
int16_t close_port(int32_t) noexcept { return IC_ERR_PORT; }
}  // namespace zkic::link
