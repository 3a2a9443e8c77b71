// C entry points of reader discovery. A port argument is narrowed to its 16-bit value here, once
// (link/serial.h: port_argument).
#include "link/discovery.h"
#include "link/serial.h"
#include "zkic.h"

namespace l = zkic::link;

extern "C" {

int32_t ic_init(int32_t port, int32_t baud) {
    return l::ic_init(l::port_argument(port), baud);
}
int32_t auto_init(int32_t port, int32_t baud) {
    return l::auto_init(l::port_argument(port), baud);
}
int32_t usb_ic_init(void) {
    return l::usb_ic_init();
}
int32_t usb_auto_init(void) __attribute__((alias("usb_ic_init")));
int32_t usb_select_reader(int32_t id) {
    return l::usb_select_reader(id);
}
int16_t usb_get_reader_list(uint8_t* list, uint8_t* count) {
    return l::usb_get_reader_list(list, count);
}
int32_t chk_baud(int32_t port) {
    return l::chk_baud(l::port_argument(port));
}

}  // extern "C"
