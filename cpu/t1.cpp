/*
 * Parses card reply blocks and works out what an exchange sends next. A Chain holds the block to
 * send and the answer being assembled; each reply passed to take() either rewrites the former or
 * completes the latter. Data from 61xx replies pile up in the answer buffer until a final reply
 * closes it.
 */
#include "cpu/t1.h"

#include <algorithm>

#include "zkic.h"

namespace zkic::cpu {
namespace {

constexpr size_t kPrologue = 3;  // NAD, PCB, LEN
constexpr uint8_t kGetResponse[] = {0x00, 0xC0, 0x00, 0x00};

}  // namespace

uint8_t lrc(std::span<const uint8_t> bytes) noexcept {
    uint8_t x = 0;
    for (uint8_t b : bytes)
        x ^= b;
    return x;
}

int16_t parse_block(std::span<const uint8_t> bytes, Block& out) noexcept {
    if (bytes.size() < kPrologue + 1) return IC_ERR_BLOCK;
    const size_t len = bytes[2];
    // The size must match LEN exactly: LEN 2 needs 3 + 2 + 1 = 6 bytes.
    if (len > kMaxInf || bytes.size() != kPrologue + len + 1) return IC_ERR_BLOCK;
    // `inf` is a view into the reply buffer, so it must be used before that buffer is filled
    // again.
    out = {bytes[0], bytes[1], bytes.subspan(kPrologue, len), bytes.back()};
    return 0;
}

Chain::Chain(std::span<const uint8_t> request) noexcept {
    block_size_ = std::min(request.size(), block_.size());
    std::copy_n(request.begin(), block_size_, block_.begin());
    nad_ = block_size_ > 0 ? block_[0] : 0;
    follow_up_pcb_ = follow_up_pcb(block_size_ > 1 ? block_[1] : 0);
}

int16_t Chain::next_follow_up() noexcept {
    if (follow_ups_ >= kMaxFollowUps) return IC_ERR_CHAIN;
    ++follow_ups_;
    return 0;
}

int16_t Chain::take(std::span<const uint8_t> reply) noexcept {
    Block b;
    if (int16_t s = parse_block(reply, b); s != 0) return s;
    const size_t len = b.inf.size();
    const uint8_t sw1 = len >= 2 ? b.inf[len - 2] : 0;
    const uint8_t sw2 = len >= 2 ? b.inf[len - 1] : 0;

    if (sw1 == kSw1WrongLength && len >= 2 && block_size_ > kPrologue + 1) {
        // The same command again with the exact length as its Le (its last INF byte).
        if (int16_t s = next_follow_up(); s != 0) return s;
        block_[0] = nad_;
        block_[1] = follow_up_pcb_;
        // The last byte is the LRC, so the Le sits just before it: index 7 in a 9-byte GET
        // RESPONSE.
        block_[block_size_ - 2] = sw2;
        block_[block_size_ - 1] = lrc(block().first(block_size_ - 1));
        return 0;
    }

    if (sw1 == kSw1MoreData && len >= 2) {
        const size_t data = len - 2;
        // Checked before the copy to keep it inside the answer: 200 bytes kept and 100 more are
        // refused.
        if (kept_ + data > kMaxInf) return IC_ERR_LENGTH;
        if (int16_t s = next_follow_up(); s != 0) return s;
        std::copy_n(b.inf.begin(), data, answer_.begin() + kPrologue + kept_);
        kept_ += data;
        block_[0] = nad_;
        block_[1] = follow_up_pcb_;
        block_[2] = sizeof kGetResponse + 1;
        std::copy(std::begin(kGetResponse), std::end(kGetResponse), block_.begin() + kPrologue);
        block_[7] = sw2;
        // Set before the LRC is computed, because block() reaches only as far as block_size_. The
        // 9 is 3 prologue bytes, 5 INF bytes and the LRC.
        block_size_ = 9;
        block_[8] = lrc(block().first(8));
        return 0;
    }

    if (kept_ + len > kMaxInf) return IC_ERR_LENGTH;
    answer_[0] = b.nad;
    answer_[1] = b.pcb;
    answer_[2] = static_cast<uint8_t>(kept_ + len);
    std::copy(b.inf.begin(), b.inf.end(), answer_.begin() + kPrologue + kept_);
    answer_size_ = kPrologue + kept_ + len + 1;
    answer_[answer_size_ - 1] = b.lrc;
    done_ = true;
    return 0;
}

}  // namespace zkic::cpu
