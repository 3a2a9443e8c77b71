// The tool's card-family rows: the registry, and what the library's family table says of each.
#include "card_family.h"

#include <algorithm>
#include <deque>
#include <string>

#include "cli.h"

namespace zkic::cli {
namespace {

// Rows are copied in: a family may be registered from a temporary.
std::deque<CardFamily>& family_table() {
    // Being a local static, the table is built on the first call, so registrars in other files can
    // add rows during static initialisation in whatever order those files run. A deque keeps its
    // elements in place when one is appended at the end, which keeps the pointers given out by
    // find_family and families valid; a vector could move the rows.
    static std::deque<CardFamily> rows;
    return rows;
}

std::span<const zkic_zone> zones_of(const zkic_family& f) {
    return {f.zones, static_cast<size_t>(f.zone_count)};
}

// "0", "0-7": a run of zones or sets.
std::string run_text(int first, int last) {
    return first == last ? std::to_string(first)
                         : std::to_string(first) + "-" + std::to_string(last);
}

// The zones with their sizes, runs of equal zones together: "zones 0-7 (256 bytes) and 8
// (128)", "zones 0 (22 bytes), 1 (70) and 2 (86)".
std::string zones_text(const zkic_family& f) {
    std::vector<std::string> runs;
    const auto zones = zones_of(f);
    for (size_t z = 0; z < zones.size();) {
        // `end` stops on the last zone of the same size. With eight zones of 256 bytes and a ninth
        // of 128, the first pass ends at 7 and gives "0-7 (256 bytes)", the next starts at 8 and
        // gives "8 (128)". Only the first run spells out the unit.
        size_t end = z;
        while (end + 1 < zones.size() && zones[end + 1].size == zones[z].size)
            ++end;
        runs.push_back(run_text(static_cast<int>(z), static_cast<int>(end)) + " (" +
                       std::to_string(zones[z].size) + (runs.empty() ? " bytes)" : ")"));
        z = end + 1;
    }
    return "zones " + listed(runs, ", ", " and ");
}

// What --zone of unlock presents on a zoned card: "--zone 0-4: 2-byte code", "--zone 0: 2-byte
// code, 1: 6-byte erase code, 2: 4-byte erase code".
std::string zone_codes_text(const CardFamily& row) {
    const zkic_family& f = *row.facts;
    std::vector<std::string> runs;
    std::string previous;
    int first = 0;
    // Runs one step past the last zone, where `code` stays empty, so that the final run is written
    // out too. That step must not index `zones`.
    for (int z = 0; z <= f.zone_count; ++z) {
        std::string code;
        if (z < f.zone_count) {
            const zkic_zone& zone = f.zones[z];
            if (zone.code_length > 0)
                code = std::to_string(zone.code_length) + "-byte " + row.code_word;
            else if (zone.erase_code_length > 0)
                code = std::to_string(zone.erase_code_length) + "-byte erase code";
        }
        // A run is written when the text changes, and one with empty text is dropped because those
        // zones have no code. For codes of 2, 6 and 4 bytes in zones 0 to 2, the steps z = 1, 2
        // and 3 each write the zone before them.
        if (z == f.zone_count || code != previous) {
            if (!previous.empty()) runs.push_back(run_text(first, z - 1) + ": " + previous);
            previous = code;
            first = z;
        }
    }
    return runs.empty() ? "" : "--zone " + listed(runs, ", ", ", ");
}

}  // namespace

std::string listed(const std::vector<std::string>& items, std::string_view separator,
                   std::string_view last) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        // `last` goes before the final item, so two items are joined by `last` alone and a single
        // item gets neither.
        if (i > 0) text += i + 1 == items.size() ? last : separator;
        text += items[i];
    }
    return text;
}

std::string wrapped(std::string_view text, size_t width) {
    std::string out, line;
    size_t at = 0;
    while (at < text.size()) {
        const size_t space = text.find(' ', at);
        const std::string_view word =
            text.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at);
        // The 1 counts the joining space: at width 10, "read" and "write" share a line (4 + 1 +
        // 5). A word longer than `width` is not split but gets a line of its own.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + std::string(word);
        if (space == std::string_view::npos) break;
        at = space + 1;
    }
    if (!line.empty()) out += line + "\n";
    return out;
}

// With password sets, `zone` is a set number and is checked against code_sets, not against the
// card's data zones. A number out of range gives 0, the same as a zone without a code.
size_t code_length(const CardFamily& f, int16_t zone) {
    if (has_password_sets(f))
        return zone >= 0 && zone < f.facts->code_sets
                   ? static_cast<size_t>(f.facts->set_code_length)
                   : 0;
    if (zone < 0 || zone >= f.facts->zone_count) return 0;
    const zkic_zone& z = f.facts->zones[zone];
    return static_cast<size_t>(z.code_length > 0 ? z.code_length : z.erase_code_length);
}

ZoneSet code_zones(const CardFamily& f) {
    if (has_password_sets(f)) return zones_up_to(f.facts->code_sets - 1);
    if (!is_zoned(f)) return kZone0;  // whether it has a code at all is the command's to say
    // Codes of 2, 6 and 4 bytes in zones 0 to 2 give the set 0b111; a zone with neither a code nor
    // an erase code leaves its bit clear.
    ZoneSet set = 0;
    for (int16_t z = 0; z < f.facts->zone_count; ++z)
        if (code_length(f, z) > 0) set = static_cast<ZoneSet>(set | (1u << z));
    return set;
}

