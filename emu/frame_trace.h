// The reader's side of the frame trace: the same lines as the library's (link/trace.h), written
// by the emulator for the frames it receives and sends, so that the two traces of one session
// can be laid side by side. The "handle" column holds the port's COM number. Codes and keys are
// hidden as the library hides them (emu::Reader::secret_from, on the rule of link/trace.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "link/trace.h"

namespace zkic::emu {

class FrameTrace {
  public:
    // "-" is standard error; another path is a file opened for appending as the library opens
    // its own (link::open_trace_file: never waiting, a regular file of the caller's that nobody
    // else may write, created 0600, never through a symbolic link). Throws std::runtime_error,
    // with the reason, when the file cannot be opened or is refused.
    explicit FrameTrace(const std::string& path);
    ~FrameTrace();
    FrameTrace(const FrameTrace&) = delete;
    FrameTrace& operator=(const FrameTrace&) = delete;

    // One line; bytes from `redact_from` on are shown as "**". A failing write stops the trace
    // (the emulator goes on serving).
    void write(int id, link::Direction direction, std::span<const uint8_t> frame,
               size_t redact_from);

  private:
    std::mutex mutex_;
    int fd_ = -1;
    bool owns_fd_ = false;
    std::optional<std::chrono::steady_clock::time_point> first_;
};

}  // namespace zkic::emu
