// zkic-emu's control channel as a socket client or standard input feeds it: any byte stream, cut
// into lines by the channel's LineBuffer and answered by the Controller
// (tools/zkic-emu/control.cpp and options.cpp, compiled into this target), on a fresh emulator of
// one or two ports for every input.
//
// Input: byte 0: bit 0 two ports (COM1 and COM3) instead of COM1 alone, bits 1-4 the size of the
// pieces the stream arrives in (0: all at once, else 1 to 15 bytes); the rest is the stream, of
// which the first 64 lines are taken.
// Inputs with a '/' are left out: image paths then name files in the target's own work
// directory (the current directory while it runs), emptied after every input. FUZZ_DEBUG=1
// shows every line and its answer.
//
// Checked:
//   - the lines: exactly the stream's lines, however it was cut, each at most kMaxLine bytes; a
//     longer one is reported once as too long and dropped up to its newline;
//   - the answers: none for a blank line or a comment, else exactly one line "ok" or "ok ..." or
//     "error: <reason>", of bounded length; an unknown command is an error;
//   - what an answer says happened did happen: after "ok inserted/swapped ... KIND" the slot
//     holds a KIND, after "ok removed" it is empty, after "ok unplugged" / "ok replugged" the
//     port is unplugged / plugged in, after "ok feeding ..., delay 0 ms..." the user slot holds a
//     card (the feeder looks at once).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "emu/emulator.h"
#include "fuzz/emu_rig.h"
#include "tools/zkic-emu/channels.h"
#include "tools/zkic-emu/control.h"
#include "tools/zkic-emu/options.h"

namespace {

namespace fs = std::filesystem;
namespace tool = zkic::emu_tool;
using tool::LineBuffer;

// The longest answer: the list of card kinds in an error, a port list, a path.
constexpr size_t kMostAnswer = 2048;
// Lines handled per input: enough for any sequence of commands, and a quick run.
constexpr size_t kMostLines = 64;

[[noreturn]] void fail(const std::string& what, std::string_view line) {
    std::fprintf(stderr, "control: %s (line: '%s')\n", what.c_str(), tool::shown(line).c_str());
    std::abort();
}

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        const size_t start = line.find_first_not_of(" \t", i);
        if (start == std::string_view::npos) break;
        size_t end = line.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = line.size();
        words.push_back(line.substr(start, end - start));
        i = end;
    }
    return words;
}

// The stream's lines as the channel must deliver them: (text, too long).
std::vector<std::pair<std::string, bool>> expected_lines(std::string_view stream) {
    std::vector<std::pair<std::string, bool>> lines;
    size_t from = 0;
    for (;;) {
        const size_t newline = stream.find('\n', from);
        const std::string_view line = stream.substr(
            from, newline == std::string_view::npos ? std::string_view::npos : newline - from);
        if (line.size() > LineBuffer::kMaxLine)
            lines.emplace_back("", true);
        else if (newline != std::string_view::npos)
            lines.emplace_back(std::string(line), false);
        if (newline == std::string_view::npos) break;
        from = newline + 1;
    }
    return lines;
}

bool is_command(std::string_view word) {
    static constexpr std::string_view kCommands[] = {"status", "insert", "swap", "remove", "save",
                                                     "fault",  "faults", "slow", "feed",   "unplug",
                                                     "replug", "ports",  "help", "quit"};
    for (std::string_view c : kCommands)
        if (word == c) return true;
    return false;
}

struct Emulated {
    Emulated(const fs::path& ports, bool two) : emulator(ports), controller(emulator) {
        tool::PortOption option;
        controller.add_port(option, {}, false);
        if (two) {
            option.com = 3;
            controller.add_port(option, {}, false);
        }
    }
    zkic::emu::Emulator emulator;
    tool::Controller controller;
};

// The port and slot a command went to, as its words say (nullopt: not one port's).
struct Addressed {
    int com = 1;
    int slot = 0;
};
std::optional<Addressed> addressed(std::span<const std::string_view> words,
                                   const zkic::emu::Emulator& emulator) {
    Addressed a;
    if (!words.empty() && words[0] == "--com") {
        if (words.size() < 3) return std::nullopt;
        const auto com = tool::parse_number(words[1], 1, tool::kMaxCom);
        if (!com) return std::nullopt;
        a.com = static_cast<int>(*com);
        words = words.subspan(2);
    } else {
        const std::vector<int> numbers = emulator.port_numbers();
        if (numbers.size() != 1) return std::nullopt;
        a.com = numbers.front();
    }
    for (size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "--slot") {
            const auto slot = tool::parse_number(words[i + 1], 0, zkic::emu::kSamSlots);
            if (!slot) return std::nullopt;
            a.slot = static_cast<int>(*slot);
        }
    return a;
}

