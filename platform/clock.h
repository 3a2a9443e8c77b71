// Monotonic time and sleeping: every wait of the library is measured on the monotonic clock and
// sleeps instead of spinning.
#pragma once

#include <chrono>
#include <cstdint>

namespace zkic::platform {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

inline TimePoint now() noexcept {
    return Clock::now();
}

inline TimePoint after_ms(int64_t ms) noexcept {
    return now() + std::chrono::milliseconds(ms);
}

// Milliseconds left until `deadline` (0 when it has passed), rounded up so that a wait for the
// result never ends before the deadline.
int remaining_ms(TimePoint deadline) noexcept;

// Sleeps at least `ms` milliseconds (nothing for 0 or less), resuming after signals.
void sleep_ms(int64_t ms) noexcept;

}  // namespace zkic::platform
