/*
 * Serves an emulated reader over a pseudo-terminal from one thread, which does all pty work
 * between construction and the destructor's join. Other threads reach the shared state through
 * public methods that take mutex_; unplug() and replug() set a request flag, write to the eventfd
 * and wait on changed_ until run() has done the work. Received bytes go from read_master() through
 * the parser to process(), which gets a reply from the fault set or the reader, and schedule()
 * turns it into timed entries in out_. flush_due() writes the entries whose time has come.
 */
#include "emu/pty_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "emu/pty_speed.h"
#include "link/frame.h"
#include "platform/clock.h"

namespace zkic::emu {

namespace {

// Takes errno as it is at the call, so callers build the error before any cleanup that could
// overwrite errno.
std::system_error os_error(const char* what) {
    return std::system_error(errno, std::generic_category(), what);
}

}  // namespace

PtyPort::PtyPort(std::filesystem::path link, ReaderConfig config)
    : link_(std::move(link)), reader_(std::move(config)) {
    // Non-blocking, because unplug(), replug() and the drain in run() use it with mutex_ held and
    // must not stall there.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw os_error("eventfd");
    try {
        open_pty();
        point_link();
    } catch (...) {
        // No destructor runs for a constructor that throws, so the descriptors are released here.
        // When open_pty() itself failed, the pty members are still -1 and close_pty() has nothing
        // to close.
        close_pty();
        ::close(wake_);
        throw;
    }
    // Started last, since run() uses the pty and the eventfd from its first pass.
    thread_ = std::thread([this] { run(); });
}

PtyPort::~PtyPort() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock because run() tests it under the lock. The wake() that follows ends a
        // poll that may have no deadline at all.
        stop_ = true;
    }
    wake();
    thread_.join();
    // The thread has been joined, so no lock is needed from here on. While unplugged the link was
    // already removed, and whatever stands at that path now is left alone.
    if (master_ >= 0) {
        std::error_code ignored;
        std::filesystem::remove(link_, ignored);
    }
    close_pty();
    ::close(wake_);
}

// Works on local descriptors and fills the members at the end, so a failing system call leaves the
// port looking unplugged. Any earlier pair must have been closed first, as the members are simply
// overwritten.
void PtyPort::open_pty() {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) throw os_error("posix_openpt");
    char name[PATH_MAX];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name, sizeof name) != 0) {
        auto error = os_error("pty setup");
        ::close(master);
        throw error;
    }
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        auto error = os_error("open pty slave");
        ::close(master);
        throw error;
    }
    // Raw mode so that nothing is echoed or translated before the host configures the port, and
    // a speed no reader uses, so that a host that never sets one is not answered.
    struct termios settings {};
    if (::tcgetattr(slave, &settings) == 0) {
        ::cfmakeraw(&settings);
        ::cfsetispeed(&settings, B50);
        ::cfsetospeed(&settings, B50);
        ::tcsetattr(slave, TCSANOW, &settings);
    }
    // The serving thread reads and writes the master with mutex_ held, so a full or empty buffer
    // has to give EAGAIN rather than block every other caller.
    int flags = ::fcntl(master, F_GETFL);
    ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
    master_ = master;
    slave_ = slave;
    slave_path_ = name;
}

// Can be called repeatedly: the members go back to -1, which the rest of the class reads as
// "unplugged".
void PtyPort::close_pty() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    master_ = slave_ = -1;
    slave_path_.clear();
}

void PtyPort::point_link() {
    std::error_code error;
    // Looks at the link itself without following it, so a dangling link left by an earlier run
    // still counts as a symlink and may be replaced.
    auto status = std::filesystem::symlink_status(link_, error);
    if (!error && std::filesystem::exists(status) && !std::filesystem::is_symlink(status))
        throw std::runtime_error(link_.string() + " exists and is not a symlink");
    std::filesystem::path temporary = link_;
    // The new link is made under a temporary name and renamed over the old one, so a host never
    // finds the path missing in between. A leftover temporary is removed first, because
    // create_symlink() fails on an existing name.
    temporary += ".new";
    std::filesystem::remove(temporary, error);
    std::filesystem::create_symlink(slave_path_, temporary);
    std::filesystem::rename(temporary, link_);
}

void PtyPort::wake() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

bool PtyPort::set_fault(Fault fault) {
    std::lock_guard lock(mutex_);
    // The fault set is consulted when a frame is processed, so a new fault needs no wake();
    // replies already queued keep their plan.
    return faults_.add(fault);
}

void PtyPort::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

void PtyPort::clear_fault(Fault::Kind kind) {
    std::lock_guard lock(mutex_);
    faults_.clear(kind);
}

