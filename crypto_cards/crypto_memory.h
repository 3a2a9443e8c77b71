// AT88SC1608 (card-type byte 0x74) and AT88SC153 (0x75) crypto-memory cards: user zones, a
// configuration zone with the access bytes, the cryptogram and the password sets, a fuse byte,
// the answer to reset and the 16 authentication bytes of the mutual authentication.
//
// The two families share every command and every check; they differ by a row of kFamilies: the
// zones and how far a transfer may run on, the longest transfer, where the configuration zone is
// reached and what lies in it, the verify command's set byte, how the fuse byte is reached and
// whether the answer to reset identifies the card. Each function takes the family; the exported
// `*_1608` and `*_153` entries only name theirs. See include/zkic.h for each export's contract.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "cards/card_io.h"
#include "cards/family_row.h"
#include "zkic.h"

namespace zkic::crypto_cards {

// Command bytes besides the memory cards' read (0x61) and write (0x60).
enum Command : uint8_t {
    kReset = 0x63,        // count 4: the answer to reset
    kVerifyCode = 0x64,   // code address, set byte, the 3 code bytes
    kAuthValues = 0x6D,   // the 16 authentication bytes
    kPersonalise = 0x71,  // no data; with the fuse value: the fuse write of Fuses::kOwnCommands
    kReadFuse = 0x74,     // count 1: the fuse read of Fuses::kOwnCommands
};

inline constexpr int16_t kAtrLength = 4;
inline constexpr int16_t kAuthLength = 16;  // the random number Q, then the answer Ch
inline constexpr int16_t kCodeLength = 3;
// A code's counter byte: each wrong code clears one of its 8 bits.
inline constexpr int16_t kCounterBits = 8;
inline constexpr uint8_t kSecondCodeFlag = 0x08;  // in the verify command's set byte

// A user zone: where it starts in the user memory (zone 0's first byte is 0), and its size.
// Addresses of a transfer count from the start of its zone.
struct Zone {
    int16_t base;
    int16_t size;
};

inline constexpr size_t kMaxZones = 9;
// A place the family does not have.
inline constexpr int16_t kNoLocation = -1;
// A run-on end for families whose transfers stay in their zone.
inline constexpr int16_t kStaysInZone = 0;
// A longest transfer for families whose range checks alone bound a length (as IC_ERR_ADDRESS).
inline constexpr int16_t kNoLengthLimit = std::numeric_limits<int16_t>::max();

// How a family reaches its fuse byte.
enum class Fuses : uint8_t {
    // A location of the configuration zone (fuse_location), read there; personalisation is one
    // kPersonalise command without data.
    kConfigLocation,
    // Its own commands: kReadFuse reads it, kPersonalise with a value writes it (then it is read
    // back); personalisation is that write with kPersonalisationFuse.
    kOwnCommands,
};
inline constexpr uint8_t kPersonalisationFuse = 4;

struct Family {
    const char* name;
    uint8_t type;           // the card-type byte, first of every payload
    uint16_t address_mask;  // 0xFFFF: a 16-bit address; 0x00FF: one byte (the one before it 0x00)

    // User memory: zones 0 to zone_count - 1, each reached with the area byte `user_area` and its
    // number as the zone byte.
    uint8_t user_area;
    int16_t zone_count;
    std::array<Zone, kMaxZones> zones;
    // A read (write) from a zone that starts before read_end (write_end) may run on into the
    // following zones up to that place of the user memory; from any other zone it stays in its
    // zone. Reads and writes are cut at every zone end and into pieces of at most 144 bytes.
    int16_t read_end;
    int16_t write_end;
    // A longer transfer, of user memory or configuration zone, is IC_ERR_LENGTH, checked first.
    int16_t longest_transfer;

    // The configuration zone: locations 0 to config_size - 1 in one command each, reached with
    // the area byte `config_area` and the zone byte `config_zone`.
    uint8_t config_area;
    uint8_t config_zone;
    int16_t config_size;
    // The configuration zone's number as a zone: the user-memory zone that reaches it too, or
    // zone_count, the zone byte of its own frames after the user zones.
    int16_t config_as_zone;
    int16_t access_bytes;   // the access byte of zone z (0 to access_zones - 1) at access_bytes + z
    int16_t access_zones;   // the zones that have an access byte
    int16_t device_config;  // the configuration byte (rdcr / wdcr), or kNoLocation
    int16_t auth_counter;   // the authentication attempts counter, first byte of the cryptogram
    // Password set i at password_sets + 8 i: its first code's counter byte and 3 code bytes, then
    // the second code's. The verify command names a code by its counter address and the set byte
    // set_byte_base | set << set_shift, with kSecondCodeFlag for the second code.
    int16_t password_sets;
    int16_t set_count;
    uint8_t set_byte_base;
    uint8_t set_shift;

