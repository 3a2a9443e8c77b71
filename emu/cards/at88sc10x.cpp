// AT88SC101 ("at88sc101") and AT88SC102 ("at88sc102").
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
#include <memory>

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

// Both chips begin alike.
constexpr Field kManufacturer{0, 2};
constexpr Field kIssuerArea{2, 8};
constexpr Field kCode{10, 2};
constexpr Field kCodeCounter{12, 1};

constexpr CardCommand kCommands[] = {
    {opcode::kRead, 2, CodeAction::Read},
    {opcode::kWrite, 1, CodeAction::Write},
    {opcode::kEraseWrite, 1, CodeAction::EraseWrite},
    {opcode::kErase, 2, CodeAction::Erase},
    {opcode::kPresentCode, 0, CodeAction::PresentCode},
    {opcode::kPresentEraseCode, 0, CodeAction::PresentEraseCode},
    {opcode::kFuse, 1, CodeAction::Fuse},
    {opcode::kPersonalise10x, 0, CodeAction::Personalise},
};

// --- AT88SC101 ---

constexpr Field kChip101{0, 172};
constexpr Field kControl101{22, 1};
constexpr Field kApplication101{23, 127};
constexpr Field kEraseCode101{150, 4};
constexpr Field kEraseCounter101{154, 18};  // 16 counter bytes, then 170-171 erased with them

constexpr auto kFactory101 = factory<kChip101.size>(0x0F, 0x0F);
constexpr Region kRegions101[] = {
    {kManufacturer, kRom},    {kIssuerArea, kIssuer},     {kCode, kSecret},
    {kControl101, kControl},  {kApplication101, 0, 0, 0}, {kEraseCode101, kSecret, 0},
    {kEraseCounter101, 0, 0},
};
constexpr CodeRule kEraseCodes101[] = {{kEraseCode101,
                                        {kEraseCounter101.at, 16},
                                        0xFF,
                                        SpendOrder::HighestBitFirst,
                                        /*right_code_restores=*/false}};
constexpr uint16_t kControls101[] = {kControl101.at};

constexpr ChipLayout kLayout101{
    .kind = "at88sc101",
    .type = 0x71,
    .factory = kFactory101,
    .regions = kRegions101,
    .user = {kCode, kCodeCounter, 0xFF, SpendOrder::HighestBitFirst},
    .erase_codes = kEraseCodes101,
    .controls = kControls101,
    .commands = kCommands,
    .personalised = {kChip101.size, 0x01},  // the image's state byte
};

// --- AT88SC102 ---

constexpr Field kChip102{0, 178};
constexpr Field kControlZone1{22, 1};
constexpr Field kDataZone1{23, 63};
constexpr Field kEraseCodeZone1{86, 6};
constexpr Field kControlZone2{92, 1};
constexpr Field kDataZone2{93, 63};
constexpr Field kEraseCodeZone2{156, 4};
constexpr Field kEraseCounterZone2{160, 18};  // 16 counter bytes, then 176-177 erased with them

constexpr auto kFactory102 = factory<kChip102.size>(0x71, 0x55);
constexpr Region kRegions102[] = {
    {kManufacturer, kRom},        {kIssuerArea, kIssuer}, {kCode, kSecret},
    {kControlZone1, kControl, 0}, {kDataZone1, 0, 0, 0},  {kEraseCodeZone1, kSecret, 0},
    {kControlZone2, kControl, 1}, {kDataZone2, 0, 1, 1},  {kEraseCodeZone2, kSecret, 1},
    {kEraseCounterZone2, 0, 1},
};
constexpr CodeRule kEraseCodes102[] = {
    {kEraseCodeZone1, {}, 0, SpendOrder::HighestBitFirst, /*right_code_restores=*/false},
    {kEraseCodeZone2,
     {kEraseCounterZone2.at, 16},
     0xFF,
     SpendOrder::HighestBitFirst,
     /*right_code_restores=*/false},
};
constexpr uint16_t kControls102[] = {kControlZone1.at, kControlZone2.at};

constexpr ChipLayout kLayout102{
    .kind = "at88sc102",
    .type = 0x72,
    .factory = kFactory102,
    .regions = kRegions102,
    .user = {kCode, kCodeCounter, 0xF0, SpendOrder::HighestBitFirst},
    .erase_codes = kEraseCodes102,
    .controls = kControls102,
    .commands = kCommands,
    .personalised = {kChip102.size, 0x01},  // the image's state byte
    .erase_code_by_zone = true,
};

}  // namespace

std::unique_ptr<CardModel> make_at88sc101() {
    return std::make_unique<CodeCard>(kLayout101);
}

std::unique_ptr<CardModel> make_at88sc102() {
    return std::make_unique<CodeCard>(kLayout102);
}

}  // namespace zkic::emu
