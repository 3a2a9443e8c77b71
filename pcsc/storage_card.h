// Memory cards behind the PC/SC driver: the families it serves (one table row each), the
// storage-card answer to reset it gives them, and the pseudo-APDUs it answers for them.
//
// Everything here talks to the reader through the library's C interface only, like any client.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "zkic.h"

namespace zkic::pcsc {

// How a family keeps its protection bits.
enum class Protection : uint8_t {
    None,
    FirstBytes32,  // SLE4442: bytes 0 to 31, four bytes of bits, written by pwr_4442
    PerByte,       // SLE4428: one bit per byte, read with rdwpb, written with wrwpb
};

using ReadFn = int16_t (*)(int32_t, int16_t, int16_t, uint8_t*);
using WriteFn = int16_t (*)(int32_t, int16_t, int16_t, const uint8_t*);
using ZoneReadFn = int16_t (*)(int32_t, int16_t zone, int16_t, int16_t, uint8_t*);
using ZoneWriteFn = int16_t (*)(int32_t, int16_t zone, int16_t, int16_t, const uint8_t*);
using CodeFn = int16_t (*)(int32_t, int16_t, const uint8_t*);
using CodeReadFn = int16_t (*)(int32_t, int16_t, uint8_t*);
using CounterFn = int16_t (*)(int32_t, int16_t*);
using CheckFn = int16_t (*)(int32_t);

// A family's security code: the library's four calls for it (its length is the family
// table's).
struct SecurityCode {
    CodeFn present;     // csc_*
    CodeFn change;      // wsc_*
    CodeReadFn read;    // rsc_*
    CounterFn counter;  // rsct_*: the attempts left
};

// One zone of a card with zones: SELECT ZONE picks it, READ BINARY and UPDATE BINARY then
// address its bytes (from 0). Its size and the end of its writes are the family table's.
struct Zone {
    ZoneReadFn read;  // called with the zone's number
    ZoneWriteFn write;
    uint16_t size;
    uint16_t writable_end;  // UPDATE BINARY reaches addresses below this
};

// The zones the driver serves at most: the table's, and a configuration zone after them.
inline constexpr size_t kMaxServedZones = ZKIC_FAMILY_MAX_ZONES + 1;

// The password sets of a crypto-memory card: two codes per set, each with a counter byte whose 1
// bits are the attempts left (how many sets, and the codes' length, are the family table's).
struct PasswordSets {
    int16_t (*verify)(int32_t, int16_t set, int16_t which, int16_t len, const uint8_t* code);
    int16_t (*counter)(int32_t, int16_t set, int16_t which, uint8_t* byte);
};

// The mutual authentication of a crypto-memory card: the client computes the 16 bytes with the
// cards' cipher; the driver sends them and reads the cryptogram back.
struct MutualAuthentication {
    int16_t (*send)(int32_t, int16_t len, const uint8_t* q_then_ch);
    int16_t (*read_config)(int32_t, int16_t addr, int16_t len, uint8_t* out);
};

// How the driver knows a card is of a family.
enum class Detection : uint8_t {
    ChkCard,  // chk_card returns `card_type` for it (and `probe`, when set, must pass too)
    Probe,    // chk_card never reports it: `probe` returns 0 for it, after chk_card found nothing
};

// A served family: the driver's own part (its numbers, the library's functions it calls, how it
// detects the card), and what the library's family table says of the family.
struct StorageFamily {
    int16_t card_type;  // chk_card's number for it, or the driver's own (Detection::Probe)
    const char* name;   // for logs and docs
    uint8_t standard;   // the ATR's card-standard byte
    ReadFn read;        // null for cards with zones
    WriteFn write;
    const SecurityCode* code;  // null: no code, everything writable at once
    Protection protection;
    Detection detection = Detection::ChkCard;
    CheckFn probe = nullptr;
    const PasswordSets* passwords = nullptr;
    const MutualAuthentication* authentication = nullptr;
    // The card grants or refuses each read and write itself (access bytes, passwords, the
    // authentication): a refused one is 69 82, and a write is not read back, since the card
    // refuses what it does not take.
    bool access_by_card = false;
    // Its writes do not take and its size cannot be measured: the client names the chip with
    // SELECT CHIP (one of the two-wire families), which then serves the card.
    bool chip_named_by_client = false;

