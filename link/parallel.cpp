#include "link/parallel.h"

#include <atomic>
#include <chrono>
#include <memory>

#include "link/frame.h"
#include "platform/clock.h"
#include "platform/lpt_port.h"
#include "zkic.h"

namespace zkic::link {
namespace {

using namespace std::chrono_literals;
using platform::kLptControl;
using platform::kLptData;
using platform::kLptStatus;

constexpr uint8_t kHandshake = 0x80;    // status bit 7
constexpr uint8_t kNibbleLines = 0x78;  // status bits 3 to 6

enum Control : uint8_t {
    kIdle = 0x24,  // after open and time-outs; nibble acknowledge
    kRequestIdle = 0x0D,
    kRequestStrobe = 0x0F,
    kNibbleAsk = 0x26,
    kByteAsk = 0x27,
    kByteAck = 0x25,
};

// Polling schedule of a handshake wait (see the header).
constexpr auto kSpinPhase = 200us;
constexpr auto kShortPhase = 10ms;
constexpr auto kShortPause = 50us;
constexpr auto kLongPause = 1ms;

// The I/O address of the last open. The port serving it is platform::lpt_attached(); every
// send and receive takes its own reference, so an open at another address in another thread
// never frees the backend under a transfer.
std::atomic<uint16_t> g_lpt_base{0};

// The port and address one send or receive works with from start to end.
struct Channel {
    std::shared_ptr<platform::LptPort> port;
    uint16_t base = 0;
};

Channel channel() noexcept {
    return {platform::lpt_attached(), g_lpt_base.load(std::memory_order_relaxed)};
}

void pause_for(platform::Clock::duration elapsed) noexcept {
    if (elapsed < kSpinPhase) return;
    platform::sleep_for(elapsed < kShortPhase ? kShortPause : kLongPause);
}

// The steps of one byte transfer. `repeat` is 3 for the first byte of a reply (control written
// three times, values read three times, three agreeing status reads per wait), else 1.
class Transfer {
  public:
    // `io_error` is what a failed register access gives: IC_ERR_WRITE sending, IC_ERR_READ
    // receiving.
    Transfer(const Channel& ch, int repeat, int first_limit_ms,
             int16_t io_error = IC_ERR_READ) noexcept
        : port_(*ch.port),
          base_(ch.base),
          repeat_(repeat),
          limit_ms_(first_limit_ms),
          io_error_(io_error) {}

    void control(uint8_t value) noexcept {
        for (int i = 0; i < repeat_; ++i)
            port_.out(static_cast<uint16_t>(base_ + kLptControl), value);
    }

    uint8_t read(uint16_t offset) noexcept {
        uint8_t value = 0;
        for (int i = 0; i < repeat_; ++i)
            value = port_.in(static_cast<uint16_t>(base_ + offset));
        return value;
    }

    void write_data(uint8_t value) noexcept {
        port_.out(static_cast<uint16_t>(base_ + kLptData), value);
    }

    // Waits for the handshake line to show `high`. The first wait of a transfer may take the
    // limit given to the constructor, every later one kLptStepMs. A register access that failed
    // (in this wait or since the last one) ends it at once.
    bool wait(bool high) noexcept {
        const auto limit = std::chrono::milliseconds(limit_ms_);
        limit_ms_ = kLptStepMs;
        const auto start = platform::now();
        const uint16_t status = static_cast<uint16_t>(base_ + kLptStatus);
        int agreeing = 0;
        for (;;) {
            bool level = (port_.in(status)&kHandshake) != 0;
            if (port_.take_failure()) {  // a failed read answers 0xFF: no line state
                broken_ = true;
                return false;
            }
            if (level == high) {
                if (++agreeing >= repeat_) return true;
                continue;
            }
            agreeing = 0;
            auto elapsed = platform::now() - start;
            if (elapsed > limit) return false;
            pause_for(elapsed);
        }
    }

    // Ends a transfer whose wait failed: control back to idle, then IC_ERR_TIMEOUT, or the I/O
    // error when a register access failed.
    int16_t timed_out() noexcept {
        port_.out(static_cast<uint16_t>(base_ + kLptControl), kIdle);
        if (!broken_) return IC_ERR_TIMEOUT;
        port_.take_failure();  // the idle write belongs to this failed transfer
        return io_error_;
    }

