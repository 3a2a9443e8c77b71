// What chk_card's card type numbers mean to the tool: the card in words and the tool's family
// for it. Shared by zkic detect and the card commands, which name the family they find when a
// card fails the check of the family given.
#pragma once

#include <cstdint>
#include <string>

namespace zkic::cli {

struct DetectedCard {
    int16_t number;
    const char* words;   // "SLE4442 or SLE4432"
    const char* family;  // the tool's family for its commands: "4442 (4432)"
};

// The row of a card type number; nullptr for 0 (none recognised) and for a number the tool
// does not know.
const DetectedCard* detected_card(int16_t number);
// The tool's family of a row: the first name of DetectedCard::family ("4442").
std::string first_family(const DetectedCard& card);
// "SLE4442 or SLE4432 (21): zkic family 4442 (4432)", or "card type N" for a number the tool
// does not know; "" for 0.
std::string detected_text(int16_t number);

}  // namespace zkic::cli
