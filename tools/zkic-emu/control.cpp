#include "tools/zkic-emu/control.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "emu/cards/cpu_card.h"
#include "emu/cards/registry.h"
#include "emu/faults.h"

namespace zkic::emu_tool {

namespace {

using emu::Fault;

constexpr char kFaultUsage[] = "fault on KIND [VALUE] [command N] | fault off [KIND]";
constexpr char kInsertUsage[] = "insert KIND[:IMAGE] [--slot N]";
constexpr char kSwapUsage[] = "swap KIND[:IMAGE] [--slot N]";
constexpr char kRemoveUsage[] = "remove [--slot N]";
constexpr char kSlowUsage[] = "slow MS [--slot N]";
constexpr char kFeedUsage[] =
    "feed KIND[:TEMPLATE] [--delay MS] [--keep DIR] [--serial-at ADDR] [--first N] | feed off | "
    "feed";
// The longest working time a command may be given: beyond what the library waits for one.
constexpr uint64_t kMaxSlowMs = 600000;

// The words are views into `line`, so they are valid only as long as its storage is. Runs of
// blanks and tabs produce no empty words, which lets callers read front() of a word without a
// check.
std::vector<std::string_view> split(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        size_t end = line.find_first_of(" \t", i);
        if (end == std::string_view::npos) end = line.size();
        words.push_back(line.substr(i, end - i));
        i = end;
    }
    return words;
}

std::unique_ptr<emu::CardModel> new_card(const std::string& kind,
                                         const std::optional<fs::path>& image) {
    // An image path whose file does not exist yet is no error: a fresh card of the kind is made,
    // and the caller keeps the path for later saves.
    if (image && fs::exists(*image)) return emu::load_card(kind, *image);
    auto card = emu::make_card(kind);
    if (!card)
        throw std::runtime_error("unknown card kind '" + shown(kind) +
                                 "' (known: " + known_kinds() + ")");
    return card;
}

// Slot numbers as the library counts them: 0 the user slot, 1..5 the SAM slots.
emu::CardModel* card_in(const emu::Reader& r, int slot) {
    return slot == 0 ? r.card() : r.sam(slot);
}

void put_into(emu::Reader& r, int slot, std::unique_ptr<emu::CardModel> card) {
    if (slot == 0)
        r.insert_card(std::move(card));
    else
        r.insert_sam(slot, std::move(card));
}

void take_out(emu::Reader& r, int slot) {
    if (slot == 0)
        r.remove_card();
    else
        r.remove_sam(slot);
}

std::string slot_name(int slot) {
    return slot == 0 ? "the slot" : "SAM slot " + std::to_string(slot);
}

// The slot of a command that takes `words` words and then an optional "--slot N"; anything else
// is refused with the command's usage.
int slot_argument(std::span<const std::string_view> args, size_t words, const char* usage) {
    // The option is accepted only after the command's own words. With words = 1, "A --slot 2" has
    // three words, args[1] is the option and the result is 2; "--slot 2 A" also has three, but
    // args[1] is "2", so it is refused.
    if (args.size() == words) return 0;
    if (args.size() != words + 2 || args[words] != "--slot")
        throw std::runtime_error(std::string("usage: ") + usage);
    // The upper bound keeps the result usable as an index into card_images, which has 1 +
    // kSamSlots entries.
    auto slot = parse_number(args[words + 1], 0, emu::kSamSlots);
    if (!slot)
        throw std::runtime_error("--slot takes a slot number of 0 to 5, not '" +
                                 shown(args[words + 1]) + "'");
    return static_cast<int>(*slot);
}

// The fault kind a word names, of those a serial port has; throws for any other word.
const emu::FaultKindInfo& serial_fault_kind(std::string_view name) {
    const emu::FaultKindInfo* row = emu::fault_kind_named(name);
    // A kind that exists but does not apply here gets its own message below, so the user can tell
    // it from a misspelt name.
    if (row && row->on_pty) return *row;
    if (row)
        throw std::runtime_error(std::string(row->name) +
                                 " is a fault of the parallel reader, not of a serial port");
    std::string list;
    for (const emu::FaultKindInfo& kind : emu::kFaultKinds)
        if (kind.on_pty) list += (list.empty() ? "" : " ") + std::string(kind.name);
    throw std::runtime_error("unknown fault '" + shown(name) + "' (known: " + list + ")");
}

// "KIND [VALUE] [command N]" -> a fault that acts on every reply until it is cleared.
Fault parse_fault(std::span<const std::string_view> words) {
    // `words` must hold at least the kind; fault() checks that before calling.
    const emu::FaultKindInfo& row = serial_fault_kind(words[0]);
    const std::string name(row.name);
    // The 0 stays as the value when an optional VALUE is left out; -1 is the count that keeps the
    // fault on for every reply.
    Fault fault{row.kind, 0, -1};
    std::span<const std::string_view> rest = words.subspan(1);
    // The command filter is taken off the end first, so that what remains can only be a VALUE. For
    // "WrongStart 18 command 183", rest is {18, command, 183}; the last two words set
    // fault.command to 183 and rest shrinks to {18}, which becomes the value.
    if (rest.size() >= 2 && rest[rest.size() - 2] == "command") {
        auto command = parse_number(rest.back(), 0, 0xFF);
        if (!command)
            throw std::runtime_error("command takes a command byte of 0 to 0xFF, not '" +
                                     shown(rest.back()) + "'");
        fault.command = static_cast<uint8_t>(*command);
        rest = rest.first(rest.size() - 2);
    } else if (!rest.empty() && rest.back() == "command") {
        // Caught here so that a trailing "command" is not mistaken for a VALUE further down.
        throw std::runtime_error("command needs a command byte (0 to 0xFF)");
    }
    // More than one word left means something stood between the kind and the filter besides a
    // single VALUE.
    if (rest.size() > 1) throw std::runtime_error(std::string("usage: ") + kFaultUsage);
    if (!rest.empty()) {
        if (row.value == emu::FaultValue::None) throw std::runtime_error(name + " takes no value");
        // The range comes from the kind's own row, so the cast to 32 bits below depends on
        // row.max.
        auto value = parse_number(rest[0], 0, row.max);
        if (!value)
            throw std::runtime_error(name + " takes a value of 0 to " + std::to_string(row.max) +
                                     ", not '" + shown(rest[0]) + "'");
        fault.value = static_cast<uint32_t>(*value);
    } else if (row.value == emu::FaultValue::Required) {
        throw std::runtime_error(name + " needs a value (0 to " + std::to_string(row.max) + ")");
    }
    return fault;
}

// "NoReply", "WrongStart=18", "Refuse=68,command=0xB7": one word per fault.
std::string describe(const Fault& fault) {
    const emu::FaultKindInfo* row = emu::fault_kind_info(fault.kind);
    if (!row) return "?";
    std::string text(row->name);
    if (row->value != emu::FaultValue::None) text += "=" + std::to_string(fault.value);
    if (fault.command) {
        // A command byte prints as four characters, such as 0x05 or 0xB7, and needs five bytes
        // with the terminator.
        char command[8];
        std::snprintf(command, sizeof command, "0x%02X", *fault.command);
        text += std::string(",command=") + command;
    }
    return text;
}

}  // namespace

