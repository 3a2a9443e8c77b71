// Statuses in words: the name and meaning of every library code (from the header's one list,
// ZKIC_STATUS_CODES), what to try for each, and the reader's own refusals (reader_statuses.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "reader_statuses.h"
#include "zkic.h"

namespace zkic::cli {

struct StatusHint {
    int32_t status;
    std::string_view hint;  // what to try, in a few words
};

// What to try for each library code: one row per code of ZKIC_STATUS_CODES (checked below).
inline constexpr StatusHint kStatusHints[] = {
    {IC_ERR_READ, "is the reader still plugged in? check the cable and try again"},
    {IC_ERR_WRITE,
     "check the cable; for a card: is the area protected, or the card's code not presented yet?"},
    {IC_ERR_STATUS_83, "insert a card ('zkic status' shows the card state)"},
    {IC_ERR_TIMEOUT,
     "is it powered, and at this rate? try 'zkic list --all-rates' (or 'zkic baud --port N')"},
    {IC_ERR_CARD_TYPE, "is a card of this family inserted? try 'zkic detect'"},
    {IC_ERR_UNDERFLOW, "the counter holds less than that: 'zkic info' shows it"},
    {IC_ERR_PORT,
     "does the port exist, and may you open it? try 'zkic list'; a user outside the dialout "
     "group may not (see the README, 'Serial port access')"},
    {IC_ERR_BCC, "the line garbles bytes: check the cable, or try a lower rate with --baud"},
    {IC_ERR_NO_READER,
     "is the reader plugged in and powered? try 'zkic list --all-rates', or --device PATH"},
    {IC_ERR_FRAME,
     "something else answers on this port, or the reader runs at another rate: try 'zkic list "
     "--all-rates'"},
    {IC_ERR_LENGTH, "check --len against the card's size (see 'zkic help read')"},
    {IC_ERR_ADDRESS, "check --addr against the card's size (see 'zkic help read')"},
    {IC_ERR_PORT_BUSY, "another program holds the port: close it ('fuser -v DEVICE' shows which)"},
    {IC_ERR_CHAIN, "reset the card ('zkic atr') and send the command again"},
    {IC_ERR_BLOCK, "reset the card ('zkic atr') and send the command again"},
    {IC_ERR_SLOT, "slots are 0 (the user card) and 1 to 5 (the SAMs)"},
};

// One name, value and meaning per library code, as the header lists them.
struct StatusName {
    int32_t status;
    std::string_view name;
    std::string_view meaning;
};
#define ZKIC_TOOL_STATUS_ROW_(name, value, message) StatusName{value, #name, message},
inline constexpr StatusName kStatusNames[] = {ZKIC_STATUS_CODES(ZKIC_TOOL_STATUS_ROW_)};
#undef ZKIC_TOOL_STATUS_ROW_

constexpr bool every_code_has_a_hint() {
    for (const StatusName& code : kStatusNames) {
        bool found = false;
        for (const StatusHint& row : kStatusHints)
            found = found || row.status == code.status;
        if (!found) return false;
    }
    return true;
}
static_assert(every_code_has_a_hint(), "a status code of zkic.h has no hint in kStatusHints");

// The library code's row, or nullptr for a value that is no library code (a reader status).
inline const StatusName* status_name(int32_t status) {
    for (const StatusName& row : kStatusNames)
        if (row.status == status) return &row;
    return nullptr;
}

// What to try for `status` (empty when the tool knows nothing to suggest).
inline std::string_view status_hint(int32_t status) {
    for (const StatusHint& row : kStatusHints)
        if (row.status == status) return row.hint;
    return {};
}

// "IC_ERR_TIMEOUT" for a library code, "reader status 0xF0" for another negative value.
inline std::string status_label(int32_t status) {
    if (const StatusName* row = status_name(status)) return std::string(row->name);
    char text[32];
    if (status < 0 && status >= -255)
        std::snprintf(text, sizeof text, "reader status 0x%02X", static_cast<unsigned>(-status));
    else
        std::snprintf(text, sizeof text, "status %d", static_cast<int>(status));
    return text;
}

// "IC_ERR_TIMEOUT (-132): the reader did not answer in time", or "reader status 0xF0 (-240): the
// card refused the code: ..." (the reader's words when the tool knows them).
inline std::string status_text(int32_t status) {
    std::string text = status_label(status) + " (" + std::to_string(status) + ")";
    if (const StatusName* row = status_name(status)) return text + ": " + std::string(row->meaning);
    const std::string_view words = reader_status_words(status);
    if (!words.empty()) text += ": " + std::string(words);
    return text;
}

}  // namespace zkic::cli
