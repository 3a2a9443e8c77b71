#include "session/init_45.h"

#include "link/parallel.h"
#include "link/transport.h"
#include "reader/services.h"
#include "zkic.h"

namespace zkic::session {

// Ports, frames and pauses of the link layer below.
using namespace zkic::link;

namespace {

constexpr int kRetryPauseMs = 800;

// Two mode requests over `icdev` with a pause between them; true when one was answered.
bool ask_mode(int32_t icdev, int32_t byte_mode) noexcept {
    if (reader::set_reader_mode(icdev, byte_mode) == 0) return true;
    delay_ms(kRetryPauseMs);
    return reader::set_reader_mode(icdev, byte_mode) == 0;
}

}  // namespace

int32_t init_45(int32_t port) noexcept {
    lpt_open(port, 0);
    if (ask_mode(ICDEV_LPT_BYTE, 1)) return ICDEV_LPT_BYTE;
    delay_ms(kRetryPauseMs);
    if (ask_mode(ICDEV_LPT_NIBBLE, 0)) return ICDEV_LPT_NIBBLE;
    int16_t state = 0;
    return reader::reader_answered(reader::get_status0(ICDEV_LPT_NIBBLE, &state)) ? ICDEV_LPT_NIBBLE
                                                                                  : IC_ERR_PORT;
}

}  // namespace zkic::session

// C entry points, declared and documented in include/zkic.h.
extern "C" {

int32_t Init_45(int32_t port) {
    return zkic::session::init_45(port);
}

}  // extern "C"
