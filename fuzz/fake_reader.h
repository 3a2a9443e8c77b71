// A reader whose every byte comes from the fuzzer, behind the library's real channels: the real
// serial code on a pseudo-terminal, or the real parallel handshake on a register-level port.
// Both serve "reply chunks": the bytes the reader sends after one request.
//
//   - Time is virtual (FuzzClock, installed through the clock seam): a wait for bytes that are
//     not there jumps to its deadline at once, a pause costs nothing, and every wait is counted,
//     so a receive's time limits are checked without being waited out.
//   - Serial: the pty's master runs in packet mode, so the purge that opens every send shows up
//     there at once; the next wait of the host for reply bytes after it gets the next chunk,
//     written to the master and waited for until the host side can read all of it. Any reply is
//     thus in place before the host looks, and a run does not depend on scheduling.
//   - Parallel: a request byte strobed in marks a request; the next request for a reply byte
//     loads the next chunk. A chunk runs out as a silent reader would (the handshake line stays
//     low).
//   - Either reader can be unplugged once its bytes are used up: the pty's master is closed (the
//     host sees a hang-up), the parallel port's register accesses fail.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "link/parallel.h"
#include "link/serial.h"
#include "platform/clock.h"
#include "platform/lpt_port.h"
#include "zkic.h"

namespace zkic::fuzzing {

using Bytes = std::vector<uint8_t>;

// Whatever the fuzzer sends, in chunks of at most this many bytes: a pty's line buffer holds 4095.
inline constexpr size_t kMaxChunk = 4000;

class FakeReader;

// Virtual time. Each look at the clock moves it on by a microsecond, so that a loop which only
// watches the time (the parallel handshake's first 200 microseconds) still comes to an end.
class FuzzClock final : public platform::TimeBase {
  public:
    platform::TimePoint now() noexcept override {
        return platform::TimePoint(std::chrono::nanoseconds(ns_ += 1000));
    }
    void sleep_until(platform::TimePoint wake) noexcept override { advance_to(wake); }
    int poll(pollfd* fds, size_t count, platform::TimePoint deadline) noexcept override;

    void advance_to(platform::TimePoint t) noexcept {
        const int64_t target = t.time_since_epoch().count();
        if (target > ns_) ns_ = target;
    }
    int64_t now_ms() const noexcept { return ns_ / 1000000; }
    // Set when a wait without a deadline found nothing to wait for: it would never end.
    bool endless_wait = false;
    FakeReader* reader = nullptr;

  private:
    int64_t ns_ = int64_t{1} << 40;
};

inline FuzzClock& fuzz_clock() {
    static FuzzClock* clock = [] {
        auto* c = new FuzzClock;
        platform::install_time_base(c);
        return c;
    }();
    return *clock;
}

// The reader's side of one run: the chunks still to send and what was asked of it.
class FakeReader {
  public:
    virtual ~FakeReader() = default;
    void set_chunks(std::deque<Bytes> chunks, bool unplug_at_end) {
        chunks_ = std::move(chunks);
        unplug_at_end_ = unplug_at_end;
        requests_ = 0;
    }
    size_t requests() const { return requests_; }
    // Called by the clock before it looks at descriptors (serial only); `deadline` is the wait's.
    virtual void before_poll(pollfd*, size_t, platform::TimePoint) {}

  protected:
    bool next_chunk(Bytes& out) {
        if (chunks_.empty()) return false;
        out = std::move(chunks_.front());
        chunks_.pop_front();
        return true;
    }
    bool out_of_chunks() const { return chunks_.empty(); }

    std::deque<Bytes> chunks_;
    bool unplug_at_end_ = false;
    size_t requests_ = 0;
};

inline int FuzzClock::poll(pollfd* fds, size_t count, platform::TimePoint deadline) noexcept {
    if (reader) reader->before_poll(fds, count, deadline);
    const int r = ::poll(fds, static_cast<nfds_t>(count), 0);
    if (r != 0) return r;
    if (deadline == platform::kNoDeadline) {
        endless_wait = true;
        return 0;
    }
    advance_to(deadline);
    return 0;
}

// The serial reader: a pty, the library's handle on its slave side.
class PtyReader final : public FakeReader {
  public:
    PtyReader() { plug(); }
    ~PtyReader() override { unplug(); }

    int32_t handle() const { return icdev_; }

    // A fresh pty and handle when the last run unplugged it.
    void ready() {
        if (master_ < 0) {
            unplug();
            plug();
        }
        ::tcflush(icdev_, TCIOFLUSH);  // what the last run left unread
        drain_master();
        pending_request_ = false;
        timed_.clear();
        requests_ = 0;
    }

