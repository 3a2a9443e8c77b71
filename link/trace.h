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
// included, as it would tell the exclusive OR of the code) and for every reply data byte. A
// thread whose data are secret to its caller hides every byte past the header of its frames
// (set_thread_secret); the decoding then tells nothing taken from the hidden bytes. The
// blocks for microprocessor cards are judged by card_block_secret_from: the PINs of VERIFY,
// CHANGE REFERENCE DATA, RESET RETRY COUNTER and their kin, in one block or in a chain.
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
// block: NAD, PCB, LEN, INF, LRC.
inline constexpr size_t kCardFrameHeader = 9;

// ISO/IEC 7816-4 commands whose data field is reference data (a PIN, a PUK, a new PIN), by INS,
// in every class: VERIFY (20, 21), CHANGE REFERENCE DATA (24, 25), DISABLE and ENABLE
// VERIFICATION REQUIREMENT (26 to 29), RESET RETRY COUNTER (2C, 2D). The even INS and its odd
// twin (data as data objects) alike.
constexpr bool carries_reference_data(uint8_t ins) noexcept {
    switch (ins) {
        case 0x20:
        case 0x21:
        case 0x24:
        case 0x25:
        case 0x26:
        case 0x27:
        case 0x28:
        case 0x29:
        case 0x2C:
        case 0x2D:
            return true;
        default:
            return false;
    }
}

// The one rule for the blocks sent to a card, on the library's side and on the emulator's: the
// frame offset of a card-command frame from which its `block` is hidden, or kNotSecret.
// `secret_chain` is the state one card slot carries from block to block: whether the I-block
// sent before, to the same slot, left a chain (its more-data bit 0x20 set) that carries
// reference data open. It is read and then set for the block after this one.
//   An I-block that opens an APDU (no secret chain open): hidden from the APDU's byte 5 on (its
//     data field, with Lc and Le of the extended form, and the LRC) when its INS carries
//     reference data. CLA, INS, P1, P2 and the first length byte stay readable; each part of
//     ISO command chaining (CLA bit 0x10) carries its INS and is judged by it. A first block of
//     a chain too short to hold an INS counts as reference data.
//   An I-block inside a secret chain: its whole INF (and LRC) is hidden; its more-data bit says
//     whether the chain goes on.
//   R- and S-blocks carry none and leave the chain as it was, as does a block shorter than its
//     prologue.
constexpr size_t card_block_secret_from(std::span<const uint8_t> block,
                                        bool& secret_chain) noexcept {
    constexpr size_t kPrologue = 3;    // NAD, PCB, LEN
    constexpr size_t kApduHeader = 5;  // CLA, INS, P1, P2, the first length byte
    constexpr uint8_t kNotIBlock = 0x80, kMoreData = 0x20;
    if (block.size() < kPrologue || (block[1] & kNotIBlock) != 0) return kNotSecret;
    const bool more = (block[1] & kMoreData) != 0;
    const std::span<const uint8_t> inf = block.subspan(kPrologue);
    if (secret_chain) {
        secret_chain = more;
        return kCardFrameHeader + kPrologue;
    }
    if (inf.size() < 2) {
        secret_chain = more;
        return more ? kCardFrameHeader + kPrologue : kNotSecret;
    }
    if (!carries_reference_data(inf[1])) return kNotSecret;
    secret_chain = more;
    return kCardFrameHeader + kPrologue + kApduHeader;
}

// The library's side: card_block_secret_from with the chain state of `slot` (a slot code) on
// `icdev`, kept for every handle and slot whose chain carries reference data. Called once for
// each block a caller hands over (the blocks the library adds, GET RESPONSE and repeats with the
// right Le, are no part of a chain). More than kMaxSecretChains chains open at once (handles
// closed in the middle of a chain count until their number is used again): from then on the
// INF of every I-block is hidden.
inline constexpr size_t kMaxSecretChains = 32;
size_t card_block_secret_from(int32_t icdev, uint8_t slot, std::span<const uint8_t> block) noexcept;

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

// While on, every frame this thread traces is shown only up to its 4-byte header (requests and
// replies alike, whatever SecretFrames scope is open): for a caller whose data the library cannot
// know to be secret (a key written with swr_4442). On and off, not nested. zkic_trace_secret.
void set_thread_secret(bool on) noexcept;

// Opens the trace file `path` for appending, for the library and the emulator alike. It never
// waits: the open is non-blocking (a FIFO no one reads would block an ordinary open for good,
// and the library opens ZKIC_TRACE while it is loaded, before main) and takes no controlling
// terminal. Created 0600; never through a symbolic link. Refused: anything but a regular file
// (a FIFO, a device, a directory), and a file that is not the caller's own or that group or
// others may write (platform/file_owner.h, as the shared port record). Returns the descriptor,
// above the standard descriptors, or -1 with errno set (EINVAL for no regular file, a FIFO no
// one reads included, EACCES for another's or a shared file, else the errno of the call that
// failed) and `problem` (when given) pointing to the reason in words.
int open_trace_file(const char* path, const char** problem = nullptr) noexcept;

// Where the frames go: a file opened by open_trace_file, "-" for standard error, nullptr to
// stop. Returns false (and the trace is off) when the file cannot be opened.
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