std::vector<Fault> PtyPort::faults() const {
    std::lock_guard lock(mutex_);
    return faults_.active();
}

std::vector<LoggedFrame> PtyPort::log() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, which the caller can read without the lock while the serving thread goes on
    // logging.
    return {log_.begin(), log_.end()};
}

void PtyPort::clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
    logged_since_clear_ = 0;
}

bool PtyPort::wait_for_frames(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts with logged_since_clear_ and not with log_.size(), which stops growing at kMaxLogged.
    // Frames logged before the call count too, so a frame that arrives early is not missed.
    return changed_.wait_for(lock, timeout, [&] { return logged_since_clear_ >= n; });
}

void PtyPort::unplug() {
    std::unique_lock lock(mutex_);
    unplug_requested_ = true;
    wake();
    // The wait releases mutex_, which run() needs to carry out the request. Called from the
    // serving thread, for example in the slot listener, this would wait for itself.
    changed_.wait(lock, [&] { return !unplug_requested_; });
}

void PtyPort::replug() {
    std::unique_lock lock(mutex_);
    replug_requested_ = true;
    wake();
    changed_.wait(lock, [&] { return !replug_requested_; });
    // An exception cannot cross from the serving thread, so failure is recognised by the master
    // still being closed.
    if (master_ < 0) throw std::runtime_error("replug of " + link_.string() + " failed");
}

bool PtyPort::plugged() const {
    std::lock_guard lock(mutex_);
    return master_ >= 0;
}

void PtyPort::set_pacing(bool on, Clock::duration turnaround) {
    std::lock_guard lock(mutex_);
    pacing_ = on;
    // Forced to zero when pacing is off, which lets schedule() add turnaround_ unconditionally.
    turnaround_ = on ? turnaround : Clock::duration::zero();
}

PtyPort::Clock::duration PtyPort::turnaround() const {
    std::lock_guard lock(mutex_);
    return turnaround_;
}

std::string PtyPort::slave_path() const {
    std::lock_guard lock(mutex_);
    return slave_path_;
}

size_t PtyPort::discarded_bytes() const {
    std::lock_guard lock(mutex_);
    return parser_.discarded();
}

// Serving thread. Every fd operation on the pty happens here, so no fd is closed under a poll
// or a read of another thread.
void PtyPort::run() {
    // Held for the whole loop except during the poll, so the decisions of one pass rest on a state
    // no other thread can change.
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (unplug_requested_ || replug_requested_) {
            // When both requests are pending, one pass serves both: the old pty is closed and a
            // new one opened, so the port ends up plugged.
            bool replug = replug_requested_;
            if (master_ >= 0) {
                std::error_code ignored;
                std::filesystem::remove(link_, ignored);
                close_pty();
            }
            // Queued bytes and a half-received request belong to the old connection. A stale
            // blocked_ would hold back replies on the new master until a POLLOUT, although its
            // buffer is empty. The reader is not touched.
            out_.clear();
            trickle_ = false;
            blocked_ = false;
            parser_.reset();
            if (replug) {
                try {
                    open_pty();
                    point_link();
                } catch (...) {
                    close_pty();
                }
            }
            // Cleared only after the work is done, because unplug() and replug() wait for exactly
            // this.
            unplug_requested_ = replug_requested_ = false;
            changed_.notify_all();
        }

        Clock::time_point now = platform::now();
        // Flushing before the sleep is worked out means that an entry still at the front of an
        // unblocked queue lies in the future, so the poll does not return at once for nothing.
        flush_due(now);

        bool watch_master = master_ >= 0 && now >= master_quiet_until_;
        pollfd fds[2] = {{wake_, POLLIN, 0}, {master_, POLLIN, 0}};
        // Once the master's buffer is full, due times no longer matter; only room in the buffer
        // lets the queue move on.
        if (blocked_) fds[1].events |= POLLOUT;

        // Sleep until the next queued byte is due (or forever, until woken).
        bool timed = false;
        Clock::time_point until{};
        if (master_ >= 0 && !blocked_) {
            if (!out_.empty()) until = out_.front().due, timed = true;
            if (trickle_ && (!timed || trickle_next_ < until)) until = trickle_next_, timed = true;
        }
        // During a quiet period the master is left out of the poll, so its end must also bound the
        // sleep or the master would not be looked at again.
        if (master_ >= 0 && !watch_master && (!timed || master_quiet_until_ < until))
            until = master_quiet_until_, timed = true;
        // The wait goes through the library's clock seam, so that a test running the library on
        // virtual time delays and paces the replies on the same time.
        lock.unlock();
        int ready =
            platform::poll_until(fds, watch_master ? 2 : 1, timed ? until : platform::kNoDeadline);
        lock.lock();
        // On a time-out the next pass sends what has become due; stop and plug requests are also
        // checked at the top of the loop.
        if (ready <= 0) continue;

        if (fds[0].revents & POLLIN) {
            uint64_t count;
            // Reading sets the eventfd counter back to zero, so several wake() calls cost one
            // pass. Left unread, it would make each later poll return immediately.
            [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
        }
        if (watch_master && fds[1].fd == master_) {
            if (fds[1].revents & POLLOUT) blocked_ = false;
            if (fds[1].revents & POLLIN) {
                read_master();
            } else if (fds[1].revents & (POLLHUP | POLLERR)) {
                // Cannot happen while our own slave fd is open; should it anyway, look again
                // later instead of spinning on the event.
                master_quiet_until_ = platform::now() + std::chrono::milliseconds(50);
            }
        }
    }
}

