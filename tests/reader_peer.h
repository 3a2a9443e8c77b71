// A reader on a pseudo-terminal whose every reply is decided by the test: a function from the
// parsed request frame to the reply bytes (nothing: no reply). Tests use it where a reply must
// be wrong in a way the emulator never is: a changed read-back, a short data part.
//
// The peer answers at any host rate. Replies are built with zkic::emu::make_reply, or come from
// an emulated Reader whose reply the test then changes (see tampered()). It waits through the
// clock seam, so that the test clock knows when it is busy with a request.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "emu/frame_parser.h"
#include "emu/pty_speed.h"
#include "emu/reader.h"
#include "platform/clock.h"

namespace zkic::testing {

class ReaderPeer {
  public:
    using Responder = std::function<std::optional<std::vector<uint8_t>>(const emu::RequestFrame&)>;
    // Also told the speed the host has set on its side (0 when it cannot be read).
    using RateResponder = std::function<std::optional<std::vector<uint8_t>>(
        const emu::RequestFrame&, uint32_t host_rate)>;

    ReaderPeer(const std::filesystem::path& link, Responder responder)
        : ReaderPeer(link, RateResponder([r = std::move(responder)](const emu::RequestFrame& f,
                                                                    uint32_t) { return r(f); })) {}

    ReaderPeer(const std::filesystem::path& link, RateResponder responder)
        : link_(link), responder_(std::move(responder)) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            throw std::runtime_error("pty");
        const char* name = ::ptsname(master_);
        if (!name) throw std::runtime_error("ptsname");
        // Our own slave descriptor keeps the pty from hanging up when the host closes it.
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (slave_ < 0 || ::tcgetattr(slave_, &t) != 0) throw std::runtime_error("slave");
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
        std::filesystem::remove(link_);
        std::filesystem::create_symlink(name, link_);
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        if (stop_ < 0) throw std::runtime_error("eventfd");
        thread_ = std::thread([this] { run(); });
    }

    ~ReaderPeer() {
        const uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(stop_);
        ::close(slave_);
        ::close(master_);
        std::error_code ignored;
        std::filesystem::remove(link_, ignored);
    }

    ReaderPeer(const ReaderPeer&) = delete;
    ReaderPeer& operator=(const ReaderPeer&) = delete;

    // Every request frame received so far, in order.
    std::vector<std::vector<uint8_t>> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }

  private:
    void run() {
        emu::FrameParser parser;
        std::vector<emu::RequestFrame> parsed;
        for (;;) {
            pollfd p[2] = {{master_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (platform::poll_until(p, 2, platform::kNoDeadline) <= 0) continue;
            if (p[1].revents & POLLIN) return;
            if (!(p[0].revents & POLLIN)) continue;
            uint8_t buf[512];
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            parsed.clear();
            parser.feed({buf, static_cast<size_t>(n)}, parsed, std::chrono::steady_clock::now());
            for (const emu::RequestFrame& f : parsed) {
                {
                    std::lock_guard lock(mutex_);
                    frames_.push_back(f.bytes);
                }
                if (auto reply = responder_(f, emu::host_speed(master_)))
                    (void)!::write(master_, reply->data(), reply->size());
            }
        }
    }

    std::filesystem::path link_;
    RateResponder responder_;
    int master_ = -1;
    int slave_ = -1;
    int stop_ = -1;  // eventfd: readable when the peer is to end
    mutable std::mutex mutex_;
    std::vector<std::vector<uint8_t>> frames_;
    std::thread thread_;
};

// A responder backed by an emulated reader: `change(frame, status, data)` may alter the reply
// before it is framed (the index of the frame is frame_number, counted from 0).
struct Tamper {
    std::function<void(size_t frame_number, const emu::RequestFrame&, uint8_t& status,
                       std::vector<uint8_t>& data)>
        change;
};

inline ReaderPeer::Responder tampered(std::shared_ptr<emu::Reader> reader, Tamper tamper) {
    auto count = std::make_shared<size_t>(0);
    return
        [reader, tamper, count](const emu::RequestFrame& f) -> std::optional<std::vector<uint8_t>> {
            auto reply = reader->handle(f);
            if (!reply) return std::nullopt;
            const std::vector<uint8_t>& r = *reply;
            uint8_t status = r[1];
            std::vector<uint8_t> data(r.begin() + 4, r.end() - 1);
            if (tamper.change) tamper.change((*count)++, f, status, data);
            return emu::make_reply(status, data);
        };
}

}  // namespace zkic::testing
