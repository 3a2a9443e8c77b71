// SLE4404 ("sle4404"): 52 bytes, card-type byte 0x7A.
//   0-1    manufacturer code (B7 A0)        2-7    issuer area
//   8-9    user code (fresh: FF FF)          10     user-code attempt counter, bits 4-7
//   11-13  memory                            14     control byte for 15-39
//   15-39  application area: written bit by bit, never erased (the erase command refuses 14-39)
//   40-43  erase code (fresh: FF FF FF FF)   44-51  erase-code attempt counter (64 bits)
// 40-51 are erased only after the erase code was presented. Personalisation: command 0x71.
#include <array>
#include <memory>

#include "emu/cards/code_card.h"

namespace zkic::emu {
namespace {

constexpr Field kChip{0, 52};
constexpr Field kManufacturer{0, 2};
constexpr Field kIssuerArea{2, 6};
constexpr Field kUserCode{8, 2};
constexpr Field kUserCounter{10, 1};
constexpr Field kControlByte{14, 1};
constexpr Field kApplication{15, 25};
constexpr Field kEraseCode{40, 4};
constexpr Field kEraseCounter{44, 8};

constexpr std::array<uint8_t, kChip.size> kFactory = [] {
    std::array<uint8_t, kChip.size> m{};
    m.fill(0xFF);
    m[0] = 0xB7;
    m[1] = 0xA0;
    return m;
}();

constexpr Region kRegions[] = {
    {kManufacturer, kRom},
    {kIssuerArea, kIssuer},
    {kUserCode, kSecret},
    {kControlByte, kControl | kNoErase},
    {kApplication, kNoErase, -1, 0},
    {kEraseCode, kSecret, 0},
    {kEraseCounter, 0, 0},
};
constexpr CodeRule kEraseCodes[] = {{kEraseCode, kEraseCounter, 0xFF, SpendOrder::HighestBitFirst,
                                     /*right_code_restores=*/false}};
constexpr uint16_t kControls[] = {kControlByte.at};

constexpr CardCommand kCommands[] = {
    {opcode::kRead, 2, CodeAction::Read},
    {opcode::kWrite, 1, CodeAction::Write},
    {opcode::kEraseWrite, 1, CodeAction::EraseWrite},
    {opcode::kErase, 2, CodeAction::Erase},
    {opcode::kPresentCode, 0, CodeAction::PresentCode},
    {opcode::kPresentEraseCode, 0, CodeAction::PresentEraseCode},
    {opcode::kFuse, 1, CodeAction::Fuse},
    {opcode::kPersonalise4404, 0, CodeAction::Personalise},
};

constexpr ChipLayout kLayout{
    .kind = "sle4404",
    .type = 0x7A,
    .factory = kFactory,
    .regions = kRegions,
    .user = {kUserCode, kUserCounter, 0xF0, SpendOrder::HighestBitFirst},
    .erase_codes = kEraseCodes,
    .controls = kControls,
    .commands = kCommands,
    .personalised = {kChip.size, 0x01},  // the image's state byte
};

}  // namespace

std::unique_ptr<CardModel> make_sle4404() {
    return std::make_unique<CodeCard>(kLayout);
}

}  // namespace zkic::emu
