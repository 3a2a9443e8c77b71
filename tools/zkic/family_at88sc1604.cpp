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

// Zones of 21, 1195, 256, 256 and 258 bytes; 21, 512, 512, 512 and 461. A read may run on
// past its zone to the card's end: from the start of each zone, 2007, 1980, 780, 519 and 258
// bytes; 2042, 2015, 1497, 979 and 461.
int32_t zone_size_1604(int16_t zone) {
    constexpr int32_t kSizes[] = {21, 1195, 256, 256, 258};
    return zone >= 0 && zone < 5 ? kSizes[zone] : 0;
}
int32_t read_end_1604(int16_t zone) {
    constexpr int32_t kEnds[] = {2007, 1980, 780, 519, 258};
    return zone >= 0 && zone < 5 ? kEnds[zone] : 0;
}
int32_t zone_size_1604b(int16_t zone) {
    constexpr int32_t kSizes[] = {21, 512, 512, 512, 461};
    return zone >= 0 && zone < 5 ? kSizes[zone] : 0;
}
int32_t read_end_1604b(int16_t zone) {
    constexpr int32_t kEnds[] = {2042, 2015, 1497, 979, 461};
    return zone >= 0 && zone < 5 ? kEnds[zone] : 0;
}

std::string counter_text_1604(int16_t zone, int count) {
    return attempts_left_text(
        count, zone == 0 ? "the card's code" : "the code of zone " + std::to_string(zone));
}

template <int16_t (*Read)(int32_t, int16_t, int16_t, int16_t, uint8_t*),
          int16_t (*Write)(int32_t, int16_t, int16_t, int16_t, const uint8_t*),
          int16_t (*Present)(int32_t, int16_t, int16_t, const uint8_t*),
          int16_t (*Count)(int32_t, int16_t, int16_t*),
          int16_t (*Erase)(int32_t, int16_t, int16_t, int16_t), int16_t (*Check)(int32_t)>
CardFamily at88sc1604(const char* name, const char* description, const char* chip,
                      const char* check_name, int32_t (*zone_size)(int16_t),
                      int32_t (*read_end)(int16_t)) {
    return {.name = name,
            .description = description,
            .size = 21,
            .zones = zones_up_to(4),
            .code_length = 2,
            .read = zoned_read<Read>,
            .write = zoned_write<Write>,
            .unlock = unlock_zone<Present>,
            .protect = nullptr,
            .counter = Count,
            .zone_code_length = nullptr,
            .zone_size = zone_size,
            .piece = kOneCall,
            .erase = Erase,
            .chip = chip,
            .check = Check,
            .check_name = check_name,
            .code_zones = zones_up_to(4),
            .counter_zones = zones_up_to(4),
            .read_end = read_end,
            .write_note =
                "a write only clears bits (1 to 0) on this card: zkic erase sets them back "
                "to 1",
            .counter_text = counter_text_1604};
}

const CardFamily k1604 = at88sc1604<srd_1604, swr_1604, csc_1604, rsct_1604, ser_1604, chk_1604>(
    "1604",
    "AT88SC1604, zones 0-4; --zone 0 the card's code, --zone 1-4 the zone's code (2 bytes "
    "each)",
    "AT88SC1604", "chk_1604", zone_size_1604, read_end_1604);
const CardFamily k1604b =
    at88sc1604<srd_1604b, swr_1604b, csc_1604b, rsct_1604b, ser_1604b, chk_1604b>(
        "1604b",
        "AT88SC1604B, zones 0-4; --zone 0 the card's code, --zone 1-4 the zone's code (2 bytes "
        "each)",
        "AT88SC1604B", "chk_1604b", zone_size_1604b, read_end_1604b);

const FamilyRegistrar kRows[] = {FamilyRegistrar(k1604), FamilyRegistrar(k1604b)};

}  // namespace
}  // namespace zkic::cli