Controller::Controller(emu::Emulator& emulator) : emulator_(emulator) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

Controller::~Controller() {
    // The serving threads outlive the controller: they must no longer signal its descriptor.
    for (const auto& [com, state] : states_) {
        try {
            emulator_.port(com).set_slot_listener({});
        } catch (const std::out_of_range&) {
        }
    }
    ::close(wake_fd_);
}

void Controller::add_port(const PortOption& option, const emu::ReaderConfig& base, bool pace,
                          const std::optional<FeedRequest>& feed) {
    emu::ReaderConfig config = base;
    config.baud = option.baud;
    emu::PtyPort& port = emulator_.add_port(option.com, config);
    port.set_pacing(pace);
    PortState& state = states_[option.com];
    port.set_slot_listener([fd = wake_fd_] {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    });
    state.reader_image = option.reader_image;
    if (option.reader_image && fs::exists(*option.reader_image))
        port.with_reader([&](emu::Reader& r) { r.load_image_file(*option.reader_image); });
    if (option.card_kind) {
        auto card = new_card(*option.card_kind, option.card_image);
        port.with_reader([&](emu::Reader& r) { r.insert_card(std::move(card)); });
        state.card_images[0] = option.card_image;
    }
    for (const std::optional<SamOption>& sam : option.sams) {
        if (!sam) continue;
        auto card = new_card(sam->kind, sam->image);
        port.with_reader([&](emu::Reader& r) { r.insert_sam(sam->slot, std::move(card)); });
        state.card_images[static_cast<size_t>(sam->slot)] = sam->image;
    }
    if (feed) {
        // The feeders of the command line number their cards apart: COM<n> from n x 1000000 + 1,
        // so a card's number (--feed-serial-at) is unique across the ports.
        FeedPlan plan = plan_feed(*feed, option.com);
        plan.first = static_cast<uint32_t>(option.com) * kPortNumbering + 1;
        state.feeder.emplace(std::move(plan));
    }
}

