// Two-wire (I2C) EEPROM cards, 24C01A (128 bytes) to 24C64 (8 KB): plain memory without any
// security logic. The sizes differ by a table row: card-type byte, size, and whether the frame
// carries a one-byte address (24C01A, 24C02) or two bytes (24C04 and larger). The chips carry no
// type identification; the check functions tell the sizes apart by write tests
// (cards/write_probe.h). See include/zkic.h for each function's contract.
#pragma once

#include <array>
#include <cstdint>

#include "cards/family_row.h"
#include "zkic.h"

namespace zkic::cards::i2c {

struct Chip {
    const char* name;
    uint8_t type;
    int16_t size;
    bool two_byte_address;
    // An address plus length beyond the chip is IC_ERR_ADDRESS for this chip's writes (else
    // IC_ERR_LENGTH), as callers of the 24C04 write have always seen it.
    bool write_overrun_is_address;
    // As the family table names it.
    const char* suffix;
    const char* names;
    int16_t card_type;
    zkic_card_check check;
    const char* check_name;
};

enum ChipId { k24c01a, k24c02, k24c04, k24c08, k24c16, k24c32, k24c64, kChipCount };

// clang-format off
inline constexpr Chip kChips[kChipCount] = {
    {"24C01A", 0x60, 128,  false, false, "24c01a", "at24c01a", ZKIC_CARD_24C01A, ::chk_24c01a, "chk_24c01a"},
    {"24C02",  0x61, 256,  false, false, "24c02",  "at24c02",  ZKIC_CARD_24C02,  ::chk_24c02,  "chk_24c02"},
    {"24C04",  0x62, 512,  true,  true,  "24c04",  "at24c04",  ZKIC_CARD_24C04,  ::chk_24c04,  "chk_24c04"},
    {"24C08",  0x62, 1024, true,  false, "24c08",  "at24c08",  ZKIC_CARD_24C08,  ::chk_24c08,  "chk_24c08"},
    {"24C16",  0x64, 2048, true,  false, "24c16",  "at24c16",  ZKIC_CARD_24C16,  ::chk_24c16,  "chk_24c16"},
    {"24C32",  0x65, 4096, true,  false, "24c32",  "at24c32",  ZKIC_CARD_24C32,  ::chk_24c32,  "chk_24c32"},
    {"24C64",  0x66, 8192, true,  false, "24c64",  "at24c64",  ZKIC_CARD_24C64,  ::chk_24c64,  "chk_24c64"},
};
// clang-format on

// The rows of the family table: plain memory, read and written alike.
constexpr zkic_family row(ChipId id) {
    const Chip& c = kChips[id];
    return flat_row({.suffix = c.suffix,
                     .chip = c.name,
                     .names = c.names,
                     .type_byte = c.type,
                     .card_type = c.card_type,
                     .detected_as = c.card_type,
                     .operations = kReadWriteCheck,
                     .zone = {.size = c.size},
                     .check = c.check,
                     .check_name = c.check_name});
}
inline constexpr std::array kRows = {row(k24c01a), row(k24c02), row(k24c04), row(k24c08),
                                     row(k24c16),  row(k24c32), row(k24c64)};

// Commands of the two-wire cards.
inline constexpr uint8_t kReadCommand = 0x61;
inline constexpr uint8_t kWriteCommand = 0x62;

int16_t read(ChipId chip, int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept;
int16_t write(ChipId chip, int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept;
// 0 when the card is a chip of this size, else IC_ERR_CARD_TYPE (also for every failure).
int16_t check(ChipId chip, int32_t icdev) noexcept;

}  // namespace zkic::cards::i2c
