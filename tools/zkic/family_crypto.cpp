// Card-family rows of the AT88SC1608 and AT88SC153 crypto-memory cards. --zone is a user zone
// for read and write; for unlock and counter it names a password set, whose first code (the
// write code) is presented or counted. `zkic auth` does their mutual authentication.
#include <bit>

#include "card_family.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

// The tool moves long transfers in pieces, each at an address counted from the start of the
// zone given; the library wants an address inside its zone, so a piece that starts past the
// first zone names the zone it starts in (the library goes on into the following zones itself).
int16_t read_1608(int32_t icdev, int16_t zone, int32_t addr, int32_t len, uint8_t* out) {
    return srd_1608(icdev, static_cast<int16_t>(zone + addr / 256),
                    static_cast<int16_t>(addr % 256), static_cast<int16_t>(len), out);
}
int16_t write_1608(int32_t icdev, int16_t zone, int32_t addr, int32_t len, const uint8_t* data) {
    return swr_1608(icdev, static_cast<int16_t>(zone + addr / 256),
                    static_cast<int16_t>(addr % 256), static_cast<int16_t>(len), data);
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

// Zones 0 to 7 of 256 bytes, zone 8 of 128.
int32_t zone_size_1608(int16_t zone) {
    return zone == 8 ? 128 : 256;
}
int32_t zone_size_153(int16_t) {
    return 64;
}

const FamilyRegistrar kAt88sc1608(
    {.name = "1608",
     .description = "AT88SC1608, zones 0-7 (256 bytes) and 8 (128); unlock and "
                    "counter: --zone N is password set N (3-byte write code)",
     .size = 256,
     .zones = true,
     .code_length = 3,
     .read = read_1608,
     .write = write_1608,
     .unlock = unlock_1608,
     .protect = nullptr,
     .counter = counter_1608,
     .zone_size = zone_size_1608,
     .code_zones = 8,
     .code_zone_name = "password set"});
const FamilyRegistrar kAt88sc153(
    {.name = "153",
     .description = "AT88SC153, zones 0-2 (64 bytes); unlock and counter: --zone "
                    "N is password set N (0 or 1, 3-byte write code)",
     .size = 64,
     .zones = true,
     .code_length = 3,
     .read = zoned_read<srd_153>,
     .write = zoned_write<swr_153>,
     .unlock = unlock_153,
     .protect = nullptr,
     .counter = counter_153,
     .zone_size = zone_size_153,
     .code_zones = 2,
     .code_zone_name = "password set"});

}  // namespace
}  // namespace zkic::cli
