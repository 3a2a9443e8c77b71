#include "link/serial.h"

#include <cstdlib>

#include "exports/alias.h"
#include "link/parallel.h"
#include "link/transport.h"
#include "platform/serial_port.h"
#include "zkic.h"

namespace zkic::link {
namespace {

constexpr int32_t kSupportedRates[] = {1200, 2400, 4800, 9600, 19200, 28800, 38400, 57600, 115200};
constexpr int32_t kParallelThreshold = 100;
constexpr int32_t kPortCount = 30;

// COM<n> without ZKIC_PORT_DIR: the classic ports first, then USB-serial adapters, where the
// discovery order looks first (it starts at COM3).
std::string builtin_device(int32_t com) {
    if (com <= 2) return "/dev/ttyS" + std::to_string(com - 1);
    if (com <= 12) return "/dev/ttyUSB" + std::to_string(com - 3);
    if (com <= 22) return "/dev/ttyACM" + std::to_string(com - 13);
    return "/dev/ttyS" + std::to_string(com - 21);
}

// The read time-out per byte depends on the rate the caller asked for, before it is checked.
uint32_t read_multiplier_for(int32_t requested) {
    if (requested == 4800) return 600;
    if (requested == 9600) return 300;
    if (static_cast<uint32_t>(requested) > 22800) return 150;
    return 200;
}

int32_t open_serial(int32_t port, int32_t baud, uint32_t read_multiplier) {
    platform::PortTimeouts timeouts;
    timeouts.read_interval_ms = 200;
    timeouts.read_total_multiplier_ms = read_multiplier;
    timeouts.read_total_constant_ms = 0;
    timeouts.write_total_multiplier_ms = 0;
    timeouts.write_total_constant_ms = 200;
    const int32_t rate = is_supported_rate(baud) ? baud : 9600;
    std::string path = port_path(port);
    return platform::serial_open(path.c_str(), static_cast<uint32_t>(rate), timeouts);
}

}  // namespace

bool is_supported_rate(int32_t baud) noexcept {
    for (int32_t r : kSupportedRates)
        if (r == baud) return true;
    return false;
}

std::string port_path(int32_t index) {
    const int32_t com = (index >= 0 && index < kPortCount) ? index + 1 : 1;
    if (const char* dir = std::getenv("ZKIC_PORT_DIR"); dir && *dir)
        return std::string(dir) + "/COM" + std::to_string(com);
    return builtin_device(com);
}

int32_t open_port(int32_t port, int32_t baud) noexcept {
    if (port > kParallelThreshold) return lpt_open(port, baud);
    return open_serial(port, baud, read_multiplier_for(baud));
}

int32_t open_port_quick(int32_t port, int32_t baud) noexcept {
    if (port > kParallelThreshold) return lpt_open(port, baud);
    return open_serial(port, baud, 200);
}

bool set_host_rate(int32_t icdev, int32_t baud) noexcept {
    if (is_parallel(icdev) || baud <= 0) return false;
    return platform::serial_set_rate(icdev, static_cast<uint32_t>(baud));
}

int16_t close_port(int32_t icdev) noexcept {
    if (is_parallel(icdev)) return 0;
    return platform::serial_close(icdev) ? 0 : IC_ERR_PORT;
}

}  // namespace zkic::link

// C entry points, declared and documented in include/zkic.h.
extern "C" {

int16_t ic_exit(int32_t icdev) {
    return zkic::link::close_port(icdev);
}
ZKIC_ALIAS(usb_ic_exit, ic_exit);

int32_t zkic_open_port(int32_t port, int32_t baud) {
    return zkic::link::open_port(port, baud);
}

}  // extern "C"