  private:
    platform::LptPort& port_;
    uint16_t base_;
    int repeat_;
    int limit_ms_;
    int16_t io_error_;
    bool broken_ = false;
};

int16_t read_nibble_byte(Transfer& t, uint8_t& out) noexcept {
    t.control(kNibbleAsk);
    if (!t.wait(true)) return t.timed_out();
    uint8_t low = static_cast<uint8_t>((t.read(kLptStatus) >> 3) & 0x0F);
    t.control(kIdle);
    if (!t.wait(false)) return t.timed_out();
    t.control(kNibbleAsk);
    if (!t.wait(true)) return t.timed_out();
    uint8_t high = static_cast<uint8_t>((t.read(kLptStatus) & kNibbleLines) << 1);
    t.control(kIdle);
    if (!t.wait(false)) return t.timed_out();
    out = static_cast<uint8_t>(low | high);
    return 0;
}

int16_t read_whole_byte(Transfer& t, uint8_t& out) noexcept {
    t.control(kByteAsk);
    if (!t.wait(true)) return t.timed_out();
    uint8_t value = t.read(kLptData);
    t.control(kByteAck);
    if (!t.wait(false)) return t.timed_out();
    out = value;
    return 0;
}

int16_t read_reply_byte(const Channel& ch, int32_t icdev, uint8_t& out, int repeat,
                        int first_limit_ms) noexcept {
    if (!ch.port) return IC_ERR_TIMEOUT;
    Transfer t(ch, repeat, first_limit_ms);
    return icdev == ICDEV_LPT_NIBBLE ? read_nibble_byte(t, out) : read_whole_byte(t, out);
}

int16_t read_bytes(const Channel& ch, int32_t icdev, std::span<uint8_t> dst) noexcept {
    for (uint8_t& b : dst)
        if (int16_t s = read_reply_byte(ch, icdev, b, 1, kLptStepMs); s != 0) return s;
    return 0;
}

int16_t write_byte(const Channel& ch, uint8_t b) noexcept {
    if (!ch.port) return IC_ERR_TIMEOUT;
    Transfer t(ch, 1, kLptStepMs, IC_ERR_WRITE);
    t.control(kRequestIdle);
    if (!t.wait(true)) return t.timed_out();
    t.write_data(b);
    t.control(kRequestStrobe);
    if (!t.wait(false)) return t.timed_out();
    t.control(kRequestIdle);
    return 0;
}

}  // namespace

int32_t lpt_open(int32_t port, int32_t mode) noexcept {
    const auto base = static_cast<uint16_t>(port);
    const std::shared_ptr<platform::LptPort> p = platform::lpt_attach(base);
    if (p) p->out(static_cast<uint16_t>(base + kLptControl), kIdle);
    g_lpt_base.store(base, std::memory_order_relaxed);
    if (p) p->out(static_cast<uint16_t>(base + kLptData), 0xFF);
    return mode == 1 ? ICDEV_LPT_BYTE : ICDEV_LPT_NIBBLE;
}

uint16_t lpt_base() noexcept {
    return g_lpt_base.load(std::memory_order_relaxed);
}

std::string_view lpt_backend_kind() noexcept {
    const std::shared_ptr<platform::LptPort> port = platform::lpt_attached();
    return port ? port->kind() : std::string_view("none");
}

int16_t lpt_write_byte(uint8_t b) noexcept {
    return write_byte(channel(), b);
}

int16_t lpt_read_byte(int32_t icdev, uint8_t& out) noexcept {
    return read_reply_byte(channel(), icdev, out, 1, kLptStepMs);
}

int16_t lpt_read_first_byte(int32_t icdev, uint8_t& out, int first_limit_ms) noexcept {
    return read_reply_byte(channel(), icdev, out, 3, first_limit_ms);
}

int16_t lpt_send(std::span<const uint8_t> frame) noexcept {
    const Channel ch = channel();
    if (!ch.port) return IC_ERR_TIMEOUT;
    ch.port->out(static_cast<uint16_t>(ch.base + kLptControl), kRequestIdle);
    ch.port->out(static_cast<uint16_t>(ch.base + kLptData), 0xFF);
    for (uint8_t b : frame)
        if (int16_t s = write_byte(ch, b); s != 0) return s;
    return 0;
}

int16_t lpt_receive(int32_t icdev, std::span<uint8_t> reply, int first_limit_ms) noexcept {
    if (reply.size() < kFrameOverhead) return IC_ERR_LENGTH;
    const Channel ch = channel();
    if (!ch.port) return IC_ERR_TIMEOUT;
    platform::sleep_ms(1);
    if (int16_t s = read_reply_byte(ch, icdev, reply[0], 3, first_limit_ms); s != 0) return s;
    if (reply[0] != kReplyStart) return IC_ERR_FRAME;
    if (int16_t s = read_bytes(ch, icdev, reply.subspan(1, kHeaderSize - 1)); s != 0) return s;
    size_t size = 0;
    if (int16_t s = check_reply_header(reply, reply.size(), size); s != 0) return s;
    if (int16_t s = read_bytes(ch, icdev, reply.subspan(kHeaderSize, size - kHeaderSize)); s != 0)
        return s;
    return xor_of(reply.first(size)) == 0 ? 0 : IC_ERR_BCC;
}

}  // namespace zkic::link
