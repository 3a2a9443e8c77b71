/*
 * Turns a feed request into a checked plan, then puts numbered cards into a reader's user slot and
 * takes them out again, one look at a time. set_feed_option fills the request option by option,
 * plan_feed checks it as a whole and makes the first card as a trial, and Feeder::step makes the
 * real cards by that same route. Errors before feeding are thrown; during feeding, step() catches
 * a failure to make or save a card and keeps its text in stopped_. step() gets the time as an
 * argument and reads no clock, so between looks only its members hold the state.
 */
#include "tools/zkic-emu/feeder.h"

#include <cinttypes>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "emu/cards/registry.h"

namespace zkic::emu_tool {

namespace {

std::string option_name(const FeedRequest& request, std::string_view name) {
    return request.option_prefix + std::string(name);
}

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIX64, value);
    return text;
}

// Fresh card `number` of a plan: the template (or the kind's blank card) with the number at the
// serial address. Throws std::runtime_error when the model refuses the result.
std::unique_ptr<emu::CardModel> make_fed_card(const FeedPlan& plan, uint64_t number) {
    std::unique_ptr<emu::CardModel> card = emu::make_card(plan.kind);
    if (!card) throw std::runtime_error("unknown card kind '" + shown(plan.kind) + "'");
    // A plan with neither template nor serial address needs no image at all: the new card goes in
    // as the model made it.
    if (plan.template_image.empty() && !plan.serial_at) return card;
    std::vector<uint8_t> image =
        plan.template_image.empty() ? card->save_image() : plan.template_image;
    // The number is written most significant byte first: card 258 (0x102) at address 0x10 puts 00
    // 00 01 02 in 0x10 to 0x13.
    if (plan.serial_at) {
        // plan_feed checked that the 4 bytes lie in the memory at the image's start.
        for (size_t i = 0; i < kSerialBytes; ++i)
            image.at(*plan.serial_at + i) =
                static_cast<uint8_t>(number >> (8 * (kSerialBytes - 1 - i)));
    }
    if (!card->load_image(image))
        throw std::runtime_error(
            "the " + plan.kind + " model refuses card " + std::to_string(number) +
            (plan.serial_at ? " (its serial at " + hex(*plan.serial_at) + ")" : std::string()));
    return card;
}

}  // namespace

void set_feed_option(FeedRequest& request, std::string_view name, std::string_view value) {
    const std::string option = option_name(request, name);
    // Must run before the assignment, which would overwrite the evidence. It looks at whether a
    // value is held, not at the value, so a delay of 0 counts as given.
    auto twice = [&](bool given) {
        if (given) throw std::runtime_error(option + " given twice");
    };
    if (name == "delay") {
        twice(request.delay_ms.has_value());
        request.delay_ms = parse_number(value, 0, kMaxFeedDelayMs);
        if (!request.delay_ms)
            throw std::runtime_error(option + " takes 0 to " + std::to_string(kMaxFeedDelayMs) +
                                     " ms, not '" + shown(value) + "'");
    } else if (name == "keep") {
        twice(request.keep.has_value());
        if (value.empty()) throw std::runtime_error(option + " needs a directory");
        request.keep = fs::path(std::string(value));
    } else if (name == "serial-at") {
        twice(request.serial_at.has_value());
        request.serial_at = parse_number(value, 0, UINT32_MAX);
        if (!request.serial_at)
            throw std::runtime_error(option +
                                     " takes a card address (decimal or 0x hexadecimal), not '" +
                                     shown(value) + "'");
    } else if (name == "first") {
        twice(request.first.has_value());
        request.first = parse_number(value, 0, UINT32_MAX);
        if (!request.first)
            throw std::runtime_error(option + " takes a card number of 0 to " +
                                     std::to_string(UINT32_MAX) + ", not '" + shown(value) + "'");
    } else {
        throw std::runtime_error("unknown option '" + shown(option) + "'");
    }
}