    // Puts bytes where the host will read them next, and waits until it can read every one.
    void feed(const Bytes& bytes) {
        if (bytes.empty() || master_ < 0) return;
        int before = 0;
        ::ioctl(icdev_, FIONREAD, &before);
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) std::abort();  // chunks are kept below the pty's buffer
            done += static_cast<size_t>(n);
        }
        const int want = before + static_cast<int>(bytes.size());
        for (int spins = 0;; ++spins) {
            int now = 0;
            if (::ioctl(icdev_, FIONREAD, &now) != 0 || now >= want) break;
            if (spins > 200000) std::abort();  // the pty never passed the bytes on
            ::usleep(5);
        }
    }

    // Bytes that arrive later: each piece `gap` after the one before (the first: after
    // start_timed()), while the host waits for bytes; a piece due after the wait's deadline is
    // not sent in it.
    struct Timed {
        std::chrono::milliseconds gap;
        Bytes bytes;
    };
    void start_timed(std::deque<Timed> pieces, platform::TimePoint from) {
        timed_ = std::move(pieces);
        last_piece_ = from;
    }

    void before_poll(pollfd* fds, size_t count, platform::TimePoint deadline) override {
        if (master_ < 0) return;
        drain_master();
        bool host_reads = false;
        for (size_t i = 0; i < count; ++i)
            if (fds[i].fd == icdev_ && (fds[i].events & POLLIN)) host_reads = true;
        if (!host_reads) return;
        int waiting = 0;
        ::ioctl(icdev_, FIONREAD, &waiting);
        if (waiting > 0) return;
        if (!timed_.empty()) {
            const platform::TimePoint due = last_piece_ + timed_.front().gap;
            if (due >= deadline) return;  // too late for this wait
            fuzz_clock().advance_to(due);
            last_piece_ = due;
            feed(timed_.front().bytes);
            timed_.pop_front();
            return;
        }
        if (pending_request_) {
            pending_request_ = false;
            Bytes chunk;
            if (next_chunk(chunk)) {
                feed(chunk);
                return;
            }
        }
        if (unplug_at_end_ && out_of_chunks()) close_master();
    }

    void unplug() {
        if (icdev_ > 0) ic_exit(icdev_);
        icdev_ = -1;
        close_master();
    }

  private:
    void plug() {
        int slave = -1;
        char name[256] = {};
        if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) std::abort();
        int on = 1;
        if (::ioctl(master_, TIOCPKT, &on) != 0) std::abort();
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        icdev_ = zkic_open(name, 115200);
        ::close(slave);  // the library's descriptor keeps the slave side open
        if (icdev_ <= 0) std::abort();
    }

    void close_master() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

    // Reads what the host wrote. In packet mode each read starts with a status byte: 0 before
    // data, flush bits when the host purged its port, which every send does first.
    void drain_master() {
        uint8_t buf[4096];
        for (;;) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) return;
            if (buf[0] & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE)) {
                pending_request_ = true;
                ++requests_;
            }
        }
    }

    int master_ = -1;
    int32_t icdev_ = -1;
    bool pending_request_ = false;
    std::deque<Timed> timed_;
    platform::TimePoint last_piece_{};
};

// The parallel reader at register level: requests are taken, replies presented byte by byte in
// nibble mode (status bits 3 to 6) or byte mode (data lines), as the host asks.
class LptStreamReader final : public FakeReader, public platform::LptPort {
  public:
    static constexpr uint16_t kBase = 0x378;

    // Prepares a run: the bytes the reader presents first (no request needed), then chunks.
    void ready(Bytes first) {
        reply_ = std::move(first);
        at_ = 0;
        high_nibble_ = false;
        line_ = false;
        presented_ = false;
        request_seen_ = false;
        failing_ = false;
        failure_ = false;
    }

    uint8_t in(uint16_t address) noexcept override {
        if (failing_) failure_ = true;
        switch (address - kBase) {
            case 1: {
                uint8_t s = 0x07 | (line_ ? 0x80 : 0x00);
                if (presented_ && at_ < reply_.size()) {
                    const uint8_t b = reply_[at_];
                    s |= static_cast<uint8_t>(((high_nibble_ ? b >> 4 : b) & 0x0F) << 3);
                }
                return s;
            }
            case 0:
                if ((control_ & 0x20) && presented_ && at_ < reply_.size()) return reply_[at_];
                return (control_ & 0x20) ? 0xFF : data_;
            default:
                return 0xFF;
        }
    }

