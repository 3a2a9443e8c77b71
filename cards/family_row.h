// Helpers for the rows of the exported family table (struct zkic_family of include/zkic.h). Each
// family's header makes its rows from the constants its own functions check their arguments
// against, so a row cannot say other than what the functions do; the table itself collects them
// (families/families.cpp).
#pragma once

#include <cstdint>

#include "cards/card_io.h"
#include "zkic.h"

namespace zkic::cards {

// The operations of every family: read, write and the check.
inline constexpr uint32_t kReadWriteCheck =
    ZKIC_FAMILY_READ | ZKIC_FAMILY_WRITE | ZKIC_FAMILY_CHECK;

// The one zone of a card without zones: `size` bytes that reads, writes and erases reach alike
// (no erase: erase_reach 0), and its code.
struct FlatZone {
    int32_t size;
    int32_t write_reach = size;
    int32_t erase_reach = 0;
    int16_t code_length = 0;
    int16_t code_attempts = 0;
    int16_t erase_code_length = 0;
    int16_t erase_attempts = 0;
};
constexpr zkic_zone flat_zone(const FlatZone& z) {
    return zkic_zone{.base = 0,
                     .size = z.size,
                     .read_reach = z.size,
                     .write_reach = z.write_reach,
                     .erase_reach = z.erase_reach,
                     .code_length = z.code_length,
                     .code_attempts = z.code_attempts,
                     .erase_code_length = z.erase_code_length,
                     .erase_attempts = z.erase_attempts};
}

// A row of a card without zones. struct_size and detect_order are left 0: the table fills them.
struct FlatRow {
    const char* suffix;
    const char* chip;
    const char* names;
    uint8_t type_byte;
    int16_t card_type;
    int16_t detected_as;
    uint32_t operations;
    FlatZone zone;
    zkic_card_check check;
    const char* check_name;
    const char* functions = nullptr;  // nullptr: the suffix
    int32_t unit = 1;
    int32_t protect_end = 0;
    int32_t no_erase_first = 0;
    int32_t no_erase_last = 0;
};
constexpr zkic_family flat_row(const FlatRow& r) {
    return zkic_family{.struct_size = 0,
                       .suffix = r.suffix,
                       .chip = r.chip,
                       .names = r.names,
                       .functions = r.functions ? r.functions : r.suffix,
                       .type_byte = r.type_byte,
                       .addressing = ZKIC_ADDRESS_FLAT,
                       .card_type = r.card_type,
                       .detect_order = 0,
                       .detected_as = r.detected_as,
                       .operations = r.operations,
                       .size = r.zone.size,
                       .unit = r.unit,
                       .page_bytes = 0,
                       .piece = static_cast<int32_t>(kPieceBytes),
                       .protect_end = r.protect_end,
                       .no_erase_first = r.no_erase_first,
                       .no_erase_last = r.no_erase_last,
                       .code_sets = 0,
                       .set_code_length = 0,
                       .set_attempts = 0,
                       .zone_count = 1,
                       .zones = {flat_zone(r.zone)},
                       .check = r.check,
                       .check_name = r.check_name,
                       .config_size = 0,
                       .config_zone = 0};
}

// A paged card's row of the family table: its bytes counted through the pages.
constexpr zkic_family paged_row(const FlatRow& r, const PagedCard& card, int32_t piece) {
    zkic_family row = flat_row(r);
    row.addressing = ZKIC_ADDRESS_PAGED;
    row.page_bytes = card.page_bytes;
    row.piece = piece;
    return row;
}

}  // namespace zkic::cards
