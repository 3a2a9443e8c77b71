// The control commands of zkic-emu: one line in, one line "ok ..." or "error: ..." out, the same
// for standard input and every socket client.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "emu/cards/registry.h"
#include "emu/emulator.h"
#include "tools/zkic-emu/fault_kinds.h"
#include "tools/zkic-emu/options.h"

namespace zkic::emu_tool {

class Controller {
  public:
    explicit Controller(emu::Emulator& emulator) : emulator_(emulator) {}

    // Creates the port of one --port option with its images and card; throws on failure.
    void add_port(const PortOption& option, const emu::ReaderConfig& base, bool pace) {
        emu::ReaderConfig config = base;
        config.baud = option.baud;
        emu::PtyPort& port = emulator_.add_port(option.com, config);
        port.set_pacing(pace);
        PortState& state = states_[option.com];
        state.reader_image = option.reader_image;
        if (option.reader_image && fs::exists(*option.reader_image))
            port.with_reader([&](emu::Reader& r) { r.load_image_file(*option.reader_image); });
        if (option.card_kind) {
            auto card = new_card(*option.card_kind, option.card_image);
            port.with_reader([&](emu::Reader& r) { r.insert_card(std::move(card)); });
            state.card_image = option.card_image;
        }
    }

    // The answer to one line, or nullopt for a line that holds no command (blank, or a comment
    // starting with '#').
    std::optional<std::string> handle(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::vector<std::string_view> words = split(line);
        if (words.empty() || words[0].front() == '#') return std::nullopt;
        try {
            return run(words);
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    }

    bool quit_requested() const { return quit_; }

    // Saves the images of every port; reports failures on standard error.
    bool save_all() {
        bool ok = true;
        for (int com : emulator_.port_numbers()) {
            try {
                save(com);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "zkic-emu: COM%d: %s\n", com, e.what());
                ok = false;
            }
        }
        return ok;
    }

  private:
    struct PortState {
        std::optional<fs::path> card_image;
        std::optional<fs::path> reader_image;
        std::vector<Fault> faults;  // the faults switched on, one per kind, until switched off
    };
    struct Target {
        int com = 0;
        emu::PtyPort* port = nullptr;
        PortState* state = nullptr;
    };
    using Args = std::span<const std::string_view>;
    struct Command {
        const char* name;
        bool on_port;  // works on one port (picked by --com, or the only one)
        size_t min_args, max_args;
        const char* usage;
        std::string (Controller::*run)(Target&, Args);
    };
    static std::span<const Command> commands();  // the table below the class

