// Serial ports on Linux: exclusive open, raw 8N1 configuration, rate changes (28800 included),
// the per-port read and write time-outs, purging, whole-frame writes and poll-based reads. A port
// may also be one served over the network (platform/net_port.h), behind the same functions.
//
// Time-outs follow the reader's original port model: a read of n bytes may take at most
// total_multiplier_ms * n + total_constant_ms (no total limit when both are 0), and at most
// interval_ms between two bytes once the first has arrived (0: no interval limit). The table of
// open ports keeps them per port, with the terminal settings to restore on close.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>

#include "platform/clock.h"

namespace zkic::platform {

struct PortTimeouts {
    uint32_t read_interval_ms = 0;
    uint32_t read_total_multiplier_ms = 0;
    uint32_t read_total_constant_ms = 0;
    uint32_t write_total_multiplier_ms = 0;
    uint32_t write_total_constant_ms = 0;
};

// At most this many serial ports are open at once per process; a further open fails.
inline constexpr size_t kMaxOpenPorts = 256;

// Opens `path` for reading and writing, takes it exclusively (flock: TIOCEXCL alone does not stop
// root), sets raw mode, 8 data bits, no parity, one stop bit, no software flow control and
// `baud`. Returns the descriptor (positive, never 0, 6666 or 8888), IC_ERR_PORT_BUSY when another
// open holds the port (its flock, or a terminal another program put in exclusive mode), or
// IC_ERR_PORT for every other failure (missing device, no permission, not a terminal, rate).
// When `error` is given it receives the errno of the call that failed (EBUSY or EWOULDBLOCK for a
// busy port, EMFILE when kMaxOpenPorts are open), or 0 on success.
// A path that is a regular file is an entry file naming a port served over the network: the
// port is opened through platform/net_port.h, and every function below then works on it alike.
int32_t serial_open(const char* path, uint32_t baud, const PortTimeouts& timeouts,
                    int* error = nullptr) noexcept;

// The calling thread's last serial_open, kept by the open itself: the errno of the call that
// failed, taken right after that call (0 when the open succeeded), and for a port served over the
// network the endpoint it was to reach, as "HOST:PORT" ("[::1]:7003" for an IPv6 address; empty
// for a local device, and when the entry file named none).
inline constexpr size_t kEndpointTextCap = 264;  // a host of 255 bytes, brackets and ":65535"
struct OpenOutcome {
    int error = 0;
    char endpoint[kEndpointTextCap] = {};
};
const OpenOutcome& last_open() noexcept;
// Forgets the thread's last serial_open (an open of another kind of port succeeded since).
void forget_last_open() noexcept;

// Restores the port's terminal settings and closes it. False when `fd` is no open port of ours.
bool serial_close(int32_t fd) noexcept;

bool is_open_port(int32_t fd) noexcept;

// Sets the rate and reads it back; false when the port refuses it or reports another rate.
bool serial_set_rate(int32_t fd, uint32_t baud) noexcept;
std::optional<uint32_t> serial_rate(int32_t fd) noexcept;

bool serial_get_timeouts(int32_t fd, PortTimeouts& out) noexcept;
bool serial_set_timeouts(int32_t fd, const PortTimeouts& timeouts) noexcept;

// Throws away whatever waits in both directions.
void serial_purge(int32_t fd) noexcept;

// Writes all bytes (bounded by the port's write time-outs), then waits, bounded by the time the
// bytes need on the wire, until they have left. False when the write fails or times out.
bool serial_write(int32_t fd, std::span<const uint8_t> bytes) noexcept;

// Waits until data arrive or `deadline` passes, then reads what is there (at most dst.size()).
// Returns the byte count, 0 when the deadline passed first, or -1 when the read failed or the
// device went away (hang-up).
ssize_t serial_read_some(int32_t fd, std::span<uint8_t> dst, TimePoint deadline) noexcept;

// Cap of a timed read whose total time-outs are both 0 (which would otherwise wait for ever).
inline constexpr int64_t kUnboundedReadCapMs = 60000;

// Reads dst.size() bytes under the port's read time-outs. Returns the count read (fewer when a
// time-out ended the read) or -1 on a failure or hang-up.
ssize_t serial_read_timed(int32_t fd, std::span<uint8_t> dst) noexcept;

}  // namespace zkic::platform