std::optional<std::string> Controller::handle(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> words = split(line);
    if (words.empty() || words[0].front() == '#') return std::nullopt;
    run_feeders();
    try {
        return run(words);
    } catch (const std::exception& e) {
        // An error may name what the line gave (an image path): one printable line, whatever
        // the line held.
        return "error: " + printable(e.what());
    }
}

uint64_t Controller::frames_handled(std::optional<int> com) {
    // Without a port number this relies on only_port(), which throws unless exactly one port
    // exists.
    return port(com ? *com : only_port()).with_reader([](emu::Reader& r) {
        return static_cast<uint64_t>(r.frames_handled());
    });
}

bool Controller::save_all() {
    bool ok = true;
    for (int com : emulator_.port_numbers()) {
        try {
            save(com);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zkic-emu: COM%d: %s\n", com, e.what());
            ok = false;
        }
    }
    return ok && !pulled_image_lost_;
}

std::optional<Controller::TimePoint> Controller::run_feeders() {
    const TimePoint now = emu::PtyPort::now();
    std::optional<TimePoint> next;
    for (auto& entry : states_) {
        // Named references, not a structured binding: a lambda may not capture one in C++20.
        const int com = entry.first;
        PortState& state = entry.second;
        const std::optional<TimePoint> due = emulator_.port(com).with_reader_and_beep(
            [&](emu::Reader& r, const emu::HeardBeep& beep) -> std::optional<TimePoint> {
                save_pulled(r, com, state);
                if (!state.feeder) return std::nullopt;
                return state.feeder->step(r, beep, state.card_images[0], now);
            });
        if (state.feeder && state.feeder->stopped() && !state.stop_reported) {
            std::fprintf(stderr, "zkic-emu: COM%d: the feeder stopped: %s\n", com,
                         printable(*state.feeder->stopped()).c_str());
            state.stop_reported = true;
        }
        if (due && (!next || *due < *next)) next = due;
    }
    return next;
}

std::span<const Controller::Command> Controller::commands() {
    static constexpr Command kCommands[] = {
        {"status", true, 0, 0, "status", &Controller::status},
        {"insert", true, 1, 3, kInsertUsage, &Controller::insert},
        {"swap", true, 1, 3, kSwapUsage, &Controller::swap},
        {"remove", true, 0, 2, kRemoveUsage, &Controller::remove},
        {"save", true, 0, 0, "save", &Controller::save_command},
        {"fault", true, 1, 5, kFaultUsage, &Controller::fault},
        {"faults", true, 0, 0, "faults", &Controller::faults},
        {"slow", true, 1, 3, kSlowUsage, &Controller::slow},
        {"feed", true, 0, 9, kFeedUsage, &Controller::feed},
        {"unplug", true, 0, 0, "unplug", &Controller::unplug},
        {"replug", true, 0, 0, "replug", &Controller::replug},
        {"ports", false, 0, 0, "ports", &Controller::ports},
        {"help", false, 0, 0, "help", &Controller::help},
        {"quit", false, 0, 0, "quit", &Controller::quit},
    };
    return kCommands;
}