    static std::vector<std::string_view> split(std::string_view line) {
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

    std::string run(std::span<const std::string_view> words) {
        std::optional<int> com;
        if (words[0] == "--com") {
            if (words.size() < 3) throw std::runtime_error("usage: --com N COMMAND");
            auto number = parse_number(words[1], 1, kMaxCom);
            if (!number) throw std::runtime_error("bad port number '" + shown(words[1]) + "'");
            com = static_cast<int>(*number);
            words = words.subspan(2);
        }
        const Command* command = nullptr;
        for (const Command& row : commands())
            if (words[0] == row.name) command = &row;
        if (!command)
            throw std::runtime_error("unknown command '" + shown(words[0]) + "' (try help)");
        Args args = words.subspan(1);
        if (args.size() < command->min_args || args.size() > command->max_args)
            throw std::runtime_error(std::string("usage: ") + command->usage);
        Target target;
        if (command->on_port) {
            target.com = com ? *com : only_port();
            target.port = &port(target.com);
            target.state = &states_[target.com];
        } else if (com) {
            throw std::runtime_error(std::string(command->name) + " is for no port: drop --com");
        }
        return (this->*command->run)(target, args);
    }

    std::string port_list() const {
        std::string list;
        for (int com : emulator_.port_numbers())
            list += (list.empty() ? "COM" : " COM") + std::to_string(com);
        return list;
    }

    int only_port() const {
        std::vector<int> numbers = emulator_.port_numbers();
        if (numbers.size() != 1)
            throw std::runtime_error("several ports (" + port_list() + "): say which with --com N");
        return numbers.front();
    }

    emu::PtyPort& port(int com) {
        try {
            return emulator_.port(com);
        } catch (const std::out_of_range&) {
            throw std::runtime_error("no port COM" + std::to_string(com) +
                                     " (ports: " + port_list() + ")");
        }
    }

    static std::unique_ptr<emu::CardModel> new_card(const std::string& kind,
                                                    const std::optional<fs::path>& image) {
        if (image && fs::exists(*image)) return emu::load_card(kind, *image);
        auto card = emu::make_card(kind);
        if (!card)
            throw std::runtime_error("unknown card kind '" + shown(kind) +
                                     "' (known: " + known_kinds() + ")");
        return card;
    }

    // Saves every image of one port; throws on failure.
    void save(int com) {
        emu::PtyPort& port = emulator_.port(com);
        PortState& state = states_[com];
        port.with_reader([&](emu::Reader& r) {
            if (state.reader_image) r.save_image_file(*state.reader_image);
            if (state.card_image && r.card()) emu::save_card(*r.card(), *state.card_image);
        });
    }

    // Puts a new card into the slot. A card already there is saved to its image first (when it
    // has one) and stays in the slot when that fails or the new card cannot be made; the new
    // card is read after the save, so swapping a card for itself loads what was just saved.
    // Returns the kinds of the card taken out ("" for none) and of the new one.
    std::pair<std::string, std::string> put_card(Target& target, std::string_view argument,
                                                 bool only_for_a_card) {
        std::string problem;
        auto parsed = split_card(argument, problem);
        if (!parsed) throw std::runtime_error(problem);
        auto& [kind, image] = *parsed;
        return target.port->with_reader([&](emu::Reader& r) {
            if (only_for_a_card && !r.card())
                throw std::runtime_error("no card in the slot to swap (use insert)");
            std::string old_kind;
            if (r.card()) {
                old_kind = r.card()->kind();
                if (target.state->card_image) emu::save_card(*r.card(), *target.state->card_image);
            }
            r.insert_card(new_card(kind, image));
            target.state->card_image = image;
            return std::pair{old_kind, kind};
        });
    }

    std::string insert(Target& target, Args args) {
        auto [old_kind, kind] = put_card(target, args[0], false);
        return "ok inserted " + kind + (old_kind.empty() ? "" : " (took out " + old_kind + ")");
    }

    std::string swap(Target& target, Args args) {
        auto [old_kind, kind] = put_card(target, args[0], true);
        return "ok swapped " + old_kind + " for " + kind;
    }

    std::string remove(Target& target, Args) {
        std::string kind = target.port->with_reader([&](emu::Reader& r) {
            if (!r.card()) return std::string();
            std::string removed(r.card()->kind());
            if (target.state->card_image) emu::save_card(*r.card(), *target.state->card_image);
            r.remove_card();
            return removed;
        });
        target.state->card_image.reset();
        return kind.empty() ? "ok removed (the slot was empty)" : "ok removed " + kind;
    }

    std::string save_command(Target& target, Args) {
        save(target.com);
        return "ok saved";
    }

    std::string status(Target& target, Args) {
        std::string text = target.port->with_reader([&](emu::Reader& r) {
            return "ok COM" + std::to_string(target.com) + " " + std::to_string(r.rate()) +
                   " baud card=" + (r.card() ? std::string(r.card()->kind()) : "none") +
                   " powered=" + (r.card_powered() ? "yes" : "no") +
                   " frames=" + std::to_string(r.frames_handled());
        });
        return text + " plugged=" + (target.port->plugged() ? "yes" : "no");
    }

    // The port's faults are exactly the ones switched on here (each for every reply), so
    // clearing and setting them again loses nothing.
    static void apply_faults(Target& target) {
        target.port->clear_faults();
        for (const Fault& fault : target.state->faults)
            target.port->set_fault(fault);
    }

    std::string fault(Target& target, Args args) {
        std::vector<Fault>& faults = target.state->faults;
        if (args[0] == "off") {
            if (args.size() > 2) throw std::runtime_error("usage: fault off [KIND]");
            if (args.size() == 1) {
                faults.clear();
                apply_faults(target);
                return "ok faults off";
            }
            const FaultKind* row = find_fault_kind(args[1]);
            if (!row) throw unknown_fault(args[1]);
            std::erase_if(faults, [&](const Fault& f) { return f.kind == row->kind; });
            apply_faults(target);
            return std::string("ok fault off ") + row->name;
        }
        if (args[0] != "on" || args.size() < 2)
            throw std::runtime_error("usage: fault on KIND [VALUE] | fault off [KIND]");
        const FaultKind* row = find_fault_kind(args[1]);
        if (!row) throw unknown_fault(args[1]);
        Fault fault{row->kind, 0, -1};
        if (args.size() > 2) {
            if (row->value == FaultKind::Value::None)
                throw std::runtime_error(std::string(row->name) + " takes no value");
            auto value = parse_number(args[2], 0, row->max);
            if (!value)
                throw std::runtime_error(std::string(row->name) + " takes a value of 0 to " +
                                         std::to_string(row->max) + ", not '" + shown(args[2]) +
                                         "'");
            fault.value = static_cast<uint32_t>(*value);
        } else if (row->value == FaultKind::Value::Required) {
            throw std::runtime_error(std::string(row->name) + " needs a value (0 to " +
                                     std::to_string(row->max) + ")");
        }
        std::erase_if(faults, [&](const Fault& f) { return f.kind == row->kind; });
        faults.push_back(fault);
        apply_faults(target);
        return std::string("ok fault on ") + describe(fault);
    }

    std::string faults(Target& target, Args) {
        std::string text = "ok faults";
        for (const Fault& fault : target.state->faults)
            text += " " + describe(fault);
        return target.state->faults.empty() ? text + " none" : text;
    }

    static std::string describe(const Fault& fault) {
        for (const FaultKind& row : kFaultKinds)
            if (row.kind == fault.kind && row.value != FaultKind::Value::None)
                return std::string(row.name) + "=" + std::to_string(fault.value);
        return fault_name(fault.kind);
    }

    static std::runtime_error unknown_fault(std::string_view name) {
        std::string list;
        for (const FaultKind& row : kFaultKinds)
            list += (list.empty() ? "" : " ") + std::string(row.name);
        return std::runtime_error("unknown fault '" + shown(name) + "' (known: " + list + ")");
    }

    std::string unplug(Target& target, Args) {
        target.port->unplug();
        return "ok unplugged";
    }

    std::string replug(Target& target, Args) {
        target.port->replug();
        return "ok replugged " + target.port->link_path().string();
    }

    std::string ports(Target&, Args) { return "ok " + port_list(); }

    std::string help(Target&, Args) {
        std::string text = "ok commands:";
        for (const Command& row : commands())
            text += std::string(" ") + row.name;
        return text;
    }

    std::string quit(Target&, Args) {
        quit_ = true;
        return "ok bye";
    }

    emu::Emulator& emulator_;
    std::map<int, PortState> states_;
    bool quit_ = false;
};

inline std::span<const Controller::Command> Controller::commands() {
    static constexpr Command kCommands[] = {
        {"status", true, 0, 0, "status", &Controller::status},
        {"insert", true, 1, 1, "insert KIND[:IMAGE]", &Controller::insert},
        {"swap", true, 1, 1, "swap KIND[:IMAGE]", &Controller::swap},
        {"remove", true, 0, 0, "remove", &Controller::remove},
        {"save", true, 0, 0, "save", &Controller::save_command},
        {"fault", true, 1, 3, "fault on KIND [VALUE] | fault off [KIND]", &Controller::fault},
        {"faults", true, 0, 0, "faults", &Controller::faults},
        {"unplug", true, 0, 0, "unplug", &Controller::unplug},
        {"replug", true, 0, 0, "replug", &Controller::replug},
        {"ports", false, 0, 0, "ports", &Controller::ports},
        {"help", false, 0, 0, "help", &Controller::help},
        {"quit", false, 0, 0, "quit", &Controller::quit},
    };
    return kCommands;
}

}  // namespace zkic::emu_tool
