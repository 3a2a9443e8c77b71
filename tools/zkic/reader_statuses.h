// Reader and card refusals in words. The library passes a reply status s on as -s and knows
// only its own codes by name; these are the meanings of the statuses the emulated reader and its
// card models answer (docs/emulator.md), which the tool prints after the code. The Python
// binding says the same: python/tools/gen_exports.py copies this table into zkic/_status.py (run
// it after a change; the test python.exports_match_the_header fails until then).
#pragma once

#include <cstdint>
#include <string_view>

namespace zkic::cli {

struct ReaderStatusWords {
    uint8_t status;  // the reply status byte s (the call returned -s)
    std::string_view words;
};

inline constexpr ReaderStatusWords kReaderStatusWords[] = {
    {0x94, "the card is still busy with an earlier write (try again)"},
    {0xE1, "the reader found the request's check byte (BCC) wrong"},
    {0xE2, "the reader does not know this command"},
    {0xE3, "the reader found the request too short or malformed"},
    {0xE4, "the reader's memory has no such address (0x0000 to 0x019F)"},
    {0xE5, "the device code differs from the one the reader holds"},
    {0xE6, "nothing in the slot serves this command (is the right kind of card inserted?)"},
    {0xE7, "the card cannot carry out this command (it lacks that memory: another family?)"},
    {0xE8, "the reader takes fewer card bytes in one frame (an older reader model)"},
    {0xE9, "no two-wire EEPROM answered on the card's contacts (is it a card of another family?)"},
    {0xEA, "the reader knows no card of this type"},
    {0xF0, "the card refused the code: it is wrong (one attempt used)"},
    {0xF1, "the card is locked: no attempts of this code are left"},
    {0xF2, "the byte is protected: it cannot be changed"},
    {0xF3, "the card needs its code first (zkic unlock, or --unlock)"},
    {0xF4, "the address range runs outside the card's memory"},
    {0xF8, "the card holds other data in a byte to protect (the byte stays writable)"},
    {0xFA, "the zone needs a mutual authentication first (zkic auth)"},
    {0xFB, "the card refused the authentication: the secret is wrong (one attempt used)"},
    {0xFE, "the microprocessor card was not reset since it got power (zkic atr, or --reset)"},
};

// The words for a call's result `status` when it is a reader status the tool knows; empty
// otherwise.
constexpr std::string_view reader_status_words(int32_t status) {
    for (const ReaderStatusWords& row : kReaderStatusWords)
        if (status == -static_cast<int32_t>(row.status)) return row.words;
    return {};
}

}  // namespace zkic::cli
