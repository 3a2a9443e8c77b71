/*
 * Changes only the rate fields of a descriptor's termios2, keeping its other settings, and judges
 * success by the output rate read back.
 */
#include "platform/serial_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace zkic::platform {
namespace {

struct RateConstant {
    uint32_t baud;
    unsigned constant;
};

constexpr RateConstant kRates[] = {
    {1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

}  // namespace

bool set_line_rate(int fd, uint32_t baud) noexcept {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    // A rate outside kRates, such as 28800, keeps BOTHER, so the kernel takes the number from
    // c_ospeed.
    unsigned code = BOTHER;
    for (const RateConstant& r : kRates)
        if (r.baud == baud) code = r.constant;
    // With the input-rate bits left at zero, input follows the output rate.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= code;
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    if (ioctl(fd, TCSETS2, &t) != 0) return false;
    auto now = line_rate(fd);
    return now && *now == baud;
}

std::optional<uint32_t> line_rate(int fd) noexcept {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) return std::nullopt;
    return t.c_ospeed;
}

}  // namespace zkic::platform
