// Serial ports: the port argument, opening by port index, the port time-outs, closing.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zkic::link {

// A port argument is a 16-bit signed value passed in 32 bits: only its low 16 bits decide, read
// as int16_t. So 65539 is index 3 (COM4); a value whose low 16 bits are 0x8000 or more is a
// negative index, which names COM1; and 0x10378 is 888, above 100: the parallel address 0x378.
// The C entries that take a port (ic_init, auto_init, chk_baud, zkic_open_port) narrow it here
// once; everything below them takes the int16_t.
constexpr int16_t port_argument(int32_t port) noexcept {
    return static_cast<int16_t>(port);
}

// A port argument above this is a parallel-port I/O address (chk_baud: from this on).
inline constexpr int16_t kParallelThreshold = 100;
inline constexpr int16_t kPortCount = 30;

// Rates the reader understands; any other requested rate opens the port at 9600.
bool is_supported_rate(int32_t baud) noexcept;

// A device path in fixed storage, so that opening a port allocates nothing.
struct PortPath {
    char text[PATH_MAX] = {};
    size_t length = 0;  // the whole path's length, even when it did not fit
    bool fits() const noexcept { return length < sizeof text; }
    std::string_view view() const noexcept { return {text, fits() ? length : sizeof text - 1}; }
};

// The device path of port index `index`: COM<index+1> for 0 to 29, COM1 for every other index;
// $ZKIC_PORT_DIR/COM<n> when ZKIC_PORT_DIR is set, else the built-in table (see the README).
PortPath port_path(int16_t index) noexcept;
// "COM<n>" of port index `index`, by the same rule.
int port_com_number(int16_t index) noexcept;

// Opens a port index at a rate and returns the handle, or IC_ERR_PORT_BUSY / IC_ERR_PORT; `error`
// (when given) receives the errno of the failed call, 0 on success and for parallel opens.
// A port argument above 100 opens the parallel-port reader at that I/O address instead
// (`baud` 1: byte-mode handle, anything else: nibble-mode handle).
int32_t open_port(int16_t port, int32_t baud, int* error = nullptr) noexcept;
// As open_port with the shorter read time-out (200 ms per byte whatever the rate) used by the
// rate search and the automatic rate change.
int32_t open_port_quick(int16_t port, int32_t baud, int* error = nullptr) noexcept;

// Opens the serial device at `path` (or the remote port its entry file names) as open_port opens
// a port index: the read time-out by the requested rate, an unsupported rate as 9600.
int32_t open_path(const char* path, int32_t baud, int* error = nullptr) noexcept;

// Changes the host side's rate of an open serial handle (no command is sent). Returns false when
// the port refuses it.
bool set_host_rate(int32_t icdev, int32_t baud) noexcept;

// Closes a handle: 0, or IC_ERR_PORT. Parallel-port handles are left alone and give 0.
int16_t close_port(int32_t icdev) noexcept;

}  // namespace zkic::link
