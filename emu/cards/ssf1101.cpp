// SSF1101 ("ssf1101"), card-type byte 0x6F: 512 blocks of 1024 bytes of flash. Requests carry
// the block in payload bytes 1..2 and the offset in 3..4; a range may run on across block ends,
// up to the end of the card.
//   0x61 read a count of bytes
//   0x60 write announcement with a count of 1 to 1024: answered with status 0 and no data, and
//        the reader then takes the raw data frame (0x66, the bytes, their check) of that many
//        bytes, which the card writes at the announced place; the bytes replace what was there
//        (the card's controller erases as it programs)
//   0x77 status: one byte, 0x0F
//   0x78 erase all: every byte becomes 0xFF
// A block or offset outside the card, a count of 0 or over 1024 for an announcement, or a range
// past the card's end: kStatusCardAddress.
//
// Busy on demand: set_busy(n) makes the next n data frames answer kStatusBusy (0x94) and write
// nothing (the announcements are still taken), until they are used up or the card loses power.
//
// Fresh card: every byte 0xFF. Image: the 524288 bytes, block after block.
#include <algorithm>
#include <memory>

#include "emu/cards/engine.h"
#include "emu/cards/flash.h"

namespace zkic::emu {
namespace {

constexpr uint8_t kType = 0x6F;
constexpr size_t kBlockBytes = 1024;
constexpr size_t kSize = 512 * kBlockBytes;
constexpr uint8_t kPresent = 0x0F;

namespace op {
constexpr uint8_t kStatus = 0x77;
constexpr uint8_t kEraseAll = 0x78;
}  // namespace op

struct Action {
    enum : uint8_t { Read, Announce, Status, EraseAll };
};

constexpr CardCommand kCommands[] = {
    {opcode::kRead, 2, Action::Read},
    {opcode::kWrite, 2, Action::Announce},
    {op::kStatus, 0, Action::Status},
    {op::kEraseAll, 0, Action::EraseAll},
};

class Ssf1101Card final : public CardEngine, public BusyOnDemand {
  public:
    Ssf1101Card() : CardEngine("ssf1101", kType, kCommands, std::vector<uint8_t>(kSize, 0xFF)) {}

    void set_busy(unsigned writes) override { busy_ = writes; }
    unsigned busy() const override { return busy_; }

    CardReply raw_data(std::span<const uint8_t> data) override {
        const size_t at = pending_at_;
        const bool announced = pending_count_ == data.size() && data.size() != 0;
        pending_count_ = 0;
        if (!announced) return refuse(kStatusUnsupported);
        if (busy_ > 0) {
            --busy_;
            return refuse(kStatusBusy);
        }
        std::copy(data.begin(), data.end(), storage_.begin() + static_cast<long>(at));
        return {};
    }

  private:
    CardReply run(uint8_t action, const CardRequest& r) override {
        pending_count_ = 0;  // any request ends a pending announcement
        switch (action) {
            case Action::Status:
                return {kStatusOk, {kPresent}};
            case Action::EraseAll:
                std::fill(storage_.begin(), storage_.end(), 0xFF);
                return {};
            default:
                break;
        }
        if (r.page >= kSize / kBlockBytes || r.address >= kBlockBytes)
            return refuse(kStatusCardAddress);
        const size_t at = size_t{r.page} * kBlockBytes + r.address;
        const size_t n = r.count();
        if (n == 0 || n > kSize - at) return refuse(kStatusCardAddress);
        if (action == Action::Read)
            return {kStatusOk,
                    {storage_.begin() + static_cast<long>(at),
                     storage_.begin() + static_cast<long>(at + n)}};
        if (n > kBlockBytes) return refuse(kStatusCardAddress);
        pending_at_ = at;
        pending_count_ = n;
        return CardReply{kStatusOk, {}, n};
    }

    void forget() override {
        busy_ = 0;
        pending_count_ = 0;
    }

    unsigned busy_ = 0;
    size_t pending_at_ = 0;
    size_t pending_count_ = 0;  // bytes of the data frame the last announcement asked for
};

}  // namespace

std::unique_ptr<CardModel> make_ssf1101() {
    return std::make_unique<Ssf1101Card>();
}

}  // namespace zkic::emu
