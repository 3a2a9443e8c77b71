// The parallel-port reader's open and its process-wide I/O address, for the layers above (the
// parallel branch of open_port, Init_45, discovery). The channel itself, its handshake and its
// limits, is platform/lpt_channel.h; send_frame and the receives reach it through the handles
// ICDEV_LPT_NIBBLE and ICDEV_LPT_BYTE.
#pragma once

#include "platform/lpt_channel.h"

namespace zkic::link {

using platform::kLptStepMs;
using platform::lpt_backend_kind;
using platform::lpt_base;
using platform::lpt_open;

}  // namespace zkic::link
