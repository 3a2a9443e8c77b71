// Card-family rows of the SLE4404, SLE4406 / SLE4436, AT88SC101 and AT88SC102 cards.
#include "card_family.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

// AT88SC102: zone 0 takes the card's code, zones 1 and 2 their erase codes.
int16_t unlock_102(int32_t icdev, int16_t zone, std::span<const uint8_t> code) {
    // The library calls get the length as int16_t, so the span's size is narrowed once here for
    // both of them.
    const auto len = static_cast<int16_t>(code.size());
    // csc_102 gets no zone, while cesc_102 needs it to tell the erase codes of zones 1 and 2
    // apart. Other zone numbers are not refused here: anything but 0 goes to cesc_102 as it is,
    // and the caller gets that call's status.
    return zone == 0 ? csc_102(icdev, len, code.data()) : cesc_102(icdev, zone, len, code.data());
}
// Zone 0: attempts left of the code; zone 2: its erase counter; zone 1 has none.
int16_t counter_102(int32_t icdev, int16_t zone, int16_t* count) {
    // Both calls store into the same count, so the number alone does not say whether it means
    // attempts or erases. counter_text_102 splits on zone 0 in the same way, and the two must
    // change together.
    return zone == 0 ? rsct_102(icdev, count) : resct_102(icdev, zone, count);
}
// Puts the count from counter_102 into words: zone 2 with count 1 gives "1 erase left of zone 2
// (its erase counter)", and with count 0 "0 erases left of zone 2 (its erase counter)".
std::string counter_text_102(int16_t zone, int count) {
    if (zone == 0) return attempts_left_text(count, "the card's code");
    return std::to_string(count) + (count == 1 ? " erase" : " erases") + " left of zone " +
           std::to_string(zone) + " (its erase counter)";
}

// Writes on these cards only clear bits; an erase sets them again.
constexpr const char* kClearsBitsErasable =
    "a write only clears bits (1 to 0) on this card: zkic erase sets them back to 1";
// For the rows that set no .erase, where a pointer to zkic erase would promise something the row
// has no function for.
constexpr const char* kClearsBits = "a write only clears bits (1 to 0) on this card";

// The 4406 and 4436 rows call the same srd_, swr_, csc_ and rsct_4406 functions and differ only in
// name, so a change to one normally belongs in both. Keep write_note in step with .erase when a
// row gains or loses it.
const FamilyRegistrar kRows[] = {
    FamilyRegistrar({.name = "4404",
                     .read = flat_read<srd_4404>,
                     .write = flat_write<swr_4404>,
                     .unlock = flat_unlock<csc_4404>,
                     .protect = nullptr,
                     .counter = flat_counter<rsct_4404>,
                     .erase = flat_erase<ser_4404>,
                     .code_word = "user code",
                     .write_note = kClearsBitsErasable}),
    FamilyRegistrar({.name = "4406",
                     .read = flat_read<srd_4406>,
                     .write = flat_write<swr_4406>,
                     .unlock = flat_unlock<csc_4406>,
                     .protect = nullptr,
                     .counter = flat_counter<rsct_4406>,
                     .code_word = "transport code",
                     .write_note = kClearsBits}),
    FamilyRegistrar({.name = "4436",
                     .read = flat_read<srd_4406>,
                     .write = flat_write<swr_4406>,
                     .unlock = flat_unlock<csc_4406>,
                     .protect = nullptr,
                     .counter = flat_counter<rsct_4406>,
                     .code_word = "transport code",
                     .write_note = kClearsBits}),
    FamilyRegistrar({.name = "101",
                     .read = flat_read<srd_101>,
                     .write = flat_write<swr_101>,
                     .unlock = flat_unlock<csc_101>,
                     .protect = nullptr,
                     .counter = flat_counter<rsct_101>,
                     .erase = flat_erase<ser_101>,
                     .write_note = kClearsBitsErasable}),
    FamilyRegistrar({.name = "102",
                     .read = zoned_read<srd_102>,
                     .write = zoned_write<swr_102>,
                     .unlock = unlock_102,
                     .protect = nullptr,
                     .counter = counter_102,
                     .erase = ser_102,
                     .write_note = kClearsBitsErasable,
                     .counter_text = counter_text_102}),
};

}  // namespace
}  // namespace zkic::cli
