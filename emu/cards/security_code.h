// A chip's security code and its attempt counter: the one comparison every card model uses.
//
// The code and the counter are fields of the card's storage (so they are part of its image);
// the unlock they give lives in the SecurityCode object and is lost at power-off (forget()).
// What differs between chips is a table row, CodeRule:
//
//   * the counter is a run of bytes whose counting bits (counting_bits) are the attempts left;
//     a counter of size 0 allows unlimited attempts;
//   * a wrong code clears one counting bit: the lowest one first (SLE4442, SLE4428: 07, 06, 04,
//     00) or the highest bit of the first byte that still has one (the code-protected chips:
//     F0, 70, 30, 10, 00);
//   * with no counting bit left every presentation is refused (kStatusCardLocked) and nothing
//     changes: the code is locked for good;
//   * a right code unlocks; when right_code_restores, it also sets every counting bit again (the
//     user codes), otherwise the attempts stay used (the erase codes);
//   * when wrong_code_relocks, a wrong code also withdraws an unlock given earlier in this power
//     cycle (the SLE4442 and SLE4428 compare sequence leaves the card locked).
#pragma once

#include <cstdint>
#include <span>

#include "emu/cards/engine.h"

namespace zkic::emu {

enum class SpendOrder : uint8_t { LowestBitFirst, HighestBitFirst };

struct CodeRule {
    Field code;
    Field counter;
    uint8_t counting_bits = 0xFF;
    SpendOrder order = SpendOrder::HighestBitFirst;
    bool right_code_restores = true;
    bool wrong_code_relocks = false;
};

class SecurityCode {
  public:
    explicit constexpr SecurityCode(const CodeRule& rule) : rule_(&rule) {}

    // Compares `given` (at least the code's size; further bytes are ignored) with the stored
    // code: kStatusOk (unlocked), kStatusWrongCode (one attempt used), kStatusCardLocked (no
    // attempt left, nothing changed) or kStatusMalformed (too few bytes, nothing changed).
    uint8_t present(std::span<uint8_t> storage, std::span<const uint8_t> given);

    // Whether no attempt is left (never, with unlimited attempts).
    bool exhausted(std::span<const uint8_t> storage) const;
    unsigned attempts_left(std::span<const uint8_t> storage) const;

    bool unlocked() const { return unlocked_; }
    void forget() { unlocked_ = false; }
    const CodeRule& rule() const { return *rule_; }

  private:
    const CodeRule* rule_;
    bool unlocked_ = false;
};

}  // namespace zkic::emu
