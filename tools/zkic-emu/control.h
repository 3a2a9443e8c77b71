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
#include "tools/zkic-emu/feeder.h"
#include "tools/zkic-emu/options.h"

namespace zkic::emu_tool {

class Controller {
  public:
    using TimePoint = Feeder::TimePoint;

    // Throws std::runtime_error when it cannot make its wake-up descriptor.
    explicit Controller(emu::Emulator& emulator);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Creates the port of one --port option with its images and card, and a feeder for its user
    // slot when `feed` is given; throws on failure.
    void add_port(const PortOption& option, const emu::ReaderConfig& base, bool pace,
                  const std::optional<FeedRequest>& feed = std::nullopt);

    // The answer to one line, or nullopt for a line that holds no command (blank, or a comment
    // starting with '#').
    std::optional<std::string> handle(std::string_view line);

    bool quit_requested() const { return quit_; }

    // The frames the reader on COM<com> (or the only port) has handled; throws for a port that
    // does not exist, or a missing --com with several ports.
    uint64_t frames_handled(std::optional<int> com);

    // Saves the images of every port; reports failures on standard error. False also when the
    // image of a card the host pulled could not be saved.
    bool save_all();

    // Readable (an eventfd: read it to clear it) when a port heard a beep or a card pull, so that
    // the control loop runs the feeders; run_feeders() does their due work and saves the cards
    // the host pulled, and returns when a feeder wants to look again (nullopt: on the next
    // event). handle() runs it before every command, so a command finds the slots as they are.
    int wake_fd() const { return wake_fd_; }
    std::optional<TimePoint> run_feeders();

  private:
    // The images of one port. Its faults live in the port itself: the control channel switches
    // each on for every reply (a count of -1), so the port's list is what is on.
    struct PortState {
        // By slot number: 0 the user slot, 1..5 the SAM slots.
        std::array<std::optional<fs::path>, 1 + emu::kSamSlots> card_images;
        std::optional<fs::path> reader_image;
        std::optional<Feeder> feeder;  // feeds the user slot
        bool stop_reported = false;    // the feeder's stop went to standard error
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
    void save_pulled(emu::Reader& r, int com, PortState& state);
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
    std::string feed(Target& target, Args args);
    std::string unplug(Target& target, Args args);
    std::string replug(Target& target, Args args);
    std::string ports(Target& target, Args args);
    std::string help(Target& target, Args args);
    std::string quit(Target& target, Args args);

    emu::Emulator& emulator_;
    std::map<int, PortState> states_;
    bool quit_ = false;
    bool pulled_image_lost_ = false;
    int wake_fd_ = -1;
};

}  // namespace zkic::emu_tool
