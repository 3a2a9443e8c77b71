// Card-family rows of the AT88SC1604 and AT88SC1604B cards: five zones; --zone 0 presents and
// counts the card's code, --zone 1 to 4 the zone's own code.
#include "card_family.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

template <int16_t (*Present)(int32_t, int16_t, int16_t, const uint8_t*)>
int16_t unlock_zone(int32_t icdev, int16_t zone, std::span<const uint8_t> code) {
    return Present(icdev, zone, static_cast<int16_t>(code.size()), code.data());
}

// A transfer is one library call: the address of a later piece could lie past the zone, where
// the library's zoned functions take no address (a read may still run on to the card's end).
constexpr int32_t kOneCall = 2048;

// Zones of 21, 1195, 256, 256 and 258 bytes; 21, 512, 512, 512 and 461.
int32_t zone_size_1604(int16_t zone) {
    constexpr int32_t kSizes[] = {21, 1195, 256, 256, 258};
    return zone >= 0 && zone < 5 ? kSizes[zone] : 0;
}
int32_t zone_size_1604b(int16_t zone) {
    constexpr int32_t kSizes[] = {21, 512, 512, 512, 461};
    return zone >= 0 && zone < 5 ? kSizes[zone] : 0;
}

const CardFamily k1604{.name = "1604",
                       .description =
                           "AT88SC1604, zones 0-4; --zone 0 the card's code, --zone "
                           "1-4 the zone's code (2 bytes each)",
                       .size = 21,
                       .zones = true,
                       .code_length = 2,
                       .read = zoned_read<srd_1604>,
                       .write = zoned_write<swr_1604>,
                       .unlock = unlock_zone<csc_1604>,
                       .protect = nullptr,
                       .counter = rsct_1604,
                       .zone_code_length = nullptr,
                       .zone_size = zone_size_1604,
                       .piece = kOneCall,
                       .erase = ser_1604,
                       .code_zones = 5};
const CardFamily k1604b{.name = "1604b",
                        .description =
                            "AT88SC1604B, zones 0-4; --zone 0 the card's code, --zone "
                            "1-4 the zone's code (2 bytes each)",
                        .size = 21,
                        .zones = true,
                        .code_length = 2,
                        .read = zoned_read<srd_1604b>,
                        .write = zoned_write<swr_1604b>,
                        .unlock = unlock_zone<csc_1604b>,
                        .protect = nullptr,
                        .counter = rsct_1604b,
                        .zone_code_length = nullptr,
                        .zone_size = zone_size_1604b,
                        .piece = kOneCall,
                        .erase = ser_1604b,
                        .code_zones = 5};

const FamilyRegistrar kRows[] = {FamilyRegistrar(k1604), FamilyRegistrar(k1604b)};

}  // namespace
}  // namespace zkic::cli
