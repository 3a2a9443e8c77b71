/*
 * Runs the follow-up commands that 61xx and 6Cxx status words ask for, as a state machine without
 * I/O. The caller sends command(), has the response written into space() and reports its size to
 * take(), repeating until done() or an error. Collected data and the newest response share one
 * buffer, so both spans must be fetched anew after each take().
 */
#include "cpu/apdu_chain.h"

#include <algorithm>

#include "cpu/t1.h"

namespace zkic::cpu {
namespace {

constexpr uint8_t kGetResponse[] = {0x00, 0xC0, 0x00, 0x00};
constexpr size_t kHeader = 4;  // CLA INS P1 P2

}  // namespace

std::optional<size_t> short_le_at(std::span<const uint8_t> apdu) noexcept {
    if (apdu.size() == kHeader + 1) return kHeader;
    // With Lc 3 only a size of 9 has an Le, at offset 8. A zero here is no short Lc, which rules
    // out extended APDUs.
    if (apdu.size() > kHeader + 1 && apdu[kHeader] != 0 &&
        apdu.size() == kHeader + 2 + apdu[kHeader])
        return apdu.size() - 1;
    return std::nullopt;
}

ApduChain::ApduChain(std::span<const uint8_t> apdu) noexcept : apdu_(apdu) {}

std::span<const uint8_t> ApduChain::command() const noexcept {
    if (own_command_) return {own_.data(), own_size_};
    return apdu_;
}

std::span<uint8_t> ApduChain::space() noexcept {
    return std::span(answer_).subspan(kept_);
}

int16_t ApduChain::take(size_t size) noexcept {
    size = std::min(size, answer_.size() - kept_);
    const std::span<const uint8_t> response = std::span(answer_).subspan(kept_, size);
    const uint8_t sw1 = size >= 2 ? response[size - 2] : 0;
    const uint8_t sw2 = size >= 2 ? response[size - 1] : 0;

    const std::span<const uint8_t> sent = command();
    const std::optional<size_t> le = short_le_at(sent);
    if (size >= 2 && sw1 == kSw1WrongLength && le) {
        if (follow_ups_ >= kMaxFollowUps) return IC_ERR_CHAIN;
        ++follow_ups_;
        // A command of the chain's own is changed in place.
        if (!own_command_) std::copy(sent.begin(), sent.end(), own_.begin());
        // Always fits: a short APDU with Le has at most 4 + 1 + 255 + 1 = 261 bytes.
        own_size_ = sent.size();
        own_[*le] = sw2;
        own_command_ = true;
        return 0;
    }
    if (size >= 2 && sw1 == kSw1MoreData) {
        if (follow_ups_ >= kMaxFollowUps) return IC_ERR_CHAIN;
        ++follow_ups_;
        // Ten bytes ending in 61 05 keep 8; the next response overwrites the status word.
        kept_ += size - 2;
        std::copy(std::begin(kGetResponse), std::end(kGetResponse), own_.begin());
        own_[kHeader] = sw2;
        own_size_ = kHeader + 1;
        own_command_ = true;
        return 0;
    }
    answer_size_ = kept_ + size;
    done_ = true;
    return 0;
}

}  // namespace zkic::cpu