    // From the family table's row of the family whose functions the driver calls (named by its
    // suffix, "4442"): its size, the end of its writes (and of the SLE4428's protection bits),
    // where protection ends, the code's length; its password sets; its zones and configuration
    // zone. All 0 for a suffix the table lacks: every range is refused then.
    uint16_t size = 0;
    uint16_t writable_end = 0;  // UPDATE BINARY reaches addresses below this
    uint16_t protect_end = 0;   // WRITE AND PROTECT reaches addresses below this
    uint8_t code_length = 0;
    uint8_t code_sets = 0;        // password sets (crypto-memory cards)
    uint8_t set_code_length = 0;  // bytes of each of their codes
    uint8_t zone_count = 0;       // 0: one address space of `size` bytes
    std::array<Zone, kMaxServedZones> zones{};

    std::span<const Zone> served_zones() const noexcept {
        return std::span(zones).first(zone_count);
    }
};

// Library statuses that say the reader could not be reached, or the card left it (as against a
// refusal of the card or reader).
bool link_failure(int16_t status) noexcept;

// The family of a chk_card result, or null when the driver does not serve it.
const StorageFamily* storage_family(int16_t card_type) noexcept;
// The family of the memory card in the user slot: chk_card, then the probes of the families it
// never reports, each after a power-off (so that each starts from a fresh power-up, as chk_card's
// checks do). Null when none is served.
const StorageFamily* detect_storage_family(int32_t icdev) noexcept;
// Every served family, in the order of the docs' table.
std::span<const StorageFamily> storage_families() noexcept;

// The storage-card answer to reset for `family`: 3B 8F 80 01 80 4F 0C A0 00 00 03 06, the
// card-standard byte, the two card-name bytes (this driver's own: 0xF0, then the family's
// number, chk_card's or the driver's), 00 00 00 00, and TCK.
inline constexpr size_t kStorageAtrSize = 20;
void storage_atr(const StorageFamily& family, std::span<uint8_t, kStorageAtrSize> atr) noexcept;

// What one power-up of a memory card knows: the family that serves it, whether its code was
// presented (the password codes presented, one bit per set and code), and the zone selected.
struct StorageSession {
    const StorageFamily* family = nullptr;
    const StorageFamily* detected = nullptr;  // the family found at power-up (for SELECT CHIP)
    bool unlocked = false;
    uint16_t presented = 0;  // bit 2 * set + which
    uint8_t zone = 0;
};
// The session of a card just found to be of `family`: nothing presented, zone 0; a two-wire chip
// the client must name is served as a 24C01A until it does.
StorageSession start_session(const StorageFamily& family) noexcept;

// The command APDUs of class FF the driver answers for memory cards.
enum StorageIns : uint8_t {
    kInsReadBinary = 0xB0,
    kInsUpdateBinary = 0xD6,
    kInsVerify = 0x20,
    kInsChangeCode = 0x24,
    kInsReadProtection = 0x30,
    kInsWriteProtect = 0x32,
    kInsReadCounter = 0x34,
    kInsSelect = 0xA4,        // P1 00: SELECT ZONE P2; P1 01: SELECT CHIP P2
    kInsAuthenticate = 0x82,  // the mutual authentication of a crypto-memory card
    kInsGetData = 0xCA,       // a card serial number: these cards have none
};

// The biggest response: 256 data bytes and the status word.
inline constexpr size_t kMaxStorageResponse = 258;

// The outcome of one APDU: the response length in `out` (data and SW1 SW2), or a library status
// when the reader could not be reached (transport failure) or the card left the reader.
struct StorageResult {
    size_t length = 0;
    int16_t failure = 0;  // 0: `length` bytes of response; else the library status
};

// Answers `apdu` for the memory card of `session` (every length checked; refusals are status
// words). `out` must hold kMaxStorageResponse bytes.
StorageResult storage_transmit(int32_t icdev, StorageSession& session,
                               std::span<const uint8_t> apdu,
                               std::span<uint8_t, kMaxStorageResponse> out) noexcept;

}  // namespace zkic::pcsc
