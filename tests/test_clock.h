// The time base of the test program: virtual time for the library and the in-process emulator,
// installed through the platform's clock seam for every test (test_clock.cpp).
//
// Time runs as the monotonic clock plus an offset. The offset grows ("time jumps") only when
// every participant is idle:
//   - a participant is a thread that has waited or slept through the seam (the threads calling
//     the library, the emulator's serving threads, ReaderPeer), or one that called
//     join_current_thread(); it stays one until it ends. The test program's main thread is one
//     from the start.
//   - it is idle while it waits in the seam for a time that has not come yet (or without a
//     limit) and none of its descriptors is ready; a thread running anything else is busy.
//   - time then jumps to the earliest time one of them waits for. A sleep jumps at once; a wait
//     for descriptors only after kQuiet of real time in which no participant changed its state,
//     so that a peer outside the clock (another process, a test writing to a pty, the kernel
//     passing bytes through a pty) has that long to answer.
// So a pause of the library costs no real time, a wait for a reader that never answers costs
// about kQuiet, and a reply the emulator delays still comes when it is due in virtual time, in
// time or too late exactly as it would be in real time. Code that reads platform::now() sees the
// virtual time; std::chrono::steady_clock keeps the real time.
//
// Every pause asked for is recorded (pauses()). Real-time mode (RealTime) turns the jumps off,
// for tests whose peer is another process that takes real time (a lock held by a child).
// Each test starts with an empty record of pauses and real-time mode off.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace zkic::testing {

class TestClock final : public platform::TimeBase {
  public:
    using TimePoint = platform::TimePoint;
    using Ms = std::chrono::milliseconds;

    // Real time a wait for descriptors must have been quiet before time jumps.
    static constexpr Ms kQuiet{20};

    // The one instance, installed as the process's time base.
    static TestClock& get();

    TimePoint now() noexcept override;
    void sleep_until(TimePoint wake) noexcept override;
    int poll(pollfd* fds, size_t count, TimePoint deadline) noexcept override;

    // The pauses asked for since the last clear_pauses(), rounded to milliseconds, in order; only
    // those of at least `at_least` (the parallel handshake polls with pauses of 1 ms and less).
    std::vector<Ms> pauses(Ms at_least = Ms(2)) const;
    void clear_pauses();

    void set_real_time(bool on);

    // Makes the calling thread a participant until it ends: time does not jump while it is busy
    // outside the seam (a test thread that must act before the emulator's delayed reply).
    void join_current_thread();

    // For the listener and the fork handlers of test_clock.cpp.
    void reset_for_test();
    void before_fork();
    void after_fork_in_parent();
    void after_fork_in_child();

    struct Participant {
        bool waiting = false;
        TimePoint deadline = platform::kNoDeadline;
        std::vector<pollfd> fds;
    };

  private:
    TestClock();
    Participant& self();  // under the lock
    void enter(Participant& p, TimePoint deadline, const pollfd* fds, size_t count);
    void leave(Participant& p);
    void changed();
    bool try_jump(bool after_quiet);
    bool any_ready() const;

    // Pointers: a forked child takes new ones, as other threads may have been waiting on the
    // parent's at the fork.
    std::mutex* lock_;
    std::condition_variable* wake_;
    std::list<Participant> participants_;
    std::chrono::steady_clock::time_point last_change_;
    std::atomic<int64_t> offset_ns_{0};
    bool real_time_ = false;
    std::vector<std::chrono::nanoseconds> pauses_;

    friend struct ThreadExit;
};

// Real time for the rest of the scope.
class RealTime {
  public:
    RealTime() { TestClock::get().set_real_time(true); }
    ~RealTime() { TestClock::get().set_real_time(false); }
    RealTime(const RealTime&) = delete;
    RealTime& operator=(const RealTime&) = delete;
};

// The clock's time, for measuring how long a call took in the time the library saw.
inline platform::TimePoint clock_now() {
    return platform::now();
}

inline std::chrono::milliseconds ms_since(platform::TimePoint start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(platform::now() - start);
}

}  // namespace zkic::testing