std::string Controller::run(std::span<const std::string_view> words) {
    std::optional<int> com;
    if (words[0] == "--com") {
        // Three words are the least that leave a command after the prefix is cut off, so words[0]
        // below stays valid.
        if (words.size() < 3) throw std::runtime_error("usage: --com N COMMAND");
        auto number = parse_number(words[1], 1, kMaxCom);
        if (!number) throw std::runtime_error("bad port number '" + shown(words[1]) + "'");
        com = static_cast<int>(*number);
        words = words.subspan(2);
    }
    const Command* command = nullptr;
    for (const Command& row : commands())
        if (words[0] == row.name) command = &row;
    if (!command) throw std::runtime_error("unknown command '" + shown(words[0]) + "' (try help)");
    Args args = words.subspan(1);
    if (args.size() < command->min_args || args.size() > command->max_args)
        throw std::runtime_error(std::string("usage: ") + command->usage);
    // For commands that work on no port, the two pointers stay null, so their methods must not use
    // the target.
    Target target;
    if (command->on_port) {
        target.com = com ? *com : only_port();
        // port() throws for an unknown number before the next line runs; the other way round,
        // states_[] would add an empty entry for a port that does not exist.
        target.port = &port(target.com);
        target.state = &states_[target.com];
    } else if (com) {
        // Refused instead of ignored, so a user is not led to think that "--com 3 quit" concerns
        // COM3 alone.
        throw std::runtime_error(std::string(command->name) + " is for no port: drop --com");
    }
    return (this->*command->run)(target, args);
}

std::string Controller::port_list() const {
    std::string list;
    for (int com : emulator_.port_numbers())
        list += (list.empty() ? "COM" : " COM") + std::to_string(com);
    return list;
}

// Supplies the port when no "--com" was given, and throws unless there is exactly one to choose
// from.
int Controller::only_port() const {
    std::vector<int> numbers = emulator_.port_numbers();
    if (numbers.size() != 1)
        throw std::runtime_error("several ports (" + port_list() + "): say which with --com N");
    return numbers.front();
}

// Turns the emulator's out_of_range into a message that lists the ports there are; other
// exceptions pass through unchanged.
emu::PtyPort& Controller::port(int com) {
    try {
        return emulator_.port(com);
    } catch (const std::out_of_range&) {
        throw std::runtime_error("no port COM" + std::to_string(com) + " (ports: " + port_list() +
                                 ")");
    }
}

// Saves every image of one port; throws on failure.
void Controller::save(int com) {
    emu::PtyPort& port = emulator_.port(com);
    PortState& state = states_[com];
    port.with_reader([&](emu::Reader& r) {
        save_pulled(r, com, state);
        if (state.reader_image) r.save_image_file(*state.reader_image);
        for (int slot = 0; slot <= emu::kSamSlots; ++slot) {
            const std::optional<fs::path>& image = state.card_images[static_cast<size_t>(slot)];
            if (image && card_in(r, slot)) emu::save_card(*card_in(r, slot), *image);
        }
    });
}

// A card the host pulled (0xB8) is out of the reader, as a card taken out by a command is, and
// is saved to the image it had. Every change of the user slot from here runs this first (under
// the port's lock), so the slot's image is still the one of the card that was pulled.
void Controller::save_pulled(emu::Reader& r, int com, PortState& state) {
    const std::unique_ptr<emu::CardModel> pulled = r.take_pulled_card();
    if (!pulled) return;
    std::optional<fs::path>& image = state.card_images[0];
    if (image) {
        try {
            emu::save_card(*pulled, *image);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zkic-emu: COM%d: the card the host pulled was not saved: %s\n",
                         com, printable(e.what()).c_str());
            pulled_image_lost_ = true;
        }
    }
    image.reset();
}

// Puts a new card into a slot. A card already there is saved to its image first (when it has
// one) and stays in the slot when that fails or the new card cannot be made; the new card is
// read after the save, so swapping a card for itself loads what was just saved. Returns the
// kinds of the card taken out ("" for none) and of the new one.
std::pair<std::string, std::string> Controller::put_card(Target& target, std::string_view argument,
                                                         int slot, bool only_for_a_card) {
    std::string problem;
    auto parsed = split_card(argument, problem);
    if (!parsed) throw std::runtime_error(problem);
    // Named references, not a structured binding: a lambda may not capture one in C++20.
    const std::string& kind = parsed->first;
    const std::optional<fs::path>& image = parsed->second;
    std::optional<fs::path>& slot_image = target.state->card_images[static_cast<size_t>(slot)];
    return target.port->with_reader([&](emu::Reader& r) {
        save_pulled(r, target.com, *target.state);
        emu::CardModel* old_card = card_in(r, slot);
        if (only_for_a_card && !old_card)
            throw std::runtime_error("no card in " + slot_name(slot) + " to swap (use insert)");
        std::string old_kind;
        if (old_card) {
            old_kind = old_card->kind();
            if (slot_image) emu::save_card(*old_card, *slot_image);
        }
        put_into(r, slot, new_card(kind, image));
        slot_image = image;
        return std::pair{old_kind, kind};
    });
}