void PtyPort::read_master() {
    uint8_t buffer[4096];
    // At most 16 reads of 4096 bytes, 64 KiB, are taken per call, so a host that sends without
    // pause cannot keep due replies and stop requests waiting.
    for (int round = 0; round < 16 && master_ >= 0; ++round) {
        ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            // A lasting error would make poll() report the master again at once, so it is left
            // alone for 50 ms.
            master_quiet_until_ = platform::now() + std::chrono::milliseconds(50);
            return;
        }
        if (n <= 0) return;
        Clock::time_point now = platform::now();
        std::vector<RequestFrame> frames;
        parser_.feed({buffer, static_cast<size_t>(n)}, frames, now);
        for (const RequestFrame& frame : frames)
            process(frame, now);
        // A short read took everything there was: poll() says when more comes.
        if (static_cast<size_t>(n) < sizeof buffer) return;
    }
}

PtyPort::Clock::time_point PtyPort::now() {
    return platform::now();
}

void PtyPort::set_slot_listener(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    slot_listener_ = std::move(listener);
}

void PtyPort::set_trace(FrameTrace* trace, int id) {
    std::lock_guard lock(mutex_);
    trace_ = trace;
    trace_id_ = id;
}

void PtyPort::trace(link::Direction direction, std::span<const uint8_t> frame, size_t redact_from) {
    if (trace_ && !frame.empty()) trace_->write(trace_id_, direction, frame, redact_from);
}

void PtyPort::process(const RequestFrame& frame, Clock::time_point now) {
    // This also drops a pending unplug marker, since it sits in the same queue as the reply bytes.
    out_.clear();
    trickle_ = false;

    LoggedFrame entry;
    entry.host_rate = host_speed(master_);
    // Taken before handle(), which may change the rate: the reply to a rate change is still paced
    // at the old rate. The reader's rate is never 0, so an unreadable host speed (0) never
    // matches.
    entry.reader_rate = reader_.rate();
    entry.rate_matched = entry.host_rate == entry.reader_rate;
    // A request with a code hides it, and then all data of its reply.
    const size_t secret_from = trace_ ? reader_.secret_from(frame) : link::kNotSecret;
    const size_t reply_secret_from =
        secret_from == link::kNotSecret ? link::kNotSecret : link::kHeaderSize;
    trace(link::Direction::HostToReader, frame.bytes, secret_from);
    if (entry.rate_matched) {
        std::optional<std::vector<uint8_t>> reply = faults_.refusal(frame.command);
        if (reply) {
            // The reader never sees a refused frame, so a raw data block it might have announced
            // will not be expected; the next bytes are parsed as an ordinary request.
            parser_.expect_raw_data(0);
        } else {
            // Counters are compared before and after handle() to learn whether this frame beeped
            // or pulled the card.
            const uint64_t beeps = reader_.beeps();
            const unsigned pulls = reader_.pulls();
            reply = reader_.handle(frame);
            parser_.expect_raw_data(reader_.raw_data_expected());
            if (reader_.beeps() != beeps) {
                // The beep sounds from its arrival for its length (the reader answers at once;
                // the host waits the length out).
                last_beep_ = {reader_.beeps(),
                              now + std::chrono::milliseconds(reader_.beeps_ms().back()),
                              reader_.card() != nullptr, reader_.card_changes()};
            }
            if ((reader_.beeps() != beeps || reader_.pulls() != pulls) && slot_listener_)
                slot_listener_();
        }
        if (reply) {
            entry.reply_bytes = schedule(std::move(*reply), frame.command, frame.bytes.size(),
                                         entry.reader_rate, now, reply_secret_from);
            entry.answered = !out_.empty() || trickle_;
        }
    }
    entry.frame = frame;
    if (log_.size() >= kMaxLogged) log_.pop_front();
    log_.push_back(std::move(entry));
    ++logged_since_clear_;
    changed_.notify_all();
}

