// The time base of the library. Every pause (delay_ms, the pauses of discovery and of the
// parallel mode search, the wait after a rate change and after a beep, the retries of the port
// record's lock, the handshake polling of the parallel channel) and every time limit (the waits
// for reply bytes, for a port to take a write) goes through the functions below, which ask the
// installed TimeBase.
//
// The process uses the monotonic clock of the system, sleeping in clock_nanosleep and waiting in
// ppoll; nothing spins. A test or an emulator may install a TimeBase of its own (for example one
// that runs virtual time, so that a two-second pause costs no real time and the pauses asked for
// can be checked); the library itself never installs one.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zkic::platform {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// A deadline that never passes: wait without a time limit.
inline constexpr TimePoint kNoDeadline = TimePoint::max();

class TimeBase {
  public:
    virtual TimePoint now() noexcept = 0;
    // Returns once `wake` has come (at once for a time already past).
    virtual void sleep_until(TimePoint wake) noexcept = 0;
    // poll(2) on `fds` until one is ready or `deadline` passes (kNoDeadline: no limit). Looks at
    // the descriptors at least once, even for a deadline already past. Returns the number of
    // ready descriptors, 0 when the deadline passed first, or -1 on an error (errno set; never
    // EINTR: an interrupted wait goes on until its deadline).
    virtual int poll(pollfd* fds, size_t count, TimePoint deadline) noexcept = 0;

  protected:
    // Never deleted through this interface: an installed time base outlives its users.
    ~TimeBase() = default;
};

// Installs `base` as the time base of the whole process (nullptr: the system's clock again) and
// returns the one installed before. The installer keeps `base` alive for as long as any thread
// may still use it; it is meant to be set once, before the library is used.
TimeBase* install_time_base(TimeBase* base) noexcept;

// The installed time base (the system's monotonic clock when none is).
TimeBase& time_base() noexcept;

inline TimePoint now() noexcept {
    return time_base().now();
}

inline TimePoint after_ms(int64_t ms) noexcept {
    return now() + std::chrono::milliseconds(ms);
}

// Pauses at least `ms` milliseconds (nothing for 0 or less).
void sleep_ms(int64_t ms) noexcept;
// Pauses at least `d` (nothing for zero or less).
void sleep_for(Clock::duration d) noexcept;

// Waits for `fds` as TimeBase::poll does, on the installed time base.
inline int poll_until(pollfd* fds, size_t count, TimePoint deadline) noexcept {
    return time_base().poll(fds, count, deadline);
}

}  // namespace zkic::platform
