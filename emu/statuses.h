// Reply statuses of the emulated reader: the one table of every non-zero status byte the emulator
// (reader core and card models) puts into a reply frame.
//
// The library turns a reply status s into the result -s, so each value below reaches an
// application as -value. The emulator's own refusals sit in 0xE1..0xEF, clear of the library's
// transport and block codes (0x80..0x97 as -128..-151, 0xC9 as -201) and of the statuses the
// library gives a meaning of their own:
//   0x83  reader present, no card (discovery and the rate search accept it as "a reader is here")
//   0x86, 0x89  card state 0 for the status commands
//   0x94  busy, retried by the flash-card writes
// A card model that refuses a command (wrong security code, locked card, protected byte ...)
// adds its row here, in the 0xF0..0xFF block, and documents it in docs/emulator.md.
#pragma once

#include <cstdint>
#include <string_view>

namespace zkic::emu {

// X(name, value, meaning)
#define ZKIC_EMU_STATUSES(X)                                                                       \
    X(kStatusOk, 0x00, "success")                                                                  \
    X(kStatusNoCard, 0x83, "a memory-card command reached a reader with an empty slot")            \
    X(kStatusBusy, 0x94, "the flash chip is busy with an earlier write: ask again later")          \
    X(kStatusBadBcc, 0xE1, "the request's BCC does not match its bytes")                           \
    X(kStatusUnknownCommand, 0xE2, "the reader does not know this reader command")                 \
    X(kStatusMalformed, 0xE3, "the payload is too short or otherwise malformed for the command")   \
    X(kStatusBadAddress, 0xE4, "a reader-memory address range runs outside 0x0000..0x019F")        \
    X(kStatusDeviceCodeMismatch, 0xE5, "the compared device code differs from the stored one")     \
    X(kStatusUnsupported, 0xE6,                                                                    \
      "a card-command frame (0x20/0x21) or raw data frame that nothing in the slot serves")        \
    X(kStatusCardRefused, 0xE7,                                                                    \
      "the chip in the slot cannot carry out this command of its protocol (it has no such "        \
      "memory)")                                                                                   \
    X(kStatusTooLong, 0xE8,                                                                        \
      "the request moves more card bytes in one frame than this reader model takes")               \
    X(kStatusNoAcknowledge, 0xE9,                                                                  \
      "no chip on the two-wire bus acknowledged: no two-wire EEPROM is in the slot")               \
    X(kStatusUnknownCardType, 0xEA, "the reader has no protocol for this card-type byte")          \
    X(kStatusWrongCode, 0xF0, "a presented security or erase code is wrong (one attempt used)")    \
    X(kStatusCardLocked, 0xF1, "no attempts of that code are left: the card refuses it for good")  \
    X(kStatusProtected, 0xF2,                                                                      \
      "the byte cannot be changed: read-only area, protection flag cleared, or no erase there")    \
    X(kStatusCodeRequired, 0xF3,                                                                   \
      "the command needs the card's code (or erase code) presented first")                         \
    X(kStatusCardAddress, 0xF4, "a card address range is empty or runs outside the card's memory") \
    X(kStatusDataMismatch, 0xF8,                                                                   \
      "a protect-with-compare found other data in a byte, which stays writable")                   \
    X(kStatusAuthRequired, 0xFA, "the zone needs a mutual authentication first")                   \
    X(kStatusAuthRefused, 0xFB,                                                                    \
      "the card refused the authentication: the answer is wrong (one attempt used)")               \
    X(kStatusNotReset, 0xFE,                                                                       \
      "a T=1 block reached a microprocessor card that was not reset since it got power")

#define ZKIC_EMU_STATUS_CONSTANT(name, value, meaning) inline constexpr uint8_t name = value;
ZKIC_EMU_STATUSES(ZKIC_EMU_STATUS_CONSTANT)
#undef ZKIC_EMU_STATUS_CONSTANT

struct StatusInfo {
    uint8_t value;
    std::string_view name;
    std::string_view meaning;
};

#define ZKIC_EMU_STATUS_ROW(name, value, meaning) StatusInfo{value, #name, meaning},
inline constexpr StatusInfo kStatusTable[] = {ZKIC_EMU_STATUSES(ZKIC_EMU_STATUS_ROW)};
#undef ZKIC_EMU_STATUS_ROW

// The row of a status value, or nullptr when the emulator never sends it.
constexpr const StatusInfo* status_info(uint8_t value) {
    for (const StatusInfo& row : kStatusTable)
        if (row.value == value) return &row;
    return nullptr;
}

}  // namespace zkic::emu
