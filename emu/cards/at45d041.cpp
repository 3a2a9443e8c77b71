// AT45D041 ("at45d041"), card-type byte 0x6E: 2048 pages of 264 bytes of flash and a status
// register. Requests carry the page in payload bytes 1..2 and the byte offset in 3..4.
//   0x61 read a count of bytes: a read runs on across page ends, as the chip's continuous read
//        does, up to the end of the card
//   0x60 write the data bytes (1 to 264): a write that runs past the page end goes on at the
//        page's start, as the chip's page buffer wraps
//   0x77 read the status register: one byte, 0x9C when ready (bit 7 RDY set, bits 5..2 the
//        density code 0111 of a 4-Mbit part), 0x1C while busy
// A page or offset outside the card, a count of 0 or a read past the card's end:
// kStatusCardAddress. How many bytes one frame may move is the reader's business (the older
// reader takes 144, emu/reader.h).
//
// Busy on demand: set_busy(n) makes the next n writes answer kStatusBusy (0x94) and change
// nothing, and the status register shows the chip busy until they are used up (or the card
// loses power).
//
// Fresh card: every byte 0xFF (erased flash). Image: the 540672 bytes, page after page.
#include <memory>

#include "emu/cards/engine.h"
#include "emu/cards/flash.h"

namespace zkic::emu {
namespace {

constexpr uint8_t kType = 0x6E;
constexpr size_t kPages = 2048;
constexpr size_t kPageBytes = 264;
constexpr size_t kSize = kPages * kPageBytes;
constexpr uint8_t kReady = 0x9C;
constexpr uint8_t kBusyBit = 0x80;

namespace op {
constexpr uint8_t kStatusRegister = 0x77;
}

struct Action {
    enum : uint8_t { Read, Write, Status };
};

constexpr CardCommand kCommands[] = {
    {opcode::kRead, 2, Action::Read},
    {opcode::kWrite, 1, Action::Write},
    {op::kStatusRegister, 0, Action::Status},
};

class At45d041Card final : public CardEngine, public BusyOnDemand {
  public:
    At45d041Card() : CardEngine("at45d041", kType, kCommands, std::vector<uint8_t>(kSize, 0xFF)) {}

    void set_busy(unsigned requests) override { busy_ = requests; }
    unsigned busy() const override { return busy_; }

  private:
    CardReply run(uint8_t action, const CardRequest& r) override {
        if (action == Action::Status)
            return {kStatusOk, {static_cast<uint8_t>(busy_ > 0 ? kReady & ~kBusyBit : kReady)}};
        if (r.page >= kPages || r.address >= kPageBytes) return refuse(kStatusCardAddress);
        const size_t page_start = size_t{r.page} * kPageBytes;
        if (action == Action::Read) {
            const size_t at = page_start + r.address;
            const size_t n = r.count();
            if (n == 0 || n > kSize - at) return refuse(kStatusCardAddress);
            return {kStatusOk,
                    {storage_.begin() + static_cast<long>(at),
                     storage_.begin() + static_cast<long>(at + n)}};
        }
        if (r.data.size() > kPageBytes) return refuse(kStatusCardAddress);
        if (busy_ > 0) {
            --busy_;
            return refuse(kStatusBusy);
        }
        for (size_t i = 0; i < r.data.size(); ++i)
            storage_[page_start + (r.address + i) % kPageBytes] = r.data[i];
        return {};
    }

    void forget() override { busy_ = 0; }

    unsigned busy_ = 0;
};

}  // namespace

std::unique_ptr<CardModel> make_at45d041() {
    return std::make_unique<At45d041Card>();
}

}  // namespace zkic::emu
