// T=1 blocks as the microprocessor-card exchanges see them, and the chain of blocks one exchange
// runs through (61xx GET RESPONSE, 6Cxx repeat with the exact Le). Pure code without I/O, so tests
// and the fuzzer drive it directly; cpu/exchange.cpp puts frames around the blocks and sends them.
//
// Block: NAD, PCB, LEN, INF (LEN bytes), LRC (exclusive OR of the bytes before it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zkic::cpu {

// A request block carries NAD, PCB, LEN and LRC at least, and fits the one-byte payload length of
// the card-command frame (block length + 5).
inline constexpr size_t kMinRequestBlock = 4;
inline constexpr size_t kMaxRequestBlock = 250;
// The longest block: INF of at most 254 bytes (LEN 255 is reserved).
inline constexpr size_t kMaxInf = 254;
inline constexpr size_t kMaxBlock = kMaxInf + 4;
// Follow-up blocks (GET RESPONSE, repeated commands) one exchange sends at most.
inline constexpr int kMaxFollowUps = 32;

// ISO/IEC 7816-4 status word bytes the chain acts on.
inline constexpr uint8_t kSw1MoreData = 0x61;     // SW2 more bytes are waiting
inline constexpr uint8_t kSw1WrongLength = 0x6C;  // Le was wrong; SW2 is the exact length

uint8_t lrc(std::span<const uint8_t> bytes) noexcept;

// The PCB of every block the library sends on its own within one exchange: 0x40 after a caller's
// PCB of 0x00, 0x00 after any other.
constexpr uint8_t follow_up_pcb(uint8_t caller_pcb) noexcept {
    return caller_pcb == 0x00 ? 0x40 : 0x00;
}

struct Block {
    uint8_t nad = 0;
    uint8_t pcb = 0;
    std::span<const uint8_t> inf;
    uint8_t lrc = 0;  // as received; the reader checks the card's LRC, the library does not
};

// Reads a reply block: at least 4 bytes, LEN at most 254 and exactly the bytes between LEN and
// the last byte. Returns 0, or IC_ERR_BLOCK for anything else (`out` is then unchanged).
int16_t parse_block(std::span<const uint8_t> bytes, Block& out) noexcept;

// One exchange's chain of blocks. It starts with the caller's block; every reply block is handed
// to take(), which either completes the answer or sets the next block to send:
//   SW1 0x61  the reply's data (INF without SW1 SW2) are kept, then GET RESPONSE
//             (00 C0 00 00 SW2) is sent with the caller's NAD and the follow-up PCB;
//   SW1 0x6C  the block just sent goes again with the follow-up PCB, its last INF byte (the Le)
//             set to SW2 and a new LRC; so a 6Cxx answer to a GET RESPONSE repeats the GET
//             RESPONSE with the exact Le. A block without INF has no Le: 6Cxx completes it.
//   anything else, and a reply with LEN below 2 (no status word), completes the answer:
//             NAD and PCB of that reply, L, the kept data followed by its whole INF, its LRC.
// Bounds, each ending the chain with a negative status:
//   IC_ERR_BLOCK   a reply that parse_block refuses;
//   IC_ERR_LENGTH  an answer whose assembled INF would pass kMaxInf (254) bytes;
//   IC_ERR_CHAIN   a reply asking for one more follow-up after kMaxFollowUps (32) of them.
class Chain {
  public:
    // `request`: the caller's block, kMinRequestBlock to kMaxRequestBlock bytes (longer blocks
    // are cut there; the exchange refuses them before a chain starts).
    explicit Chain(std::span<const uint8_t> request) noexcept;

    // The block to send now.
    std::span<const uint8_t> block() const noexcept { return {block_.data(), block_size_}; }
    // Whether block() is still the caller's own block, as given.
    bool callers_block() const noexcept { return follow_ups_ == 0; }

    // Takes the reply block to block(). Returns 0 (then done() tells whether the answer is
    // complete or block() is the next one to send) or a negative status; after a negative status
    // or once done, take() must not be called again.
    int16_t take(std::span<const uint8_t> reply) noexcept;
    bool done() const noexcept { return done_; }

    // The complete answer (empty until done): NAD, PCB, L, INF (L bytes), LRC; at most kMaxBlock
    // bytes. With no 61xx reply in the chain it is the last reply block as received.
    std::span<const uint8_t> answer() const noexcept {
        return {answer_.data(), done_ ? answer_size_ : 0};
    }
    int follow_ups() const noexcept { return follow_ups_; }

  private:
    int16_t next_follow_up() noexcept;

    std::array<uint8_t, kMaxRequestBlock> block_{};
    size_t block_size_ = 0;
    uint8_t nad_ = 0;
    uint8_t follow_up_pcb_ = 0;
    int follow_ups_ = 0;

    std::array<uint8_t, kMaxBlock> answer_{};
    size_t kept_ = 0;  // data of 61xx replies kept so far, from answer_[3]
    size_t answer_size_ = 0;
    bool done_ = false;
};

}  // namespace zkic::cpu
