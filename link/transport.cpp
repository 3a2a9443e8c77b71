#include "link/transport.h"

#include <algorithm>

#include "link/frame.h"
#include "link/parallel.h"
#include "link/trace.h"
#include "platform/clock.h"
#include "platform/serial_port.h"

namespace zkic::link {
namespace {

// Reads exactly dst.size() bytes, each within `per_byte_ms` of the one before (or of the call,
// for the first). Takes whatever is already there in one read.
int16_t read_bytes(int32_t fd, std::span<uint8_t> dst, int64_t per_byte_ms) noexcept {
    size_t got = 0;
    while (got < dst.size()) {
        ssize_t n =
            platform::serial_read_some(fd, dst.subspan(got), platform::after_ms(per_byte_ms));
        if (n < 0) return IC_ERR_READ;
        if (n == 0) return IC_ERR_TIMEOUT;
        got += static_cast<size_t>(n);
    }
    return 0;
}

// The wait for one byte: the receive's own limit, or the port's read time-out for a one-byte
// read when that is longer (an unanswered read waits that long before the limit is looked at;
// slow card operations widen it for one exchange). Totals of 0 mean no port limit.
int64_t byte_limit_ms(int limit_ms, const platform::PortTimeouts& timeouts) noexcept {
    const int64_t one_byte_read = static_cast<int64_t>(timeouts.read_total_multiplier_ms) +
                                  static_cast<int64_t>(timeouts.read_total_constant_ms);
    return std::max<int64_t>(limit_ms, one_byte_read);
}

int16_t receive_serial(int32_t fd, std::span<uint8_t> reply, int first_byte_ms) noexcept {
    platform::PortTimeouts timeouts;
    // A handle that is no open port is never read: its descriptor may belong to anything now.
    if (!platform::serial_get_timeouts(fd, timeouts)) return IC_ERR_READ;
    if (reply.size() < kFrameOverhead) return IC_ERR_LENGTH;
    const int64_t next_byte_ms = byte_limit_ms(kNextByteMs, timeouts);
    // The first byte within its own limit, with whatever else of the header is there already.
    const ssize_t first = platform::serial_read_some(
        fd, reply.first(kHeaderSize), platform::after_ms(byte_limit_ms(first_byte_ms, timeouts)));
    if (first < 0) return IC_ERR_READ;
    if (first == 0) return IC_ERR_TIMEOUT;
    if (reply[0] != kReplyStart) return IC_ERR_FRAME;
    const size_t got = static_cast<size_t>(first);
    if (int16_t s = read_bytes(fd, reply.subspan(got, kHeaderSize - got), next_byte_ms); s != 0)
        return s;
    size_t size = 0;
    if (int16_t s = check_reply_header(reply, reply.size(), size); s != 0) return s;
    if (int16_t s = read_bytes(fd, reply.subspan(kHeaderSize, size - kHeaderSize), next_byte_ms);
        s != 0)
        return s;
    return xor_of(reply.first(size)) == 0 ? 0 : IC_ERR_BCC;
}

int16_t read_block(int32_t fd, std::span<uint8_t> dst) noexcept {
    ssize_t n = platform::serial_read_timed(fd, dst);
    if (n < 0) return IC_ERR_READ;
    return static_cast<size_t>(n) < dst.size() ? IC_ERR_TIMEOUT : 0;
}

int16_t receive_serial_block(int32_t fd, std::span<uint8_t> reply) noexcept {
    if (!platform::is_open_port(fd)) return IC_ERR_READ;
    if (reply.size() < kFrameOverhead) return IC_ERR_LENGTH;
    if (int16_t s = read_block(fd, reply.first(kHeaderSize)); s != 0) return s;
    size_t size = 0;
    if (int16_t s = check_reply_header(reply, reply.size(), size); s != 0) return s;
    if (int16_t s = read_block(fd, reply.subspan(kHeaderSize, size - kHeaderSize)); s != 0)
        return s;
    return xor_of(reply.first(size)) == 0 ? 0 : IC_ERR_BCC;
}

}  // namespace

namespace {

int16_t send_untraced(int32_t icdev, std::span<const uint8_t> frame) noexcept {
    if (is_parallel(icdev)) return lpt_send(frame);
    const bool open = platform::is_open_port(icdev);
    // Whatever is left of an earlier reply must not be taken for the answer to this request.
    if (open) platform::serial_purge(icdev);
    if (frame.empty()) return 0;  // nothing to write, whatever the handle
    if (!open) return IC_ERR_WRITE;
    return platform::serial_write(icdev, frame) ? 0 : IC_ERR_WRITE;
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

}  // namespace

int16_t send_frame(int32_t icdev, std::span<const uint8_t> frame) noexcept {
    if (!frame.empty()) trace_frame(icdev, Direction::HostToReader, frame);
    return send_untraced(icdev, frame);
}

int16_t recv_frame(int32_t icdev, std::span<uint8_t> reply) noexcept {
    if (is_parallel(icdev)) return traced(icdev, reply, lpt_receive(icdev, reply, kLptFirstByteMs));
    return traced(icdev, reply, receive_serial(icdev, reply, kFirstByteMs));
}

int16_t recv_frame_long(int32_t icdev, std::span<uint8_t> reply) noexcept {
    if (is_parallel(icdev))
        return traced(icdev, reply, lpt_receive(icdev, reply, kFirstByteLongMs));
    return traced(icdev, reply, receive_serial(icdev, reply, kFirstByteLongMs));
}

int16_t recv_frame_block(int32_t icdev, std::span<uint8_t> reply) noexcept {
    if (is_parallel(icdev)) return traced(icdev, reply, lpt_receive(icdev, reply, kLptFirstByteMs));
    return traced(icdev, reply, receive_serial_block(icdev, reply));
}

int16_t receive(int32_t icdev, std::span<uint8_t> reply, Receive kind) noexcept {
    switch (kind) {
        case Receive::Long:
            return recv_frame_long(icdev, reply);
        case Receive::Block:
            return recv_frame_block(icdev, reply);
        case Receive::Standard:
            break;
    }
    return recv_frame(icdev, reply);
}

int16_t exchange(int32_t icdev, std::span<const uint8_t> request, std::span<uint8_t> reply,
                 Receive kind) noexcept {
    if (int16_t s = send_frame(icdev, request); s != 0) return s;
    if (int16_t s = receive(icdev, reply, kind); s != 0) return s;
    return status_result(reply);
}

void delay_ms(int ms) noexcept {
    platform::sleep_ms(ms);
}

}  // namespace zkic::link
