// ISO/IEC 7816-4 status words (SW1 SW2) in words, for `zkic apdu`.
#pragma once

#include <cstdint>
#include <string>

namespace zkic::cli {

// Status words whose SW2 carries a number are answered by code first, the others by the first
// matching table row. A pair that matches nothing still yields text, so the caller needs no
// failure case.
inline std::string status_word_words(uint8_t sw1, uint8_t sw2) {
    struct Row {
        uint8_t sw1;
        // Wider than a byte so that -1 stays distinct from every real SW2, 0x00 to 0xFF.
        int sw2;  // -1: any
        const char* words;
    };
    // Row order matters: the exact rows of an SW1 must stand before its -1 row, which would
    // otherwise hide them. So 69 82 finds its own row, while 69 99 falls through to "command not
    // allowed".
    static constexpr Row kRows[] = {
        {0x90, 0x00, "success"},
        {0x62, 0x81, "warning: part of the returned data may be corrupted"},
        {0x62, 0x82, "warning: the end of the file came before Le bytes"},
        {0x62, 0x83, "warning: the selected file is invalidated"},
        {0x62, -1, "warning: the card's memory is unchanged"},
        {0x63, 0x00, "warning: the verification failed"},
        {0x63, -1, "warning: the card's memory has changed"},
        {0x64, -1, "execution error: the card's memory is unchanged"},
        {0x65, 0x81, "memory failure"},
        {0x65, -1, "execution error: the card's memory has changed"},
        {0x67, 0x00, "wrong length (Lc or Le)"},
        {0x68, 0x81, "logical channel not supported"},
        {0x68, 0x82, "secure messaging not supported"},
        {0x68, -1, "a function given by CLA is not supported"},
        {0x69, 0x81, "the command does not fit the file's structure"},
        {0x69, 0x82, "security status not satisfied (present the PIN first)"},
        {0x69, 0x83, "authentication method blocked: no attempts left"},
        {0x69, 0x84, "the reference data are not usable"},
        {0x69, 0x85, "conditions of use not satisfied"},
        {0x69, 0x86, "command not allowed: no current EF"},
        {0x69, -1, "command not allowed"},
        {0x6A, 0x80, "wrong data in the command"},
        {0x6A, 0x81, "function not supported"},
        {0x6A, 0x82, "file or application not found"},
        {0x6A, 0x83, "record not found"},
        {0x6A, 0x84, "not enough memory space in the file"},
        {0x6A, 0x86, "wrong parameters P1 P2"},
        {0x6A, 0x87, "Lc does not fit P1 P2"},
        {0x6A, 0x88, "referenced data not found"},
        {0x6A, -1, "wrong parameters"},
        {0x6B, 0x00, "wrong parameters P1 P2: the offset lies outside the EF"},
        {0x6D, 0x00, "instruction not supported"},
        {0x6E, 0x00, "class not supported"},
        {0x6F, 0x00, "no precise diagnosis"},
    };
    // A count of 256 does not fit in SW2 and is sent as 0: 61 00 gives 256, 61 10 gives 16.
    if (sw1 == 0x61)
        return std::to_string(sw2 == 0 ? 256 : sw2) + " more bytes are waiting (GET RESPONSE)";
    if (sw1 == 0x6C) return "wrong Le: the exact length is " + std::to_string(sw2);
    // The low four bits of SW2 are the attempts left, so 63 C2 gives "2 attempts left" and 63 C1
    // the singular. This must run before the table, whose 63 row with -1 would swallow these
    // values.
    if (sw1 == 0x63 && (sw2 & 0xF0) == 0xC0)
        return "verification failed: " + std::to_string(sw2 & 0x0F) + " attempt" +
               ((sw2 & 0x0F) == 1 ? "" : "s") + " left";
    for (const Row& row : kRows)
        if (row.sw1 == sw1 && (row.sw2 < 0 || row.sw2 == sw2)) return row.words;
    // Also reached by a listed SW1 that has only exact rows, such as 6B 01.
    return "a status word the tool does not know";
}

}  // namespace zkic::cli
