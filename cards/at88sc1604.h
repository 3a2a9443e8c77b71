// AT88SC1604 (card-type byte 0x7C) and AT88SC1604B (0x7D) cards: five zones, a card code in
// zone 0, and for each of zones 1 to 4 a control byte, a code, an erase code and attempt
// counters. Requests carry the zone byte and the absolute card address, as the AT88SC102's do.
// The two families differ by a table row (type byte, zone bases and sizes, the bytes before each
// zone). See include/zkic.h for the layout and each function's contract.
#pragma once

#include <array>
#include <cstdint>

#include "cards/family_row.h"
#include "zkic.h"

namespace zkic::cards::at88sc1604 {

struct Zone {
    int16_t base;  // absolute address of the zone's first byte
    int16_t size;  // bytes a write or erase may reach
};

inline constexpr int16_t kZoneCount = 5;

struct Family {
    const char* name;
    uint8_t type;
    int16_t end;  // absolute end of the card: reads may run on to it
    std::array<Zone, kZoneCount> zones;
    // The bytes right before each of zones 1 to 4: its code (2 bytes), its erase code (2), the
    // attempt counter of its code, and (1604B) one of its erase code; the 1604 counts wrong
    // codes and wrong erase codes of a zone in one counter.
    int16_t preface;
    bool own_erase_counter;
    std::array<uint8_t, 2> id;  // bytes 0-1 of zone 0 on every card of the family
    int code_row;               // the row of the card identification code table
    // As the family table names it.
    const char* suffix;
    const char* names;
    int16_t card_type;
    zkic_card_check check;
    const char* check_name;
};

enum FamilyId { k1604, k1604b, kFamilyCount };

inline constexpr Family kFamilies[kFamilyCount] = {
    {"AT88SC1604",
     0x7C,
     2007,
     {{{0, 21}, {27, 1195}, {1227, 256}, {1488, 256}, {1749, 258}}},
     5,
     false,
     {0x16, 0x04},
     1,
     "1604",
     "at88sc1604",
     ZKIC_CARD_AT88SC1604,
     ::chk_1604,
     "chk_1604"},
    {"AT88SC1604B",
     0x7D,
     2042,
     {{{0, 21}, {27, 512}, {545, 512}, {1063, 512}, {1581, 461}}},
     6,
     true,
     {0x16, 0x0B},
     2,
     "1604b",
     "at88sc1604b",
     ZKIC_CARD_AT88SC1604B,
     ::chk_1604b,
     "chk_1604b"},
};

// Zone 0 places.
inline constexpr int16_t kCardCode = 10;         // 2 bytes
inline constexpr int16_t kCardCodeCounter = 12;  // every bit counts
inline constexpr int16_t kCodeLength = 2;        // every code and erase code
// Every counter is one byte, each wrong code clearing one of its bits.
inline constexpr int16_t kCounterBits = 8;

// The family's row of the family table: reads run on to the card's end, writes and erases stay
// in their zone; zone 0 holds the card's code, zones 1 to 4 a code and an erase code each, with
// their counters (one counter for both on the AT88SC1604).
constexpr zkic_family row(FamilyId id) {
    const Family& f = kFamilies[id];
    zkic_family r{
        .struct_size = 0,
        .suffix = f.suffix,
        .chip = f.name,
        .names = f.names,
        .functions = f.suffix,
        .type_byte = f.type,
        .addressing = ZKIC_ADDRESS_ZONED,
        .card_type = f.card_type,
        .detect_order = 0,
        .detected_as = f.card_type,
        .operations = kReadWriteCheck | ZKIC_FAMILY_ERASE | ZKIC_FAMILY_CODE | ZKIC_FAMILY_COUNTER,
        .size = f.end,
        .unit = 1,
        .page_bytes = 0,
        .piece = static_cast<int32_t>(kPieceBytes),
        .protect_end = 0,
        .no_erase_first = 0,
        .no_erase_last = 0,
        .code_sets = 0,
        .set_code_length = 0,
        .set_attempts = 0,
        .zone_count = kZoneCount,
        .zones = {},
        .check = f.check,
        .check_name = f.check_name,
        .config_size = 0,
        .config_zone = 0};
    for (int16_t z = 0; z < kZoneCount; ++z) {
        const Zone& zone = f.zones[static_cast<size_t>(z)];
        const bool application = z >= 1;
        r.zones[z] = zkic_zone{.base = zone.base,
                               .size = zone.size,
                               .read_reach = f.end - zone.base,
                               .write_reach = zone.size,
                               .erase_reach = zone.size,
                               .code_length = kCodeLength,
                               .code_attempts = kCounterBits,
                               .erase_code_length = application ? kCodeLength : int16_t{0},
                               .erase_attempts = application ? kCounterBits : int16_t{0}};
    }
    return r;
}
inline constexpr std::array kRows = {row(k1604), row(k1604b)};

int16_t srd(FamilyId f, int32_t icdev, int16_t zone, int16_t addr, int16_t len,
            uint8_t* out) noexcept;
int16_t swr(FamilyId f, int32_t icdev, int16_t zone, int16_t addr, int16_t len,
            const uint8_t* data) noexcept;
int16_t ser(FamilyId f, int32_t icdev, int16_t zone, int16_t addr, int16_t len) noexcept;
int16_t csc(FamilyId f, int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) noexcept;
int16_t wsc(FamilyId f, int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) noexcept;
int16_t rsc(FamilyId f, int32_t icdev, int16_t zone, int16_t len, uint8_t* code) noexcept;
int16_t rsct(FamilyId f, int32_t icdev, int16_t zone, int16_t* count) noexcept;
int16_t cesc(FamilyId f, int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) noexcept;
int16_t wesc(FamilyId f, int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) noexcept;
int16_t resc(FamilyId f, int32_t icdev, int16_t zone, int16_t len, uint8_t* code) noexcept;
int16_t resct(FamilyId f, int32_t icdev, int16_t zone, int16_t* count) noexcept;
int16_t clrpr(FamilyId f, int32_t icdev, int16_t zone) noexcept;
int16_t clrrd(FamilyId f, int32_t icdev, int16_t zone) noexcept;
int16_t fakefus(FamilyId f, int32_t icdev, int16_t flag) noexcept;
int16_t psnl(FamilyId f, int32_t icdev) noexcept;
int16_t chk(FamilyId f, int32_t icdev) noexcept;

}  // namespace zkic::cards::at88sc1604
