/*
 * Builds the text the tool prints for a status number. A library code takes its name and meaning
 * from the table, while another value gets a label made from the number, plus the reader's own
 * words where they are known. The lookups signal a miss with nullptr or an empty view, and
 * status_text chooses its form by that.
 */
#include "status_text.h"

#include <cstdio>

#include "reader_statuses.h"

namespace zkic::cli {

const StatusName* status_name(int32_t status) {
    for (const StatusName& row : kStatusNames)
        if (row.status == status) return &row;
    return nullptr;
}

std::string_view status_hint(int32_t status) {
    for (const StatusHint& row : kStatusHints)
        if (row.status == status) return row.hint;
    return {};
}

std::string status_label(int32_t status) {
    // The table is asked first because library codes can fall in the reader's range too: -132 must
    // give IC_ERR_TIMEOUT, not 0x84.
    if (const StatusName* row = status_name(status)) return std::string(row->name);
    char text[32];
    // A reply byte arrives negated, so -240 prints as 0xF0, while 5 or -300 prints in decimal.
    if (status < 0 && status >= -255)
        std::snprintf(text, sizeof text, "reader status 0x%02X", static_cast<unsigned>(-status));
    else
        std::snprintf(text, sizeof text, "status %d", static_cast<int>(status));
    return text;
}

std::string status_text(int32_t status) {
    std::string text = status_label(status) + " (" + std::to_string(status) + ")";
    if (const StatusName* row = status_name(status)) return text + ": " + std::string(row->meaning);
    const std::string_view words = reader_status_words(status);
    if (!words.empty()) text += ": " + std::string(words);
    return text;
}

}  // namespace zkic::cli
