// Memory-card families as the tool's card commands (read, write, unlock, protect, counter) see
// them: one row per family, registered by a static FamilyRegistrar in the family's own file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zkic::cli {

struct CardFamily {
    const char* name;         // as typed after the command: "sle4442"
    const char* description;  // one line for --help
    int32_t size;             // bytes of the card (of zone 0 for zoned cards): the default --len
    bool zones;               // whether --zone means something
    size_t code_length;       // bytes of the code `unlock` presents (0: no code)
    // Operations; nullptr where the family has none. `zone` is 0 for cards without zones.
    int16_t (*read)(int32_t icdev, int16_t zone, int16_t addr, int16_t len, uint8_t* out);
    int16_t (*write)(int32_t icdev, int16_t zone, int16_t addr, int16_t len, const uint8_t* data);
    int16_t (*unlock)(int32_t icdev, int16_t zone, std::span<const uint8_t> code);
    // Writes and protects for good (families with protection bits).
    int16_t (*protect)(int32_t icdev, int16_t zone, int16_t addr, int16_t len, const uint8_t* data);
    // The remaining attempts of the code (or the counter the family has).
    int16_t (*counter)(int32_t icdev, int16_t zone, int16_t* count);
    // For cards whose zones have codes of their own length: the length in `zone`, overriding
    // code_length (nullptr: code_length everywhere).
    size_t (*zone_code_length)(int16_t zone) = nullptr;
    // For zoned cards: the bytes of `zone`, the default length of a read (nullptr: size).
    int32_t (*zone_size)(int16_t zone) = nullptr;
    // Erases `len` bytes at `addr` (every bit back to 1), or, for a card that is erased only as
    // a whole, the whole card (nullptr: the family has no such erase).
    int16_t (*erase)(int32_t icdev, int16_t zone, int16_t addr, int16_t len) = nullptr;
    int16_t (*erase_all)(int32_t icdev) = nullptr;
};

// Copies the row into the table (it may be a temporary).
void register_family(const CardFamily& family);
const CardFamily* find_family(std::string_view name);
std::vector<const CardFamily*> families();

// Adapters for families without zones: the zone argument is not passed on.
template <int16_t (*Read)(int32_t, int16_t, int16_t, uint8_t*)>
int16_t flat_read(int32_t icdev, int16_t, int16_t addr, int16_t len, uint8_t* out) {
    return Read(icdev, addr, len, out);
}
template <int16_t (*Write)(int32_t, int16_t, int16_t, const uint8_t*)>
int16_t flat_write(int32_t icdev, int16_t, int16_t addr, int16_t len, const uint8_t* data) {
    return Write(icdev, addr, len, data);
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