    Fuses fuses;
    int16_t fuse_location;  // Fuses::kConfigLocation: the fuse byte's location; else kNoLocation

    // Whether the card check wants the answer to reset to begin with `atr` (else any answer of 4
    // bytes or more is this card).
    bool atr_identifies;
    std::array<uint8_t, kAtrLength> atr;

    // As the family table names it.
    const char* suffix;
    const char* names;
    zkic_card_check check;
    const char* check_name;
};

enum FamilyId { k1608, k153, kFamilyCount };

inline constexpr Family kFamilies[kFamilyCount] = {
    {
        .name = "AT88SC1608",
        .type = 0x74,
        .address_mask = 0xFFFF,
        .user_area = 0x00,
        .zone_count = 9,
        .zones = {{{0, 256},
                   {256, 256},
                   {512, 256},
                   {768, 256},
                   {1024, 256},
                   {1280, 256},
                   {1536, 256},
                   {1792, 256},
                   {2048, 128}}},
        .read_end = 2176,   // reads run on to the end of zone 8
        .write_end = 2048,  // writes from zones 0 to 7 end with zone 7; one in zone 8 stays there
        .longest_transfer = kNoLengthLimit,
        .config_area = 0x01,
        .config_zone = 0x00,
        .config_size = 0x81,  // the fuse byte is the last location
        .config_as_zone = 8,  // zone 8 is the configuration zone seen as user memory
        .access_bytes = 0x10,
        .access_zones = 8,  // zone 8 is the configuration zone seen as user memory
        .device_config = kNoLocation,
        .auth_counter = 0x20,
        .password_sets = 0x40,
        .set_count = 8,
        .set_byte_base = 0x00,
        .set_shift = 0,
        .fuses = Fuses::kConfigLocation,
        .fuse_location = 0x80,
        .atr_identifies = false,
        .atr = {},
        .suffix = "1608",
        .names = "at88sc1608",
        .check = ::chk_1608,
        .check_name = "chk_1608",
    },
    {
        .name = "AT88SC153",
        .type = 0x75,
        .address_mask = 0x00FF,
        .user_area = 0x00,
        .zone_count = 3,
        .zones = {{{0, 64}, {64, 64}, {128, 64}}},
        .read_end = kStaysInZone,
        .write_end = kStaysInZone,
        .longest_transfer = 64,  // every transfer is one command
        .config_area = 0x00,
        .config_zone = 3,
        .config_size = 64,
        .config_as_zone = 3,  // the zone byte of its configuration frames; srd_153 refuses it
        .access_bytes = 0x0C,
        .access_zones = 3,
        .device_config = 0x18,
        .auth_counter = 0x20,
        .password_sets = 0x30,
        .set_count = 2,
        .set_byte_base = 0xB3,
        .set_shift = 2,
        .fuses = Fuses::kOwnCommands,
        .fuse_location = kNoLocation,
        .atr_identifies = true,
        .atr = {0x2C, 0xAA, 0x55, 0xA1},
        .suffix = "153",
        .names = "at88sc153",
        .check = ::chk_153,
        .check_name = "chk_153",
    },
};

// How far a transfer from the first byte of `zone` may reach: on to `run_end` of the user memory
// when the zone starts before it, else the end of the zone.
constexpr int zone_reach(const Family& f, int16_t zone, int16_t run_end) {
    const Zone& z = f.zones[static_cast<size_t>(zone)];
    return z.base < run_end ? run_end - z.base : z.size;
}

// The configuration zone's own bytes: every location but a fuse byte, which, where it is a
// location, is the last one.
constexpr int16_t config_zone_bytes(const Family& f) {
    return f.fuses == Fuses::kConfigLocation ? f.fuse_location : f.config_size;
}

// Where the configuration zone stands among the zones: a zone of the configuration zone's size,
// or the number after the user zones that its own frames give it.
constexpr bool config_zone_is_consistent(const Family& f) {
    if (f.fuses == Fuses::kConfigLocation && f.fuse_location != f.config_size - 1) return false;
    if (f.config_as_zone < f.zone_count)
        return f.config_as_zone >= 0 &&
               f.zones[static_cast<size_t>(f.config_as_zone)].size == config_zone_bytes(f);
    return f.config_as_zone == f.zone_count && f.config_area == f.user_area &&
           f.config_zone == f.config_as_zone;
}
static_assert(config_zone_is_consistent(kFamilies[k1608]) &&
              config_zone_is_consistent(kFamilies[k153]));

// The family's row of the family table: the user zones (with the AT88SC1608's zone 8, which is
// its configuration zone), the configuration zone's size and number, the codes of the password
// sets, pieces of at most 144 bytes or the longest transfer. chk_card asks for neither family.
constexpr zkic_family row(FamilyId id) {
    const Family& f = kFamilies[id];
    const Zone& last = f.zones[static_cast<size_t>(f.zone_count - 1)];
    zkic_family r{
        .struct_size = 0,
        .suffix = f.suffix,
        .chip = f.name,
        .names = f.names,
        .functions = f.suffix,
        .type_byte = f.type,
        .addressing = ZKIC_ADDRESS_ZONED,
        .card_type = ZKIC_CARD_UNKNOWN,
        .detect_order = 0,
        .detected_as = ZKIC_CARD_UNKNOWN,
        .operations = cards::kReadWriteCheck | ZKIC_FAMILY_CODE | ZKIC_FAMILY_COUNTER,
        .size = last.base + last.size,
        .unit = 1,
        .page_bytes = 0,
        .piece = std::min<int32_t>(static_cast<int32_t>(cards::kPieceBytes), f.longest_transfer),
        .protect_end = 0,
        .no_erase_first = 0,
        .no_erase_last = 0,
        .code_sets = f.set_count,
        .set_code_length = kCodeLength,
        .set_attempts = kCounterBits,
        .zone_count = f.zone_count,
        .zones = {},
        .check = f.check,
        .check_name = f.check_name,
        .config_size = config_zone_bytes(f),
        .config_zone = f.config_as_zone};
    for (int16_t z = 0; z < f.zone_count; ++z) {
        const Zone& zone = f.zones[static_cast<size_t>(z)];
        r.zones[z] = zkic_zone{.base = zone.base,
                               .size = zone.size,
                               .read_reach = zone_reach(f, z, f.read_end),
                               .write_reach = zone_reach(f, z, f.write_end),
                               .erase_reach = 0,
                               .code_length = 0,
                               .code_attempts = 0,
                               .erase_code_length = 0,
                               .erase_attempts = 0};
    }
    return r;
}
inline constexpr std::array kRows = {row(k1608), row(k153)};

// ---- The functions of both families (the exports' contracts are in include/zkic.h) ----

int16_t reset(FamilyId f, int32_t icdev, int16_t len, uint8_t* atr) noexcept;
int16_t chk(FamilyId f, int32_t icdev) noexcept;
int16_t init_auth(FamilyId f, int32_t icdev, int16_t len, const uint8_t* data) noexcept;
int16_t srd(FamilyId f, int32_t icdev, int16_t zone, int16_t addr, int16_t len,
            uint8_t* out) noexcept;
int16_t swr(FamilyId f, int32_t icdev, int16_t zone, int16_t addr, int16_t len,
            const uint8_t* data) noexcept;
int16_t srdconfig(FamilyId f, int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept;
int16_t swrconfig(FamilyId f, int32_t icdev, int16_t addr, int16_t len,
                  const uint8_t* data) noexcept;
int16_t rac(FamilyId f, int32_t icdev, int16_t zone, int16_t len, uint8_t* out) noexcept;
int16_t wac(FamilyId f, int32_t icdev, int16_t zone, int16_t len, const uint8_t* data) noexcept;
// The code functions take the code selector before the length, (set, which, len), whatever the
// order of the family's exports.
int16_t csc(FamilyId f, int32_t icdev, int16_t set, int16_t which, int16_t len,
            const uint8_t* code) noexcept;
int16_t wsc(FamilyId f, int32_t icdev, int16_t set, int16_t which, int16_t len,
            const uint8_t* code) noexcept;
int16_t rsc(FamilyId f, int32_t icdev, int16_t set, int16_t which, int16_t len,
            uint8_t* code) noexcept;
int16_t rsct(FamilyId f, int32_t icdev, int16_t set, int16_t which, int16_t len,
             uint8_t* out) noexcept;
int16_t srfus(FamilyId f, int32_t icdev, int16_t len, uint8_t* out) noexcept;
int16_t psnl(FamilyId f, int32_t icdev) noexcept;
// Configuration locations that only some families export functions for; a family without the
// location (kNoLocation) refuses with IC_ERR_ADDRESS, nothing sent.
int16_t rautht(FamilyId f, int32_t icdev, int16_t len, uint8_t* out) noexcept;
int16_t rdcr(FamilyId f, int32_t icdev, int16_t len, uint8_t* out) noexcept;
int16_t wdcr(FamilyId f, int32_t icdev, int16_t len, const uint8_t* data) noexcept;
// The fuse write with its read-back, for a family whose fuse byte has its own commands; another
// family refuses with IC_ERR_CARD_TYPE, nothing sent.
int16_t swfus(FamilyId f, int32_t icdev, uint8_t fuse) noexcept;

}  // namespace zkic::crypto_cards
