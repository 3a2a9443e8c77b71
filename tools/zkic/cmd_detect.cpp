// zkic detect: which memory-card family the card in the reader belongs to (chk_card).
#include <string>

#include "cli.h"
#include "data_io.h"
#include "detected_card.h"
#include "json.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

constexpr DetectedCard kDetected[] = {
    {ZKIC_CARD_SLE4404, "SLE4404", "4404"},
    {ZKIC_CARD_SLE4406, "SLE4406", "4406"},
    {ZKIC_CARD_AT88SC102, "AT88SC102 or AT88SC101", "102 (101)"},
    {ZKIC_CARD_AT88SC1604, "AT88SC1604", "1604"},
    {ZKIC_CARD_AT88SC1604B, "AT88SC1604B", "1604b"},
    {ZKIC_CARD_SLE4428, "SLE4428 or SLE4418", "4428 (4418)"},
    {ZKIC_CARD_SLE4442, "SLE4442 or SLE4432", "4442 (4432)"},
    {ZKIC_CARD_SLE2042, "a card of the SLE4432 commands (2042)", "4432"},
    {ZKIC_CARD_AT45D041, "AT45D041 flash", "45d041"},
    {ZKIC_CARD_93C46A, "93C46A three-wire EEPROM, 64 words", "93c46a"},
    {ZKIC_CARD_93C46, "93C46 three-wire EEPROM, 128 bytes", "93c46"},
    {ZKIC_CARD_93C57, "93C57 three-wire EEPROM, 256 bytes", "93c57"},
    {ZKIC_CARD_24C16, "24C16 two-wire EEPROM, 2048 bytes", "24c16"},
    {ZKIC_CARD_24C08, "24C08 two-wire EEPROM, 1024 bytes", "24c08"},
    {ZKIC_CARD_24C04, "24C04 two-wire EEPROM, 512 bytes", "24c04"},
    {ZKIC_CARD_24C02, "24C02 two-wire EEPROM, 256 bytes", "24c02"},
    {ZKIC_CARD_24C01A, "24C01A two-wire EEPROM, 128 bytes", "24c01a"},
    {ZKIC_CARD_24C64, "24C64 two-wire EEPROM, 8192 bytes", "24c64"},
    {ZKIC_CARD_24C32, "24C32 two-wire EEPROM, 4096 bytes", "24c32"},
    {ZKIC_CARD_SSF1101, "SSF1101 flash", "ssf1101"},
};

int run_detect(const Args& args) {
    const int32_t icdev = open_reader(args);
    if (icdev <= 0) return kExitFailed;
    const int16_t number = chk_card(icdev);
    close_reader(icdev);
    const DetectedCard* found = detected_card(number);
    if (args.json()) {
        JsonObject object("detect", 0);
        object.number("card_type", number);
        if (number == ZKIC_CARD_UNKNOWN)
            object.null("name").null("family");
        else if (!found)
            object.text("name", "card type " + std::to_string(number)).null("family");
        else
            object.text("name", found->words).text("family", first_family(*found));
        emit_json(object);
        return kExitOk;
    }
    if (number == ZKIC_CARD_UNKNOWN) {
        out("unknown: no family recognised the card, or there is none (0)\n");
        // Where to look next: detect asks the memory-card families only.
        warn(args,
             "is there a card? 'zkic status' tells. A microprocessor card answers 'zkic atr'; "
             "a crypto-memory card (AT88SC1608, AT88SC153) answers 'zkic read 1608' or 'zkic read "
             "153', which check for one first");
        return kExitOk;
    }
    out("%s\n", detected_text(number).c_str());
    return kExitOk;
}

const Registrar kDetect(
    {.name = "detect",
     .summary = "tell which memory-card family the card belongs to",
     .usage = "usage: zkic detect [--port N | --device PATH] [--baud B] [--json]\n"
              "\n"
              "Asks the check function of each memory-card family in turn, the card powered\n"
              "off before each, and prints the first family that recognises the card, its\n"
              "card type number and the tool's family name for it, e.g.\n"
              "  SLE4442 or SLE4432 (21): zkic family 4442 (4432)\n"
              "or 'unknown: ... (0)' when none does, with where to look next on standard error:\n"
              "'zkic status' (is there a card?), 'zkic atr' (a microprocessor card), 'zkic read\n"
              "1608' or 'zkic read 153' (a crypto-memory card, which detect does not ask for).\n"
              "The EEPROM checks write one byte and put it back. Exit status 0 whatever the\n"
              "card; 1 when the reader cannot be opened.\n"
              "\n"
              "JSON keys: command, status, card_type (the number; 0 unknown), name (null when\n"
              "unknown), family (the tool's family name, null when unknown).\n",
     .run = run_detect,
     .reader = true,
     .json = true});

}  // namespace

const DetectedCard* detected_card(int16_t number) {
    for (const DetectedCard& d : kDetected)
        if (d.number == number) return &d;
    return nullptr;
}

std::string first_family(const DetectedCard& card) {
    const std::string text = card.family;
    return text.substr(0, text.find(' '));
}

std::string detected_text(int16_t number) {
    if (number == ZKIC_CARD_UNKNOWN) return "";
    const DetectedCard* found = detected_card(number);
    if (!found) return "card type " + std::to_string(number);
    return std::string(found->words) + " (" + std::to_string(number) + "): zkic family " +
           found->family;
}

}  // namespace zkic::cli