FeedPlan plan_feed(const FeedRequest& request, int com) {
    FeedPlan plan;
    plan.com = com;
    // The first colon ends the kind, so a template path may hold colons itself: "K:a:b" is kind
    // "K" with path "a:b". Without a colon, substr(0, npos) takes the whole text as the kind.
    const size_t colon = request.card.find(':');
    plan.kind = card_kind_of(std::string_view(request.card).substr(0, colon));
    if (plan.kind.empty()) throw std::runtime_error("a card needs a kind (KIND[:TEMPLATE])");
    std::unique_ptr<emu::CardModel> blank = emu::make_card(plan.kind);
    if (!blank)
        throw std::runtime_error("unknown card kind '" + shown(plan.kind) +
                                 "' (known: " + known_kinds() + ")");
    if (colon != std::string::npos) {
        // The template is only read, once, now: it needs no directory to save in.
        const fs::path path = request.card.substr(colon + 1);
        if (path.empty()) throw std::runtime_error("a template path is empty");
        std::error_code error;
        const fs::file_status status = fs::status(path, error);
        // Tested before `error`, which a missing file can set too; the other way round it would
        // get the general message.
        if (status.type() == fs::file_type::not_found)
            throw std::runtime_error("the template " + path.string() + " does not exist");
        if (error)
            throw std::runtime_error("cannot use the template " + path.string() + ": " +
                                     error.message());
        if (status.type() != fs::file_type::regular)
            throw std::runtime_error("the template " + path.string() + " is not a regular file");
        // The plan keeps the bytes the model gives back, so later changes to the file do not reach
        // the cards still to be made.
        plan.template_image = emu::load_card(plan.kind, path)->save_image();
        plan.template_path = path;
    }
    plan.delay = std::chrono::milliseconds(request.delay_ms.value_or(kDefaultFeedDelayMs));
    plan.first = static_cast<uint32_t>(request.first.value_or(1));
    if (request.serial_at) {
        const std::string option = option_name(request, "serial-at");
        const size_t memory = emu::card_memory_at_image_start(plan.kind);
        if (memory < kSerialBytes)
            throw std::runtime_error(option + ": " + plan.kind +
                                     " cards have no memory that is one range of bytes from "
                                     "address 0");
        // The check above keeps this subtraction from wrapping below zero. With 256 bytes of
        // memory the highest address is 252 (0xFC), its serial filling 252 to 255.
        if (*request.serial_at > memory - kSerialBytes)
            throw std::runtime_error(option + " " + hex(*request.serial_at) + ": " + plan.kind +
                                     " cards have " + std::to_string(memory) +
                                     " bytes of memory, so the 4 serial bytes start at " +
                                     hex(memory - kSerialBytes) + " at most");
        plan.serial_at = static_cast<size_t>(*request.serial_at);
    }
    if (request.keep) {
        // The same checks as an image of insert: the directory exists and takes new files.
        if (auto problem = image_path_problem(kept_image(*request.keep, com, plan.first)))
            throw std::runtime_error(*problem);
        plan.keep = request.keep;
    }
    make_fed_card(plan, plan.first);  // a model that refuses the first card refuses now
    return plan;
}

fs::path kept_image(const fs::path& dir, int com, uint64_t number) {
    char name[48];
    // Six digits are a minimum, not a limit: 42 on COM3 gives COM3-000042.img, 1234567 gives
    // COM3-1234567.img. The longest int and uint64_t still fit the buffer.
    std::snprintf(name, sizeof name, "COM%d-%06" PRIu64 ".img", com, number);
    return dir / name;
}

std::optional<Feeder::TimePoint> Feeder::step(emu::Reader& reader, const emu::HeardBeep& beep,
                                              std::optional<fs::path>& slot_image, TimePoint now) {
    // Nothing clears stopped_, so a stopped feeder stays stopped and asks for no further look.
    if (stopped_) return std::nullopt;
    // Set at the first look only: if 5 beeps were heard by then, the count must reach 6 before a
    // beep can take a card out.
    if (!beeps_before_) beeps_before_ = beep.count;
    if (!reader.card()) {
        // Set once per empty slot, so looks that come early do not push the refill back: found
        // empty at 1000 ms with a delay of 200, a look at 1100 still answers 1200.
        if (!refill_at_) refill_at_ = now + plan_.delay;
        if (now < *refill_at_) return refill_at_;
        refill_at_.reset();
        // next_ has 64 bits, so card UINT32_MAX is still fed and the step past it shows here
        // instead of wrapping to 0.
        if (next_ > UINT32_MAX) {
            stopped_ = "every card number up to " + std::to_string(UINT32_MAX) + " is used";
            return std::nullopt;
        }
        try {
            reader.insert_card(make_fed_card(plan_, next_));
        } catch (const std::exception& e) {
            // next_ has not moved yet, so describe() goes on naming the card that failed.
            stopped_ = e.what();
            return std::nullopt;
        }
        // Drops the path left from an earlier card, or the fed card would be saved over that
        // card's image.
        slot_image.reset();
        if (plan_.keep) slot_image = kept_image(*plan_.keep, plan_.com, next_);
        ++next_;
        ++fed_;
        return std::nullopt;
    }
    // A card may have come by another way while a refill was pending; the next empty slot then
    // gets its full delay.
    refill_at_.reset();
    // Only a beep that came while this very card was in the slot takes it out.
    if (beep.count <= *beeps_before_ || !beep.card_in || beep.card_changes != reader.card_changes())
        return std::nullopt;
    // Worked out afresh from the latest beep at each look: with a delay of 200, a beep ending at
    // 5000 means 5200, and another ending at 5100 before then makes it 5300.
    const TimePoint out = beep.ends + plan_.delay;
    if (now < out) return out;
    // Saving comes before the removal, so a failed save leaves the card and its contents in the
    // slot. Without an image path the contents go with the card.
    if (slot_image) {
        try {
            emu::save_card(*reader.card(), *slot_image);
        } catch (const std::exception& e) {
            stopped_ = e.what();
            return std::nullopt;
        }
    }
    reader.remove_card();
    slot_image.reset();
    // Starts the refill delay at the removal itself, not at whichever later look finds the slot
    // empty, and the returned time asks for that look.
    refill_at_ = now + plan_.delay;
    return refill_at_;
}

std::string Feeder::describe(bool count) const {
    // The paths as they were given, in one printable answer line.
    std::string text = plan_.kind;
    if (plan_.template_path) text += " from " + printable(plan_.template_path->string());
    if (count) text += ", " + std::to_string(fed_) + (fed_ == 1 ? " card" : " cards") + " fed";
    text += next_ > UINT32_MAX ? ", no card number left" : ", next card " + std::to_string(next_);
    text += ", delay " + std::to_string(plan_.delay.count()) + " ms";
    if (plan_.serial_at) text += ", serial at " + hex(*plan_.serial_at);
    if (plan_.keep) text += ", images in " + printable(plan_.keep->string());
    return text;
}

}  // namespace zkic::emu_tool
