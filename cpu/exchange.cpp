#include "cpu/exchange.h"

#include <algorithm>
#include <array>

#include "cpu/link_table.h"
#include "link/frame.h"
#include "link/trace.h"
#include "link/transport.h"
#include "zkic.h"

namespace zkic::cpu {
namespace {

constexpr uint8_t kCardCommandFlag = 0x80;
using link::kCardFrameHeader;  // AA, command, flag, length, slot code, 00 00 00 00

// A card-command frame in fixed storage.
class CardFrame {
  public:
    // A block is cut at 250 bytes so that the length byte, 5 + n, never passes 255. The 5 counts
    // the slot code and the four zero bytes after it: a 10-byte block gives 15.
    CardFrame(uint8_t command, uint8_t slot, std::span<const uint8_t> block, Bcc bcc) noexcept {
        const size_t n = std::min(block.size(), kMaxRequestBlock);
        bytes_ = {link::kRequestStart, command, kCardCommandFlag, static_cast<uint8_t>(5 + n),
                  slot};
        std::copy_n(block.begin(), n, bytes_.begin() + kCardFrameHeader);
        size_ = kCardFrameHeader + n;
        // Both ranges give the same BCC when the block's LRC is right, because a block XORed
        // together with its own LRC comes to zero.
        const size_t covered = bcc == Bcc::Header ? kCardFrameHeader : size_;
        bytes_[size_] = link::xor_of(std::span(bytes_).first(covered));
    }

    std::span<const uint8_t> view() const noexcept { return {bytes_.data(), size_ + 1}; }

  private:
    std::array<uint8_t, kCardFrameHeader + kMaxRequestBlock + 1> bytes_{};
    size_t size_ = 0;  // bytes before the BCC
};

// Up to `attempts` exchanges of the same frame, none after a success. Returns 0 or the last
// failure.
int16_t with_attempts(int32_t icdev, std::span<const uint8_t> frame, std::span<uint8_t> reply,
                      int attempts) noexcept {
    // `attempts` must be at least 1: with 0 nothing is sent and the result is still 0.
    int16_t s = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        s = link::exchange(icdev, frame, reply);
        if (s == 0) return 0;
    }
    return s;
}

bool fits(std::span<const uint8_t> block) noexcept {
    return block.size() >= kMinRequestBlock && block.size() <= kMaxRequestBlock;
}

}  // namespace

std::optional<std::span<const uint8_t>> request_block(int16_t n, const uint8_t* block) noexcept {
    // The signed comparison refuses zero and negative lengths before the cast to size_t, which
    // would turn a negative one into a huge size.
    if (!block || n < static_cast<int16_t>(kMinRequestBlock) ||
        n > static_cast<int16_t>(kMaxRequestBlock))
        return std::nullopt;
    return std::span<const uint8_t>(block, static_cast<size_t>(n));
}

int16_t reset_card(int32_t icdev, uint8_t slot, int attempts, uint8_t* atr,
                   size_t& atr_size) noexcept {
    if (!atr) return IC_ERR_LENGTH;
    const CardFrame frame(kReset, slot, {}, Bcc::Header);
    link::ReplyBuffer<kMaxAtr> reply{};
    if (int16_t s = with_attempts(icdev, frame.view(), reply, attempts); s != 0) {
        forget_link(icdev, slot);
        return s;
    }
    const auto data = link::reply_data(reply);
    std::copy(data.begin(), data.end(), atr);
    atr_size = data.size();
    link_after_reset(icdev, slot, data);
    return 0;
}

int16_t pass_block(int32_t icdev, uint8_t slot, std::span<const uint8_t> block,
                   uint8_t* out) noexcept {
    if (!fits(block) || !out) return IC_ERR_LENGTH;
    forget_link(icdev, slot);
    const link::SecretFrames secret(link::card_block_secret_from(icdev, slot, block));
    const CardFrame frame(kBlockExchange, slot, block, Bcc::Header);
    link::ReplyBuffer<kMaxBlock> reply{};
    if (int16_t s = with_attempts(icdev, frame.view(), reply, kComresAttempts); s != 0) return s;
    const auto data = link::reply_data(reply);
    std::copy(data.begin(), data.end(), out);
    return 0;
}

int16_t block_exchange(int32_t icdev, uint8_t slot, Bcc first_bcc, std::span<const uint8_t> block,
                       uint8_t* out, size_t& out_size) noexcept {
    if (!fits(block) || !out) return IC_ERR_LENGTH;
    forget_link(icdev, slot);
    const link::SecretFrames secret(link::card_block_secret_from(icdev, slot, block));
    Chain chain(block);
    CardFrame frame(kBlockExchange, slot, chain.block(), first_bcc);
    link::ReplyBuffer<kMaxBlock> reply{};
    // Every pass either counts a failure (at most kExchangeFailures) or moves the chain on (at
    // most kMaxFollowUps + 1 times), so the loop ends.
    int failures = 0;
    for (;;) {
        if (int16_t s = link::exchange(icdev, frame.view(), reply); s != 0) {
            if (++failures >= kExchangeFailures) return s;
            continue;
        }
        if (int16_t s = chain.take(link::reply_data(reply)); s != 0) return s;
        if (chain.done()) break;
        frame = CardFrame(kBlockExchange, slot, chain.block(), Bcc::Header);
    }
    const auto answer = chain.answer();
    std::copy(answer.begin(), answer.end(), out);
    out_size = answer.size();
    return 0;
}

int16_t block_once(int32_t icdev, uint8_t slot, std::span<const uint8_t> block,
                   std::span<uint8_t> reply, int waits) noexcept {
    const CardFrame frame(kBlockExchange, slot, block, Bcc::Header);
    if (int16_t s = link::send_frame(icdev, frame.view()); s != 0) return s;
    int16_t s = 0;
    for (int wait = 0; wait < std::max(waits, 1); ++wait) {
        // A receive that times out before the first byte leaves the buffer as it was: a start
        // byte there means a reply began and broke off.
        reply[0] = 0x00;
        s = link::recv_frame(icdev, reply);
        if (s != IC_ERR_TIMEOUT || reply[0] == link::kReplyStart) break;
    }
    return s;
}

int16_t slot_command(int32_t icdev, uint8_t command, uint8_t slot, uint8_t value) noexcept {
    const link::Request<6> request(command, {slot, 0x00, 0x00, 0x00, 0x00, value});
    link::ReplyBuffer<kMaxBlock> reply{};
    // Only the status is passed on; the reply data are dropped.
    return link::exchange(icdev, request.view(), reply);
}

}  // namespace zkic::cpu
