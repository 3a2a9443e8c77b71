/*
 * Formats one line per frame and writes it to standard error or to a trace file. A mutex covers
 * the shared descriptor and start time, and a failed write sets the descriptor to -1, which
 * silences later calls.
 */
#include "emu/frame_trace.h"

#include <unistd.h>

#include <array>
#include <stdexcept>

namespace zkic::emu {

FrameTrace::FrameTrace(const std::string& path) {
    if (path == "-") {
        fd_ = STDERR_FILENO;
        return;
    }
    const char* problem = nullptr;
    fd_ = link::open_trace_file(path.c_str(), &problem);
    if (fd_ < 0) throw std::runtime_error("cannot open the trace file " + path + ": " + problem);
    owns_fd_ = true;
}

FrameTrace::~FrameTrace() {
    if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

void FrameTrace::write(int id, link::Direction direction, std::span<const uint8_t> frame,
                       size_t redact_from) {
    std::array<char, link::kTraceLineSize> text;
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    const auto now = std::chrono::steady_clock::now();
    // Times count from the first traced frame: seconds is 0 for it and 0.25 for one 250 ms later.
    if (!first_) first_ = now;
    const double seconds = std::chrono::duration<double>(now - *first_).count();
    const size_t n = link::format_line(text, seconds, id, direction, frame, redact_from, 0);
    if (!link::write_line(fd_, std::span<const char>(text).first(n))) {
        if (owns_fd_) ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace zkic::emu
