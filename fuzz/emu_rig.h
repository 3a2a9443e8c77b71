// For the targets that run whole commands against the emulated reader: a time base that skips
// the library's pauses, and one emulated port, opened by the library through the real serial
// code, in a private directory that goes when the process ends.
//
// Time: a pause costs nothing; a wait for bytes gets at most 50 ms of real time, then time jumps
// to its deadline (so a command that times out stays quick, and one whose reply comes in time
// sees it).
#pragma once

#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "emu/emulator.h"
#include "emu/pty_port.h"
#include "link/serial.h"
#include "platform/clock.h"

namespace zkic::fuzzing {

class QuickTime final : public platform::TimeBase {
  public:
    platform::TimePoint now() noexcept override {
        return platform::Clock::now() + std::chrono::nanoseconds(offset_.load());
    }
    void sleep_until(platform::TimePoint wake) noexcept override { jump_to(wake); }
    int poll(pollfd* fds, size_t count, platform::TimePoint deadline) noexcept override {
        using platform::Clock;
        constexpr auto kMostReal = std::chrono::milliseconds(50);
        for (;;) {
            const platform::TimePoint start = now();
            const bool forever = deadline == platform::kNoDeadline;
            const auto left = forever
                                  ? kMostReal
                                  : std::min<Clock::duration>(
                                        std::max<Clock::duration>(deadline - start, {}), kMostReal);
            const int ms =
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
            const int r = ::poll(fds, static_cast<nfds_t>(count), ms);
            if (r < 0 && errno == EINTR) continue;
            if (r != 0) return r;
            if (forever) continue;  // no limit: wait on
            if (now() >= deadline) return 0;
            jump_to(deadline);
            return 0;
        }
    }

  private:
    void jump_to(platform::TimePoint t) noexcept {
        const auto n = now();
        if (t > n) offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(t - n).count();
    }
    std::atomic<int64_t> offset_{0};
};

// A fresh directory of its own under /tmp (`what` names the target), removed at exit.
inline const std::filesystem::path& private_directory(const char* what) {
    static const std::filesystem::path root = [what] {
        std::string name = std::string("/tmp/zkic-") + what + "-XXXXXX";
        if (!::mkdtemp(name.data())) std::abort();
        return std::filesystem::path(name);
    }();
    static const bool removed_at_exit = [] {
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        });
        return true;
    }();
    (void)removed_at_exit;
    return root;
}

// The emulated reader on COM1 and the library's handle on it, made once per process; the quick
// time base is installed first.
struct EmuRig {
    std::filesystem::path ports, work;
    std::unique_ptr<emu::Emulator> emulator;
    emu::PtyPort* port = nullptr;
    int32_t icdev = -1;
};

inline EmuRig& emu_rig(const char* what) {
    static EmuRig* rig = [what] {
        static QuickTime time;
        platform::install_time_base(&time);
        auto* made = new EmuRig;
        const std::filesystem::path& root = private_directory(what);
        made->ports = root / "ports";
        made->work = root / "work";
        std::filesystem::create_directories(made->ports);
        std::filesystem::create_directories(made->work);
        ::setenv("ZKIC_PORT_DIR", made->ports.c_str(), 1);
        made->emulator = std::make_unique<emu::Emulator>(made->ports);
        made->port = &made->emulator->add_port(1);
        made->icdev = link::open_port(0, 115200);
        if (made->icdev <= 0) std::abort();
        return made;
    }();
    return *rig;
}

}  // namespace zkic::fuzzing
