// The status words the APDU layer carries out itself, as the block exchange does (cpu/t1.h):
// 61xx (GET RESPONSE for the xx bytes waiting) and 6Cxx (the command again with the exact Le xx).
// Pure code without I/O: each command goes to the card through one T=1 exchange
// (cpu/t1_link.h), whose response is written straight into space().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "zkic.h"

namespace zkic::cpu {

// The offset of the one-byte Le of a short command APDU (case 2: CLA INS P1 P2 Le; case 4: CLA
// INS P1 P2 Lc data Le), or nothing for an APDU that has none (case 1 or 3, an extended APDU, or
// bytes that fit no case).
std::optional<size_t> short_le_at(std::span<const uint8_t> apdu) noexcept;

// One call's chain of commands. It starts with the caller's APDU; every response is handed to
// take(), which either completes the answer or sets the next command:
//   SW1 0x61  the response data (without SW1 SW2) are kept, then GET RESPONSE (00 C0 00 00 SW2);
//   SW1 0x6C  the command just sent goes again with its Le set to SW2, when it has a short Le;
//             so a 6Cxx answer to a GET RESPONSE repeats the GET RESPONSE with the exact Le.
//             A command without one takes 6Cxx as its answer;
//   anything else, and a response of fewer than 2 bytes (no status word), completes the answer:
//             the kept data followed by that whole response (its data and SW1 SW2).
// At most kMaxFollowUps (32) follow-up commands: a response asking for one more ends the chain
// with IC_ERR_CHAIN. The answer holds at most ZKIC_RESPONSE_MAX bytes (space() is what is left).
class ApduChain {
  public:
    // `apdu`: the caller's command; it must stay alive while the chain runs.
    explicit ApduChain(std::span<const uint8_t> apdu) noexcept;

    // The command to send now, and where its response goes.
    std::span<const uint8_t> command() const noexcept;
    std::span<uint8_t> space() noexcept;

    // The response to command() was written to the first `size` bytes of space(). Returns 0
    // (then done() tells whether command() is the next one) or IC_ERR_CHAIN.
    int16_t take(size_t size) noexcept;
    bool done() const noexcept { return done_; }
    int follow_ups() const noexcept { return follow_ups_; }

    // The complete answer (empty until done).
    std::span<const uint8_t> answer() const noexcept {
        return {answer_.data(), done_ ? answer_size_ : 0};
    }

  private:
    std::span<const uint8_t> apdu_;
    // A command of the chain's own: GET RESPONSE, or a short APDU with another Le.
    std::array<uint8_t, 261> own_{};
    size_t own_size_ = 0;
    bool own_command_ = false;
    int follow_ups_ = 0;

    std::array<uint8_t, ZKIC_RESPONSE_MAX> answer_{};
    size_t kept_ = 0;  // data of 61xx responses so far
    size_t answer_size_ = 0;
    bool done_ = false;
};

}  // namespace zkic::cpu