    void out(uint16_t address, uint8_t value) noexcept override {
        if (failing_) failure_ = true;
        if (address - kBase == 0) {
            data_ = value;
            return;
        }
        if (address - kBase != 2) return;
        const uint8_t before = control_;
        control_ = value;
        if (value == before) return;  // the careful first-byte reads write each value 3 times
        switch (value) {
            case 0x0D:  // ready to take a request byte
                line_ = true;
                presented_ = false;
                break;
            case 0x0F:  // a request byte is on the data lines: taken
                line_ = false;
                if (!request_seen_) ++requests_;
                request_seen_ = true;
                break;
            case 0x26:  // nibble or byte asked for
            case 0x27:
                if (request_seen_) {
                    request_seen_ = false;
                    Bytes chunk;
                    reply_.clear();
                    at_ = 0;
                    high_nibble_ = false;
                    if (next_chunk(chunk)) reply_ = std::move(chunk);
                }
                if (at_ < reply_.size()) {
                    line_ = true;
                    presented_ = true;
                } else if (unplug_at_end_ && out_of_chunks()) {
                    failing_ = true;
                }
                break;
            case 0x24:  // acknowledge (nibble mode), or idle after a time-out
            case 0x25:  // acknowledge (byte mode)
                line_ = false;
                if (presented_) {
                    presented_ = false;
                    if (value == 0x24 && before == 0x26 && !high_nibble_) {
                        high_nibble_ = true;
                    } else {
                        high_nibble_ = false;
                        ++at_;
                    }
                }
                break;
            default:
                break;
        }
    }

    std::string_view kind() const noexcept override { return "simulated"; }
    bool take_failure() noexcept override {
        const bool f = failure_;
        failure_ = false;
        return f;
    }

  private:
    Bytes reply_;
    size_t at_ = 0;
    bool high_nibble_ = false;
    bool line_ = false;
    bool presented_ = false;
    bool request_seen_ = false;
    bool failing_ = false;
    bool failure_ = false;
    uint8_t control_ = 0x24;
    uint8_t data_ = 0xFF;
};

// The one parallel reader of the process, served to every parallel open.
inline LptStreamReader& lpt_reader() {
    static std::shared_ptr<LptStreamReader> reader = [] {
        auto r = std::make_shared<LptStreamReader>();
        platform::lpt_install_opener([r](uint16_t) { return r; });
        return r;
    }();
    return *reader;
}

// Reads the input as a sequence of reply chunks. Each chunk starts with a control byte:
//   bit 7 clear: raw bytes; the next byte is the count (at most what is left).
//   bit 7 set:   a reply frame is built: status (next byte), a count byte, that many data
//                bytes; bit 6 set: the length field is off by (bits 0..3) - 8; bit 5 set: the
//                BCC is wrong; bit 4 set: the data become a T=1 block (NAD and PCB the first two
//                data bytes, INF the rest, LEN and LRC right). So the fuzzer reaches the
//                commands' handling of replies that are well formed as well as of over-long,
//                short and wrong-length ones, and the block exchange behind the frames.
inline std::deque<Bytes> parse_chunks(std::span<const uint8_t> in, size_t max_chunks = 64) {
    std::deque<Bytes> chunks;
    size_t at = 0;
    auto take = [&](size_t n) {
        n = std::min(n, in.size() - at);
        std::span<const uint8_t> s = in.subspan(at, n);
        at += n;
        return s;
    };
    while (at < in.size() && chunks.size() < max_chunks) {
        const uint8_t control = in[at++];
        if (!(control & 0x80)) {
            if (at >= in.size()) break;
            const std::span<const uint8_t> raw = take(in[at++]);
            chunks.emplace_back(raw.begin(), raw.end());
            continue;
        }
        if (at + 2 > in.size()) break;
        const uint8_t status = in[at++];
        const std::span<const uint8_t> raw = take(in[at++]);
        Bytes data(raw.begin(), raw.end());
        if ((control & 0x10) && data.size() >= 2) {
            const uint8_t inf = static_cast<uint8_t>(data.size() - 2);
            data.insert(data.begin() + 2, inf);
            uint8_t lrc = 0;
            for (uint8_t b : data)
                lrc ^= b;
            data.push_back(lrc);
        }
        size_t length = data.size();
        if (control & 0x40) {
            const int off = static_cast<int>(control & 0x0F) - 8;
            length = static_cast<size_t>(std::max(0, static_cast<int>(length) + off));
        }
        Bytes frame = {0x55, status, static_cast<uint8_t>(length >> 8),
                       static_cast<uint8_t>(length)};
        frame.insert(frame.end(), data.begin(), data.end());
        uint8_t bcc = 0;
        for (uint8_t b : frame)
            bcc ^= b;
        frame.push_back(control & 0x20 ? static_cast<uint8_t>(bcc ^ 0x5A) : bcc);
        chunks.push_back(std::move(frame));
    }
    return chunks;
}

// Every status a reader or card function may return: 0, a library code, or -s for a reader
// status s (so -1 to -255), IC_ERR_SLOT.
inline bool is_status(int32_t s) {
    return s == 0 || (s <= -1 && s >= -255) || s == IC_ERR_SLOT;
}

}  // namespace zkic::fuzzing
