// Three-wire EEPROM cards (the 93C series): the 93C46A (64 words of 16 bits), the 93C46 (128
// bytes), the 93C57 (256 bytes) and the 93C66 (512 bytes), plain memory without security logic.
// The cards differ by a table row: card-type byte, size, organisation, address width, write
// command. The check functions tell the sizes apart by write tests (cards/write_probe.h). See
// include/zkic.h for each function's contract.
#pragma once

#include <array>
#include <cstdint>

#include "cards/family_row.h"
#include "zkic.h"

namespace zkic::cards::three_wire {

struct Chip {
    const char* name;
    uint8_t type;
    int16_t units;  // words (93C46A) or bytes
    bool words;     // 16-bit words: two data bytes per unit
    bool two_byte_address;
    uint8_t write_command;
    // A read running past the end is IC_ERR_ADDRESS for this chip (else IC_ERR_LENGTH), as
    // callers of the 93C57 read have always seen it.
    bool read_overrun_is_address;
    // As the family table names it (card_type 0: chk_card does not ask for the chip).
    const char* suffix;
    const char* names;
    int16_t card_type;
    zkic_card_check check;
    const char* check_name;
};

enum ChipId { k93c46a, k93c46, k93c57, k93c66, kChipCount };

// clang-format off
inline constexpr Chip kChips[kChipCount] = {
    {"93C46A", 0x68, 64,  true,  false, 0x60, false, "93c46a", "at93c46a", ZKIC_CARD_93C46A, ::chk_93c46a, "chk_93c46a"},
    {"93C46",  0x69, 128, false, false, 0x60, false, "93c46",  "at93c46",  ZKIC_CARD_93C46,  ::chk_93c46,  "chk_93c46"},
    {"93C57",  0x6A, 256, false, false, 0x60, true,  "93c57",  "at93c57",  ZKIC_CARD_93C57,  ::chk_93c57,  "chk_93c57"},
    {"93C66",  0x6B, 512, false, true,  0x62, false, "93c66",  "at93c66",  ZKIC_CARD_UNKNOWN, ::chk_93c66, "chk_93c66"},
};
// clang-format on

// The 93C46A moves at most this many words per frame (a write is one frame).
inline constexpr int16_t kWordPiece = 64;

constexpr int32_t unit_bytes(const Chip& c) {
    return c.words ? 2 : 1;
}

// The rows of the family table: plain memory, erased as a whole; the 93C46A's functions count
// 16-bit words.
constexpr zkic_family row(ChipId id) {
    const Chip& c = kChips[id];
    zkic_family r = flat_row({.suffix = c.suffix,
                              .chip = c.name,
                              .names = c.names,
                              .type_byte = c.type,
                              .card_type = c.card_type,
                              .detected_as = c.card_type,
                              .operations = kReadWriteCheck | ZKIC_FAMILY_ERASE_ALL,
                              .zone = {.size = c.units * unit_bytes(c)},
                              .check = c.check,
                              .check_name = c.check_name,
                              .unit = unit_bytes(c)});
    if (c.words) r.piece = kWordPiece * unit_bytes(c);
    return r;
}
inline constexpr std::array kRows = {row(k93c46a), row(k93c46), row(k93c57), row(k93c66)};

inline constexpr uint8_t kReadCommand = 0x61;
inline constexpr uint8_t kEraseAllCommand = 0x78;

// `addr` and `len` count the chip's units (words of the 93C46A); `out` and `data` hold two bytes
// per word.
int16_t read(ChipId chip, int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept;
int16_t write(ChipId chip, int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept;
int16_t erase_all(ChipId chip, int32_t icdev) noexcept;
// 0 when the card is a chip of this kind, else IC_ERR_CARD_TYPE (also for every failure).
int16_t check(ChipId chip, int32_t icdev) noexcept;

}  // namespace zkic::cards::three_wire
