// Memory cards behind the PC/SC driver: the families it serves (one table row each), the
// storage-card answer to reset it gives them, and the pseudo-APDUs it answers for them.
//
// Everything here talks to the reader through the library's C interface only, like any client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zkic::pcsc {

// How a family keeps its protection bits.
enum class Protection : uint8_t {
    None,
    FirstBytes32,  // SLE4442: bytes 0 to 31, four bytes of bits, written by pwr_4442
    PerByte,       // SLE4428: one bit per byte, read with rdwpb, written with wrwpb
};

using ReadFn = int16_t (*)(int32_t, int16_t, int16_t, uint8_t*);
using WriteFn = int16_t (*)(int32_t, int16_t, int16_t, const uint8_t*);
using CodeFn = int16_t (*)(int32_t, int16_t, const uint8_t*);
using CodeReadFn = int16_t (*)(int32_t, int16_t, uint8_t*);
using CounterFn = int16_t (*)(int32_t, int16_t*);

// A family's security code: the library's four calls for it (its length is the family
// table's).
struct SecurityCode {
    CodeFn present;     // csc_*
    CodeFn change;      // wsc_*
    CodeReadFn read;    // rsc_*
    CounterFn counter;  // rsct_*: the attempts left
};

struct StorageFamily {
    int16_t card_type;  // what chk_card returns for it
    const char* name;   // for logs and docs
    uint8_t standard;   // the ATR's card-standard byte
    ReadFn read;
    WriteFn write;
    const SecurityCode* code;  // null: no code, everything writable at once
    Protection protection;
    // What the library's family table says of the family whose functions the driver calls
    // (named by its suffix, "4442"): its size, the end of its writes (and of the SLE4428's
    // protection bits), where protection ends and the code's length. All 0 for a suffix the
    // table lacks: every range is refused then.
    uint16_t size;
    uint16_t writable_end;  // UPDATE BINARY reaches addresses below this
    uint16_t protect_end;   // WRITE AND PROTECT reaches addresses below this
    uint8_t code_length;
};

// Library statuses that say the reader could not be reached, or the card left it (as against a
// refusal of the card or reader).
bool link_failure(int16_t status) noexcept;

// The family of a chk_card result, or null when the driver does not serve it.
const StorageFamily* storage_family(int16_t card_type) noexcept;
// Every served family, in the order of the docs' table.
std::span<const StorageFamily> storage_families() noexcept;

// The storage-card answer to reset for `family`: 3B 8F 80 01 80 4F 0C A0 00 00 03 06, the
// card-standard byte, the two card-name bytes (this driver's own: 0xF0, then the family's
// chk_card number), 00 00 00 00, and TCK.
inline constexpr size_t kStorageAtrSize = 20;
void storage_atr(const StorageFamily& family, std::span<uint8_t, kStorageAtrSize> atr) noexcept;

// What one power-up of a memory card knows: the family and whether its code was presented.
struct StorageSession {
    const StorageFamily* family = nullptr;
    bool unlocked = false;
};

// The command APDUs of class FF the driver answers for memory cards.
enum StorageIns : uint8_t {
    kInsReadBinary = 0xB0,
    kInsUpdateBinary = 0xD6,
    kInsVerify = 0x20,
    kInsChangeCode = 0x24,
    kInsReadProtection = 0x30,
    kInsWriteProtect = 0x32,
    kInsReadCounter = 0x34,
    kInsGetData = 0xCA,  // a card serial number: these cards have none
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
