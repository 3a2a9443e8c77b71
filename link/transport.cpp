#include "link/transport.h"

#include <algorithm>
#include <cstdint>

#include "link/frame.h"
#include "link/trace.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/lpt_channel.h"

namespace zkic::link {
namespace {

// How long a reader is given for its reply on each kind of line (see the header).
struct LineLimits {
    int pause_before_ms;     // before a receive starts
    int first_byte_ms;       // recv_frame; recv_frame_block where the line has no read time-outs
    int long_first_byte_ms;  // recv_frame_long
    int next_byte_ms;        // each further byte (parallel: the first handshake step of it)
    // A serial line: each byte's wait is at least the line's read time-out (or the exchange's
    // own), and a block is read under the line's read time-outs alone.
    bool read_timeouts;
};

constexpr LineLimits kSerialLine{0, kFirstByteMs, kFirstByteLongMs, kNextByteMs, true};
constexpr LineLimits kParallelPort{1, kLptFirstByteMs, kFirstByteLongMs, platform::kLptStepMs,
                                   false};

const LineLimits& limits_of(const platform::Channel& ch) noexcept {
    return ch.ops->line == platform::Line::Parallel ? kParallelPort : kSerialLine;
}

// The read time-outs a serial line was opened with, for one byte: an unanswered one-byte read
// waits total multiplier + constant.
ReadTimeouts line_read_timeouts(const platform::PortTimeouts& t) noexcept {
    const uint32_t one_byte = static_cast<uint32_t>(std::min<uint64_t>(
        static_cast<uint64_t>(t.read_total_multiplier_ms) + t.read_total_constant_ms, UINT32_MAX));
    return {one_byte, one_byte};
}

// The waits of one receive: for the first byte, and for each further one after the one before.
struct ByteWaits {
    int64_t first_ms;
    int64_t next_ms;
};

ByteWaits byte_waits(const platform::Channel& ch, const LineLimits& line, Receive kind,
                     const ReadTimeouts* own) noexcept {
    ByteWaits w{kind == Receive::Long ? line.long_first_byte_ms : line.first_byte_ms,
                line.next_byte_ms};
    if (!line.read_timeouts) return w;
    const ReadTimeouts t = own ? *own : line_read_timeouts(ch.timeouts);
    w.first_ms = std::max<int64_t>(w.first_ms, t.first_byte_ms);
    w.next_ms = std::max<int64_t>(w.next_ms, t.next_byte_ms);
    return w;
}

// Reads exactly dst.size() bytes, each within `per_byte_ms` of the one before (or of the call,
// for the first). Takes whatever is already there in one read.
int16_t read_bytes(const platform::Channel& ch, std::span<uint8_t> dst,
                   int64_t per_byte_ms) noexcept {
    size_t got = 0;
    while (got < dst.size()) {
        const ssize_t n =
            ch.ops->read(ch, dst.subspan(got), platform::after_ms(per_byte_ms), false);
        if (n < 0) return IC_ERR_READ;
        if (n == 0) return IC_ERR_TIMEOUT;
        got += static_cast<size_t>(n);
    }
    return 0;
}

int16_t receive_bytes(const platform::Channel& ch, std::span<uint8_t> reply, const LineLimits& line,
                      const ByteWaits& waits) noexcept {
    if (line.pause_before_ms > 0) platform::sleep_ms(line.pause_before_ms);
    // The first byte within its own limit, with whatever else of the header is there already.
    const ssize_t first =
        ch.ops->read(ch, reply.first(kHeaderSize), platform::after_ms(waits.first_ms), true);
    if (first < 0) return IC_ERR_READ;
    if (first == 0) return IC_ERR_TIMEOUT;
    if (reply[0] != kReplyStart) return IC_ERR_FRAME;
    const size_t got = static_cast<size_t>(first);
    if (int16_t s = read_bytes(ch, reply.subspan(got, kHeaderSize - got), waits.next_ms); s != 0)
        return s;
    size_t size = 0;
    if (int16_t s = check_reply_header(reply, reply.size(), size); s != 0) return s;
    if (int16_t s = read_bytes(ch, reply.subspan(kHeaderSize, size - kHeaderSize), waits.next_ms);
        s != 0)
        return s;
    return xor_of(reply.first(size)) == 0 ? 0 : IC_ERR_BCC;
}

int16_t read_block(const platform::Channel& ch, std::span<uint8_t> dst) noexcept {
    const ssize_t n = platform::read_timed(ch, dst);
    if (n < 0) return IC_ERR_READ;
    return static_cast<size_t>(n) < dst.size() ? IC_ERR_TIMEOUT : 0;
}

int16_t receive_block(const platform::Channel& ch, std::span<uint8_t> reply) noexcept {
    if (int16_t s = read_block(ch, reply.first(kHeaderSize)); s != 0) return s;
    size_t size = 0;
    if (int16_t s = check_reply_header(reply, reply.size(), size); s != 0) return s;
    if (int16_t s = read_block(ch, reply.subspan(kHeaderSize, size - kHeaderSize)); s != 0)
        return s;
    return xor_of(reply.first(size)) == 0 ? 0 : IC_ERR_BCC;
}

int16_t receive_untraced(int32_t icdev, std::span<uint8_t> reply, Receive kind,
                         const ReadTimeouts* own) noexcept {
    const platform::Channel ch = platform::find_channel(icdev);
    // A handle that is no open port is never read: its descriptor may belong to anything now.
    if (!ch) return IC_ERR_READ;
    if (reply.size() < kFrameOverhead) return IC_ERR_LENGTH;
    const LineLimits& line = limits_of(ch);
    if (kind == Receive::Block && line.read_timeouts) return receive_block(ch, reply);
    return receive_bytes(ch, reply, line, byte_waits(ch, line, kind, own));
}

// Every reply passes here: the whole frame when one came (a wrong BCC included), else the code.
int16_t traced(int32_t icdev, std::span<const uint8_t> reply, int16_t status) noexcept {
    if (!g_trace_on.load(std::memory_order_relaxed)) return status;
    std::span<const uint8_t> frame;
    if ((status == 0 || status == IC_ERR_BCC) && reply.size() >= kFrameOverhead)
        frame = reply.first(std::min(reply.size(), announced_length(reply) + kFrameOverhead));
    trace_frame(icdev, Direction::ReaderToHost, frame, status);
    return status;
}

int16_t receive_traced(int32_t icdev, std::span<uint8_t> reply, Receive kind,
                       const ReadTimeouts* own) noexcept {
    return traced(icdev, reply, receive_untraced(icdev, reply, kind, own));
}

}  // namespace

int16_t send_frame(int32_t icdev, std::span<const uint8_t> frame) noexcept {
    if (!frame.empty()) trace_frame(icdev, Direction::HostToReader, frame);
    const platform::Channel ch = platform::find_channel(icdev);
    if (!ch) return frame.empty() ? 0 : IC_ERR_WRITE;  // nothing to write, whatever the handle
    // Whatever is left of an earlier reply must not be taken for the answer to this request.
    ch.ops->purge(ch);
    return ch.ops->write(ch, frame);
}

int16_t recv_frame(int32_t icdev, std::span<uint8_t> reply) noexcept {
    return receive_traced(icdev, reply, Receive::Standard, nullptr);
}

int16_t recv_frame_long(int32_t icdev, std::span<uint8_t> reply) noexcept {
    return receive_traced(icdev, reply, Receive::Long, nullptr);
}

int16_t recv_frame_block(int32_t icdev, std::span<uint8_t> reply) noexcept {
    return receive_traced(icdev, reply, Receive::Block, nullptr);
}

int16_t receive(int32_t icdev, std::span<uint8_t> reply, Receive kind) noexcept {
    return receive_traced(icdev, reply, kind, nullptr);
}

int16_t receive(int32_t icdev, std::span<uint8_t> reply, const ReadTimeouts& timeouts) noexcept {
    return receive_traced(icdev, reply, Receive::Standard, &timeouts);
}

int16_t exchange(int32_t icdev, std::span<const uint8_t> request, std::span<uint8_t> reply,
                 Receive kind) noexcept {
    if (int16_t s = send_frame(icdev, request); s != 0) return s;
    if (int16_t s = receive(icdev, reply, kind); s != 0) return s;
    return status_result(reply);
}

int16_t exchange(int32_t icdev, std::span<const uint8_t> request, std::span<uint8_t> reply,
                 const ReadTimeouts& timeouts) noexcept {
    if (int16_t s = send_frame(icdev, request); s != 0) return s;
    if (int16_t s = receive(icdev, reply, timeouts); s != 0) return s;
    return status_result(reply);
}

void delay_ms(int ms) noexcept {
    platform::sleep_ms(ms);
}

}  // namespace zkic::link
