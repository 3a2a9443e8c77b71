/*
 * Runs a shared clock whose time is real steady time plus an offset, and moves the offset forward
 * once every participating thread waits. A thread registers on its first sleep, poll or join,
 * publishes what it waits for with enter(), loops until its time comes or a descriptor is ready,
 * and withdraws with leave(). The waiting threads themselves attempt the jumps from inside those
 * loops; no separate thread drives the clock. One mutex guards the participants, pauses and mode,
 * while the offset is atomic so that now() needs no lock.
 */
#include "tests/test_clock.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace zkic::testing {
namespace {

using Real = std::chrono::steady_clock;
using platform::kNoDeadline;

constexpr std::chrono::milliseconds kSlice{2};        // a timed wait looks at the time this often
constexpr std::chrono::milliseconds kSleepSlice{10};  // a waiting sleep, besides every change

// Meaningful only while t_registered is true. List iterators survive insertions and the erasure of
// other entries, so threads can come and go without disturbing it.
thread_local std::list<TestClock::Participant>::iterator t_self;
thread_local bool t_registered = false;

timespec to_timespec(std::chrono::nanoseconds d) {
    if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
    return {static_cast<time_t>(d.count() / 1000000000), static_cast<long>(d.count() % 1000000000)};
}

}  // namespace

// Takes the thread's participant out of the clock when the thread ends.
struct ThreadExit {
    bool armed = false;
    ~ThreadExit() {
        if (!armed || !t_registered) return;
        TestClock& clock = TestClock::get();
        std::lock_guard guard(*clock.lock_);
        // An entry left behind by a finished thread would count as busy, and time could never jump
        // again.
        clock.participants_.erase(t_self);
        t_registered = false;
        clock.changed();
    }
};

namespace {
thread_local ThreadExit t_exit;
}  // namespace

TestClock& TestClock::get() {
    static TestClock* const clock = new TestClock;  // never destroyed: threads may outlive main
    return *clock;
}

TestClock::TestClock()
    : lock_(new std::mutex), wake_(new std::condition_variable), last_change_(Real::now()) {
    ::pthread_atfork([] { get().before_fork(); }, [] { get().after_fork_in_parent(); },
                     [] { get().after_fork_in_child(); });
}

TestClock::TimePoint TestClock::now() noexcept {
    return Real::now() + std::chrono::nanoseconds(offset_ns_.load(std::memory_order_acquire));
}

TestClock::Participant& TestClock::self() {
    if (!t_registered) {
        // Touching the thread-local object constructs it in this thread, which is what makes its
        // destructor run at thread exit.
        t_exit.armed = true;
        participants_.emplace_back();
        t_self = std::prev(participants_.end());
        t_registered = true;
        changed();
    }
    return *t_self;
}

// Restarts the quiet period and wakes the sleepers, so that each checks again whether time can
// jump. Called with the lock held.
void TestClock::changed() {
    last_change_ = Real::now();
    wake_->notify_all();
}

void TestClock::enter(Participant& p, TimePoint deadline, const pollfd* fds, size_t count) {
    p.waiting = true;
    p.deadline = deadline;
    p.fds.assign(fds, fds + count);
    changed();
}

void TestClock::leave(Participant& p) {
    p.waiting = false;
    p.deadline = kNoDeadline;
    changed();
}

bool TestClock::any_ready() const {
    for (const Participant& p : participants_) {
        if (!p.waiting || p.fds.empty()) continue;
        // A copy, because poll() writes revents and the recorded set must stay as it is.
        std::vector<pollfd> fds = p.fds;
        if (::poll(fds.data(), fds.size(), 0) <= 0) continue;
        for (const pollfd& f : fds)
            if (f.revents & (POLLIN | POLLPRI | POLLOUT | POLLERR | POLLHUP)) return true;
    }
    return false;
}

// Needs the lock. With now at 1000 ms and participants waiting for 1050 and 1200, the offset grows
// by 50 ms; the second one keeps waiting. Returns true only if time moved.
bool TestClock::try_jump(bool after_quiet) {
    if (real_time_) return false;
    const TimePoint v = now();
    TimePoint target = kNoDeadline;
    for (const Participant& p : participants_) {
        if (!p.waiting) return false;
        if (p.deadline == kNoDeadline) continue;
        if (p.deadline <= v) return false;  // its time has come: it is about to go on
        target = std::min(target, p.deadline);
    }
    if (target == kNoDeadline) return false;
    if (after_quiet && Real::now() - last_change_ < kQuiet) return false;
    if (any_ready()) return false;  // someone has something to do first
    offset_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(target - v).count(),
                         std::memory_order_acq_rel);
    changed();
    return true;
}