ZoneSet counter_zones(const CardFamily& f) {
    if (has_password_sets(f)) return zones_up_to(f.facts->code_sets - 1);
    if (!is_zoned(f)) return kZone0;
    ZoneSet set = 0;
    for (int16_t z = 0; z < f.facts->zone_count; ++z) {
        const zkic_zone& zone = f.facts->zones[z];
        // Goes by the attempt limits, not the code lengths, so this set can differ from that of
        // code_zones.
        if (zone.code_attempts > 0 || zone.erase_attempts > 0)
            set = static_cast<ZoneSet>(set | (1u << z));
    }
    return set;
}

int16_t (*check_of(const CardFamily& f))(int32_t) {
    return f.check ? f.check : f.facts->check;
}

const char* check_name_of(const CardFamily& f) {
    // Tests `check`, not `check_name`, so that the name belongs to the function check_of returns.
    // A row that sets its own check must therefore set the name as well.
    return f.check ? f.check_name : f.facts->check_name;
}

std::string other_names(const CardFamily& f) {
    std::string text;
    // The table keeps the names in one string with spaces between them; each space becomes ", ".
    for (const char* c = f.facts->names; *c; ++c)
        text += *c == ' ' ? std::string(", ") : std::string(1, *c);
    return text;
}

std::string description(const CardFamily& row) {
    const zkic_family& f = *row.facts;
    std::string text = f.chip;
    // Names the other chip only when the family's functions go by a suffix other than its own and
    // the table knows that suffix.
    if (std::string_view(f.functions) != f.suffix)
        if (const zkic_family* of = zkic_family_named(f.functions))
            text += std::string(" (") + of->chip + " commands)";
    text += ": ";
    if (row.kind) text += std::string(row.kind) + ", ";
    if (f.addressing == ZKIC_ADDRESS_PAGED)
        text += std::to_string(f.size / f.page_bytes) + " " + row.page_word + "s of " +
                std::to_string(f.page_bytes) + " bytes (" + std::to_string(f.size) + ")";
    else if (f.addressing == ZKIC_ADDRESS_ZONED)
        text += zones_text(f);
    else if (f.unit > 1)
        text += std::to_string(f.size / f.unit) + " words of " + std::to_string(8 * f.unit) +
                " bits (" + std::to_string(f.size) + " bytes; even addresses and lengths)";
    else
        text += std::to_string(f.size) + " bytes";
    // Password sets are tested first, since on such a card --zone means a set even if its memory
    // is zoned. The later zones[0] branch serves cards without zones, whose code is described in
    // entry 0.
    if (f.code_sets > 0)
        text += "; unlock and counter: --zone N is password set N (" +
                run_text(0, f.code_sets - 1) + "), " + std::to_string(f.set_code_length) +
                "-byte " + row.code_word;
    else if (f.addressing == ZKIC_ADDRESS_ZONED)
        text += "; " + zone_codes_text(row);
    else if (f.zones[0].code_length > 0)
        text += ", " + std::to_string(f.zones[0].code_length) + "-byte " + row.code_word;
    else if (f.operations & (ZKIC_FAMILY_CODE | ZKIC_FAMILY_PROTECT))
        text += ", no code";
    // protect_end is one past the last protectable byte: 32 reads as "bytes 0-31".
    if (f.protect_end > 0)
        text += f.protect_end == f.size
                    ? ", every byte protectable"
                    : ", bytes 0-" + std::to_string(f.protect_end - 1) + " protectable";
    return text;
}

std::string attempts_left_text(int count, std::string_view of) {
    return count_of(count, "attempt", "attempts") + " left of " + std::string(of);
}

int32_t page_bytes_of(const char* suffix) {
    const zkic_family* f = zkic_family_named(suffix);
    // The 0 for an unknown family is what paged_read and paged_write test before dividing by the
    // page size.
    return f ? f->page_bytes : 0;
}

void register_family(const CardFamily& family) {
    // Looked up before anything is appended, so every row in the table has non-null `facts`, which
    // the functions above use without a check.
    const zkic_family* facts = zkic_family_named(family.name);
    if (!facts) return;
    CardFamily& row = family_table().emplace_back(family);
    row.facts = facts;
    // one_call takes precedence over pages_per_call. Its piece is the whole card, and at least 1
    // even where the table gives size 0. Otherwise a library piece of 32 bytes, say, makes 8 * 32
    // = 256 per call.
    row.piece = row.one_call         ? std::max<int32_t>(facts->size, 1)
                : row.pages_per_call ? row.pages_per_call * facts->page_bytes
                                     : kPiecesPerCall * facts->piece;
}

const CardFamily* find_family(std::string_view name) {
    // The string copy supplies the terminating null that a string_view need not have.
    const zkic_family* facts = zkic_family_named(std::string(name).c_str());
    if (!facts) return nullptr;
    // Rows are matched by their table entry, not by text, so any name the library resolves to that
    // entry finds the row. If two rows share an entry, the one registered first is returned.
    for (const CardFamily& f : family_table())
        if (f.facts == facts) return &f;
    return nullptr;
}

std::vector<const CardFamily*> families() {
    std::vector<const CardFamily*> sorted;
    for (const CardFamily& f : family_table())
        sorted.push_back(&f);
    // Registration order depends on static initialisation across files, so sorting makes the
    // listing predictable. The names are compared as text through string_view; comparing the bare
    // pointers would order them by address.
    std::sort(sorted.begin(), sorted.end(), [](const CardFamily* a, const CardFamily* b) {
        return std::string_view(a->name) < std::string_view(b->name);
    });
    return sorted;
}

}  // namespace zkic::cli
