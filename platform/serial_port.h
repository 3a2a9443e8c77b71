// Opening serial ports on Linux: a local device (the tty channel: exclusive open, raw 8N1
// configuration, rate changes with 28800 included, purging, whole-frame writes and poll-based
// reads) or, when the path is a regular file, a port served over the network
// (platform/net_port.h). Either is entered into the table of open channels
// (platform/channel.h) with its operations, its rate and its time-outs; everything after the open
// goes through the channel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/channel.h"

namespace zkic::platform {

// Opens `path` for reading and writing, takes it exclusively (flock: TIOCEXCL alone does not stop
// root), sets raw mode, 8 data bits, no parity, one stop bit, no software flow control and
// `baud`, and keeps `timeouts` as the line's time-outs. Returns the descriptor (positive, never
// 0, 6666 or 8888), IC_ERR_PORT_BUSY when another open holds the port (its flock, or a terminal
// another program put in exclusive mode), or IC_ERR_PORT for every other failure (missing
// device, no permission, not a terminal, rate). When `error` is given it receives the errno of
// the call that failed (EBUSY or EWOULDBLOCK for a busy port, EMFILE when kMaxOpenPorts are
// open), or 0 on success.
// A path that is a regular file is an entry file naming a port served over the network: the
// port is opened through platform/net_port.h, and its channel then works alike.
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

}  // namespace zkic::platform
