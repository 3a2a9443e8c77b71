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

std::string counter_text_1604(int16_t zone, int count) {
    return attempts_left_text(
        count, zone == 0 ? "the card's code" : "the code of zone " + std::to_string(zone));
}

template <int16_t (*Read)(int32_t, int16_t, int16_t, int16_t, uint8_t*),
          int16_t (*Write)(int32_t, int16_t, int16_t, int16_t, const uint8_t*),
          int16_t (*Present)(int32_t, int16_t, int16_t, const uint8_t*),
          int16_t (*Count)(int32_t, int16_t, int16_t*),
          int16_t (*Erase)(int32_t, int16_t, int16_t, int16_t)>
CardFamily at88sc1604(const char* name) {
    // A transfer is one library call: the address of a later piece could lie past the zone,
    // where the library's zoned functions take no address (a read may still run on to the
    // card's end).
    return {.name = name,
            .read = zoned_read<Read>,
            .write = zoned_write<Write>,
            .unlock = unlock_zone<Present>,
            .protect = nullptr,
            .counter = Count,
            .erase = Erase,
            .one_call = true,
            .write_note =
                "a write only clears bits (1 to 0) on this card: zkic erase sets them back "
                "to 1",
            .counter_text = counter_text_1604};
}

const FamilyRegistrar kRows[] = {
    FamilyRegistrar(at88sc1604<srd_1604, swr_1604, csc_1604, rsct_1604, ser_1604>("1604")),
    FamilyRegistrar(at88sc1604<srd_1604b, swr_1604b, csc_1604b, rsct_1604b, ser_1604b>("1604b")),
};

}  // namespace
}  // namespace zkic::cli
