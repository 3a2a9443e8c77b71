// Three-wire EEPROM cards (the 93C series): the 93C46A (64 words of 16 bits), the 93C46 (128
// bytes), the 93C57 (256 bytes) and the 93C66 (512 bytes), plain memory without security logic.
// The cards differ by a table row: card-type byte, size, organisation, address width, write
// command. The check functions tell the sizes apart by write tests (cards/write_probe.h). See
// include/zkic.h for each function's contract.
#pragma once

#include <cstdint>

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
};

enum ChipId { k93c46a, k93c46, k93c57, k93c66, kChipCount };

inline constexpr Chip kChips[kChipCount] = {
    {"93C46A", 0x68, 64, true, false, 0x60, false},
    {"93C46", 0x69, 128, false, false, 0x60, false},
    {"93C57", 0x6A, 256, false, false, 0x60, true},
    {"93C66", 0x6B, 512, false, true, 0x62, false},
};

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
