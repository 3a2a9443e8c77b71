// Card type detection: chk_card asks the check function of each memory-card family in a fixed
// order (cards/card_type.h), the card powered off before every probe so that each check starts
// from a fresh power-up, and reports the first family that recognises the card.
#include "cards/card_type.h"

#include <cstdint>

#include "reader/services.h"
#include "zkic.h"

namespace zkic::cards {

int16_t chk_card(int32_t icdev) noexcept {
    // A failed power-off or probe (another family, a dead link, a reader status) moves on to the
    // next row: with no reader at all every probe fails and the answer is 0, as for a card that
    // no family recognises.
    for (const Probe& p : kDetectOrder) {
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
