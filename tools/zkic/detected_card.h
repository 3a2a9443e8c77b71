// What chk_card's card type numbers mean to the tool: the card in words and the tool's family
// for it, from the library's family table. Shared by zkic detect and the card commands, which
// name the family they find when a card fails the check of the family given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zkic::cli {

struct DetectedCard {
    int16_t number;
    std::string words;   // "SLE4442 or SLE4432"
    std::string family;  // the tool's families for its commands: "4442 (4432)"
    std::string first;   // the first of them: "4442"
};

// What a card type number stands for: the family whose probe returns it, then the families
// whose cards chk_card reports under it; nothing for 0 (none recognised) and for a number no
// family of the table has.
std::optional<DetectedCard> detected_card(int16_t number);
// "SLE4442 or SLE4432 (21): zkic family 4442 (4432)", or "card type N" for a number the tool
// does not know; "" for 0.
std::string detected_text(int16_t number);

}  // namespace zkic::cli
