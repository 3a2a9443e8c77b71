// The control commands of zkic-emu: one line in, one line "ok ..." or "error: ..." out, the same
// for standard input and every socket client.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "emu/emulator.h"
#include "tools/zkic-emu/options.h"

namespace zkic::emu_tool {

class Controller {
  public:
    explicit Controller(emu::Emulator& emulator) : emulator_(emulator) {}

    // Creates the port of one --port option with its images and card; throws on failure.
    void add_port(const PortOption& option, const emu::ReaderConfig& base, bool pace);

    // The answer to one line, or nullopt for a line that holds no command (blank, or a comment
    // starting with '#').
    std::optional<std::string> handle(std::string_view line);

    bool quit_requested() const { return quit_; }

    // The frames the reader on COM<com> (or the only port) has handled; throws for a port that
    // does not exist, or a missing --com with several ports.
    uint64_t frames_handled(std::optional<int> com);

    // Saves the images of every port; reports failures on standard error.
    bool save_all();

  private:
    // The images of one port. Its faults live in the port itself: the control channel switches
    // each on for every reply (a count of -1), so the port's list is what is on.
    struct PortState {
        // By slot number: 0 the user slot, 1..5 the SAM slots.
        std::array<std::optional<fs::path>, 1 + emu::kSamSlots> card_images;
        std::optional<fs::path> reader_image;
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
    static std::span<const Command> commands();

    std::string run(std::span<const std::string_view> words);
    std::string port_list() const;
    int only_port() const;
    emu::PtyPort& port(int com);
    void save(int com);
    std::pair<std::string, std::string> put_card(Target& target, std::string_view argument,
                                                 int slot, bool only_for_a_card);

    std::string insert(Target& target, Args args);
    std::string swap(Target& target, Args args);
    std::string remove(Target& target, Args args);
    std::string save_command(Target& target, Args args);
    std::string status(Target& target, Args args);
    std::string fault(Target& target, Args args);
    std::string faults(Target& target, Args args);
    std::string slow(Target& target, Args args);
    std::string unplug(Target& target, Args args);
    std::string replug(Target& target, Args args);
    std::string ports(Target& target, Args args);
    std::string help(Target& target, Args args);
    std::string quit(Target& target, Args args);

    emu::Emulator& emulator_;
    std::map<int, PortState> states_;
    bool quit_ = false;
};

}  // namespace zkic::emu_tool
