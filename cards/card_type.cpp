// Card type detection: chk_card asks the check function of each memory-card family in a fixed
// order, the card powered off before every probe so that each check starts from a fresh
// power-up, and reports the first family that recognises the card.
#include <cstdint>

#include "reader/services.h"
#include "zkic.h"

namespace zkic::cards {
namespace {

struct Probe {
    int16_t (*check)(int32_t icdev);
    int16_t number;
};

// The order matters: a card that two checks accept is reported under the earlier one (an
// SLE4442 is never tested as a 2042, an AT88SC101 is reported with the AT88SC102, an SLE4418
// with the SLE4428).
constexpr Probe kOrder[] = {
    {chk_4404, ZKIC_CARD_SLE4404},      {chk_4406, ZKIC_CARD_SLE4406},
    {chk_102, ZKIC_CARD_AT88SC102},     {chk_1604, ZKIC_CARD_AT88SC1604},
    {chk_1604b, ZKIC_CARD_AT88SC1604B}, {chk_4428, ZKIC_CARD_SLE4428},
    {chk_4442, ZKIC_CARD_SLE4442},      {chk_2042, ZKIC_CARD_SLE2042},
    {chk_45d041, ZKIC_CARD_AT45D041},   {chk_93c46a, ZKIC_CARD_93C46A},
    {chk_93c46, ZKIC_CARD_93C46},       {chk_93c57, ZKIC_CARD_93C57},
    {chk_24c16, ZKIC_CARD_24C16},       {chk_24c08, ZKIC_CARD_24C08},
    {chk_24c04, ZKIC_CARD_24C04},       {chk_24c02, ZKIC_CARD_24C02},
    {chk_24c01a, ZKIC_CARD_24C01A},     {chk_24c64, ZKIC_CARD_24C64},
    {chk_24c32, ZKIC_CARD_24C32},       {chk_ssf1101, ZKIC_CARD_SSF1101},
};

}  // namespace

int16_t chk_card(int32_t icdev) noexcept {
    // A failed power-off or probe (another family, a dead link, a reader status) moves on to the
    // next row: with no reader at all every probe fails and the answer is 0, as for a card that
    // no family recognises.
    for (const Probe& p : kOrder) {
        reader::turn_off(icdev);
        if (p.check(icdev) == 0) return p.number;
    }
    reader::turn_off(icdev);
    return ZKIC_CARD_UNKNOWN;
}

}  // namespace zkic::cards

// C entry point, declared and documented in include/zkic.h.
extern "C" int16_t chk_card(int32_t icdev) {
    return zkic::cards::chk_card(icdev);
}
