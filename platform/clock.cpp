/*
 * Provides the process-wide time base: callers get the installed one, or a system one built on the
 * monotonic clock, and sleep and wait through it.
 */
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

#include <atomic>

namespace zkic::platform {
namespace {

// steady_clock is CLOCK_MONOTONIC on Linux, so its time points are that clock's readings.
static_assert(Clock::is_steady);

// Splits 1.5 s into 1 and 500000000. A negative duration would give a negative nanosecond part,
// which the system calls reject.
timespec to_timespec(Clock::duration d) noexcept {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

class MonotonicTime final : public TimeBase {
  public:
    TimePoint now() noexcept override { return Clock::now(); }

    void sleep_until(TimePoint wake) noexcept override {
        // An absolute deadline keeps the total pause exact across interruptions.
        const timespec target = to_timespec(wake.time_since_epoch());
        // clock_nanosleep returns its error instead of setting errno.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
        }
    }

    int poll(pollfd* fds, size_t count, TimePoint deadline) noexcept override {
        for (;;) {
            timespec left{};
            const timespec* timeout = nullptr;
            if (deadline != kNoDeadline) {
                const auto d = deadline - Clock::now();
                // ppoll takes a relative timeout, so the rest is worked out anew each round: a
                // signal 40 ms into a 100 ms wait leaves 60. A past deadline becomes zero, which
                // still checks the descriptors once.
                left = to_timespec(d > Clock::duration::zero() ? d : Clock::duration::zero());
                timeout = &left;
            }
            const int r = ::ppoll(fds, static_cast<nfds_t>(count), timeout, nullptr);
            if (r >= 0 || errno != EINTR) return r;
        }
    }
};

// Constant-initialised and never destroyed, so usable from any static initialiser or exit path.
constinit MonotonicTime g_system;
constinit std::atomic<TimeBase*> g_installed{nullptr};

}  // namespace

TimeBase* install_time_base(TimeBase* base) noexcept {
    return g_installed.exchange(base, std::memory_order_acq_rel);
}

TimeBase& time_base() noexcept {
    TimeBase* base = g_installed.load(std::memory_order_acquire);
    return base ? *base : g_system;
}

void sleep_for(Clock::duration d) noexcept {
    if (d <= Clock::duration::zero()) return;
    // Fetched once, so that now() and sleep_until() use the same clock even if another is
    // installed meanwhile.
    TimeBase& base = time_base();
    base.sleep_until(base.now() + d);
}

void sleep_ms(int64_t ms) noexcept {
    sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace zkic::platform
