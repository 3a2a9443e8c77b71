// SLE4406 and SLE4436: 13 bytes, commands with card-type byte 0x7B.
//   0-1    manufacturer code (SLE4406: 98 20, SLE4436: E8 31)
//   2-7    issuer area, read-only once personalised
//   8      bit 7: 1 = not personalised (clearing it personalises the card)
//   9      attempt counter of the transport code (8 bits)
//   10-12  transport code (fresh: FF FF FF); rewritten whole while the code is presented
// Bytes 8-12 are also the stages of the chip's counter: erase with carry (0x70) at address A
// (8-12) writes the first 1 bit of byte A to 0 and erases byte A + 1 (the carry into the lower
// stage). There is no plain erase.
#include <array>

#include "emu/cards/code_card.h"

namespace zkic::emu {
namespace {

constexpr uint8_t kEraseWithCarry = 0x70;
constexpr size_t kFirstStage = 8;
constexpr size_t kSize = 13;

constexpr std::array<uint8_t, kSize> factory(uint8_t b0, uint8_t b1) {
    std::array<uint8_t, kSize> m{};
    m.fill(0xFF);
    m[0] = b0;
    m[1] = b1;
    return m;
}
constexpr auto kFactory4406 = factory(0x98, 0x20);
constexpr auto kFactory4436 = factory(0xE8, 0x31);

constexpr Region kRegions[] = {
    {0, 2, kRom},
    {2, 8, kIssuer},
    {10, 13, kSecret | kRewritable},
};
constexpr CodeKey kUser{10, 3, 9, 1, 0xFF};

constexpr ChipLayout kLayout4406{"sle4406", 0x7B, kFactory4406, kRegions, kUser, {}, {}, false, 0};
constexpr ChipLayout kLayout4436{"sle4436", 0x7B, kFactory4436, kRegions, kUser, {}, {}, false, 0};

class Sle4406Card : public CodeCard {
  public:
    using CodeCard::CodeCard;

  protected:
    bool personalised() const override { return (memory_[8] & 0x80) == 0; }

    CardReply special(uint8_t command, std::span<const uint8_t> payload) override {
        if (command != kEraseWithCarry) return CodeCard::special(command, payload);
        const size_t a = payload[4];
        if (payload[3] != 0 || a < kFirstStage || a >= kSize) return {kStatusCardAddress, {}};
        if (locked()) return {kStatusCardLocked, {}};
        if (!unlocked_) return {kStatusCodeRequired, {}};
        if (memory_[a] == 0) return {kStatusProtected, {}};
        for (uint8_t bit = 0x80; bit != 0; bit >>= 1)
            if (memory_[a] & bit) {
                memory_[a] = static_cast<uint8_t>(memory_[a] & ~bit);
                break;
            }
        if (a + 1 < kSize) memory_[a + 1] = 0xFF;
        return {};
    }
};

}  // namespace

std::unique_ptr<CardModel> make_sle4406() {
    return std::make_unique<Sle4406Card>(kLayout4406);
}

std::unique_ptr<CardModel> make_sle4436() {
    return std::make_unique<Sle4406Card>(kLayout4436);
}

}  // namespace zkic::emu
