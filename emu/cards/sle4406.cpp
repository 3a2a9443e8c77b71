// SLE4406 ("sle4406") and SLE4436 ("sle4436"): 13 bytes, requests with card-type byte 0x7B.
//   0-1    manufacturer code (SLE4406: 98 20, SLE4436: E8 31)
//   2-7    issuer area, read-only once personalised
//   8      bit 7: 1 = not personalised (clearing it personalises the card)
//   9      attempt counter of the transport code (8 bits)
//   10-12  transport code (fresh: FF FF FF); rewritten whole while the code is presented
// Bytes 8-12 are also the stages of the chip's counter: erase with carry (0x70) at address A
// (8-12) writes the first 1 bit of byte A to 0 and erases byte A + 1 (the carry into the lower
// stage). There is no plain erase, no erase code, no fuse signal and no personalisation command.
#include <array>
#include <memory>

#include "emu/cards/code_card.h"

namespace zkic::emu {
namespace {

constexpr Field kChip{0, 13};
constexpr Field kManufacturer{0, 2};
constexpr Field kIssuerArea{2, 6};
constexpr Field kPersonalisation{8, 1};
constexpr Field kCounter{9, 1};
constexpr Field kTransportCode{10, 3};
constexpr Field kCounterStages{8, 5};

constexpr std::array<uint8_t, kChip.size> factory(uint8_t b0, uint8_t b1) {
    std::array<uint8_t, kChip.size> m{};
    m.fill(0xFF);
    m[0] = b0;
    m[1] = b1;
    return m;
}
constexpr auto kFactory4406 = factory(0x98, 0x20);
constexpr auto kFactory4436 = factory(0xE8, 0x31);

constexpr Region kRegions[] = {
    {kManufacturer, kRom},
    {kIssuerArea, kIssuer},
    {kTransportCode, kSecret | kRewritable},
};

constexpr CardCommand kCommands[] = {
    {opcode::kRead, 2, CodeAction::Read},
    {opcode::kWrite, 1, CodeAction::Write},
    {opcode::kPresentCode, 0, CodeAction::PresentCode},
    {opcode::kEraseWithCarry, 0, CodeAction::EraseWithCarry},
};

constexpr ChipLayout layout(std::string_view kind, std::span<const uint8_t> factory) {
    return {
        .kind = kind,
        .type = 0x7B,
        .factory = factory,
        .regions = kRegions,
        .user = {kTransportCode, kCounter, 0xFF, SpendOrder::HighestBitFirst},
        .erase_codes = {},
        .controls = {},
        .commands = kCommands,
        .personalised = {kPersonalisation.at, 0x80, /*on_when_clear=*/true},
        .carry_stages = kCounterStages,
    };
}
constexpr ChipLayout kLayout4406 = layout("sle4406", kFactory4406);
constexpr ChipLayout kLayout4436 = layout("sle4436", kFactory4436);

}  // namespace

std::unique_ptr<CardModel> make_sle4406() {
    return std::make_unique<CodeCard>(kLayout4406);
}

std::unique_ptr<CardModel> make_sle4436() {
    return std::make_unique<CodeCard>(kLayout4436);
}

}  // namespace zkic::emu
