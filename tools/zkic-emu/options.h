// zkic-emu's command line: the words it takes, each checked before anything is created.
#pragma once

#include <sys/un.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emu/reader.h"

namespace zkic::emu_tool {

namespace fs = std::filesystem;

// The one number parser of the command line and the control channel: a whole decimal number, or
// a hexadecimal one after "0x", within [min, max]. Signs, spaces, trailing text and values that
// do not fit are refused, so "4294967299" is never read as 3.
std::optional<uint64_t> parse_number(std::string_view text, uint64_t min, uint64_t max);

// Text shown back to the user with every byte outside printable ASCII as '?'.
std::string printable(std::string_view text);
// Bytes of a word shown back to the user: printable ASCII only, and not too many of them.
std::string shown(std::string_view word);

// The card kinds the emulator knows, "a, b, c" ("none yet" when there are none).
std::string known_kinds();

// The emulator's kind for a card named as zkic names it: a kind itself, or a family name of the
// tool (its suffix, 4442, or a chip name, at24c16) that means a kind ("sle4442", "24c16").
// `word` itself when it names none.
std::string card_kind_of(std::string_view word);

// The manual page zkic-emu(1) in roff, built from the help text (--man prints it), and the bash
// completion of its options and card kinds (--bash-completion).
std::string man_page();
std::string bash_completion();

// Why `path` cannot be an image file, or nullopt when it can. An image names a regular file or
// nothing yet (it is created when saved); a FIFO, a device or a directory is refused before it
// is opened, since reading one could block or never end. Its directory must exist and take new
// files (write and search permission), since an image is saved through a new file there.
std::optional<std::string> image_path_problem(const fs::path& path);

// "KIND[:IMAGE]" -> kind, image; an empty kind, an unknown kind or an image path that cannot be
// one is refused, with the reason in `problem`.
std::optional<std::pair<std::string, std::optional<fs::path>>> split_card(std::string_view text,
                                                                          std::string& problem);

// "SLOT:KIND[:IMAGE]" -> SAM slot (1..5), kind, image; refused as split_card refuses, and for a
// slot outside 1..5.
struct SamOption {
    int slot = 1;
    std::string kind;
    std::optional<fs::path> image;
};
std::optional<SamOption> split_sam(std::string_view text, std::string& problem);

struct PortOption {
    int com = 1;
    uint32_t baud = 115200;
    std::optional<std::string> card_kind;
    std::optional<fs::path> card_image;
    std::optional<fs::path> reader_image;
    std::array<std::optional<SamOption>, emu::kSamSlots> sams;  // index slot - 1
};

// A card feeder's settings as they were given, by the control command `feed` or by --feed and
// the --feed-* options; tools/zkic-emu/feeder.h checks them (plan_feed) and applies the defaults.
struct FeedRequest {
    std::string card;  // KIND[:TEMPLATE]
    std::optional<uint64_t> delay_ms;
    std::optional<fs::path> keep;
    std::optional<uint64_t> serial_at;
    std::optional<uint64_t> first;
    // How the messages name the options: "--" for the command's (--delay), "--feed-" on the
    // command line (--feed-delay).
    std::string option_prefix = "--";
};

enum class StdinControl {
    Auto,  // control commands on standard input unless it is a terminal
    On,    // --control -: also from a terminal
    Off,   // --control none
};

struct Options {
    std::optional<fs::path> dir;
    std::vector<PortOption> ports;
    emu::ReaderConfig reader;  // the version text every port reports
    bool pace = false;
    StdinControl stdin_control = StdinControl::Auto;
    std::optional<fs::path> control_socket;
    // Control commands played in order after start-up, one per line (--script FILE).
    std::vector<std::string> script;
    std::optional<std::string> trace;  // "-": standard error
    std::optional<FeedRequest> feed;   // --feed: a feeder on every port
};

constexpr int kMaxCom = 255;
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// Parses argv; exits with status 2 (and a message naming the word) for anything it does not
// take, and prints the help for --help (exit 0, or 1 when the help cannot be written).
Options parse_options(int argc, char** argv);

}  // namespace zkic::emu_tool