// A SAM slot is named in the answer; the user slot's answers are as they always were.
std::string Controller::insert(Target& target, Args args) {
    int slot = slot_argument(args, 1, kInsertUsage);
    // With false an empty slot is accepted, and old_kind then comes back empty; swap passes true
    // and refuses such a slot.
    auto [old_kind, kind] = put_card(target, args[0], slot, false);
    return "ok inserted " + kind + (slot == 0 ? "" : " in " + slot_name(slot)) +
           (old_kind.empty() ? "" : " (took out " + old_kind + ")");
}

std::string Controller::swap(Target& target, Args args) {
    int slot = slot_argument(args, 1, kSwapUsage);
    auto [old_kind, kind] = put_card(target, args[0], slot, true);
    return "ok swapped " + old_kind + " for " + kind + (slot == 0 ? "" : " in " + slot_name(slot));
}

std::string Controller::remove(Target& target, Args args) {
    int slot = slot_argument(args, 0, kRemoveUsage);
    std::optional<fs::path>& slot_image = target.state->card_images[static_cast<size_t>(slot)];
    std::string kind = target.port->with_reader([&](emu::Reader& r) {
        save_pulled(r, target.com, *target.state);
        emu::CardModel* card = card_in(r, slot);
        if (card && slot_image) emu::save_card(*card, *slot_image);
        std::string removed = card ? std::string(card->kind()) : std::string();
        if (card) take_out(r, slot);
        slot_image.reset();
        return removed;
    });
    if (kind.empty()) return "ok removed (" + slot_name(slot) + " was empty)";
    return "ok removed " + kind + (slot == 0 ? "" : " from " + slot_name(slot));
}

std::string Controller::save_command(Target& target, Args) {
    save(target.com);
    return "ok saved";
}

// Reader values are gathered inside with_reader and the plug state is asked of the port
// afterwards. With a card only in SAM slot 2, the line ends "card=none powered=no frames=0
// plugged=yes sam2=" followed by that card's kind.
std::string Controller::status(Target& target, Args) {
    std::string sams;
    std::string text = target.port->with_reader([&](emu::Reader& r) {
        for (int slot = 1; slot <= emu::kSamSlots; ++slot)
            if (r.sam(slot))
                sams += " sam" + std::to_string(slot) + "=" + std::string(r.sam(slot)->kind());
        return "ok COM" + std::to_string(target.com) + " " + std::to_string(r.rate()) +
               " baud card=" + (r.card() ? std::string(r.card()->kind()) : "none") +
               " powered=" + (r.card_powered() ? "yes" : "no") +
               " frames=" + std::to_string(r.frames_handled());
    });
    // The SAM slots come last, and only those with a card, so the line without SAMs stays as
    // it was.
    return text + " plugged=" + (target.port->plugged() ? "yes" : "no") + sams;
}

// One fault per kind: switching a kind on again replaces it (value and command filter).
std::string Controller::fault(Target& target, Args args) {
    if (args[0] == "off") {
        // The table lets up to five words through for the "on" form, so the shorter "off" form
        // needs its own limit.
        if (args.size() > 2) throw std::runtime_error("usage: fault off [KIND]");
        if (args.size() == 1) {
            target.port->clear_faults();
            return "ok faults off";
        }
        const emu::FaultKindInfo& row = serial_fault_kind(args[1]);
        target.port->clear_fault(row.kind);
        return "ok fault off " + std::string(row.name);
    }
    // The size test also guarantees parse_fault() the kind word it reads without checking.
    if (args[0] != "on" || args.size() < 2)
        throw std::runtime_error(std::string("usage: ") + kFaultUsage);
    // Parsing comes first, so a mistyped value throws before the fault already on is cleared.
    // Clearing before setting keeps repeated commands from piling up entries of one kind.
    Fault fault = parse_fault(args.subspan(1));
    target.port->clear_fault(fault.kind);
    if (!target.port->set_fault(fault))
        throw std::runtime_error("the port took no fault (too many are on)");
    // Echoes the fault as it was understood, for example "ok fault on WrongStart=18".
    return "ok fault on " + describe(fault);
}

