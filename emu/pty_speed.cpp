/*
 * Reads a pty's output speed through termios2, which holds it as a plain number.
 */
#include "emu/pty_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace zkic::emu {

uint32_t host_speed(int master_fd) {
    struct termios2 settings {};
    if (::ioctl(master_fd, TCGETS2, &settings) != 0) return 0;
    return settings.c_ospeed;
}

}  // namespace zkic::emu
