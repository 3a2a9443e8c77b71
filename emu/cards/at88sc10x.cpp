// AT88SC101 and AT88SC102.
//
// AT88SC101, 172 bytes (card-type byte 0x71):
//   0-1 manufacturer code (0F 0F)   2-9 issuer area         10-11 code (fresh: FF FF)
//   12 code attempt counter (8 bits) 13-21 memory           22 control byte for 23-149
//   23-149 application zone          150-153 erase code      154-169 erase counter (128 bits)
//   170-171 memory
// Erasing 23-171 needs the erase code.
//
// AT88SC102, 178 bytes (card-type byte 0x72), zone 0 = 0-21, zone 1 = 22-91, zone 2 = 92-177:
//   0-1 manufacturer code (71 55)   2-9 issuer area         10-11 code (fresh: FF FF)
//   12 bits 4-7: code attempt counter                        13-21 memory
//   22 control byte of zone 1        23-85 zone 1 data       86-91 zone 1 erase code
//   92 control byte of zone 2        93-155 zone 2 data      156-159 zone 2 erase code
//   160-175 zone 2 erase counter     176-177 memory
// Erasing in zone 1 or 2 needs that zone's erase code (0x68 with the zone byte); zone 1's erase
// code has no attempt limit, zone 2's counts down its 128-bit erase counter.
// Personalisation: command 0x73 on both.
#include <array>

#include "emu/cards/code_card.h"

namespace zkic::emu {
namespace {

template <size_t N>
constexpr std::array<uint8_t, N> factory(uint8_t b0, uint8_t b1) {
    std::array<uint8_t, N> m{};
    m.fill(0xFF);
    m[0] = b0;
    m[1] = b1;
    return m;
}

constexpr auto kFactory101 = factory<172>(0x0F, 0x0F);
constexpr Region kRegions101[] = {
    {0, 2, kRom},       {2, 10, kIssuer},       {10, 12, kSecret}, {22, 23, kControl},
    {23, 150, 0, 0, 0}, {150, 154, kSecret, 0}, {154, 172, 0, 0},
};
constexpr CodeKey kEraseKeys101[] = {{150, 4, 154, 16, 0xFF}};
constexpr uint16_t kControls101[] = {22};
constexpr ChipLayout kLayout101{
    "at88sc101",   0x71,         kFactory101, kRegions101, {10, 2, 12, 1, 0xFF},
    kEraseKeys101, kControls101, true,        0x73};

constexpr auto kFactory102 = factory<178>(0x71, 0x55);
constexpr Region kRegions102[] = {
    {0, 2, kRom},           {2, 10, kIssuer},     {10, 12, kSecret},     {22, 23, kControl, 0},
    {23, 86, 0, 0, 0},      {86, 92, kSecret, 0}, {92, 93, kControl, 1}, {93, 156, 0, 1, 1},
    {156, 160, kSecret, 1}, {160, 178, 0, 1},
};
constexpr CodeKey kEraseKeys102[] = {{86, 6, 0, 0, 0}, {156, 4, 160, 16, 0xFF}};
constexpr uint16_t kControls102[] = {22, 92};
constexpr ChipLayout kLayout102{
    "at88sc102",   0x72,         kFactory102, kRegions102, {10, 2, 12, 1, 0xF0},
    kEraseKeys102, kControls102, true,        0x73};

class At88sc102Card : public CodeCard {
  public:
    using CodeCard::CodeCard;

  protected:
    // The zone byte names the erase code: zone 1 or zone 2.
    int erase_key_of(std::span<const uint8_t> payload) const override {
        return payload[2] == 1 || payload[2] == 2 ? payload[2] - 1 : -1;
    }
};

}  // namespace

std::unique_ptr<CardModel> make_at88sc101() {
    return std::make_unique<CodeCard>(kLayout101);
}

std::unique_ptr<CardModel> make_at88sc102() {
    return std::make_unique<At88sc102Card>(kLayout102);
}

}  // namespace zkic::emu
