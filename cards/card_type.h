// Card type detection: the order in which chk_card asks the families' check functions, and the
// number it returns for each. The family table (families/families.cpp) takes each family's
// place in this order from here.
#pragma once

#include <cstdint>

#include "zkic.h"

namespace zkic::cards {

struct Probe {
    int16_t (*check)(int32_t icdev);
    int16_t number;  // enum zkic_card_type
};

// The order matters: a card that two checks accept is reported under the earlier one (an
// SLE4442 is never tested as a 2042, an AT88SC101 is reported with the AT88SC102, an SLE4418
// with the SLE4428).
inline constexpr Probe kDetectOrder[] = {
    {::chk_4404, ZKIC_CARD_SLE4404},      {::chk_4406, ZKIC_CARD_SLE4406},
    {::chk_102, ZKIC_CARD_AT88SC102},     {::chk_1604, ZKIC_CARD_AT88SC1604},
    {::chk_1604b, ZKIC_CARD_AT88SC1604B}, {::chk_4428, ZKIC_CARD_SLE4428},
    {::chk_4442, ZKIC_CARD_SLE4442},      {::chk_2042, ZKIC_CARD_SLE2042},
    {::chk_45d041, ZKIC_CARD_AT45D041},   {::chk_93c46a, ZKIC_CARD_93C46A},
    {::chk_93c46, ZKIC_CARD_93C46},       {::chk_93c57, ZKIC_CARD_93C57},
    {::chk_24c16, ZKIC_CARD_24C16},       {::chk_24c08, ZKIC_CARD_24C08},
    {::chk_24c04, ZKIC_CARD_24C04},       {::chk_24c02, ZKIC_CARD_24C02},
    {::chk_24c01a, ZKIC_CARD_24C01A},     {::chk_24c64, ZKIC_CARD_24C64},
    {::chk_24c32, ZKIC_CARD_24C32},       {::chk_ssf1101, ZKIC_CARD_SSF1101},
};

int16_t chk_card(int32_t icdev) noexcept;

// The place of `number` in kDetectOrder, 1 for the first; 0 when no probe returns it.
constexpr int16_t detect_place(int16_t number) {
    if (number == ZKIC_CARD_UNKNOWN) return 0;
    int16_t place = 1;
    for (const Probe& p : kDetectOrder) {
        if (p.number == number) return place;
        ++place;
    }
    return 0;
}

}  // namespace zkic::cards
