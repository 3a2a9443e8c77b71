// Memory-card families as the tool's card commands (read, write, erase, unlock, protect,
// counter) see them: one row per family, registered by a static FamilyRegistrar in the family's
// own file.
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

namespace zkic::cli {

using ReadOp = int16_t (*)(int32_t icdev, int16_t zone, int32_t addr, int32_t len, uint8_t* out);
using WriteOp = int16_t (*)(int32_t icdev, int16_t zone, int32_t addr, int32_t len,
                            const uint8_t* data);

// Bytes per library call of a long transfer, unless a family says otherwise: eight of the
// library's 144-byte pieces, so a transfer sends the frames one call for all of it would.
inline constexpr int32_t kDefaultPiece = 8 * 144;

// A set of zones, a bit per zone (bit z: zone z). A family without zones takes zone 0 only.
using ZoneSet = uint16_t;
inline constexpr ZoneSet kZone0 = 1;
constexpr ZoneSet zones_up_to(int last) {
    return static_cast<ZoneSet>((1u << (last + 1)) - 1);
}

struct CardFamily {
    const char* name;         // as typed after the command: "sle4442"
    const char* description;  // one line for --help
    int32_t size;             // bytes of the card (of zone 0 for zoned cards): the default --len
    // The zones of read, write and erase (kZone0: the family has no zones).
    ZoneSet zones;
    size_t code_length;  // bytes of the code `unlock` presents (0: no code)
    // Operations; nullptr where the family has none. `zone` is 0 for cards without zones.
    ReadOp read;
    WriteOp write;
    int16_t (*unlock)(int32_t icdev, int16_t zone, std::span<const uint8_t> code);
    // Writes and protects for good (families with protection bits).
    WriteOp protect;
    // The remaining attempts of the code (or the counter the family has).
    int16_t (*counter)(int32_t icdev, int16_t zone, int16_t* count);
    // For cards whose zones have codes of their own length: the length in `zone`, overriding
    // code_length (nullptr: code_length everywhere).
    size_t (*zone_code_length)(int16_t zone) = nullptr;
    // For zoned cards: the bytes of `zone`, the default length of a read (nullptr: size).
    int32_t (*zone_size)(int16_t zone) = nullptr;
    // Erases the whole card (`zkic erase`), for a card erased only as a whole.
    int16_t (*erase_all)(int32_t icdev) = nullptr;
    // Bytes per library call of a long read or write (0: kDefaultPiece).
    int32_t piece = 0;
    // Called once after the reader is opened, before a read or write (its result is not looked
    // at): the AT45D041 asks the reader's version, which tells the library a newer reader that
    // moves whole pages.
    void (*prepare)(int32_t icdev) = nullptr;
    // Erases `len` bytes at `addr`, every bit back to 1 (`zkic erase --addr --len`).
    int16_t (*erase)(int32_t icdev, int16_t zone, int16_t addr, int16_t len) = nullptr;

    // The card as messages name it: "SLE4442".
    const char* chip = nullptr;
    // Whether the card in the reader is of this family: 0 when it is, IC_ERR_CARD_TYPE when it
    // is not, another status when the check could not be made. Every card command runs it
    // before anything else reaches the card, unless --force.
    int16_t (*check)(int32_t icdev) = nullptr;
    const char* check_name = nullptr;  // what it is, for --help and the refusal: "chk_4442"
    // Why a card of the family may still fail the check (nullptr: no such case known).
    const char* check_note = nullptr;

    // The zones of unlock and of counter, and what --zone names there ("zone", "password set").
    ZoneSet code_zones = kZone0;
    ZoneSet counter_zones = kZone0;
    const char* code_zone_word = "zone";
    // How far a read, a write, an erase and a protect may reach from the start of `zone` (of
    // the card), in bytes: a read may run on past its zone on some cards, a write may stop
    // short of the end (the SLE4428 keeps its code in its last bytes). nullptr: the zone's
    // bytes (zone_size, or size).
    int32_t (*read_end)(int16_t zone) = nullptr;
    int32_t (*write_end)(int16_t zone) = nullptr;
    int32_t (*erase_end)(int16_t zone) = nullptr;
    int32_t protect_end = 0;  // 0: as write_end
    // Bytes at which an erase may not start (the SLE4404 never erases 14 to 39): from
    // no_erase_first to no_erase_last; none when no_erase_last is 0.
    int32_t no_erase_first = 0;
    int32_t no_erase_last = 0;
    // Whether an address may lie past its zone, counted on from the zone's start into the
    // following zones (the AT88SC1608's transfers do); else addresses lie inside the zone.
    bool addresses_run_on = false;
    // Why a card of the family may not store what it acknowledged, besides a write protection
    // (nullptr: nothing more to say): said when the read-back after a write differs.
    const char* write_note = nullptr;
    // Bytes per unit of the card's addresses: 2 on the 93C46A, whose addresses and lengths in
    // bytes must then be even.
    int32_t unit = 1;
    // What the counter of `zone` shows, in words: "3 attempts left of the card's code"
    // (nullptr: attempts_left_text(count, "the card's code")).
    std::string (*counter_text)(int16_t zone, int count) = nullptr;
};

// "1 attempt left of X", "3 attempts left of X".
std::string attempts_left_text(int count, std::string_view of);

// Copies the row into the table (it may be a temporary).
void register_family(const CardFamily& family);
const CardFamily* find_family(std::string_view name);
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
// For the flash cards: the address a is page a / PageBytes, offset a % PageBytes.
template <int16_t (*Read)(int32_t, int16_t, int16_t, int32_t, uint8_t*), int32_t PageBytes>
int16_t paged_read(int32_t icdev, int16_t, int32_t addr, int32_t len, uint8_t* out) {
    return Read(icdev, static_cast<int16_t>(addr / PageBytes),
                static_cast<int16_t>(addr % PageBytes), len, out);
}
template <int16_t (*Write)(int32_t, int16_t, int16_t, int32_t, const uint8_t*), int32_t PageBytes>
int16_t paged_write(int32_t icdev, int16_t, int32_t addr, int32_t len, const uint8_t* data) {
    return Write(icdev, static_cast<int16_t>(addr / PageBytes),
                 static_cast<int16_t>(addr % PageBytes), len, data);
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
