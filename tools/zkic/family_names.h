// The names of the card families as zkic-emu takes them for its card kinds: the library's suffix
// (4442 as in srd_4442) first, then the other names that mean the same family (sle4442). The
// emulator keeps its own copy on purpose, as it keeps its own card models: it shares none of the
// library's code, so that one fault is never hidden by the same fault on the other side. The
// zkic tool takes its names from the library's family table (zkic_families); a test holds this
// list to that table, name for name.
#pragma once

#include <string_view>

namespace zkic::family_names {

struct FamilyName {
    std::string_view suffix;  // the family's own name: the suffix of its library functions
    std::string_view chip;    // a second name for it, the chip's
};

inline constexpr FamilyName kFamilyNames[] = {
    {"4442", "sle4442"},    {"4432", "sle4432"},    {"4432", "2042"},
    {"4428", "sle4428"},    {"4418", "sle4418"},    {"4404", "sle4404"},
    {"4406", "sle4406"},    {"4436", "sle4436"},    {"101", "at88sc101"},
    {"102", "at88sc102"},   {"1604", "at88sc1604"}, {"1604b", "at88sc1604b"},
    {"1608", "at88sc1608"}, {"153", "at88sc153"},   {"24c01a", "at24c01a"},
    {"24c02", "at24c02"},   {"24c04", "at24c04"},   {"24c08", "at24c08"},
    {"24c16", "at24c16"},   {"24c32", "at24c32"},   {"24c64", "at24c64"},
    {"93c46a", "at93c46a"}, {"93c46", "at93c46"},   {"93c57", "at93c57"},
    {"93c66", "at93c66"},   {"45d041", "at45d041"}, {"ssf1101", "ssf1101"},
};

// The family's own name for `word` (a suffix or a chip name); `word` itself when it names none.
constexpr std::string_view suffix_of(std::string_view word) {
    for (const FamilyName& row : kFamilyNames)
        if (word == row.suffix || word == row.chip) return row.suffix;
    return word;
}

// Every name that means the same family as `word`, the suffix first, then `word`'s chip names;
// calls `each` for each until it returns true. Used by the emulator to find its kind for a name.
template <class Each>
constexpr bool any_name_of(std::string_view word, Each&& each) {
    const std::string_view suffix = suffix_of(word);
    if (each(suffix)) return true;
    for (const FamilyName& row : kFamilyNames)
        if (row.suffix == suffix && each(row.chip)) return true;
    return word != suffix && each(word);
}

}  // namespace zkic::family_names
