// The frame trace: one line per frame sent or received, for diagnosing a reader or a card.
//
// ZKIC_TRACE=FILE (or "-" for standard error), read once when the library is loaded, or
// zkic_trace_open, turns it on. Each line: seconds since the first traced frame, the handle, the
// direction, the frame in hex, and a short decoding. Off, it costs one relaxed load per frame;
// on, a line is formatted in a fixed stack buffer (nothing is allocated) and written with one
// write(). A failing open or write turns the trace off silently: it never changes a result.
//
// Codes and keys never reach the trace: a command that carries one marks its exchanges with a
// SecretFrames scope, and the trace prints "**" for every byte from the marked offset on (BCC
// included, as it would tell the exclusive OR of the code) and for every reply data byte.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zkic::link {

enum class Direction { HostToReader, ReaderToHost };

// Frame offset of the first code byte of a memory-card command (and of the reader's device-code
// commands): 4 header bytes, then card type, area, zone and two address bytes.
inline constexpr size_t kCardCodeOffset = 9;
// A SecretFrames scope of this offset hides nothing (for a caller that decides at run time).
inline constexpr size_t kNotSecret = SIZE_MAX;

// Card-command frames (T=1 blocks for a microprocessor card or a SAM): 9 header bytes, then the
// block. An I-block whose APDU is a VERIFY (INS 0x20) carries a code from its data on: the frame
// offset of the first code byte (prologue, CLA INS P1 P2 Lc), or kNotSecret for any other block.
inline constexpr size_t kCardFrameHeader = 9;
constexpr size_t verify_code_offset(std::span<const uint8_t> block) noexcept {
    constexpr uint8_t kVerify = 0x20;
    constexpr size_t kPrologue = 3;
    const bool i_block = block.size() >= kPrologue + 2 && (block[1] & 0x80) == 0;
    if (!i_block || block[kPrologue + 1] != kVerify) return kNotSecret;
    return kCardFrameHeader + kPrologue + 5;
}

// While alive, the frames this thread sends are shown only up to `request_from` (frame offset)
// and the data of the replies it receives not at all. Scopes nest; the innermost one counts.
class SecretFrames {
  public:
    explicit SecretFrames(size_t request_from = kCardCodeOffset) noexcept;
    ~SecretFrames();
    SecretFrames(const SecretFrames&) = delete;
    SecretFrames& operator=(const SecretFrames&) = delete;

  private:
    size_t saved_;
};

// Where the frames go: a file opened O_APPEND (created 0600, never through a symbolic link),
// "-" for standard error, nullptr to stop. Returns false (and the trace is off) when the file
// cannot be opened.
bool trace_open(const char* path) noexcept;
// 0: on and every line written; IC_ERR_WRITE: a write failed since the last open; 1: off.
int16_t trace_status() noexcept;

// Frames longer than kShownBytes show their first bytes and how many more there were; a line
// fits kTraceLineSize.
inline constexpr size_t kShownBytes = 600;
inline constexpr size_t kTraceLineSize = kShownBytes * 3 + 256;

// Formats one trace line (ending in '\n') into `out`, clipped to its size; returns its length.
// `redact_from`: the first frame offset shown as "**" (frame.size() or more: none). `status` is
// the receive's result when no frame came (frame empty). The emulator writes the same lines.
size_t format_line(std::span<char> out, double seconds, int32_t icdev, Direction direction,
                   std::span<const uint8_t> frame, size_t redact_from, int16_t status) noexcept;

// Writes a whole formatted line to `fd` (retrying short writes and EINTR); false when it failed.
bool write_line(int fd, std::span<const char> line) noexcept;

extern std::atomic<bool> g_trace_on;

void write_frame(int32_t icdev, Direction direction, std::span<const uint8_t> frame,
                 int16_t status) noexcept;

// The hooks of send_frame and the receives.
inline void trace_frame(int32_t icdev, Direction direction, std::span<const uint8_t> frame,
                        int16_t status = 0) noexcept {
    if (g_trace_on.load(std::memory_order_relaxed)) write_frame(icdev, direction, frame, status);
}

}  // namespace zkic::link
