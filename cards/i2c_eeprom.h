// Two-wire (I2C) EEPROM cards, 24C01A (128 bytes) to 24C64 (8 KB): plain memory without any
// security logic. The sizes differ by a table row: card-type byte, size, and whether the frame
// carries a one-byte address (24C01A, 24C02) or two bytes (24C04 and larger). The chips carry no
// type identification; the check functions tell the sizes apart by write tests
// (cards/write_probe.h). See include/zkic.h for each function's contract.
#pragma once

#include <cstdint>

namespace zkic::cards::i2c {

struct Chip {
    const char* name;
    uint8_t type;
    int16_t size;
    bool two_byte_address;
    // An address plus length beyond the chip is IC_ERR_ADDRESS for this chip's writes (else
    // IC_ERR_LENGTH), as callers of the 24C04 write have always seen it.
    bool write_overrun_is_address;
};

enum ChipId { k24c01a, k24c02, k24c04, k24c08, k24c16, k24c32, k24c64, kChipCount };

inline constexpr Chip kChips[kChipCount] = {
    {"24C01A", 0x60, 128, false, false}, {"24C02", 0x61, 256, false, false},
    {"24C04", 0x62, 512, true, true},    {"24C08", 0x62, 1024, true, false},
    {"24C16", 0x64, 2048, true, false},  {"24C32", 0x65, 4096, true, false},
    {"24C64", 0x66, 8192, true, false},
};

// Commands of the two-wire cards.
inline constexpr uint8_t kReadCommand = 0x61;
inline constexpr uint8_t kWriteCommand = 0x62;

int16_t read(ChipId chip, int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept;
int16_t write(ChipId chip, int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept;
// 0 when the card is a chip of this size, else IC_ERR_CARD_TYPE (also for every failure).
int16_t check(ChipId chip, int32_t icdev) noexcept;

}  // namespace zkic::cards::i2c
