#include "platform/channel.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "platform/lpt_channel.h"
#include "zkic.h"

namespace zkic::platform {
namespace {

// The open serial ports of this process (local and network). Lookups take the lock only for
// the copy of one entry.
struct ChannelTable {
    std::mutex lock;
    std::array<Channel, kMaxOpenPorts> slots;

    Channel* find(int32_t handle) {
        for (Channel& c : slots)
            if (c.ops && c.handle == handle) return &c;
        return nullptr;
    }
};

ChannelTable& table() {
    static ChannelTable t;
    return t;
}

bool parallel_handle(int32_t handle) {
    return handle == ICDEV_LPT_NIBBLE || handle == ICDEV_LPT_BYTE;
}

}  // namespace

Channel find_channel(int32_t handle) noexcept {
    if (parallel_handle(handle)) return parallel_channel(handle);
    ChannelTable& t = table();
    std::lock_guard guard(t.lock);
    const Channel* c = t.find(handle);
    return c ? *c : Channel{};
}

bool add_channel(const Channel& ch) noexcept {
    ChannelTable& t = table();
    std::lock_guard guard(t.lock);
    for (Channel& slot : t.slots) {
        if (!slot.ops) {
            slot = ch;
            return true;
        }
    }
    return false;
}

bool channel_close(int32_t handle) noexcept {
    if (parallel_handle(handle)) return true;  // nothing to give back
    Channel taken;
    {
        ChannelTable& t = table();
        std::lock_guard guard(t.lock);
        Channel* c = t.find(handle);
        if (!c) return false;
        taken = std::exchange(*c, Channel{});
    }
    return taken.ops->close(taken);
}

bool channel_set_rate(int32_t handle, uint32_t baud) noexcept {
    const Channel ch = find_channel(handle);
    if (!ch || !ch.ops->set_rate(ch, baud)) return false;
    ChannelTable& t = table();
    std::lock_guard guard(t.lock);
    if (Channel* c = t.find(handle)) c->baud = baud;
    return true;
}

std::optional<uint32_t> channel_rate(int32_t handle) noexcept {
    const Channel ch = find_channel(handle);
    if (!ch) return std::nullopt;
    return ch.ops->rate(ch);
}

ssize_t read_timed(const Channel& ch, std::span<uint8_t> dst) noexcept {
    const PortTimeouts& to = ch.timeouts;
    const uint64_t total_ms =
        static_cast<uint64_t>(to.read_total_multiplier_ms) * dst.size() + to.read_total_constant_ms;
    // Without a total limit the read would wait for ever; a silent line ends it after a minute.
    const TimePoint total_deadline =
        after_ms(total_ms == 0 ? kUnboundedReadCapMs : static_cast<int64_t>(total_ms));
    size_t got = 0;
    while (got < dst.size()) {
        TimePoint deadline = total_deadline;
        if (got > 0 && to.read_interval_ms != 0)
            deadline = std::min(deadline, after_ms(to.read_interval_ms));
        const ssize_t n = ch.ops->read(ch, dst.subspan(got), deadline, false);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

int64_t wire_ms(size_t bytes, uint32_t baud) noexcept {
    if (baud == 0) baud = 9600;
    return static_cast<int64_t>((bytes * 10 * 1000 + baud - 1) / baud);
}

TimePoint write_deadline(const Channel& ch, size_t bytes) noexcept {
    return after_ms(ch.timeouts.write_total_constant_ms +
                    static_cast<int64_t>(ch.timeouts.write_total_multiplier_ms) * bytes +
                    wire_ms(bytes, ch.baud));
}

}  // namespace zkic::platform