std::string Controller::faults(Target& target, Args) {
    // Asks the port for its list and does not keep one here, so the answer shows what is on there.
    // Two faults read "ok faults NoReply WrongStart=18".
    std::vector<Fault> active = target.port->faults();
    std::string text = "ok faults";
    for (const Fault& fault : active)
        text += " " + describe(fault);
    return active.empty() ? text + " none" : text;
}

// Every command of the microprocessor card in the slot then works MS milliseconds, asking for
// waiting time extensions while it does (emu/cards/cpu_card.h); 0 ends that.
std::string Controller::slow(Target& target, Args args) {
    const int slot = slot_argument(args, 1, kSlowUsage);
    const auto ms = parse_number(args[0], 0, kMaxSlowMs);
    if (!ms)
        throw std::runtime_error("slow takes a working time of 0 to " + std::to_string(kMaxSlowMs) +
                                 " ms, not '" + shown(args[0]) + "'");
    target.port->with_reader([&](emu::Reader& r) {
        auto* card = dynamic_cast<emu::CpuCard*>(card_in(r, slot));
        if (!card) throw std::runtime_error("no cpu card in " + slot_name(slot));
        card->set_slow(static_cast<uint32_t>(*ms));
    });
    const std::string where = slot == 0 ? "" : " in " + slot_name(slot);
    if (*ms == 0) return "ok slow off" + where;
    return "ok slow " + std::to_string(*ms) + " ms" + where;
}

// The feeder of the port's user slot (tools/zkic-emu/feeder.h). A new feed replaces the one that
// was on; the card in the slot stays, whatever is on or off.
std::string Controller::feed(Target& target, Args args) {
    std::optional<Feeder>& feeder = target.state->feeder;
    if (args.empty()) {
        if (feeder && feeder->stopped())
            return "ok feeder off (it stopped: " + printable(*feeder->stopped()) + ")";
        return feeder ? "ok feeding " + feeder->describe(true) : "ok feeder off";
    }
    if (args[0] == "off") {
        if (args.size() != 1) throw std::runtime_error(std::string("usage: ") + kFeedUsage);
        feeder.reset();
        return "ok feeder off";
    }
    if (args[0].starts_with("--"))
        throw std::runtime_error(std::string("feed needs a card kind first (usage: ") + kFeedUsage +
                                 ")");
    FeedRequest request;
    request.card = std::string(args[0]);
    for (size_t i = 1; i < args.size(); i += 2) {
        const std::string_view option = args[i];
        if (option == "--slot")
            throw std::runtime_error("feed fills the user slot only: it takes no --slot");
        if (option != "--delay" && option != "--keep" && option != "--serial-at" &&
            option != "--first")
            throw std::runtime_error("unknown feed option '" + shown(option) +
                                     "' (usage: " + kFeedUsage + ")");
        if (i + 1 == args.size()) throw std::runtime_error(std::string(option) + " needs a value");
        set_feed_option(request, option.substr(2), args[i + 1]);
    }
    feeder.emplace(plan_feed(request, target.com));
    target.state->stop_reported = false;
    const std::string answer = "ok feeding " + feeder->describe(false);
    run_feeders();  // the slot is looked at now: an empty one is fed after the delay from here
    return answer;
}

// Touches only the port; the image paths in states_ stay as they are for the time after a replug.
std::string Controller::unplug(Target& target, Args) {
    target.port->unplug();
    return "ok unplugged";
}

std::string Controller::replug(Target& target, Args) {
    target.port->replug();
    // The link path is read after the replug and sent back, so the client learns where to open the
    // port.
    return "ok replugged " + target.port->link_path().string();
}

std::string Controller::ports(Target&, Args) {
    return "ok " + port_list();
}

std::string Controller::help(Target&, Args) {
    // Built from the command table, so a new row shows up here without further change.
    std::string text = "ok commands:";
    for (const Command& row : commands())
        text += std::string(" ") + row.name;
    return text;
}

std::string Controller::quit(Target&, Args) {
    // Only sets the flag that quit_requested() reports: the caller has to check it after handle()
    // and can still send this answer first. Images are not saved here; that is left to save_all().
    quit_ = true;
    return "ok bye";
}

}  // namespace zkic::emu_tool
