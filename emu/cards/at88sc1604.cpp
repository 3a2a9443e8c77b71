// AT88SC1604 ("at88sc1604", card-type byte 0x7C, 2007 bytes) and AT88SC1604B ("at88sc1604b",
// 0x7D, 2042 bytes): the code-protected chip of emu/cards/code_card.h with five zones.
//
//   zone  AT88SC1604: bytes     AT88SC1604B: bytes
//   0     0-20                  0-20
//   1     27-1221               27-538
//   2     1227-1482             545-1056
//   3     1488-1743             1063-1574
//   4     1749-2006             1581-2041
//
// Zone 0: 0-1 manufacturer code (16 04, respectively 16 0B), 2-9 issuer area, 10-11 the card's
// code (fresh: FF FF), 12 its attempt counter (8 bits), 13-20 memory. Zones 1 to 4: byte 0 is
// the zone's control byte. Right before each of them: the zone's code (2 bytes), its erase code
// (2 bytes), its attempt counter (8 bits), and on the AT88SC1604B the erase code's own counter
// (the AT88SC1604 spends wrong erase codes from the zone's one counter). Byte 21 of the
// AT88SC1604 is plain memory.
//
// Writes and erases need the card's code; those of a zone's bytes also its zone code (0x64 with
// the zone byte), and erasing them its erase code (0x68 with the zone byte). A right zone code
// restores its counter, a right erase code does not. Requests carry the absolute address.
// Image: the chip's bytes, then one state byte (1 = personalised).
#include <array>
#include <memory>

#include "emu/cards/code_card.h"

namespace zkic::emu {
namespace {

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

constexpr Field kManufacturer{0, 2};
constexpr Field kIssuerArea{2, 8};
constexpr Field kCardCode{10, 2};
constexpr Field kCardCodeCounter{12, 1};

constexpr size_t kZones = 4;  // zones 1 to 4, each with its codes

struct ZoneBytes {
    uint16_t base;
    uint16_t size;
};

// One chip: its size, zones 1 to 4, and the bytes before each zone that hold its codes.
template <uint16_t Size>
struct Chip {
    std::array<uint8_t, Size> factory{};
    std::array<Region, 4 + 5 * kZones> regions{};
    std::array<CodeRule, kZones> zone_codes{};
    std::array<CodeRule, kZones> erase_codes{};
    std::array<uint16_t, kZones> controls{};

    constexpr Chip(uint8_t id0, uint8_t id1, std::array<ZoneBytes, kZones> zones, uint16_t preface,
                   bool own_erase_counter) {
        factory.fill(0xFF);
        factory[0] = id0;
        factory[1] = id1;
        size_t r = 0;
        regions[r++] = {kManufacturer, kRom};
        regions[r++] = {kIssuerArea, kIssuer};
        regions[r++] = {kCardCode, kSecret};
        regions[r++] = {kCardCodeCounter};
        for (size_t z = 0; z < kZones; ++z) {
            const auto i = static_cast<int8_t>(z);
            const ZoneBytes& zone = zones[z];
            const auto at = static_cast<uint16_t>(zone.base - preface);
            const Field code{at, 2};
            const Field erase_code{static_cast<uint16_t>(at + 2), 2};
            const Field counter{static_cast<uint16_t>(at + 4), 1};
            const Field erase_counter =
                own_erase_counter ? Field{static_cast<uint16_t>(at + 5), 1} : counter;
            regions[r++] = {code, kSecret};
            regions[r++] = {erase_code, kSecret};
            regions[r++] = {{counter.at, static_cast<uint16_t>(own_erase_counter ? 2 : 1)}};
            regions[r++] = {{zone.base, 1}, kControl, i};
            regions[r++] = {
                {static_cast<uint16_t>(zone.base + 1), static_cast<uint16_t>(zone.size - 1)},
                0,
                i,
                i,
                i};
            zone_codes[z] = {code, counter, 0xFF, SpendOrder::HighestBitFirst};
            erase_codes[z] = {erase_code, erase_counter, 0xFF, SpendOrder::HighestBitFirst,
                              /*right_code_restores=*/false};
            controls[z] = zone.base;
        }
    }

    constexpr ChipLayout layout(std::string_view kind, uint8_t type) const {
        return {
            .kind = kind,
            .type = type,
            .factory = factory,
            .regions = regions,
            .user = {kCardCode, kCardCodeCounter, 0xFF, SpendOrder::HighestBitFirst},
            .erase_codes = erase_codes,
            .controls = controls,
            .commands = kCommands,
            .personalised = {Size, 0x01},  // the image's state byte
            .erase_code_by_zone = true,
            .zone_codes = zone_codes,
        };
    }
};

constexpr Chip<2007> k1604(0x16, 0x04, {{{27, 1195}, {1227, 256}, {1488, 256}, {1749, 258}}}, 5,
                           false);
constexpr Chip<2042> k1604b(0x16, 0x0B, {{{27, 512}, {545, 512}, {1063, 512}, {1581, 461}}}, 6,
                            true);
constexpr ChipLayout kLayout1604 = k1604.layout("at88sc1604", 0x7C);
constexpr ChipLayout kLayout1604b = k1604b.layout("at88sc1604b", 0x7D);

}  // namespace

std::unique_ptr<CardModel> make_at88sc1604() {
    return std::make_unique<CodeCard>(kLayout1604);
}

std::unique_ptr<CardModel> make_at88sc1604b() {
    return std::make_unique<CodeCard>(kLayout1604b);
}

}  // namespace zkic::emu
