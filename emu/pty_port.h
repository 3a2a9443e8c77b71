// One emulated reader on the master side of a pseudo-terminal. The host (the library, a test, any
// serial program) opens the symlink <dir>/COM<n>, which points at the pty's slave side.
//
// A serving thread waits in poll() on the master and on a wake-up eventfd (never in a busy loop),
// parses request frames, asks the Reader for the reply and writes it, optionally paced at the
// reader's rate and changed by injected faults (emu/faults.h: every kind but the parallel
// reader's register faults, which a pty does not have and ignores).
//
// Pacing keeps the time a serial line and a reader would take: a request's bytes take 10 bits
// each at the reader's rate to come in (the pty hands them over at once, so the reader counts
// them from when the frame arrived), the reader then needs its turnaround, and the reply goes out
// at 10 bits per byte. A reply's first byte is thus due (request bytes + 1) x byte time +
// turnaround after the request arrived.
//
// The reader answers a frame only when the host side's configured output speed equals the
// reader's own rate (the master reports the slave's termios); a frame at another rate is logged
// with rate_matched false and gets no answer. A fresh pty starts at 50 baud, a rate no reader
// uses, so a host that never sets its speed is never answered.
//
// The port keeps a slave fd of its own open, so a host closing the port never makes the master
// report a hang-up. A new complete request drops whatever is still queued of the previous reply
// (the host has purged and moved on).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emu/faults.h"
#include "emu/frame_parser.h"
#include "emu/frame_trace.h"
#include "emu/reader.h"

namespace zkic::emu {

struct LoggedFrame {
    RequestFrame frame;
    bool rate_matched = false;  // the host's speed equalled the reader's rate
    uint32_t host_rate = 0;     // the host side's speed when the frame arrived (0: unknown)
    uint32_t reader_rate = 0;   // the reader's rate for that frame
    bool answered = false;      // some reply bytes were queued for it
    size_t reply_bytes = 0;     // how many (with the faults applied; filler bytes not counted)
};

// The host's last beep (0xB4) as the port heard it, for whoever acts on the reader's beeper as an
// operator would (zkic-emu's card feeder).
struct HeardBeep {
    uint64_t count = 0;                            // beeps heard so far (0: none yet)
    std::chrono::steady_clock::time_point ends{};  // the last one's arrival plus its length
    bool card_in = false;                          // a card was in the user slot when it came:
    uint64_t card_changes = 0;                     // the card of this Reader::card_changes()
};

class PtyPort {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxLogged = 10000;  // oldest entries go first
    static constexpr std::chrono::milliseconds kTrickleInterval = emu::kTrickleInterval;
    static constexpr std::chrono::seconds kTrickleBound = emu::kTrickleBound;

    // Opens a pty and points `link` at its slave (an existing symlink there is replaced; any other
    // file makes it throw std::runtime_error). Throws as the Reader does for a bad config.
    explicit PtyPort(std::filesystem::path link, ReaderConfig config = {});
    ~PtyPort();
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

    // Runs f(Reader&) under the port's lock (the serving thread waits meanwhile).
    template <class F>
    auto with_reader(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(reader_);
    }
    // The time the serving threads read (the library's clock), on which HeardBeep::ends lies.
    static Clock::time_point now();

    // Runs f(Reader&, const HeardBeep&) under the port's lock: the reader and the host's last
    // beep at one moment.
    template <class F>
    auto with_reader_and_beep(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(reader_, static_cast<const HeardBeep&>(last_beep_));
    }
    // Called by the serving thread, with the port's lock held (it must not use the port), after
    // every frame that beeped or pulled the card, so that a watcher can wake up; an empty
    // function stops that.
    void set_slot_listener(std::function<void()> listener);

    // Adds a fault (false when FaultSet refuses it: Kind::None, count 0, or too many active).
    bool set_fault(Fault fault);
    void clear_faults();
    void clear_fault(Fault::Kind kind);  // every active fault of that kind
    std::vector<Fault> faults() const;   // the active ones, with the counts left

    std::vector<LoggedFrame> log() const;
    void clear_log();
    // Waits until at least n frames were logged since the last clear_log(); false on time-out.
    bool wait_for_frames(size_t n, std::chrono::milliseconds timeout) const;

    // Closes the master now (the host sees POLLHUP, reads give 0 or EIO, writes EIO) and removes
    // the symlink. replug() opens a new pty and points the symlink at it; the reader keeps its
    // memory, card and rate.
    void unplug();
    void replug();
    bool plugged() const;

    // The reader's time between a request and its reply when pacing: the time a reader takes
    // for a memory-card command (card I/O included) besides the line.
    static constexpr std::chrono::microseconds kPacedTurnaround{1000};
    void set_pacing(bool on, Clock::duration turnaround = kPacedTurnaround);
    // The turnaround paced replies keep (zero while not pacing).
    Clock::duration turnaround() const;

    // The pty slave device (/dev/pts/N; empty while unplugged) and the symlink to it.
    std::string slave_path() const;
    const std::filesystem::path& link_path() const { return link_; }

    // Bytes the frame parser dropped (noise, over-long headers, stale partial frames).
    size_t discarded_bytes() const;

    // Writes every frame received and every reply sent (as it went out, faults included) to
    // `trace` under the number `id`; nullptr stops. The trace must outlive the port.
    void set_trace(FrameTrace* trace, int id);

  private:
    struct Out {
        int byte;  // 0..255, or kUnplugMarker
        Clock::time_point due;
    };
    static constexpr int kUnplugMarker = -1;
    // How long an unplug fault waits for the host to read the bytes sent before it.
    static constexpr std::chrono::milliseconds kUnplugSettle{20}, kUnplugPoll{5}, kUnplugWait{500};

    void run();
    void open_pty();
    void close_pty();
    void point_link();
    void read_master();
    void process(const RequestFrame& frame, Clock::time_point now);
    void trace(link::Direction direction, std::span<const uint8_t> frame, size_t redact_from);
    // Queues the reply to a request of `request_bytes` bytes; returns how many reply bytes it
    // queued.
    size_t schedule(std::vector<uint8_t> reply, uint8_t command, size_t request_bytes,
                    uint32_t rate, Clock::time_point now, size_t redact_from);
    void flush_due(Clock::time_point now);
    // Writes what the master takes; returns how many bytes were put back at the queue's front.
    size_t write_bytes(const uint8_t* data, size_t size);
    void wake() const;

    const std::filesystem::path link_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Reader reader_;
    FrameParser parser_;
    FaultSet faults_;
    std::deque<LoggedFrame> log_;
    size_t logged_since_clear_ = 0;
    bool pacing_ = false;
    FrameTrace* trace_ = nullptr;
    int trace_id_ = 0;
    HeardBeep last_beep_;
    std::function<void()> slot_listener_;
    Clock::duration turnaround_{};

    int master_ = -1;
    int slave_ = -1;  // our own slave fd: keeps the pty from hanging up when the host closes
    int wake_ = -1;   // eventfd
    std::string slave_path_;

    std::deque<Out> out_;
    bool blocked_ = false;  // the master's buffer was full: wait for POLLOUT
    bool trickle_ = false;
    Clock::time_point trickle_next_{}, trickle_end_{};
    size_t trickle_left_ = 0;
    Clock::time_point master_quiet_until_{};
    Clock::time_point unplug_settle_{}, unplug_deadline_{};

    bool unplug_requested_ = false;
    bool replug_requested_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace zkic::emu
