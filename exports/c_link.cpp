// C entry points of the reader link: checksums and closing a handle.
#include <span>

#include "link/frame.h"
#include "link/serial.h"
#include "zkic.h"

extern "C" {

int16_t cr_bcc(int16_t len, const uint8_t* data) {
    if (len <= 0 || !data) return 0;
    return zkic::link::xor_of({data, static_cast<size_t>(len)});
}

int16_t ck_bcc(int16_t len, const uint8_t* data) {
    if (len <= 0 || !data) return 0;
    return zkic::link::xor_of({data, static_cast<size_t>(len)}) == 0 ? 0 : 118;
}

int16_t ic_exit(int32_t icdev) {
    return zkic::link::close_port(icdev);
}
int16_t usb_ic_exit(int32_t icdev) __attribute__((alias("ic_exit")));

}  // extern "C"
