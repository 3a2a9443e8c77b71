// Card-family rows of the AT88SC1608 and AT88SC153 crypto-memory cards. --zone is a user zone
// for read and write; for unlock and counter it names a password set, whose first code (the
// write code) is presented or counted. `zkic auth` does their mutual authentication.
#include <algorithm>
#include <bit>
#include <iterator>

#include "card_family.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

// The bytes of each of the AT88SC1608's zones 0 to 7 (zone 8, the last, is shorter), from the
// family table.
int32_t zone_bytes_1608() {
    static const zkic_family* row = zkic_family_named("1608");
    return row ? row->zones[0].size : 0;
}

// The tool moves long transfers in pieces, each at an address counted from the start of the
// zone given; the library wants an address inside its zone, so a piece that starts past the
// first zone names the zone it starts in (the library goes on into the following zones itself).
int16_t read_1608(int32_t icdev, int16_t zone, int32_t addr, int32_t len, uint8_t* out) {
    const int32_t size = zone_bytes_1608();
    if (size < 1) return IC_ERR_ADDRESS;
    return srd_1608(icdev, static_cast<int16_t>(zone + addr / size),
                    static_cast<int16_t>(addr % size), static_cast<int16_t>(len), out);
}
int16_t write_1608(int32_t icdev, int16_t zone, int32_t addr, int32_t len, const uint8_t* data) {
    const int32_t size = zone_bytes_1608();
    if (size < 1) return IC_ERR_ADDRESS;
    return swr_1608(icdev, static_cast<int16_t>(zone + addr / size),
                    static_cast<int16_t>(addr % size), static_cast<int16_t>(len), data);
}

int16_t unlock_1608(int32_t icdev, int16_t set, std::span<const uint8_t> code) {
    return csc_1608(icdev, set, static_cast<int16_t>(code.size()), 0, code.data());
}
int16_t unlock_153(int32_t icdev, int16_t set, std::span<const uint8_t> code) {
    return csc_153(icdev, set, 0, static_cast<int16_t>(code.size()), code.data());
}

// The attempts left: the 1 bits of the code's counter byte (each wrong code clears one),
// written only after a successful read.
int16_t attempts_of(int16_t status, uint8_t counter, int16_t* count) {
    if (status == 0) *count = static_cast<int16_t>(std::popcount(counter));
    return status;
}
int16_t counter_1608(int32_t icdev, int16_t set, int16_t* count) {
    uint8_t counter = 0;
    const int16_t s = rsct_1608(icdev, set, 1, 0, &counter);
    return attempts_of(s, counter, count);
}
int16_t counter_153(int32_t icdev, int16_t set, int16_t* count) {
    uint8_t counter = 0;
    const int16_t s = rsct_153(icdev, set, 0, 1, &counter);
    return attempts_of(s, counter, count);
}

// The checks: each card keeps its answer to reset at the start of its configuration zone, and
// the tool reads it there. chk_1608 and chk_153 reset the card instead, which ends an unlock or
// authentication the card holds from an earlier run of the tool; chk_1608 also accepts any card
// that answers the reset, whatever it answers. A card of another family reads as open lines
// (FF bytes) there.
constexpr uint8_t kAtr1608First = 0x3B;  // the first byte of the 1608's answer to reset
constexpr uint8_t kAtr153[4] = {0x2C, 0xAA, 0x55, 0xA1};
int16_t check_1608(int32_t icdev) {
    uint8_t atr[4] = {};
    if (int16_t s = srdconfig_1608(icdev, 0, 4, atr); s != 0) return s;
    return atr[0] == kAtr1608First ? 0 : IC_ERR_CARD_TYPE;
}
int16_t check_153(int32_t icdev) {
    uint8_t atr[4] = {};
    if (int16_t s = srdconfig_153(icdev, 0, 4, atr); s != 0) return s;
    return std::equal(std::begin(atr), std::end(atr), std::begin(kAtr153)) ? 0 : IC_ERR_CARD_TYPE;
}
constexpr const char* kCheckName = "the answer to reset in its configuration zone";

std::string counter_text_crypto(int16_t set, int count) {
    return attempts_left_text(count, "the write code of password set " + std::to_string(set));
}

const FamilyRegistrar kRows[] = {
    FamilyRegistrar({.name = "1608",
                     .read = read_1608,
                     .write = write_1608,
                     .unlock = unlock_1608,
                     .protect = nullptr,
                     .counter = counter_1608,
                     .code_word = "write code",
                     .check = check_1608,
                     .check_name = kCheckName,
                     .addresses_run_on = true,
                     .counter_text = counter_text_crypto}),
    FamilyRegistrar({.name = "153",
                     .read = zoned_read<srd_153>,
                     .write = zoned_write<swr_153>,
                     .unlock = unlock_153,
                     .protect = nullptr,
                     .counter = counter_153,
                     .code_word = "write code",
                     .check = check_153,
                     .check_name = kCheckName,
                     .counter_text = counter_text_crypto}),
};

}  // namespace
}  // namespace zkic::cli
