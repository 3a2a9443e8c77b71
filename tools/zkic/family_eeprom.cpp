// Card-family rows of the two-wire EEPROM cards 24C01A to 24C64 and the three-wire EEPROM cards
// 93C46A to 93C66: plain memory, no code. The 93C46A is addressed in bytes here like the others,
// a 16-bit word being two of them: its addresses and lengths must be even.
#include "card_family.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

int16_t read_93c46a(int32_t icdev, int16_t, int32_t addr, int32_t len, uint8_t* out) {
    if (addr % 2 != 0) return IC_ERR_ADDRESS;
    if (len % 2 != 0) return IC_ERR_LENGTH;
    return srd_93c46a(icdev, static_cast<int16_t>(addr / 2), static_cast<int16_t>(len / 2), out);
}
int16_t write_93c46a(int32_t icdev, int16_t, int32_t addr, int32_t len, const uint8_t* data) {
    if (addr % 2 != 0) return IC_ERR_ADDRESS;
    if (len % 2 != 0) return IC_ERR_LENGTH;
    return swr_93c46a(icdev, static_cast<int16_t>(addr / 2), static_cast<int16_t>(len / 2), data);
}

// Why an EEPROM may fail its check: the check writes one byte and looks for it, which a
// write-protected chip ignores.
constexpr const char* kEepromCheckNote =
    "the check writes one byte and puts it back, so a write-protected EEPROM fails it";

template <int16_t (*Read)(int32_t, int16_t, int16_t, uint8_t*),
          int16_t (*Write)(int32_t, int16_t, int16_t, const uint8_t*), int16_t (*Check)(int32_t)>
CardFamily two_wire(const char* name, const char* description, const char* chip,
                    const char* check_name, int32_t size) {
    return {.name = name,
            .description = description,
            .size = size,
            .zones = kZone0,
            .code_length = 0,
            .read = flat_read<Read>,
            .write = flat_write<Write>,
            .unlock = nullptr,
            .protect = nullptr,
            .counter = nullptr,
            .chip = chip,
            .check = Check,
            .check_name = check_name,
            .check_note = kEepromCheckNote};
}

template <int16_t (*Read)(int32_t, int16_t, int16_t, uint8_t*),
          int16_t (*Write)(int32_t, int16_t, int16_t, const uint8_t*), int16_t (*EraseAll)(int32_t),
          int16_t (*Check)(int32_t)>
CardFamily three_wire(const char* name, const char* description, const char* chip,
                      const char* check_name, int32_t size) {
    CardFamily f = two_wire<Read, Write, Check>(name, description, chip, check_name, size);
    f.erase_all = EraseAll;
    return f;
}

const FamilyRegistrar kRows[] = {
    FamilyRegistrar(two_wire<srd_24c01a, swr_24c01a, chk_24c01a>(
        "24c01a", "24C01A: two-wire EEPROM, 128 bytes", "24C01A", "chk_24c01a", 128)),
    FamilyRegistrar(two_wire<srd_24c02, swr_24c02, chk_24c02>(
        "24c02", "24C02: two-wire EEPROM, 256 bytes", "24C02", "chk_24c02", 256)),
    FamilyRegistrar(two_wire<srd_24c04, swr_24c04, chk_24c04>(
        "24c04", "24C04: two-wire EEPROM, 512 bytes", "24C04", "chk_24c04", 512)),
    FamilyRegistrar(two_wire<srd_24c08, swr_24c08, chk_24c08>(
        "24c08", "24C08: two-wire EEPROM, 1024 bytes", "24C08", "chk_24c08", 1024)),
    FamilyRegistrar(two_wire<srd_24c16, swr_24c16, chk_24c16>(
        "24c16", "24C16: two-wire EEPROM, 2048 bytes", "24C16", "chk_24c16", 2048)),
    FamilyRegistrar(two_wire<srd_24c32, swr_24c32, chk_24c32>(
        "24c32", "24C32: two-wire EEPROM, 4096 bytes", "24C32", "chk_24c32", 4096)),
    FamilyRegistrar(two_wire<srd_24c64, swr_24c64, chk_24c64>(
        "24c64", "24C64: two-wire EEPROM, 8192 bytes", "24C64", "chk_24c64", 8192)),
    FamilyRegistrar([] {
        CardFamily f = three_wire<srd_93c46, swr_93c46, eral_93c46a, chk_93c46a>(
            "93c46a",
            "93C46A: three-wire EEPROM, 64 words of 16 bits (128 bytes; even addresses and "
            "lengths)",
            "93C46A", "chk_93c46a", 128);
        f.read = read_93c46a;
        f.write = write_93c46a;
        f.unit = 2;
        return f;
    }()),
    FamilyRegistrar(three_wire<srd_93c46, swr_93c46, eral_93c46, chk_93c46>(
        "93c46", "93C46: three-wire EEPROM, 128 bytes", "93C46", "chk_93c46", 128)),
    FamilyRegistrar(three_wire<srd_93c57, swr_93c57, eral_93c57, chk_93c57>(
        "93c57", "93C57: three-wire EEPROM, 256 bytes", "93C57", "chk_93c57", 256)),
    FamilyRegistrar(three_wire<srd_93c66, swr_93c66, eral_93c66, chk_93c66>(
        "93c66", "93C66: three-wire EEPROM, 512 bytes", "93C66", "chk_93c66", 512)),
};

}  // namespace
}  // namespace zkic::cli
