// Card-family rows of the two-wire EEPROM cards 24C01A to 24C64 and the three-wire EEPROM cards
// 93C46A to 93C66: plain memory, no code. The 93C46A is addressed in bytes here like the others,
// a 16-bit word being two of them: its addresses and lengths must be even (the family table's
// unit), which the card commands check before anything is called.
#include "card_family.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

// The 93C46A's functions count words of `unit` bytes, from the family table.
int32_t unit_93c46a() {
    static const zkic_family* row = zkic_family_named("93c46a");
    return row ? row->unit : 0;
}
int16_t read_93c46a(int32_t icdev, int16_t, int32_t addr, int32_t len, uint8_t* out) {
    const int32_t unit = unit_93c46a();
    if (unit < 1 || addr % unit != 0) return IC_ERR_ADDRESS;
    if (len % unit != 0) return IC_ERR_LENGTH;
    return srd_93c46a(icdev, static_cast<int16_t>(addr / unit), static_cast<int16_t>(len / unit),
                      out);
}
int16_t write_93c46a(int32_t icdev, int16_t, int32_t addr, int32_t len, const uint8_t* data) {
    const int32_t unit = unit_93c46a();
    if (unit < 1 || addr % unit != 0) return IC_ERR_ADDRESS;
    if (len % unit != 0) return IC_ERR_LENGTH;
    return swr_93c46a(icdev, static_cast<int16_t>(addr / unit), static_cast<int16_t>(len / unit),
                      data);
}

// Why an EEPROM may fail its check: the check writes one byte and looks for it, which a
// write-protected chip ignores.
constexpr const char* kEepromCheckNote =
    "the check writes one byte and puts it back, so a write-protected EEPROM fails it";

template <int16_t (*Read)(int32_t, int16_t, int16_t, uint8_t*),
          int16_t (*Write)(int32_t, int16_t, int16_t, const uint8_t*)>
CardFamily two_wire(const char* name) {
    return {.name = name,
            .read = flat_read<Read>,
            .write = flat_write<Write>,
            .unlock = nullptr,
            .protect = nullptr,
            .counter = nullptr,
            .kind = "two-wire EEPROM",
            .check_note = kEepromCheckNote};
}

template <int16_t (*Read)(int32_t, int16_t, int16_t, uint8_t*),
          int16_t (*Write)(int32_t, int16_t, int16_t, const uint8_t*), int16_t (*EraseAll)(int32_t)>
CardFamily three_wire(const char* name) {
    CardFamily f = two_wire<Read, Write>(name);
    f.erase_all = EraseAll;
    f.kind = "three-wire EEPROM";
    return f;
}

const FamilyRegistrar kRows[] = {
    FamilyRegistrar(two_wire<srd_24c01a, swr_24c01a>("24c01a")),
    FamilyRegistrar(two_wire<srd_24c02, swr_24c02>("24c02")),
    FamilyRegistrar(two_wire<srd_24c04, swr_24c04>("24c04")),
    FamilyRegistrar(two_wire<srd_24c08, swr_24c08>("24c08")),
    FamilyRegistrar(two_wire<srd_24c16, swr_24c16>("24c16")),
    FamilyRegistrar(two_wire<srd_24c32, swr_24c32>("24c32")),
    FamilyRegistrar(two_wire<srd_24c64, swr_24c64>("24c64")),
    FamilyRegistrar([] {
        CardFamily f = three_wire<srd_93c46, swr_93c46, eral_93c46a>("93c46a");
        f.read = read_93c46a;
        f.write = write_93c46a;
        return f;
    }()),
    FamilyRegistrar(three_wire<srd_93c46, swr_93c46, eral_93c46>("93c46")),
    FamilyRegistrar(three_wire<srd_93c57, swr_93c57, eral_93c57>("93c57")),
    FamilyRegistrar(three_wire<srd_93c66, swr_93c66, eral_93c66>("93c66")),
};

}  // namespace
}  // namespace zkic::cli
