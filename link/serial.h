// Serial ports: opening by port index, the port time-outs, closing.
#pragma once

#include <cstdint>
#include <string>

namespace zkic::link {

// Rates the reader understands; any other requested rate opens the port at 9600.
bool is_supported_rate(int32_t baud) noexcept;

// The device path of port index `index` (see the README for the table and ZKIC_PORT_DIR).
std::string port_path(int32_t index);

// Opens a port index at a rate and returns the handle, or IC_ERR_PORT_BUSY / IC_ERR_PORT.
// A port argument above 100 opens the parallel-port reader at that I/O address instead
// (`baud` 1: byte-mode handle, anything else: nibble-mode handle).
int32_t open_port(int32_t port, int32_t baud) noexcept;
// As open_port with the shorter read time-out (200 ms per byte whatever the rate) used by the
// rate search and the automatic rate change.
int32_t open_port_quick(int32_t port, int32_t baud) noexcept;

// Changes the host side's rate of an open serial handle (no command is sent). Returns false when
// the port refuses it.
bool set_host_rate(int32_t icdev, int32_t baud) noexcept;

// Closes a handle: 0, or IC_ERR_PORT. Parallel-port handles are left alone and give 0.
int16_t close_port(int32_t icdev) noexcept;

}  // namespace zkic::link
