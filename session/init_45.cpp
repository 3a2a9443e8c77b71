#include "session/init_45.h"

#include "link/parallel.h"
#include "link/transport.h"
#include "reader/services.h"
#include "session/discovery.h"
#include "zkic.h"

namespace zkic::session {

// Ports, frames and pauses of the link layer below.
using namespace zkic::link;

namespace {

constexpr int kRetryPauseMs = 800;

// Two mode requests over `icdev` with a pause between them; true when one was answered.
bool ask_mode(uint16_t address, int32_t icdev, int32_t byte_mode) noexcept {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) delay_ms(kRetryPauseMs);
        const int16_t s = reader::set_reader_mode(icdev, byte_mode);
        report::parallel_request(address, byte_mode, true, s);
        if (s == 0) return true;
    }
    return false;
}

int32_t answered_in(uint16_t address, int32_t mode, int32_t icdev) noexcept {
    report::parallel_found(address, mode);
    return report::finish(icdev);
}

}  // namespace

int32_t init_45(int32_t port) noexcept {
    report::begin(report::Call::init_45, port);
    lpt_open(port, 0);
    const uint16_t address = lpt_base();
    if (ask_mode(address, ICDEV_LPT_BYTE, 1)) return answered_in(address, 1, ICDEV_LPT_BYTE);
    delay_ms(kRetryPauseMs);
    if (ask_mode(address, ICDEV_LPT_NIBBLE, 0)) return answered_in(address, 0, ICDEV_LPT_NIBBLE);
    int16_t state = 0;
    const int16_t s = reader::get_status0(ICDEV_LPT_NIBBLE, &state);
    report::parallel_request(address, 0, false, s);
    if (reader::reader_answered(s)) return answered_in(address, 0, ICDEV_LPT_NIBBLE);
    return report::finish(IC_ERR_PORT);
}

}  // namespace zkic::session

// C entry points, declared and documented in include/zkic.h.
extern "C" {

int32_t Init_45(int32_t port) {
    return zkic::session::init_45(port);
}

}  // extern "C"
