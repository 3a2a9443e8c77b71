#include "link/serial.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "exports/alias.h"
#include "link/parallel.h"
#include "platform/channel.h"
#include "platform/serial_port.h"
#include "zkic.h"

namespace zkic::link {
namespace {

#define ZKIC_RATE_BAUD_(baud, code) baud,
constexpr int32_t kSupportedRates[] = {ZKIC_RATES(ZKIC_RATE_BAUD_)};
#undef ZKIC_RATE_BAUD_

// COM<n> without ZKIC_PORT_DIR: the classic ports first, then USB-serial adapters, where the
// discovery order looks first (it starts at COM3).
struct BuiltinRange {
    int first_com;
    int last_com;
    const char* device;
    int first_number;
};
// The rows cover COM1 to COM30 without overlap. The last one starts at number 2 because ttyS0 and
// ttyS1 belong to COM1 and COM2: COM25 gives 2 + 25 - 23, /dev/ttyS4.
constexpr BuiltinRange kBuiltinDevices[] = {
    {1, 2, "/dev/ttyS", 0},
    {3, 12, "/dev/ttyUSB", 0},
    {13, 22, "/dev/ttyACM", 0},
    {23, 30, "/dev/ttyS", 2},
};

// The read time-out per byte depends on the rate the caller asked for, before it is checked.
uint32_t read_multiplier_for(int32_t requested) {
    if (requested == 4800) return 600;
    if (requested == 9600) return 300;
    // Compared as unsigned, so a negative rate counts as a fast one and gets 150, while 0, 1200
    // and 19200 fall through to 200.
    if (static_cast<uint32_t>(requested) > 22800) return 150;
    return 200;
}

int32_t open_serial_path(const char* path, int32_t baud, uint32_t read_multiplier, int* error) {
    platform::PortTimeouts timeouts;
    timeouts.read_interval_ms = 200;
    timeouts.read_total_multiplier_ms = read_multiplier;
    timeouts.read_total_constant_ms = 0;
    timeouts.write_total_multiplier_ms = 0;
    timeouts.write_total_constant_ms = 200;
    // The multiplier does not follow this fallback: a request for 14400 opens at 9600 but keeps
    // the 200 chosen for 14400, not 300.
    const int32_t rate = is_supported_rate(baud) ? baud : 9600;
    return platform::serial_open(path, static_cast<uint32_t>(rate), timeouts, error);
}

int32_t open_serial(int16_t port, int32_t baud, uint32_t read_multiplier, int* error) {
    const PortPath path = port_path(port);
    // A truncated path could name a different file, so it is refused before anything is opened.
    if (!path.fits()) {
        if (error) *error = ENAMETOOLONG;
        return IC_ERR_PORT;
    }
    return open_serial_path(path.text, baud, read_multiplier, error);
}

int32_t open_parallel(int16_t port, int32_t mode, int* error) {
    if (error) *error = 0;
    platform::forget_last_open();
    return lpt_open(port, mode);
}

}  // namespace

bool is_supported_rate(int32_t baud) noexcept {
    for (int32_t r : kSupportedRates)
        if (r == baud) return true;
    return false;
}

int port_com_number(int16_t index) noexcept {
    return (index >= 0 && index < kPortCount) ? index + 1 : 1;
}

PortPath port_path(int16_t index) noexcept {
    PortPath path;
    const int com = port_com_number(index);
    int n = -1;
    if (const char* dir = std::getenv("ZKIC_PORT_DIR"); dir && *dir) {
        n = std::snprintf(path.text, sizeof path.text, "%s/COM%d", dir, com);
    } else {
        for (const BuiltinRange& r : kBuiltinDevices)
            if (com >= r.first_com && com <= r.last_com)
                n = std::snprintf(path.text, sizeof path.text, "%s%d", r.device,
                                  r.first_number + com - r.first_com);
    }
    // snprintf returns the length the whole path needs, so a path that was cut gives sizeof text
    // or more and fits() is false. A negative result is stored as sizeof text to fail the same
    // test.
    path.length = n < 0 ? sizeof path.text : static_cast<size_t>(n);
    return path;
}

int32_t open_port(int16_t port, int32_t baud, int* error) noexcept {
    if (port > kParallelThreshold) return open_parallel(port, baud, error);
    return open_serial(port, baud, read_multiplier_for(baud), error);
}

int32_t open_port_quick(int16_t port, int32_t baud, int* error) noexcept {
    if (port > kParallelThreshold) return open_parallel(port, baud, error);
    return open_serial(port, baud, 200, error);
}

int32_t open_path(const char* path, int32_t baud, int* error) noexcept {
    return open_serial_path(path, baud, read_multiplier_for(baud), error);
}

bool set_host_rate(int32_t icdev, int32_t baud) noexcept {
    if (baud <= 0) return false;
    return platform::channel_set_rate(icdev, static_cast<uint32_t>(baud));
}

int16_t close_port(int32_t icdev) noexcept {
    return platform::channel_close(icdev) ? 0 : IC_ERR_PORT;
}

}  // namespace zkic::link

// C entry points, declared and documented in include/zkic.h.
extern "C" {

int16_t ic_exit(int32_t icdev) {
    return zkic::link::close_port(icdev);
}
ZKIC_ALIAS(usb_ic_exit, ic_exit);

}  // extern "C"
