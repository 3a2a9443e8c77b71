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
// Zones of 22, 70 and 86 bytes, at 0, 22 and 92.
int32_t zone_size_102(int16_t zone) {
    return zone == 1 ? 70 : zone == 2 ? 86 : 22;
}
// Reads and erases may run on to the card's end, absolute 178.
int32_t read_end_102(int16_t zone) {
    return zone == 1 ? 156 : zone == 2 ? 86 : 178;
}
// Zone 0: attempts left of the code; zone 2: its erase counter; zone 1 has none.
int16_t counter_102(int32_t icdev, int16_t zone, int16_t* count) {
    return zone == 0 ? rsct_102(icdev, count) : resct_102(icdev, zone, count);
}
std::string counter_text_102(int16_t zone, int count) {
    if (zone == 0) return attempts_left_text(count, "the card's code");
    return std::to_string(count) + (count == 1 ? " erase" : " erases") +
           " left of zone 2 (its erase counter)";
}

// Writes on these cards only clear bits; an erase sets them again.
constexpr const char* kClearsBitsErasable =
    "a write only clears bits (1 to 0) on this card: zkic erase sets them back to 1";
constexpr const char* kClearsBits = "a write only clears bits (1 to 0) on this card";

std::string counter_text_4404(int16_t, int count) {
    return attempts_left_text(count, "the user code");
}
std::string counter_text_4406(int16_t, int count) {
    return attempts_left_text(count, "the transport code");
}

const FamilyRegistrar kSle4404({.name = "4404",
                                .description = "SLE4404, 52 bytes, 2-byte user code",
                                .size = 52,
                                .zones = kZone0,
                                .code_length = 2,
                                .read = flat_read<srd_4404>,
                                .write = flat_write<swr_4404>,
                                .unlock = flat_unlock<csc_4404>,
                                .protect = nullptr,
                                .counter = flat_counter<rsct_4404>,
                                .erase = flat_erase<ser_4404>,
                                .chip = "SLE4404",
                                .check = chk_4404,
                                .check_name = "chk_4404",
                                .no_erase_first = 14,
                                .no_erase_last = 39,
                                .write_note = kClearsBitsErasable,
                                .counter_text = counter_text_4404});
const FamilyRegistrar kSle4406({.name = "4406",
                                .description = "SLE4406, 13 bytes, 3-byte transport code",
                                .size = 13,
                                .zones = kZone0,
                                .code_length = 3,
                                .read = flat_read<srd_4406>,
                                .write = flat_write<swr_4406>,
                                .unlock = flat_unlock<csc_4406>,
                                .protect = nullptr,
                                .counter = flat_counter<rsct_4406>,
                                .chip = "SLE4406",
                                .check = chk_4406,
                                .check_name = "chk_4406",
                                .write_note = kClearsBits,
                                .counter_text = counter_text_4406});
const FamilyRegistrar kSle4436({.name = "4436",
                                .description = "SLE4436 (SLE4406 commands), 13 bytes",
                                .size = 13,
                                .zones = kZone0,
                                .code_length = 3,
                                .read = flat_read<srd_4406>,
                                .write = flat_write<swr_4406>,
                                .unlock = flat_unlock<csc_4406>,
                                .protect = nullptr,
                                .counter = flat_counter<rsct_4406>,
                                .chip = "SLE4436",
                                .check = chk_4436,
                                .check_name = "chk_4436",
                                .write_note = kClearsBits,
                                .counter_text = counter_text_4406});
const FamilyRegistrar kAt88sc101({.name = "101",
                                  .description = "AT88SC101, 172 bytes, 2-byte code",
                                  .size = 172,
                                  .zones = kZone0,
                                  .code_length = 2,
                                  .read = flat_read<srd_101>,
                                  .write = flat_write<swr_101>,
                                  .unlock = flat_unlock<csc_101>,
                                  .protect = nullptr,
                                  .counter = flat_counter<rsct_101>,
                                  .erase = flat_erase<ser_101>,
                                  .chip = "AT88SC101",
                                  .check = chk_101,
                                  .check_name = "chk_101",
                                  .write_note = kClearsBitsErasable});
const FamilyRegistrar kAt88sc102(
    {.name = "102",
     .description = "AT88SC102, zones 0-2; --zone 0 code (2 bytes), --zone 1/2 "
                    "erase code (6/4 bytes)",
     .size = 22,
     .zones = zones_up_to(2),
     .code_length = 2,
     .read = zoned_read<srd_102>,
     .write = zoned_write<swr_102>,
     .unlock = unlock_102,
     .protect = nullptr,
     .counter = counter_102,
     .zone_code_length = code_length_102,
     .zone_size = zone_size_102,
     .erase = ser_102,
     .chip = "AT88SC102",
     .check = chk_102,
     .check_name = "chk_102",
     .code_zones = zones_up_to(2),
     .counter_zones = 0b101,
     .read_end = read_end_102,
     .erase_end = read_end_102,
     .write_note = kClearsBitsErasable,
     .counter_text = counter_text_102});

}  // namespace
}  // namespace zkic::cli
