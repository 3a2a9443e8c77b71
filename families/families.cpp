// The family table of include/zkic.h (zkic_families, zkic_family): every card family's row,
// each made in the family's own header from the constants its functions check against. This
// file only collects them, one line per family file, and fills in what a row cannot know by
// itself: the size of a row, and the family's place in chk_card's order (cards/card_type.h).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "cards/at45d041.h"
#include "cards/at88sc10x.h"
#include "cards/at88sc1604.h"
#include "cards/card_type.h"
#include "cards/i2c_eeprom.h"
#include "cards/sle4404.h"
#include "cards/sle4428.h"
#include "cards/sle4442.h"
#include "cards/ssf1101.h"
#include "cards/three_wire_eeprom.h"
#include "crypto_cards/crypto_memory.h"
#include "zkic.h"

namespace zkic::families {
namespace {

// The rows of several arrays, one after the other.
template <size_t... N>
constexpr auto concatenate(const std::array<zkic_family, N>&... rows) {
    std::array<zkic_family, (N + ...)> all{};
    auto at = all.begin();
    ((at = std::copy(rows.begin(), rows.end(), at)), ...);
    for (zkic_family& row : all) {
        row.struct_size = sizeof(zkic_family);
        row.detect_order = cards::detect_place(row.card_type);
    }
    return all;
}

constexpr auto kFamilies = concatenate(
    cards::kSle44x2Rows, cards::kSle4428Rows, cards::kSle4404Rows, cards::kAt88sc10xRows,
    cards::at88sc1604::kRows, cards::i2c::kRows, cards::three_wire::kRows, cards::kAt45d041Rows,
    cards::kSsf1101Rows, crypto_cards::kRows);

constexpr bool same_text(const char* a, const char* b) {
    return std::string_view(a) == std::string_view(b);
}

// A configuration zone is a zone of the row of its size, or stands after the row's zones; a
// family without one says zone 0.
constexpr bool config_zone_is_consistent(const zkic_family& f) {
    if (f.config_size == 0) return f.config_zone == 0;
    if (f.config_size < 0 || f.addressing != ZKIC_ADDRESS_ZONED || f.config_zone < 0 ||
        f.config_zone > f.zone_count)
        return false;
    return f.config_zone == f.zone_count || f.zones[f.config_zone].size == f.config_size;
}

// What the clients rely on a row for: names that are unique, zones that follow one another
// inside the card, reaches that lie on the card, and every probe of chk_card a family's.
constexpr bool row_is_consistent(const zkic_family& f) {
    if (f.zone_count < 1 || f.zone_count > ZKIC_FAMILY_MAX_ZONES || f.unit < 1 || f.piece < 1)
        return false;
    if ((f.addressing == ZKIC_ADDRESS_FLAT || f.addressing == ZKIC_ADDRESS_PAGED) &&
        f.zone_count != 1)
        return false;
    if (f.addressing == ZKIC_ADDRESS_PAGED && (f.page_bytes < 1 || f.size % f.page_bytes != 0))
        return false;
    int32_t next = 0;
    for (int16_t z = 0; z < f.zone_count; ++z) {
        const zkic_zone& zone = f.zones[z];
        if (zone.base < next || zone.size < 1 || zone.base + zone.size > f.size) return false;
        if (zone.read_reach < zone.size || zone.base + zone.read_reach > f.size) return false;
        if (zone.write_reach < 1 || zone.base + zone.write_reach > f.size) return false;
        if (zone.erase_reach < 0 || zone.base + zone.erase_reach > f.size) return false;
        next = zone.base + zone.size;
    }
    // By the check's name: a function's address is no constant in a sanitizer build. A test
    // holds check and check_name together.
    return (f.check_name[0] != '\0') == ((f.operations & ZKIC_FAMILY_CHECK) != 0) &&
           f.protect_end >= 0 && f.protect_end <= f.size &&
           ((f.protect_end > 0) == ((f.operations & ZKIC_FAMILY_PROTECT) != 0)) &&
           f.no_erase_first <= f.no_erase_last && f.no_erase_last < f.size &&
           (f.card_type == ZKIC_CARD_UNKNOWN) == (f.detect_order == 0) &&
           config_zone_is_consistent(f);
}

constexpr bool table_is_consistent() {
    for (size_t i = 0; i < kFamilies.size(); ++i) {
        if (!row_is_consistent(kFamilies[i])) return false;
        for (size_t j = i + 1; j < kFamilies.size(); ++j)
            if (same_text(kFamilies[i].suffix, kFamilies[j].suffix) ||
                (kFamilies[i].card_type != ZKIC_CARD_UNKNOWN &&
                 kFamilies[i].card_type == kFamilies[j].card_type))
                return false;
    }
    for (const cards::Probe& p : cards::kDetectOrder)
        if (std::none_of(kFamilies.begin(), kFamilies.end(),
                         [&](const zkic_family& f) { return f.card_type == p.number; }))
            return false;
    return true;
}
static_assert(table_is_consistent());

// ASCII letters compared without their case.
constexpr char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

// Whether `name` is the family's suffix or one of its space-separated other names.
bool names_family(const zkic_family& f, std::string_view name) {
    if (same_name(name, f.suffix)) return true;
    std::string_view names = f.names;
    while (!names.empty()) {
        const size_t space = names.find(' ');
        if (same_name(name, names.substr(0, space))) return true;
        if (space == std::string_view::npos) break;
        names.remove_prefix(space + 1);
    }
    return false;
}

}  // namespace

std::span<const zkic_family> all() noexcept {
    return kFamilies;
}

const zkic_family* find(std::string_view name) noexcept {
    if (name.empty()) return nullptr;
    for (const zkic_family& f : kFamilies)
        if (names_family(f, name)) return &f;
    return nullptr;
}

}  // namespace zkic::families

// C entry points, declared and documented in include/zkic.h.
extern "C" const zkic_family* zkic_families(int32_t* count) {
    const auto rows = zkic::families::all();
    if (count) *count = static_cast<int32_t>(rows.size());
    return rows.data();
}

extern "C" const zkic_family* zkic_family_named(const char* name) {
    return name ? zkic::families::find(name) : nullptr;
}
