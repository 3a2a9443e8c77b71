// SLE4404: 52 bytes.
//   0-1    manufacturer code (B7 A0)        2-7    issuer area
//   8-9    user code (fresh: FF FF)          10     user-code attempt counter, bits 4-7
//   11-13  memory                            14     control byte for 15-39
//   15-39  application area: written bit by bit, never erased (the erase command refuses 14-39)
//   40-43  erase code (fresh: FF FF FF FF)   44-51  erase-code attempt counter (64 bits)
// 40-51 are erased only after the erase code was presented. Personalisation: command 0x71.
#include <array>

#include "emu/cards/code_card.h"

namespace zkic::emu {
namespace {

constexpr std::array<uint8_t, 52> kFactory = [] {
    std::array<uint8_t, 52> m{};
    m.fill(0xFF);
    m[0] = 0xB7;
    m[1] = 0xA0;
    return m;
}();

constexpr Region kRegions[] = {
    {0, 2, kRom},
    {2, 8, kIssuer},
    {8, 10, kSecret},
    {14, 15, kControl | kNoErase},
    {15, 40, kNoErase, -1, 0},
    {40, 44, kSecret, 0},
    {44, 52, 0, 0},
};
constexpr CodeKey kEraseKeys[] = {{40, 4, 44, 8, 0xFF}};
constexpr uint16_t kControls[] = {14};

constexpr ChipLayout kLayout{"sle4404",  0x7A,      kFactory, kRegions, {8, 2, 10, 1, 0xF0},
                             kEraseKeys, kControls, true,     0x71};

}  // namespace

std::unique_ptr<CardModel> make_sle4404() {
    return std::make_unique<CodeCard>(kLayout);
}

}  // namespace zkic::emu
