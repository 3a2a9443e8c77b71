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
#include <string_view>
#include <vector>

namespace zkic::cli {

using ReadOp = int16_t (*)(int32_t icdev, int16_t zone, int32_t addr, int32_t len, uint8_t* out);
using WriteOp = int16_t (*)(int32_t icdev, int16_t zone, int32_t addr, int32_t len,
                            const uint8_t* data);

// Bytes per library call of a long transfer, unless a family says otherwise: eight of the
// library's 144-byte pieces, so a transfer sends the frames one call for all of it would.
inline constexpr int32_t kDefaultPiece = 8 * 144;

struct CardFamily {
    const char* name;         // as typed after the command: "sle4442"
    const char* description;  // one line for --help
    int32_t size;             // bytes of the card (of zone 0 for zoned cards): the default --len
    bool zones;               // whether --zone means something
    size_t code_length;       // bytes of the code `unlock` presents (0: no code)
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
    // For zoned cards: the --zone values unlock and counter take, 0 to code_zones - 1, and what
    // each names there ("zone", or "password set" on the crypto-memory cards). Another value is
    // refused, with these, before the reader is opened (0: the library's check alone).
    int16_t code_zones = 0;
    const char* code_zone_name = "zone";
};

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
