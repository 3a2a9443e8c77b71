#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace zkic::platform {

int remaining_ms(TimePoint deadline) noexcept {
    auto left = deadline - now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

void sleep_ms(int64_t ms) noexcept {
    if (ms <= 0) return;
    timespec target{};
    clock_gettime(CLOCK_MONOTONIC, &target);
    target.tv_sec += static_cast<time_t>(ms / 1000);
    target.tv_nsec += static_cast<long>((ms % 1000) * 1000000);
    if (target.tv_nsec >= 1000000000L) {
        target.tv_sec += 1;
        target.tv_nsec -= 1000000000L;
    }
    // An absolute deadline keeps the total pause exact across interruptions.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
    }
}

}  // namespace zkic::platform