void TestClock::sleep_until(TimePoint wake) noexcept {
    std::unique_lock guard(*lock_);
    if (wake <= now()) return;
    // Only a pause that lies in the future is recorded; a wake time already past returns above.
    pauses_.push_back(wake - now());
    Participant& me = self();
    enter(me, wake, nullptr, 0);
    for (;;) {
        const TimePoint t = now();
        if (t >= wake) break;
        // A jump may stop at another participant's earlier deadline, so the loop compares the time
        // again.
        if (try_jump(false)) continue;
        // Releases the lock while waiting. The slice is needed because a descriptor becoming ready
        // or drained does not signal wake_.
        wake_->wait_for(guard, std::min<Real::duration>(wake - t, kSleepSlice));
    }
    leave(me);
}

int TestClock::poll(pollfd* fds, size_t count, TimePoint deadline) noexcept {
    {
        std::lock_guard guard(*lock_);
        enter(self(), deadline, fds, count);
    }
    int r = 0;
    for (;;) {
        const TimePoint v = now();
        // Once the deadline has passed, one ppoll with a zero timeout still reports a descriptor
        // that became ready, before 0 is returned.
        const bool last_look = deadline != kNoDeadline && v >= deadline;
        timespec slice{};
        const timespec* timeout = nullptr;
        if (last_look) {
            timeout = &slice;
        } else if (deadline != kNoDeadline) {
            // A jump made by another thread does not interrupt ppoll, so the wait is cut up: with
            // 7 ms left it lasts 2 ms, with 1 ms left just 1 ms. Without a deadline it blocks
            // until a descriptor is ready.
            slice = to_timespec(std::min<std::chrono::nanoseconds>(deadline - v, kSlice));
            timeout = &slice;
        }
        r = ::ppoll(fds, static_cast<nfds_t>(count), timeout, nullptr);
        if (r < 0 && errno == EINTR) continue;
        if (r != 0 || last_look) break;
        std::lock_guard guard(*lock_);
        try_jump(true);
    }
    // Locking and notifying may change errno, which the caller reads after a failed ppoll.
    const int saved_errno = errno;
    {
        std::lock_guard guard(*lock_);
        leave(self());
    }
    errno = saved_errno;
    return r;
}

std::vector<TestClock::Ms> TestClock::pauses(Ms at_least) const {
    std::lock_guard guard(*lock_);
    std::vector<Ms> out;
    for (auto d : pauses_) {
        // Rounded before the comparison: a pause of 1.6 ms becomes 2 ms and passes a minimum of 2.
        const Ms ms = std::chrono::round<Ms>(d);
        if (ms >= at_least) out.push_back(ms);
    }
    return out;
}

void TestClock::clear_pauses() {
    std::lock_guard guard(*lock_);
    pauses_.clear();
}

void TestClock::set_real_time(bool on) {
    std::lock_guard guard(*lock_);
    real_time_ = on;
    changed();
}

void TestClock::join_current_thread() {
    std::lock_guard guard(*lock_);
    self();
}

// The offset and the participants stay, so virtual time never runs backwards between tests.
void TestClock::reset_for_test() {
    std::lock_guard guard(*lock_);
    pauses_.clear();
    real_time_ = false;
    changed();
}

void TestClock::before_fork() {
    // Held across the fork so that the child copies the list and the pauses in a consistent state.
    lock_->lock();
}

void TestClock::after_fork_in_parent() {
    lock_->unlock();
}

void TestClock::after_fork_in_child() {
    // Only the forking thread lives on; the parent's lock and condition stay behind, untouched.
    lock_ = new std::mutex;
    wake_ = new std::condition_variable;
    // The other threads do not exist in the child; their entries would hold time back or offer
    // deadlines nobody waits for.
    for (auto it = participants_.begin(); it != participants_.end();) {
        if (t_registered && it == t_self)
            ++it;
        else
            it = participants_.erase(it);
    }
    if (t_registered) t_self->waiting = false;
    last_change_ = Real::now();
}

namespace {

class ClockListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { TestClock::get().reset_for_test(); }
};

// Every test of this program runs on the test clock; the main thread takes part from the start.
[[maybe_unused]] const bool kInstalled = [] {
    // Runs during static initialisation, before main. The listener list takes ownership of the
    // listener appended below.
    platform::install_time_base(&TestClock::get());
    TestClock::get().join_current_thread();
    ::testing::UnitTest::GetInstance()->listeners().Append(new ClockListener);
    return true;
}();

}  // namespace

}  // namespace zkic::testing