// The kind of the card in a slot, "" for none.
std::string card_kind(zkic::emu::PtyPort& port, int slot) {
    return port.with_reader([slot](zkic::emu::Reader& r) {
        const zkic::emu::CardModel* card = slot == 0 ? r.card() : r.sam(slot);
        return card ? std::string(card->kind()) : std::string();
    });
}

void check_effect(const std::string& answer, std::string_view line, Emulated& e) {
    const std::vector<std::string_view> words = words_of(line);
    const std::optional<Addressed> to = addressed(words, e.emulator);
    if (!to) fail("an ok for a command of no port: " + answer, line);
    zkic::emu::PtyPort& port = e.emulator.port(to->com);
    const std::vector<std::string_view> said = words_of(answer);
    if (answer.starts_with("ok inserted ") || answer.starts_with("ok swapped ")) {
        // "ok inserted KIND ..." / "ok swapped OLD for KIND ..."
        const std::string_view kind = said[0] == "ok" && said[1] == "inserted" ? said[2] : said[4];
        if (card_kind(port, to->slot) != kind) fail("the slot does not hold the card", line);
    } else if (answer.starts_with("ok removed")) {
        if (!card_kind(port, to->slot).empty()) fail("the slot is not empty", line);
    } else if (answer == "ok unplugged") {
        if (port.plugged()) fail("the port is still plugged in", line);
    } else if (answer.starts_with("ok replugged ")) {
        if (!port.plugged()) fail("the port is not plugged in", line);
    } else if (answer.starts_with("ok feeding ") &&
               answer.find(", delay 0 ms") != std::string::npos) {
        if (card_kind(port, 0).empty()) fail("the feeder left the slot empty", line);
    }
}

void check_answer(const std::optional<std::string>& answer, std::string_view line, Emulated& e) {
    std::string_view text = line;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    const std::vector<std::string_view> words = words_of(text);
    const bool no_command = words.empty() || words[0].front() == '#';
    if (no_command != !answer) fail("an answer to no command, or none to a command", line);
    if (!answer) return;
    const std::string& a = *answer;
    const bool ok = a == "ok" || a.starts_with("ok ");
    const bool error = a.starts_with("error: ") && a.size() > 7;
    if (!ok && !error) fail("an answer neither ok nor error: '" + tool::shown(a) + "'", line);
    if (a.size() > kMostAnswer) fail("an answer of " + std::to_string(a.size()) + " bytes", line);
    // One printable line: the words of a request are shown back through shown(), and an error
    // that names an image path as it was given is made printable as a whole.
    for (char c : a)
        if (c < 0x20 || c >= 0x7F) fail("an answer with a byte outside printable ASCII", line);
    const std::string_view command = words[0] == "--com" && words.size() > 2 ? words[2] : words[0];
    if (!is_command(command) && ok) fail("an unknown command answered ok", line);
    if (ok && command != "ports" && command != "help" && command != "quit")
        check_effect(a, text, e);
}

void empty_directory(const fs::path& dir) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir, ignored))
        fs::remove_all(entry.path(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    if (stream.find('/') != std::string_view::npos) return 0;
    static const fs::path root = zkic::fuzzing::private_directory("fuzz-control");
    static const bool in_work = [] {
        fs::create_directories(root / "ports");
        fs::create_directories(root / "work");
        fs::current_path(root / "work");
        return true;
    }();
    (void)in_work;

    Emulated e(root / "ports", data[0] & 0x01);
    const size_t piece = (data[0] >> 1) & 0x0F;
    const std::vector<std::pair<std::string, bool>> expected = expected_lines(stream);
    size_t delivered = 0;
    LineBuffer lines;
    auto on_line = [&](std::string_view line, bool too_long) {
        if (delivered >= expected.size() || expected[delivered].second != too_long ||
            expected[delivered].first != line)
            fail("line " + std::to_string(delivered) + " is not the stream's", line);
        ++delivered;
        if (too_long) return true;
        const std::optional<std::string> answer = e.controller.handle(line);
        if (std::getenv("FUZZ_DEBUG"))
            std::fprintf(stderr, "%s -> %s\n", tool::shown(line).c_str(),
                         answer ? tool::shown(*answer).c_str() : "(none)");
        check_answer(answer, line, e);
        return !e.controller.quit_requested() && delivered < kMostLines;
    };
    bool going = true;
    for (size_t at = 0; going && at < stream.size();) {
        const size_t n = piece == 0 ? stream.size() : std::min(piece, stream.size() - at);
        going = lines.feed(stream.substr(at, n), on_line);
        at += n;
    }
    if (going && delivered != expected.size())
        fail(std::to_string(expected.size() - delivered) + " lines never came", "");
    empty_directory(root / "work");
    return 0;
}
