// AT88SC101 (172 bytes, card-type byte 0x71) and AT88SC102 (three zones, card-type byte 0x72)
// cards. Requests carry the zone byte and the absolute card address; see include/zkic.h for
// each function's contract.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "cards/family_row.h"
#include "zkic.h"

namespace zkic::cards {

namespace at88sc101 {
inline constexpr uint8_t kType = 0x71;
inline constexpr int16_t kSize = 172;
inline constexpr int16_t kCode = 10;  // kCodeLength bytes
inline constexpr int16_t kCodeLength = 2;
inline constexpr int16_t kCodeCounter = 12;  // every bit counts
inline constexpr int16_t kCodeCounterBits = 8;
inline constexpr int16_t kControl = 22;
inline constexpr int16_t kEraseCode = 150;  // kEraseCodeLength bytes
inline constexpr int16_t kEraseCodeLength = 4;
inline constexpr int16_t kEraseCounter = 154;
inline constexpr size_t kEraseCounterBytes = 16;  // every bit counts
}  // namespace at88sc101

namespace at88sc102 {
inline constexpr uint8_t kType = 0x72;
inline constexpr int16_t kEnd = 178;  // reads and erases may run up to this absolute address

struct Zone {
    int16_t base;  // absolute address of the zone's first byte
    int16_t size;
};
inline constexpr Zone kZones[] = {{0, 22}, {22, 70}, {92, 86}};
inline constexpr int16_t kZoneCount = 3;

// Zone 0 places.
inline constexpr int16_t kCode = 10;  // kCodeLength bytes
inline constexpr int16_t kCodeLength = 2;
inline constexpr int16_t kCodeCounter = 12;
inline constexpr uint8_t kCodeCounterMask = 0xF0;  // bits 4 to 7 count
// Zones 1 and 2: control byte at 0, erase code at 64 (6 bytes in zone 1, 4 in zone 2); zone 2
// has its erase counter at 68 (16 bytes, every bit counts).
inline constexpr int16_t kZoneControl = 0;
inline constexpr int16_t kZoneEraseCode = 64;
inline constexpr int16_t kZoneEraseCounter = 68;
inline constexpr size_t kEraseCounterBytes = 16;
constexpr int16_t erase_code_length(int16_t zone) {
    return zone == 1 ? 6 : 4;
}

// Zone z as the family table describes it: reads and erases run on to the card's end, writes
// stay in the zone; zone 0 holds the card's code, zones 1 and 2 their erase codes, zone 2 the
// erase counter.
constexpr zkic_zone table_zone(int16_t zone) {
    const Zone& z = kZones[zone];
    const bool has_erase_code = zone == 1 || zone == 2;
    return zkic_zone{
        .base = z.base,
        .size = z.size,
        .read_reach = kEnd - z.base,
        .write_reach = z.size,
        .erase_reach = kEnd - z.base,
        .code_length = zone == 0 ? kCodeLength : int16_t{0},
        .code_attempts =
            zone == 0 ? static_cast<int16_t>(std::popcount(kCodeCounterMask)) : int16_t{0},
        .erase_code_length = has_erase_code ? erase_code_length(zone) : int16_t{0},
        .erase_attempts = zone == 2 ? static_cast<int16_t>(8 * kEraseCounterBytes) : int16_t{0}};
}
}  // namespace at88sc102

int16_t srd_101(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept;
int16_t swr_101(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept;
int16_t ser_101(int32_t icdev, int16_t addr, int16_t len) noexcept;
int16_t csc_101(int32_t icdev, int16_t len, const uint8_t* code) noexcept;
int16_t rsc_101(int32_t icdev, int16_t len, uint8_t* code) noexcept;
int16_t wsc_101(int32_t icdev, int16_t len, const uint8_t* code) noexcept;
int16_t rsct_101(int32_t icdev, int16_t* count) noexcept;
int16_t cesc_101(int32_t icdev, int16_t len, const uint8_t* code) noexcept;
int16_t resc_101(int32_t icdev, int16_t len, uint8_t* code) noexcept;
int16_t wesc_101(int32_t icdev, int16_t len, const uint8_t* code) noexcept;
int16_t resct_101(int32_t icdev, int16_t* count) noexcept;
int16_t clrpr_101(int32_t icdev) noexcept;
int16_t clrrd_101(int32_t icdev) noexcept;
int16_t fakefus_101(int32_t icdev, int16_t flag) noexcept;
int16_t psnl_101(int32_t icdev) noexcept;
int16_t chk_101(int32_t icdev) noexcept;

int16_t srd_102(int32_t icdev, int16_t zone, int16_t addr, int16_t len, uint8_t* out) noexcept;
int16_t swr_102(int32_t icdev, int16_t zone, int16_t addr, int16_t len,
                const uint8_t* data) noexcept;
int16_t ser_102(int32_t icdev, int16_t zone, int16_t addr, int16_t len) noexcept;
int16_t csc_102(int32_t icdev, int16_t len, const uint8_t* code) noexcept;
int16_t rsc_102(int32_t icdev, int16_t len, uint8_t* code) noexcept;
int16_t wsc_102(int32_t icdev, int16_t len, const uint8_t* code) noexcept;
int16_t rsct_102(int32_t icdev, int16_t* count) noexcept;
int16_t cesc_102(int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) noexcept;
int16_t wesc_102(int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) noexcept;
int16_t resc_102(int32_t icdev, int16_t zone, int16_t len, uint8_t* code) noexcept;
int16_t resct_102(int32_t icdev, int16_t zone, int16_t* count) noexcept;
int16_t clrpr_102(int32_t icdev, int16_t zone) noexcept;
int16_t clrrd_102(int32_t icdev, int16_t zone) noexcept;
int16_t fakefus_102(int32_t icdev, int16_t flag) noexcept;
int16_t psnl_102(int32_t icdev) noexcept;
int16_t chk_102(int32_t icdev) noexcept;

// The rows of the family table. chk_102 takes an AT88SC101 too: chk_card reports one as 51.
inline constexpr std::array kAt88sc10xRows = {
    flat_row(
        {.suffix = "101",
         .chip = "AT88SC101",
         .names = "at88sc101",
         .type_byte = at88sc101::kType,
         .card_type = ZKIC_CARD_UNKNOWN,
         .detected_as = ZKIC_CARD_AT88SC102,
         .operations = kReadWriteCheck | ZKIC_FAMILY_ERASE | ZKIC_FAMILY_CODE | ZKIC_FAMILY_COUNTER,
         .zone = {.size = at88sc101::kSize,
                  .erase_reach = at88sc101::kSize,
                  .code_length = at88sc101::kCodeLength,
                  .code_attempts = at88sc101::kCodeCounterBits,
                  .erase_code_length = at88sc101::kEraseCodeLength,
                  .erase_attempts = 8 * at88sc101::kEraseCounterBytes},
         .check = ::chk_101,
         .check_name = "chk_101"}),
    zkic_family{
        .struct_size = 0,
        .suffix = "102",
        .chip = "AT88SC102",
        .names = "at88sc102",
        .functions = "102",
        .type_byte = at88sc102::kType,
        .addressing = ZKIC_ADDRESS_ZONED,
        .card_type = ZKIC_CARD_AT88SC102,
        .detect_order = 0,
        .detected_as = ZKIC_CARD_AT88SC102,
        .operations = kReadWriteCheck | ZKIC_FAMILY_ERASE | ZKIC_FAMILY_CODE | ZKIC_FAMILY_COUNTER,
        .size = at88sc102::kEnd,
        .unit = 1,
        .page_bytes = 0,
        .piece = static_cast<int32_t>(kPieceBytes),
        .protect_end = 0,
        .no_erase_first = 0,
        .no_erase_last = 0,
        .code_sets = 0,
        .set_code_length = 0,
        .set_attempts = 0,
        .zone_count = at88sc102::kZoneCount,
        .zones = {at88sc102::table_zone(0), at88sc102::table_zone(1), at88sc102::table_zone(2)},
        .check = ::chk_102,
        .check_name = "chk_102",
        .config_size = 0,
        .config_zone = 0},
};

}  // namespace zkic::cards
