// C entry points of the library's own extensions.
#include <cstdio>

#include "link/discovery.h"
#include "link/serial.h"
#include "link/status.h"
#include "zkic.h"

extern "C" {

const char* zkic_strerror(int32_t status) {
    // A value that is no library code is described in a per-thread buffer, so the text stays
    // valid until this thread's next call.
    thread_local char text[160];
    const char* name = zkic::link::status_name(status);
    const char* message = zkic::link::status_message(status);
    if (name && message)
        std::snprintf(text, sizeof text, "%s (%d): %s", name, static_cast<int>(status), message);
    else if (status < 0 && status >= -255)
        std::snprintf(text, sizeof text, "reader status 0x%02X (%d)",
                      static_cast<unsigned>(-status), static_cast<int>(status));
    else
        std::snprintf(text, sizeof text, "status %d", static_cast<int>(status));
    return text;
}

const char* zkic_version(void) {
    return ZKIC_VERSION_TEXT;
}

int32_t zkic_open_port(int32_t port, int32_t baud) {
    return zkic::link::open_port(zkic::link::port_argument(port), baud);
}

int32_t zkic_discovery_report(char* buf, int32_t size) {
    return zkic::link::discovery_report(buf, size);
}

}  // extern "C"
