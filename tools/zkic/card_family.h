// Memory-card families as the tool's card commands (read, write, erase, unlock, protect,
// counter) see them: one row per family, registered by a static FamilyRegistrar in the family's
// own file.
//
// What a family is (its names, chip, size, zones, codes, how far each transfer may reach, its
// check) is the library's: the row names the family by its suffix and takes everything else from
// the library's family table (zkic_family_named, include/zkic.h) when it is registered. The row
// itself holds only the tool's own part: which library functions each command calls, how long
// transfers are cut, and words.
//
// Addresses and lengths are 32-bit here: a flash card holds over 500 KiB. The tool moves long
// transfers through the shared transfer code (transfer.h) in pieces of at most `piece` bytes,
// one library call each, and shows its progress between them; the adapters below pass a piece
// on to the library's 16-bit functions, or to the page-and-offset functions of the flash cards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zkic.h"

namespace zkic::cli {

using ReadOp = int16_t (*)(int32_t icdev, int16_t zone, int32_t addr, int32_t len, uint8_t* out);
using WriteOp = int16_t (*)(int32_t icdev, int16_t zone, int32_t addr, int32_t len,
                            const uint8_t* data);

// Library calls per long transfer, unless a family says otherwise: eight of the library's frame
// pieces each, so a transfer sends the frames one call for all of it would.
inline constexpr int32_t kPiecesPerCall = 8;

// A set of zones, a bit per zone (bit z: zone z). A family without zones takes zone 0 only.
using ZoneSet = uint16_t;
inline constexpr ZoneSet kZone0 = 1;
constexpr ZoneSet zones_up_to(int last) {
    return static_cast<ZoneSet>((1u << (last + 1)) - 1);
}

struct CardFamily {
    // The family's suffix ("4442"): its row of the library's family table.
    const char* name;
    // Operations; nullptr where the family has none. `zone` is 0 for cards without zones.
    ReadOp read;
    WriteOp write;
    int16_t (*unlock)(int32_t icdev, int16_t zone, std::span<const uint8_t> code);
    // Writes and protects for good (families with protection bits).
    WriteOp protect;
    // The remaining attempts of the code (or the counter the family has).
    int16_t (*counter)(int32_t icdev, int16_t zone, int16_t* count);
    // Erases the whole card (`zkic erase`), for a card erased only as a whole.
    int16_t (*erase_all)(int32_t icdev) = nullptr;
    // Erases `len` bytes at `addr`, every bit back to 1 (`zkic erase --addr --len`).
    int16_t (*erase)(int32_t icdev, int16_t zone, int16_t addr, int16_t len) = nullptr;
    // Called once after the reader is opened, before a read or write (its result is not looked
    // at): the AT45D041 asks the reader's version, which tells the library a newer reader that
    // moves whole pages.
    void (*prepare)(int32_t icdev) = nullptr;

    // How a long read or write is cut into library calls: `pages_per_call` pages (blocks) of a
    // paged card, or with `one_call` the whole transfer in one (the library's zoned functions
    // take no address past the zone, where a later piece could start); else kPiecesPerCall of
    // the library's frame pieces.
    int32_t pages_per_call = 0;
    bool one_call = false;

    // What the card is, in words, for --help and zkic detect, after the chip: "two-wire
    // EEPROM", "flash" (nullptr: nothing).
    const char* kind = nullptr;
    // What a page of a paged card is called: "page", "block".
    const char* page_word = "page";
    // What the family's code is called: "code", "user code", "transport code".
    const char* code_word = "code";
    // Whether the card the tool checks for is another function than the library's check of the
    // family (nullptr: the table's check): chk_4418 takes any card, so 4418 runs chk_4428; the
    // crypto-memory cards read their answer to reset from the configuration zone.
    int16_t (*check)(int32_t icdev) = nullptr;
    const char* check_name = nullptr;  // what it is, for --help and the refusal
    // Why a card of the family may still fail the check (nullptr: no such case known).
    const char* check_note = nullptr;
    // Whether an address may lie past its zone, counted on from the zone's start into the
    // following zones (the tool's way with the AT88SC1608, whose transfers run on); else
    // addresses lie inside the zone.
    bool addresses_run_on = false;
    // Why a card of the family may not store what it acknowledged, besides a write protection
    // (nullptr: nothing more to say): said when the read-back after a write differs.
    const char* write_note = nullptr;
    // What the counter of `zone` shows, in words: "3 attempts left of the card's code"
    // (nullptr: attempts_left_text(count, "the card's " + code_word)).
    std::string (*counter_text)(int16_t zone, int count) = nullptr;

