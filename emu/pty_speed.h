// The host side's line speed as the pty master sees it. Kept apart from every file that includes
// <termios.h>, because the kernel's termios2 header clashes with it.
#pragma once

#include <cstdint>

namespace zkic::emu {

// The output speed the slave side of the pty behind `master_fd` is configured for, in baud (the
// master reports the slave's termios), or 0 when it cannot be read.
uint32_t host_speed(int master_fd);

}  // namespace zkic::emu
