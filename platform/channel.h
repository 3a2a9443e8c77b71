// The channel under the link: the one seam between the frames of link/ and the ports of this
// layer. A channel writes bytes, reads bytes until a deadline, throws away what waits, sets the
// line's rate and closes; frames, limits and retries live above it. Three implementations:
//   tty       a local serial device (termios/termios2, poll): platform/serial_port.cpp
//   network   a serial port served over TCP, raw or RFC 2217: platform/net_port.cpp
//   parallel  the parallel-port reader's handshake on the port registers: platform/lpt_channel.cpp
// Which one serves a handle is decided once, when the port is opened (a path that is a regular
// file names a network port), and kept with the handle in the table of open channels. The two
// parallel handles ICDEV_LPT_NIBBLE and ICDEV_LPT_BYTE name the parallel channel by their value,
// opened or not, as the process has one parallel port.
//
// Nothing here is changed by an exchange: a serial line's time-outs are set when it is opened,
// and a command that needs longer waits passes its own to the receive (link/transport.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/clock.h"

namespace zkic::platform {

// A serial line's time-outs, in the reader's original port model: a read of n bytes may take at
// most read_total_multiplier_ms * n + read_total_constant_ms (no total limit when both are 0),
// and at most read_interval_ms between two bytes once the first has arrived (0: no interval
// limit); a write of n bytes at most write_total_multiplier_ms * n + write_total_constant_ms,
// plus the time the bytes need on the wire.
struct PortTimeouts {
    uint32_t read_interval_ms = 0;
    uint32_t read_total_multiplier_ms = 0;
    uint32_t read_total_constant_ms = 0;
    uint32_t write_total_multiplier_ms = 0;
    uint32_t write_total_constant_ms = 0;
};

// At most this many serial ports (local and network) are open at once per process; a further
// open fails.
inline constexpr size_t kMaxOpenPorts = 256;

// What a channel runs on. The link gives a reader other limits on each (link/transport.cpp).
enum class Line : uint8_t { Serial, Parallel };

struct Channel;

// The operations of one kind of channel. Each takes the caller's copy of the channel (from
// find_channel), so a call never looks the handle up again and never holds a lock.
struct ChannelOps {
    Line line;
    // Writes all of `bytes` and waits until they have left the port. Returns 0, IC_ERR_WRITE
    // (the line refused the bytes, failed or went away, or its write time-out passed) or
    // IC_ERR_TIMEOUT (parallel: the reader did not take a byte within its handshake limit).
    // An empty write sends nothing on a serial line (the parallel port still goes idle).
    int16_t (*write)(const Channel& ch, std::span<const uint8_t> bytes) noexcept;
    // Waits until bytes arrive or `deadline` passes, then reads what is there, at most
    // dst.size() (the parallel port moves one byte per read). `reply_start` marks the first
    // byte of a reply, which the parallel port reads with extra care. Returns the count, 0 when
    // the deadline passed first, or -1 when the line failed or went away.
    ssize_t (*read)(const Channel& ch, std::span<uint8_t> dst, TimePoint deadline,
                    bool reply_start) noexcept;
    // Throws away whatever waits in both directions.
    void (*purge)(const Channel& ch) noexcept;
    // Sets the line's rate and confirms it; false when the line refuses it or has no rate.
    bool (*set_rate)(const Channel& ch, uint32_t baud) noexcept;
    // The rate the line reports (std::nullopt: none).
    std::optional<uint32_t> (*rate)(const Channel& ch) noexcept;
    // Gives the line back (a tty gets its earlier terminal settings back). False when it failed.
    bool (*close)(const Channel& ch) noexcept;
};

// One open channel, as find_channel hands it out: the caller's copy for one call.
struct Channel {
    int32_t handle = -1;
    const ChannelOps* ops = nullptr;  // nullptr: the handle names no open channel
    uint32_t baud = 0;                // the rate the line was last set to (serial)
    PortTimeouts timeouts;            // set at the open, never changed (serial)
    // What the implementation keeps alive for the call: the network connection, the parallel
    // port's register backend. A close in another thread never frees it under the call.
    std::shared_ptr<void> state;
    uint16_t io_base = 0;  // parallel: the port's I/O address

    explicit operator bool() const noexcept { return ops != nullptr; }
};

// The channel `handle` names: a copy of the table's entry for a serial port opened as
// `handle`, the parallel channel for ICDEV_LPT_NIBBLE and ICDEV_LPT_BYTE, or an empty Channel
// (no ops) for any other value. Takes the table's lock for the copy only; allocates nothing.
Channel find_channel(int32_t handle) noexcept;

// Enters an opened serial port (handle, ops, rate, time-outs, state) into the table. False when
// kMaxOpenPorts are open; the caller then closes it again.
bool add_channel(const Channel& ch) noexcept;

// Takes `handle` out of the table and closes it. False when it names no open channel or the
// close failed. A parallel handle is left as it is and gives true.
bool channel_close(int32_t handle) noexcept;

// Sets the line's rate (and remembers it for the write time-outs). False when the line refuses
// it, or `handle` names no serial line.
bool channel_set_rate(int32_t handle, uint32_t baud) noexcept;
std::optional<uint32_t> channel_rate(int32_t handle) noexcept;

// Cap of a timed read whose total time-outs are both 0 (which would otherwise wait for ever).
inline constexpr int64_t kUnboundedReadCapMs = 60000;

// Reads dst.size() bytes from a serial line under its read time-outs (PortTimeouts above): one
// read in the original port model. Returns the count read (fewer when a time-out ended the read) or
// -1 on a failure or hang-up.
ssize_t read_timed(const Channel& ch, std::span<uint8_t> dst) noexcept;

// Milliseconds for `bytes` bytes on the wire at `baud` (10 bits a byte), rounded up.
int64_t wire_ms(size_t bytes, uint32_t baud) noexcept;

// When a write of `bytes` bytes must have ended: the write time-outs plus the time on the wire.
TimePoint write_deadline(const Channel& ch, size_t bytes) noexcept;

}  // namespace zkic::platform
