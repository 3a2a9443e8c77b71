// Opening the parallel-port reader of the flash card and finding its reply mode.
#pragma once

#include <cstdint>

namespace zkic::session {

// Opens the parallel reader at I/O address `port` (any value; its low 16 bits become the port
// address) and asks it for byte mode, then nibble mode, each up to twice with 800 ms pauses
// between the requests, and finally for its status in nibble mode. A reader may answer a mode
// change still in the mode it was in, which is why every request is made twice. Returns
// ICDEV_LPT_BYTE, ICDEV_LPT_NIBBLE, or IC_ERR_PORT when nothing answered.
int32_t init_45(int32_t port) noexcept;

}  // namespace zkic::session
