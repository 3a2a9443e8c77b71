// Statuses in words: the name and meaning of every library code (from the header's one list,
// ZKIC_STATUS_CODES), what to try for each, the reader's own refusals (reader_statuses.h), and
// what to try for the operating system's cause of a port that could not be opened.
#pragma once

#include <cerrno>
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
    {IC_ERR_T1_ABORTED, "the card would not go on: reset it ('zkic atr') and try again"},
    {IC_ERR_T1_RESYNCH,
     "the line lost the card's answer: check the cable, and whether the command took effect "
     "before you send it again"},
    {IC_ERR_T1_RESET,
     "the card was reset: select its files and verify its PIN again, and check whether the "
     "command took effect"},
    {IC_ERR_T1_WTX,
     "the card is still at work: wait, reset it ('zkic atr'), and check whether the command took "
     "effect"},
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

// Where a status came from, for a code the library gives two meanings.
enum class Context {
    reader,      // a reader or card command, opening or finding the reader
    conversion,  // a conversion of hexadecimal text (asc_hex, ...)
};

// A code with two meanings, whose message in the header names both: "FIRST (or SECOND)".
struct SharedMeaning {
    int32_t status;
    std::string_view reader;      // its meaning for a reader or card command
    std::string_view conversion;  // its meaning for a conversion
};
inline constexpr SharedMeaning kSharedMeanings[] = {
    {IC_ERR_NO_READER, "no reader answered", "a character is not a hexadecimal digit"},
};

// Each row is the header's message taken apart, so that the two cannot drift.
constexpr bool shared_meanings_are_the_headers() {
    for (const SharedMeaning& m : kSharedMeanings) {
        bool found = false;
        for (const StatusName& code : kStatusNames) {
            if (code.status != m.status) continue;
            const std::string_view text = code.meaning;
            const std::string_view middle = " (or ";
            found =
                text.size() == m.reader.size() + middle.size() + m.conversion.size() + 1 &&
                text.substr(0, m.reader.size()) == m.reader &&
                text.substr(m.reader.size(), middle.size()) == middle &&
                text.substr(m.reader.size() + middle.size(), m.conversion.size()) == m.conversion &&
                text.back() == ')';
        }
        if (!found) return false;
    }
    return true;
}
static_assert(shared_meanings_are_the_headers(),
              "a row of kSharedMeanings is not its code's message in zkic.h");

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

// The meaning of a library code where it came from (a code of two meanings says the one that
// fits); empty for a value that is no library code.
inline std::string_view status_meaning(int32_t status, Context context = Context::reader) {
    for (const SharedMeaning& m : kSharedMeanings)
        if (m.status == status) return context == Context::reader ? m.reader : m.conversion;
    if (const StatusName* row = status_name(status)) return row->meaning;
    return {};
}

// "IC_ERR_PORT (-136)", "reader status 0xF0 (-240)".
inline std::string status_code(int32_t status) {
    return status_label(status) + " (" + std::to_string(status) + ")";
}

// "IC_ERR_TIMEOUT (-132): the reader did not answer in time", or "reader status 0xF0 (-240): the
// card refused the code: ..." (the reader's words when the tool knows them).
inline std::string status_text(int32_t status, Context context = Context::reader) {
    std::string text = status_code(status);
    if (status_name(status)) return text + ": " + std::string(status_meaning(status, context));
    const std::string_view words = reader_status_words(status);
    if (!words.empty()) text += ": " + std::string(words);
    return text;
}

// What to try when a port could not be opened, by the operating system's cause
// (zkic_last_os_error); the status's own hint serves every other cause.
struct OsErrorHint {
    int error;
    std::string_view hint;
};
inline constexpr OsErrorHint kOsErrorHints[] = {
    {ENOENT, "is the reader plugged in? 'zkic list' shows the ports where a reader answers"},
    {ENODEV, "is the reader plugged in? 'zkic list' shows the ports where a reader answers"},
    {ENXIO, "is the reader plugged in? 'zkic list' shows the ports where a reader answers"},
    {EACCES,
     "add yourself to the group dialout (sudo usermod -aG dialout \"$USER\", then log in again; "
     "see the README, 'Serial port access')"},
    {EPERM,
     "add yourself to the group dialout (sudo usermod -aG dialout \"$USER\", then log in again; "
     "see the README, 'Serial port access')"},
    {ENOTTY, "name the reader's serial device (/dev/ttyUSB0, /dev/zkic, ...)"},
    {ENOTDIR, "a part of the path before the device is a file, not a directory"},
    {ECONNREFUSED, "is ser2net running on that host, at that port? (docs/remote-readers.md)"},
    {ETIMEDOUT, "is the host up, and ser2net listening there? (docs/remote-readers.md)"},
    {EHOSTUNREACH, "does the host's name resolve? (docs/remote-readers.md)"},
    {EPROTONOSUPPORT,
     "the server takes no RFC 2217: write tcp:// in the entry file for a raw port "
     "(docs/remote-readers.md)"},
};

// What to try for `error`; empty when the tool knows nothing particular.
inline std::string_view os_error_hint(int error) {
    for (const OsErrorHint& row : kOsErrorHints)
        if (row.error == error) return row.hint;
    return {};
}

}  // namespace zkic::cli
