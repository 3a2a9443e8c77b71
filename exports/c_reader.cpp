// C entry points of the reader's own commands.
#include <cstring>

#include "reader/services.h"
#include "zkic.h"

namespace r = zkic::reader;

extern "C" {

// Reader commands are passed on to zkic::reader unchanged, and the r:: prefix stops each entry
// from calling itself. lib_ver is the exception: it answers from a constant, without a handle.
int16_t get_status0(int32_t icdev, int16_t* state) {
    return r::get_status0(icdev, state);
}
int16_t get_status(int32_t icdev, int16_t* state) {
    return r::get_status(icdev, state);
}
int16_t get_status_DPEx(int32_t icdev, int32_t slot, int16_t* flag) {
    return r::get_status_DPEx(icdev, slot, flag);
}
int16_t srd_ver(int32_t icdev, int16_t len, uint8_t* buf) {
    return r::srd_ver(icdev, len, buf);
}
int16_t set_baud(int32_t icdev, int32_t baud) {
    return r::set_baud(icdev, baud);
}
int16_t setsc_md(int32_t icdev, int16_t mode) {
    return r::setsc_md(icdev, mode);
}
int16_t dv_beep(int32_t icdev, int16_t t) {
    return r::dv_beep(icdev, t);
}
int16_t auto_pull(int32_t icdev) {
    return r::auto_pull(icdev);
}
int16_t turn_on(int32_t icdev) {
    return r::turn_on(icdev);
}
int16_t turn_off(int32_t icdev) {
    return r::turn_off(icdev);
}

int16_t lib_ver(uint8_t* buf) {
    static constexpr char kVersion[] = "VKTQ###DRVSFT-V1.20";
    // The text has 19 characters and its terminating zero makes 20, all of which are copied, so a
    // caller's buffer needs 20 bytes. A longer text fails to compile here instead of overrunning
    // such buffers.
    static_assert(sizeof kVersion == 20);
    if (buf) std::memcpy(buf, kVersion, sizeof kVersion);
    return 0;
}

}  // extern "C"

#include "reader/code_table.h"

extern "C" int16_t set_code(int16_t row, int16_t count, int16_t len, const uint8_t* codes) {
    return zkic::reader::set_code(row, count, len, codes);
}