    // Filled in when the row is registered, from the family table.
    const zkic_family* facts = nullptr;
    int32_t piece = 0;  // bytes per library call of a long read or write
};

// Every row of the library's family table.
inline std::span<const zkic_family> table_rows() {
    int32_t count = 0;
    const zkic_family* rows = zkic_families(&count);
    return {rows, static_cast<size_t>(count)};
}

// Help-text helpers: `items` joined by `separator`, the last two by `last` ("a, b and c" for
// ", " and " and "); and `text` cut into lines of at most `width` characters at its spaces,
// each line ended by a newline.
std::string listed(const std::vector<std::string>& items, std::string_view separator,
                   std::string_view last);
std::string wrapped(std::string_view text, size_t width = 88);

// ---- What the family table says of a row, as the commands use it ----

// "SLE4442".
inline const char* chip_of(const CardFamily& f) {
    return f.facts->chip;
}
// Whether the family's functions take a zone.
inline bool is_zoned(const CardFamily& f) {
    return f.facts->addressing == ZKIC_ADDRESS_ZONED;
}
// The zones of read, write and erase (kZone0: the family has no zones).
inline ZoneSet data_zones(const CardFamily& f) {
    return is_zoned(f) ? zones_up_to(f.facts->zone_count - 1) : kZone0;
}
// The bytes of `zone` (of the card, for a card without zones).
inline int32_t zone_bytes(const CardFamily& f, int16_t zone) {
    return zone >= 0 && zone < f.facts->zone_count ? f.facts->zones[zone].size : 0;
}
// The password sets of a crypto-memory card, which --zone of unlock and counter names.
inline bool has_password_sets(const CardFamily& f) {
    return f.facts->code_sets > 0;
}
// What --zone of unlock and counter names: "zone" or "password set".
inline const char* code_zone_word(const CardFamily& f) {
    return has_password_sets(f) ? "password set" : "zone";
}
// The bytes of the code `zkic unlock --zone Z` presents: the zone's code, or where it has none
// its erase code (the AT88SC102's zones 1 and 2), or the write code of password set Z; 0: none.
size_t code_length(const CardFamily& f, int16_t zone);
// The zones (password sets) of unlock and of counter: zone 0 alone on a card without zones.
ZoneSet code_zones(const CardFamily& f);
ZoneSet counter_zones(const CardFamily& f);
// The check the commands run, and its name.
int16_t (*check_of(const CardFamily& f))(int32_t);
const char* check_name_of(const CardFamily& f);
// One line for --help: "SLE4442: 256 bytes, 3-byte code, bytes 0-31 protectable".
std::string description(const CardFamily& f);
// The family's other names, as the table gives them: "sle4432, 2042" ("" for none).
std::string other_names(const CardFamily& f);

// "1 attempt left of X", "3 attempts left of X".
std::string attempts_left_text(int count, std::string_view of);

// Copies the row into the table (it may be a temporary) and fills in its facts from the
// library's family table. A row whose name the library's table does not know is left out.
void register_family(const CardFamily& family);
// The family named `name` (its suffix or another name of it, in any letter case); nullptr for
// none.
const CardFamily* find_family(std::string_view name);
// Every family, by name.
std::vector<const CardFamily*> families();
// Adapters for families without zones: the zone argument is not passed on. The tool keeps
// addresses and lengths of these families within 0 to 32767, so they fit the 16-bit arguments.
template <int16_t (*Read)(int32_t, int16_t, int16_t, uint8_t*)>
int16_t flat_read(int32_t icdev, int16_t, int32_t addr, int32_t len, uint8_t* out) {
    return Read(icdev, static_cast<int16_t>(addr), static_cast<int16_t>(len), out);
}
template <int16_t (*Write)(int32_t, int16_t, int16_t, const uint8_t*)>
int16_t flat_write(int32_t icdev, int16_t, int32_t addr, int32_t len, const uint8_t* data) {
    return Write(icdev, static_cast<int16_t>(addr), static_cast<int16_t>(len), data);
}
// For zoned families: the zone goes first, as the library takes it.
template <int16_t (*Read)(int32_t, int16_t, int16_t, int16_t, uint8_t*)>
int16_t zoned_read(int32_t icdev, int16_t zone, int32_t addr, int32_t len, uint8_t* out) {
    return Read(icdev, zone, static_cast<int16_t>(addr), static_cast<int16_t>(len), out);
}
template <int16_t (*Write)(int32_t, int16_t, int16_t, int16_t, const uint8_t*)>
int16_t zoned_write(int32_t icdev, int16_t zone, int32_t addr, int32_t len, const uint8_t* data) {
    return Write(icdev, zone, static_cast<int16_t>(addr), static_cast<int16_t>(len), data);
}
// The page size of the family `suffix`, from the family table (0 for a family it lacks).
int32_t page_bytes_of(const char* suffix);
// For the flash cards: the address a is page a / the page size, offset a % the page size.
template <int16_t (*Read)(int32_t, int16_t, int16_t, int32_t, uint8_t*), const char* Suffix>
int16_t paged_read(int32_t icdev, int16_t, int32_t addr, int32_t len, uint8_t* out) {
    static const int32_t page = page_bytes_of(Suffix);
    if (page < 1) return IC_ERR_ADDRESS;
    return Read(icdev, static_cast<int16_t>(addr / page), static_cast<int16_t>(addr % page), len,
                out);
}
template <int16_t (*Write)(int32_t, int16_t, int16_t, int32_t, const uint8_t*), const char* Suffix>
int16_t paged_write(int32_t icdev, int16_t, int32_t addr, int32_t len, const uint8_t* data) {
    static const int32_t page = page_bytes_of(Suffix);
    if (page < 1) return IC_ERR_ADDRESS;
    return Write(icdev, static_cast<int16_t>(addr / page), static_cast<int16_t>(addr % page), len,
                 data);
}
template <int16_t (*Present)(int32_t, int16_t, const uint8_t*)>
int16_t flat_unlock(int32_t icdev, int16_t, std::span<const uint8_t> code) {
    return Present(icdev, static_cast<int16_t>(code.size()), code.data());
}
template <int16_t (*Count)(int32_t, int16_t*)>
int16_t flat_counter(int32_t icdev, int16_t, int16_t* count) {
    return Count(icdev, count);
}
template <int16_t (*Erase)(int32_t, int16_t, int16_t)>
int16_t flat_erase(int32_t icdev, int16_t, int16_t addr, int16_t len) {
    return Erase(icdev, addr, len);
}

struct FamilyRegistrar {
    explicit FamilyRegistrar(const CardFamily& family) { register_family(family); }
};

}  // namespace zkic::cli
