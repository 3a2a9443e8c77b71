/*
 * Checks a presented code against the one in card storage and counts attempts there. The caller
 * passes the storage each time, and it must cover the rule's code and counter fields. The object
 * holds just the unlock and a pointer to the rule, which must outlive it.
 */
#include "emu/cards/security_code.h"

#include <algorithm>
#include <bit>

namespace zkic::emu {

namespace {

// The counter bit a wrong code clears next: its byte offset and mask; mask 0 when none is left.
struct Attempt {
    size_t byte = 0;
    uint8_t mask = 0;
};

Attempt next_attempt(const CodeRule& rule, std::span<const uint8_t> storage) {
    for (size_t i = 0; i < rule.counter.size; ++i) {
        const uint8_t left = storage[rule.counter.at + i] & rule.counting_bits;
        if (left == 0) continue;
        // Isolates one bit of left: lowest first takes 01 from 07, leaving 06; highest first takes
        // 20 from 30, leaving 10.
        const uint8_t mask = rule.order == SpendOrder::LowestBitFirst
                                 ? static_cast<uint8_t>(left & -left)
                                 : static_cast<uint8_t>(0x80u >> std::countl_zero(left));
        return {rule.counter.at + i, mask};
    }
    return {};
}

}  // namespace

uint8_t SecurityCode::present(std::span<uint8_t> storage, std::span<const uint8_t> given) {
    const CodeRule& rule = *rule_;
    // The compare below reads rule.code.size bytes of given, so fewer must stop here.
    if (given.size() < rule.code.size) return kStatusMalformed;
    const Attempt attempt = next_attempt(rule, storage);
    // Comes before the compare, so a spent counter refuses even the right code. A counter of size
    // 0 also gives mask 0, hence the size test.
    if (rule.counter.size != 0 && attempt.mask == 0) return kStatusCardLocked;
    const auto code = storage.subspan(rule.code.at, rule.code.size);
    if (!std::equal(code.begin(), code.end(), given.begin())) {
        if (attempt.mask != 0) storage[attempt.byte] &= static_cast<uint8_t>(~attempt.mask);
        if (rule.wrong_code_relocks) unlocked_ = false;
        return kStatusWrongCode;
    }
    unlocked_ = true;
    // The OR sets counting bits only: with F0, a counter byte of 3A becomes FA.
    if (rule.right_code_restores)
        for (size_t i = 0; i < rule.counter.size; ++i)
            storage[rule.counter.at + i] |= rule.counting_bits;
    return kStatusOk;
}

bool SecurityCode::exhausted(std::span<const uint8_t> storage) const {
    return rule_->counter.size != 0 && next_attempt(*rule_, storage).mask == 0;
}

unsigned SecurityCode::attempts_left(std::span<const uint8_t> storage) const {
    unsigned left = 0;
    for (size_t i = 0; i < rule_->counter.size; ++i)
        left += static_cast<unsigned>(std::popcount(
            static_cast<uint8_t>(storage[rule_->counter.at + i] & rule_->counting_bits)));
    return left;
}

}  // namespace zkic::emu
