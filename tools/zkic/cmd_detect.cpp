// zkic detect: which memory-card family the card in the reader belongs to (chk_card). What a
// number means, and the order of the probes, come from the library's family table.
#include <algorithm>
#include <string>
#include <vector>

#include "card_family.h"
#include "cli.h"
#include "data_io.h"
#include "detected_card.h"
#include "json.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

// The families chk_card asks for, in its order.
std::vector<const zkic_family*> probe_order() {
    std::vector<const zkic_family*> rows;
    for (const zkic_family& f : table_rows())
        if (f.detect_order > 0) rows.push_back(&f);
    std::sort(rows.begin(), rows.end(), [](const zkic_family* a, const zkic_family* b) {
        return a->detect_order < b->detect_order;
    });
    return rows;
}

// The crypto-memory cards (their codes go by password set), which chk_card does not ask for:
// "AT88SC1608, AT88SC153" and "'zkic read 1608' or 'zkic read 153'".
std::string crypto_chips() {
    std::vector<std::string> chips;
    for (const zkic_family& f : table_rows())
        if (f.code_sets > 0) chips.emplace_back(f.chip);
    return listed(chips, ", ", ", ");
}
std::string crypto_reads() {
    std::vector<std::string> reads;
    for (const zkic_family& f : table_rows())
        if (f.code_sets > 0) reads.push_back(std::string("'zkic read ") + f.suffix + "'");
    return listed(reads, ", ", " or ");
}

// The card in words: the chip, and for the tool's families with a kind its size ("24C16
// two-wire EEPROM, 2048 bytes").
std::string card_words(const zkic_family& f) {
    std::string words = f.chip;
    const CardFamily* row = find_family(f.suffix);
    if (row && row->kind) {
        words += std::string(" ") + row->kind + ", ";
        words += f.unit > 1 ? std::to_string(f.size / f.unit) + " words"
                            : std::to_string(f.size) + " bytes";
    }
    return words;
}

int run_detect(const Args& args) {
    const int32_t icdev = open_reader(args);
    if (icdev <= 0) return kExitFailed;
    const int16_t number = chk_card(icdev);
    close_reader(icdev);
    const auto found = detected_card(number);
    if (args.json()) {
        JsonObject object("detect", 0);
        object.number("card_type", number);
        if (number == ZKIC_CARD_UNKNOWN)
            object.null("name").null("family");
        else if (!found)
            object.text("name", "card type " + std::to_string(number)).null("family");
        else
            object.text("name", found->words).text("family", found->first);
        emit_json(object);
        return kExitOk;
    }
    if (number == ZKIC_CARD_UNKNOWN) {
        out("unknown: no family recognised the card, or there is none (0)\n");
        // Where to look next: detect asks the memory-card families only.
        warn(args,
             "is there a card? 'zkic status' tells. A microprocessor card answers 'zkic atr'; "
             "a crypto-memory card (%s) answers %s, which check for one first",
             crypto_chips().c_str(), crypto_reads().c_str());
        return kExitOk;
    }
    out("%s\n", detected_text(number).c_str());
    return kExitOk;
}

std::string detect_usage() {
    std::vector<std::string> order;
    for (const zkic_family* f : probe_order())
        order.emplace_back(f->suffix);
    return "usage: zkic detect [--port N | --device PATH] [--baud B] [--json]\n\n" +
           wrapped("Asks the check function of each memory-card family in turn (" +
                   listed(order, ", ", ", ") +
                   "), the card powered off before each, and prints the first family that "
                   "recognises the card, its card type number and the tool's family name for it, "
                   "e.g.") +
           "  SLE4442 or SLE4432 (21): zkic family 4442 (4432)\n" +
           wrapped(
               "or 'unknown: ... (0)' when none does, with where to look next on standard "
               "error: 'zkic status' (is there a card?), 'zkic atr' (a microprocessor card), " +
               crypto_reads() +
               " (a crypto-memory card, which detect does not ask for). The EEPROM checks "
               "write one byte and put it back. Exit status 0 whatever the card; 1 when the "
               "reader cannot be opened.") +
           "\n"
           "JSON keys: command, status, card_type (the number; 0 unknown), name (null when\n"
           "unknown), family (the tool's family name, null when unknown).\n";
}

const std::string kDetectUsage = detect_usage();
const Registrar kDetect({.name = "detect",
                         .summary = "tell which memory-card family the card belongs to",
                         .usage = kDetectUsage.c_str(),
                         .run = run_detect,
                         .reader = true,
                         .json = true});

}  // namespace

std::optional<DetectedCard> detected_card(int16_t number) {
    if (number == ZKIC_CARD_UNKNOWN) return std::nullopt;
    std::vector<const zkic_family*> rows;
    for (const zkic_family& f : table_rows())
        if (f.card_type == number)
            rows.insert(rows.begin(), &f);
        else if (f.detected_as == number)
            rows.push_back(&f);
    if (rows.empty()) return std::nullopt;
    DetectedCard card{number, card_words(*rows.front()), rows.front()->suffix,
                      rows.front()->suffix};
    std::vector<std::string> chips, others;
    for (const zkic_family* f : rows)
        chips.emplace_back(f->chip);
    for (size_t i = 1; i < rows.size(); ++i)
        others.emplace_back(rows[i]->suffix);
    if (chips.size() > 1) card.words = listed(chips, ", ", " or ");
    if (!others.empty()) card.family += " (" + listed(others, ", ", ", ") + ")";
    return card;
}

std::string detected_text(int16_t number) {
    if (number == ZKIC_CARD_UNKNOWN) return "";
    const auto found = detected_card(number);
    if (!found) return "card type " + std::to_string(number);
    return found->words + " (" + std::to_string(number) + "): zkic family " + found->family;
}

}  // namespace zkic::cli
