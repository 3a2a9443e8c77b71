#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace zkic::cli {

Progress::Progress(const char* verb, uint64_t total, bool enabled)
    : verb_(verb),
      total_(total),
      enabled_(enabled && ::isatty(STDERR_FILENO) == 1),
      start_(Clock::now()) {}

void Progress::update(uint64_t done) {
    done_ = done;
    if (!enabled_ || finished_) return;
    const Clock::time_point now = Clock::now();
    if (now - start_ < kShowAfter) return;
    if (shown_ && now - last_draw_ < kRedrawEvery) return;
    draw(done);
}

void Progress::finish() {
    if (finished_) return;
    finished_ = true;
    if (!shown_ || !enabled_) return;
    if (drawn_ != done_) draw(done_);
    // A bar that cannot be written is given up; it never fails the transfer.
    if (enabled_) enabled_ = std::fputc('\n', stderr) != EOF;
}

void Progress::draw(uint64_t done) {
    const std::string line = progress_line(verb_, done, total_, Clock::now() - start_);
    // Drawn over the last one; the trailing spaces clear what a longer line left.
    if (std::fprintf(stderr, "\r%s   ", line.c_str()) < 0) {
        enabled_ = false;
        return;
    }
    shown_ = true;
    drawn_ = done;
    last_draw_ = Clock::now();
}

}  // namespace zkic::cli