size_t PtyPort::schedule(std::vector<uint8_t> reply, uint8_t command, size_t request_bytes,
                         uint32_t rate, Clock::time_point now, size_t redact_from) {
    ReplyPlan plan = faults_.plan(std::move(reply), command);
    if (!plan.send) return 0;

    auto byte_time =
        pacing_ ? std::chrono::nanoseconds(10'000'000'000LL / rate) : std::chrono::nanoseconds(0);
    // With a 10-byte reply and unplug_after 3, three bytes are queued and the marker follows them
    // with the same due time.
    const size_t sent = std::min(plan.bytes.size(), plan.unplug_after.value_or(SIZE_MAX));
    // The request still coming in on the line, then the reader at work.
    Clock::time_point due = now + byte_time * static_cast<int64_t>(request_bytes) + turnaround_ +
                            reader_.take_reply_delay() + plan.first_delay;
    for (size_t i = 0; i < sent; ++i) {
        if (i > 0) due += plan.between;
        due += byte_time;
        out_.push_back({plan.bytes[i], due});
    }
    trace(link::Direction::ReaderToHost, std::span(plan.bytes).first(sent), redact_from);
    if (plan.unplug_after) {
        out_.push_back({kUnplugMarker, due});
        unplug_settle_ = due;
        unplug_deadline_ = due + kUnplugWait;
    }
    trickle_left_ = plan.trickle;
    if (plan.trickle != 0) {
        trickle_ = true;
        trickle_next_ = due + kTrickleInterval;
        trickle_end_ = now + kTrickleBound;
    }
    return sent;
}

// Writes as much as the master accepts and requeues the rest in order. If 2 of 5 bytes go out,
// bytes 4, 3 and 2 are pushed to the front in turn, so byte 2 is next.
size_t PtyPort::write_bytes(const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(master_, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        done += static_cast<size_t>(n);
    }
    if (done < size) {
        // Full (EAGAIN) or failing: keep the rest at the front of the queue and wait for POLLOUT.
        Clock::time_point now = platform::now();
        for (size_t i = size; i > done; --i)
            out_.push_front({data[i - 1], now});
        blocked_ = true;
    }
    return size - done;
}

void PtyPort::flush_due(Clock::time_point now) {
    if (master_ < 0 || blocked_) return;
    // Bytes due together are collected and written with one call; the marker ends a batch early.
    std::vector<uint8_t> batch;
    while (!out_.empty() && out_.front().due <= now) {
        if (out_.front().byte == kUnplugMarker) {
            out_.pop_front();
            size_t left = batch.empty() ? 0 : write_bytes(batch.data(), batch.size());
            if (left != 0) {
                // The unsent bytes now occupy the first `left` places, so the marker goes in right
                // behind them: with 2 bytes put back, at index 2. The pull thus still happens at
                // its byte.
                out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(left), {kUnplugMarker, now});
                return;
            }
            // A hang-up throws away what the host has not read yet, so the bytes sent before the
            // pull are given a moment to be read (bounded) before the master closes.
            if (!batch.empty()) unplug_settle_ = now + kUnplugSettle;
            int queued = 0;
            if (now < unplug_deadline_ &&
                (now < unplug_settle_ || (::ioctl(slave_, FIONREAD, &queued) == 0 && queued > 0))) {
                // The marker is queued again as a timer. On its next turn the batch is empty, so
                // the settle time is not moved again, and the pull happens once the slave has
                // nothing unread or the deadline is reached.
                out_.push_front({kUnplugMarker, std::min(now + kUnplugPoll, unplug_deadline_)});
                return;
            }
            // Unplug in the middle of a reply, as a cable pulled at this byte.
            std::error_code ignored;
            std::filesystem::remove(link_, ignored);
            close_pty();
            out_.clear();
            trickle_ = false;
            parser_.reset();
            changed_.notify_all();
            return;
        }
        batch.push_back(static_cast<uint8_t>(out_.front().byte));
        out_.pop_front();
    }
    if (!batch.empty() && write_bytes(batch.data(), batch.size()) != 0) return;
    if (trickle_ && out_.empty()) {
        // Filler starts only after the real reply has left the queue, and stops at the time bound
        // or when its count is used up.
        if (now >= trickle_end_ || trickle_left_ == 0) {
            trickle_ = false;
        } else if (now >= trickle_next_) {
            uint8_t filler = 0x00;
            if (write_bytes(&filler, 1) == 0) {
                --trickle_left_;
                trickle_next_ = now + kTrickleInterval;
            } else {
                // The count and the next time stay as they are, so a fresh filler byte is tried
                // once POLLOUT clears blocked_.
                out_.clear();  // the filler itself needs no re-send
            }
        }
    }
}

}  // namespace zkic::emu
