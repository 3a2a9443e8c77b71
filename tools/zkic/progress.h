// The progress bar of long card transfers, on standard error: bytes done, rate and time left,
// redrawn in place. It appears only once a transfer has taken a second (a short one shows
// nothing), only when standard error is a terminal, and never with --quiet.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zkic::cli {

// One line of the bar (without the carriage return that draws it in place), e.g.
//   "reading [######..........] 204800/540672 bytes  37%  11.1 KiB/s  0:30 left"
// (at most 79 columns for any card).
// `elapsed` is the time since the transfer began; the rate and the time left are shown once
// something is done. Header-only, so that the tests check it as it is.
inline std::string progress_line(const char* verb, uint64_t done, uint64_t total,
                                 std::chrono::steady_clock::duration elapsed) {
    constexpr int kWidth = 16;
    if (done > total) done = total;
    const double part = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    std::string bar(kWidth, '.');
    bar.replace(0, static_cast<size_t>(part * kWidth), static_cast<size_t>(part * kWidth), '#');
    char text[160];
    int n = std::snprintf(text, sizeof text, "%s [%s] %llu/%llu bytes %3d%%", verb, bar.c_str(),
                          static_cast<unsigned long long>(done),
                          static_cast<unsigned long long>(total), static_cast<int>(part * 100));
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (done > 0 && seconds > 0 && n > 0 && static_cast<size_t>(n) < sizeof text) {
        const double rate = static_cast<double>(done) / seconds;
        const auto left = static_cast<long long>(static_cast<double>(total - done) / rate + 0.5);
        const bool kib = rate >= 1024;
        std::snprintf(text + n, sizeof text - static_cast<size_t>(n),
                      "  %.1f %s/s  %lld:%02lld left", kib ? rate / 1024 : rate, kib ? "KiB" : "B",
                      left / 60, left % 60);
    }
    return text;
}

class Progress {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kShowAfter{1};
    static constexpr std::chrono::milliseconds kRedrawEvery{100};

    // `verb` names the transfer ("reading"); `enabled` is false for --quiet. The bar is drawn
    // only when standard error is a terminal as well.
    Progress(const char* verb, uint64_t total, bool enabled);
    // Ends the line of a bar that was drawn.
    ~Progress() { finish(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // `done` bytes of the total are done.
    void update(uint64_t done);
    // Draws the last state (when the bar is showing) and ends its line; later calls do nothing.
    void finish();

    bool shown() const { return shown_; }

  private:
    void draw(uint64_t done);

    const char* verb_;
    uint64_t total_;
    bool enabled_;
    bool shown_ = false;
    bool finished_ = false;
    uint64_t done_ = 0;
    uint64_t drawn_ = 0;  // the `done` of the last line drawn
    Clock::time_point start_;
    Clock::time_point last_draw_{};
};

}  // namespace zkic::cli
