// Card-family rows of the SLE4404, SLE4406 / SLE4436, AT88SC101 and AT88SC102 cards.
#include "card_family.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

// AT88SC102: zone 0 takes the card's code, zones 1 and 2 their erase codes (6 and 4 bytes).
int16_t unlock_102(int32_t icdev, int16_t zone, std::span<const uint8_t> code) {
    const auto len = static_cast<int16_t>(code.size());
    return zone == 0 ? csc_102(icdev, len, code.data()) : cesc_102(icdev, zone, len, code.data());
}
// Zone 0: the 2-byte code; zone 1: a 6-byte, zone 2: a 4-byte erase code.
size_t code_length_102(int16_t zone) {
    return zone == 1 ? 6 : zone == 2 ? 4 : 2;
}
// Zones of 22, 70 and 86 bytes.
int32_t zone_size_102(int16_t zone) {
    return zone == 1 ? 70 : zone == 2 ? 86 : 22;
}
// Zone 0: attempts left of the code; zone 2: its erase counter; zone 1 has none.
int16_t counter_102(int32_t icdev, int16_t zone, int16_t* count) {
    return zone == 0 ? rsct_102(icdev, count) : resct_102(icdev, zone, count);
}

const FamilyRegistrar kSle4404({"4404", "SLE4404, 52 bytes, 2-byte user code", 52, false, 2,
                                flat_read<srd_4404>, flat_write<swr_4404>, flat_unlock<csc_4404>,
                                nullptr, flat_counter<rsct_4404>, nullptr, nullptr, nullptr, 0,
                                nullptr, flat_erase<ser_4404>});
const FamilyRegistrar kSle4406({"4406", "SLE4406, 13 bytes, 3-byte transport code", 13, false, 3,
                                flat_read<srd_4406>, flat_write<swr_4406>, flat_unlock<csc_4406>,
                                nullptr, flat_counter<rsct_4406>});
const FamilyRegistrar kSle4436({"4436", "SLE4436 (SLE4406 commands), 13 bytes", 13, false, 3,
                                flat_read<srd_4406>, flat_write<swr_4406>, flat_unlock<csc_4406>,
                                nullptr, flat_counter<rsct_4406>});
const FamilyRegistrar kAt88sc101({"101", "AT88SC101, 172 bytes, 2-byte code", 172, false, 2,
                                  flat_read<srd_101>, flat_write<swr_101>, flat_unlock<csc_101>,
                                  nullptr, flat_counter<rsct_101>, nullptr, nullptr, nullptr, 0,
                                  nullptr, flat_erase<ser_101>});
const FamilyRegistrar kAt88sc102({"102",
                                  "AT88SC102, zones 0-2; --zone 0 code (2 bytes), --zone 1/2 "
                                  "erase code (6/4 bytes)",
                                  22, true, 2, zoned_read<srd_102>, zoned_write<swr_102>,
                                  unlock_102, nullptr, counter_102, code_length_102, zone_size_102,
                                  nullptr, 0, nullptr, ser_102, 3});

}  // namespace
}  // namespace zkic::cli
