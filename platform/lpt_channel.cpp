#include "platform/lpt_channel.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>

#include "platform/clock.h"
#include "platform/lpt_port.h"
#include "zkic.h"

namespace zkic::platform {
namespace {

using namespace std::chrono_literals;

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

// The I/O address of the last open. The port serving it is lpt_attached(); every send and
// receive works with the one its channel holds, so an open at another address in another thread
// never frees the backend under a transfer.
std::atomic<uint16_t> g_lpt_base{0};

// The port and address one transfer works with.
struct Wires {
    LptPort* port = nullptr;
    uint16_t base = 0;
};

Wires wires_of(const Channel& ch) noexcept {
    return {static_cast<LptPort*>(ch.state.get()), ch.io_base};
}

void pause_for(Clock::duration elapsed) noexcept {
    if (elapsed < kSpinPhase) return;
    sleep_for(elapsed < kShortPhase ? kShortPause : kLongPause);
}

// The steps of one byte transfer. `repeat` is 3 for the first byte of a reply (control written
// three times, values read three times, three agreeing status reads per wait), else 1.
class Transfer {
  public:
    // The first wait ends by `first_deadline`, every later one kLptStepMs after it began.
    // `io_error` is what a failed register access gives: IC_ERR_WRITE sending, IC_ERR_READ
    // receiving.
    Transfer(const Wires& w, int repeat, TimePoint first_deadline,
             int16_t io_error = IC_ERR_READ) noexcept
        : port_(*w.port),
          base_(w.base),
          repeat_(repeat),
          first_deadline_(first_deadline),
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

    // Waits for the handshake line to show `high`. A register access that failed (in this wait
    // or since the last one) ends it at once.
    bool wait(bool high) noexcept {
        const auto start = now();
        const TimePoint limit =
            first_ ? first_deadline_ : start + std::chrono::milliseconds(kLptStepMs);
        first_ = false;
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
            const TimePoint at = now();
            if (at > limit) return false;
            pause_for(at - start);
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
    LptPort& port_;
    uint16_t base_;
    int repeat_;
    TimePoint first_deadline_;
    bool first_ = true;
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

// One reply byte in the mode the handle names; `repeat` 3 reads it with the care of a reply's
// first byte.
int16_t read_reply_byte(const Wires& w, int32_t icdev, uint8_t& out, int repeat,
                        TimePoint first_deadline) noexcept {
    if (!w.port) return IC_ERR_TIMEOUT;
    Transfer t(w, repeat, first_deadline);
    return icdev == ICDEV_LPT_NIBBLE ? read_nibble_byte(t, out) : read_whole_byte(t, out);
}

int16_t write_byte(const Wires& w, uint8_t b) noexcept {
    if (!w.port) return IC_ERR_TIMEOUT;
    Transfer t(w, 1, after_ms(kLptStepMs), IC_ERR_WRITE);
    t.control(kRequestIdle);
    if (!t.wait(true)) return t.timed_out();
    t.write_data(b);
    t.control(kRequestStrobe);
    if (!t.wait(false)) return t.timed_out();
    t.control(kRequestIdle);
    return 0;
}

// The parallel channel.

int16_t lpt_write(const Channel& ch, std::span<const uint8_t> bytes) noexcept {
    const Wires w = wires_of(ch);
    if (!w.port) return IC_ERR_TIMEOUT;
    w.port->out(static_cast<uint16_t>(w.base + kLptControl), kRequestIdle);
    w.port->out(static_cast<uint16_t>(w.base + kLptData), 0xFF);
    for (uint8_t b : bytes)
        if (int16_t s = write_byte(w, b); s != 0) return s;
    return 0;
}

ssize_t lpt_read(const Channel& ch, std::span<uint8_t> dst, TimePoint deadline,
                 bool reply_start) noexcept {
    if (dst.empty()) return 0;
    const int16_t s =
        read_reply_byte(wires_of(ch), ch.handle, dst[0], reply_start ? 3 : 1, deadline);
    if (s == 0) return 1;
    return s == IC_ERR_TIMEOUT ? 0 : -1;
}

void lpt_purge(const Channel&) noexcept {}

bool lpt_set_rate(const Channel&, uint32_t) noexcept {
    return false;
}

std::optional<uint32_t> lpt_rate(const Channel&) noexcept {
    return std::nullopt;
}

bool lpt_close(const Channel&) noexcept {
    return true;
}

constexpr ChannelOps kParallelOps{
    .line = Line::Parallel,
    .write = lpt_write,
    .read = lpt_read,
    .purge = lpt_purge,
    .set_rate = lpt_set_rate,
    .rate = lpt_rate,
    .close = lpt_close,
};

}  // namespace

Channel parallel_channel(int32_t handle) noexcept {
    Channel ch;
    ch.handle = handle;
    ch.ops = &kParallelOps;
    ch.state = lpt_attached();
    ch.io_base = g_lpt_base.load(std::memory_order_relaxed);
    return ch;
}

int32_t lpt_open(int32_t port, int32_t mode) noexcept {
    const auto base = static_cast<uint16_t>(port);
    const std::shared_ptr<LptPort> p = lpt_attach(base);
    if (p) p->out(static_cast<uint16_t>(base + kLptControl), kIdle);
    g_lpt_base.store(base, std::memory_order_relaxed);
    if (p) p->out(static_cast<uint16_t>(base + kLptData), 0xFF);
    return mode == 1 ? ICDEV_LPT_BYTE : ICDEV_LPT_NIBBLE;
}

uint16_t lpt_base() noexcept {
    return g_lpt_base.load(std::memory_order_relaxed);
}

std::string_view lpt_backend_kind() noexcept {
    const std::shared_ptr<LptPort> port = lpt_attached();
    return port ? port->kind() : std::string_view("none");
}

int16_t lpt_write_byte(uint8_t b) noexcept {
    const Channel ch = parallel_channel(ICDEV_LPT_BYTE);
    return write_byte(wires_of(ch), b);
}

int16_t lpt_read_byte(int32_t icdev, uint8_t& out) noexcept {
    const Channel ch = parallel_channel(icdev);
    return read_reply_byte(wires_of(ch), icdev, out, 1, after_ms(kLptStepMs));
}

int16_t lpt_read_first_byte(int32_t icdev, uint8_t& out, int first_limit_ms) noexcept {
    const Channel ch = parallel_channel(icdev);
    return read_reply_byte(wires_of(ch), icdev, out, 3, after_ms(first_limit_ms));
}

}  // namespace zkic::platform
