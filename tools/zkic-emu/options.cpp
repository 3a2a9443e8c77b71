#include "tools/zkic-emu/options.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "emu/cards/registry.h"
#include "emu/faults.h"

namespace zkic::emu_tool {

namespace {

constexpr char kHelp[] = R"(usage: zkic-emu [options]

Emulated card readers on pseudo-terminals. Each port appears as the symlink DIR/COM<n>;
point the library at it with ZKIC_PORT_DIR=DIR (port index n-1 opens COM<n>).

options:
  --dir DIR             directory for the COM<n> links; created (mode 0700) when missing and
                        then removed again on exit when empty (default: a new temporary
                        directory, removed again on exit)
  --port N[:BAUD]       add a reader on COM<N> (1..255) answering at BAUD (1200, 2400, 4800,
                        9600, 19200, 28800, 38400, 57600, 115200; default 115200); repeatable.
                        Without any --port: COM1 at 115200.
  --card KIND[:IMAGE]   put a card of KIND into the reader of the last --port given (or the first
                        port); IMAGE is loaded when it exists and saved on exit and on "save"
  --sam SLOT:KIND[:IMAGE]
                        put a card of KIND (a SAM: cpu) into SAM slot SLOT (1..5) of the reader
                        of the last --port given (or the first port); repeatable, one per slot;
                        IMAGE as for --card
  --reader-image FILE   the reader memory image (416 bytes) of the last --port given (or the
                        first port); loaded when it exists, saved on exit and on "save"
  --version TEXT        the reader version text (at most 18 bytes) of every port; one starting
                        with VTQXA makes the newer reader model (whole AT45D041 pages per frame)
  --pace                keep the line's time: requests come in and replies go out at 10 bits per
                        byte at the reader's rate, with 1 ms for the reader between them
  --control -           read control commands from standard input even when it is a terminal
                        (by default a terminal is left alone, so "zkic-emu ... &" keeps running
                        in an interactive shell; any other standard input is read)
  --control none        never read standard input
  --control-socket PATH also take control commands on a UNIX socket at PATH (created 0600,
                        removed on exit; a socket left by an emulator that is gone is replaced)
  --trace[=FILE]        write one line per frame received and sent, from the reader's side, to
                        FILE (appended; created 0600) or, without =FILE, to standard error: the
                        same lines as the library's ZKIC_TRACE, with codes and keys shown as **
  --help                this text

Images are regular files (a FIFO or a device is refused). A COM<n> link left by an emulator that
was killed (a link into /dev/pts whose pty is gone) is replaced; anything else there is refused.

On start it prints one line per port, "COM<n> <link path> <baud> baud", then "ready".
It serves until SIGINT, SIGTERM, SIGHUP or "quit", then saves the images given and removes its
links. Exit status: 0, 1 when something failed (a start-up step, saving an image), 2 for a bad
command line.

control commands, one per line (at most 1024 bytes), each answered by one line "ok ..." or
"error: ..."; "--com N COMMAND" picks the port, needed only when there are several:
  status                "COM<n> <baud> baud card=<kind|none> powered=<yes|no> frames=<n>
                        plugged=<yes|no>", then " sam<N>=<kind>" for each SAM slot with a card
  insert KIND[:IMAGE] [--slot N]
                        put a card into the user slot, or with --slot N (1..5) into SAM slot N
                        (a card there is taken out first, its image saved)
  swap KIND[:IMAGE] [--slot N]
                        the same, for a slot that holds a card
  remove [--slot N]     take the card out (its image is saved first, if it has one)
  save                  save the reader image and the card images now
  fault on KIND [VALUE] [command N]
                        make every reply show a fault of KIND until it is switched off; with
                        "command N" only the replies to requests with command byte N (0..0xFF)
                        do; a kind that is on is replaced
  fault off [KIND]      switch one fault kind off, or all of them
  faults                the faults that are on, KIND[=VALUE][,command=0xNN]
  unplug, replug        pull and reconnect the port (the link disappears meanwhile)
  ports                 the emulated ports
  help                  the command names
  quit                  answers "ok bye", saves and stops
Fault kinds are named as below, in any letter case, with or without hyphens between their
words (NoReply, noreply, no-reply); a VALUE is decimal or 0x hexadecimal. End of standard input
does not stop the emulator. docs/emulator.md has the details.
)";

// "title: a, b, c" for the help, in lines of at most 100 columns (the next ones indented).
std::string wrapped_list(const std::string& title, const std::vector<std::string>& items) {
    constexpr size_t kWidth = 100;
    std::string text, line = title + ":";
    bool first = true;
    for (const std::string& item : items) {
        if (first) {
            line += " " + item;
        } else if (line.size() + 2 + item.size() + 1 > kWidth) {  // ", item" and its comma
            text += line + ",\n";
            line = "  " + item;
        } else {
            line += ", " + item;
        }
        first = false;
    }
    return text + line;
}

// "fault kinds: NoReply, CutAfter BYTES, WrongStart [BYTE], ...": the kinds a serial port has.
std::string fault_kinds_help() {
    std::vector<std::string> items;
    for (const emu::FaultKindInfo& row : emu::kFaultKinds)
        if (row.on_pty) items.push_back(emu::fault_kind_usage(row));
    return wrapped_list("fault kinds", items);
}

[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "zkic-emu: %s (see --help)\n", message.c_str());
    std::exit(2);
}

}  // namespace

std::optional<uint64_t> parse_number(std::string_view text, uint64_t min, uint64_t max) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

std::string shown(std::string_view word) {
    constexpr size_t kShown = 40;
    std::string text;
    for (char c : word.substr(0, kShown))
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    if (word.size() > kShown) text += "...";
    return text;
}

std::string known_kinds() {
    std::string list;
    for (const std::string& kind : emu::card_kinds())
        list += (list.empty() ? "" : ", ") + kind;
    return list.empty() ? "none yet" : list;
}

std::optional<std::string> image_path_problem(const fs::path& path) {
    if (path.empty()) return "an image path is empty";
    std::error_code error;
    fs::file_status status = fs::status(path, error);
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    if (error) return "cannot use the image " + path.string() + ": " + error.message();
    if (status.type() != fs::file_type::regular)
        return "the image " + path.string() + " is not a regular file";
    return std::nullopt;
}

std::optional<std::pair<std::string, std::optional<fs::path>>> split_card(std::string_view text,
                                                                          std::string& problem) {
    size_t colon = text.find(':');
    std::string kind(text.substr(0, colon));
    if (kind.empty()) {
        problem = "a card needs a kind (KIND[:IMAGE])";
        return std::nullopt;
    }
    if (!emu::make_card(kind)) {
        problem = "unknown card kind '" + shown(kind) + "' (known: " + known_kinds() + ")";
        return std::nullopt;
    }
    if (colon == std::string_view::npos) return std::pair{kind, std::optional<fs::path>{}};
    fs::path image(std::string(text.substr(colon + 1)));
    if (auto why = image_path_problem(image)) {
        problem = *why;
        return std::nullopt;
    }
    return std::pair{kind, std::optional<fs::path>{image}};
}

std::optional<SamOption> split_sam(std::string_view text, std::string& problem) {
    size_t colon = text.find(':');
    auto slot = parse_number(text.substr(0, colon), 1, emu::kSamSlots);
    if (!slot || colon == std::string_view::npos) {
        problem = "a SAM needs a slot of 1 to 5 and a kind (SLOT:KIND[:IMAGE]), not '" +
                  shown(text) + "'";
        return std::nullopt;
    }
    auto card = split_card(text.substr(colon + 1), problem);
    if (!card) return std::nullopt;
    return SamOption{static_cast<int>(*slot), card->first, card->second};
}

Options parse_options(int argc, char** argv) {
    Options options;
    PortOption first;  // --card / --sam / --reader-image given before any --port
    bool version_given = false;

    auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) usage_error(std::string(argv[i]) + " needs a value");
        return argv[++i];
    };
    auto target = [&]() -> PortOption& {
        return options.ports.empty() ? first : options.ports.back();
    };
    auto port_name = [&]() {
        return options.ports.empty() ? std::string("the first port")
                                     : "COM" + std::to_string(options.ports.back().com);
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::vector<std::string> kinds = emu::card_kinds();
            if (kinds.empty()) kinds.push_back("none yet");
            std::string text = std::string(kHelp) + "\n" + wrapped_list("card kinds", kinds) +
                               "\n" + fault_kinds_help() + "\n";
            bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
            if (std::fflush(stdout) != 0 || !written || std::fclose(stdout) != 0) {
                std::perror("zkic-emu: standard output");
                std::exit(1);
            }
            std::exit(0);
        } else if (arg == "--dir") {
            if (options.dir) usage_error("--dir given twice");
            options.dir = value(i);
            if (options.dir->empty()) usage_error("--dir needs a directory");
        } else if (arg == "--port") {
            std::string text = value(i);
            size_t colon = text.find(':');
            auto com = parse_number(std::string_view(text).substr(0, colon), 1, kMaxCom);
            if (!com) usage_error("port number out of range (1..255): " + shown(text));
            PortOption option;
            option.com = static_cast<int>(*com);
            if (colon != std::string::npos) {
                auto baud = parse_number(std::string_view(text).substr(colon + 1), 1, UINT32_MAX);
                if (!baud || emu::code_of_rate(static_cast<uint32_t>(*baud)) == 0)
                    usage_error("unsupported baud rate: " + shown(text));
                option.baud = static_cast<uint32_t>(*baud);
            }
            for (const PortOption& other : options.ports)
                if (other.com == option.com) usage_error("port given twice: " + shown(text));
            options.ports.push_back(option);
        } else if (arg == "--card") {
            std::string problem;
            auto card = split_card(value(i), problem);
            if (!card) usage_error("--card: " + problem);
            if (target().card_kind) usage_error("a second --card for " + port_name());
            target().card_kind = card->first;
            target().card_image = card->second;
        } else if (arg == "--sam") {
            std::string problem;
            auto sam = split_sam(value(i), problem);
            if (!sam) usage_error("--sam: " + problem);
            std::optional<SamOption>& slot = target().sams[static_cast<size_t>(sam->slot - 1)];
            if (slot)
                usage_error("a second --sam for SAM slot " + std::to_string(sam->slot) + " of " +
                            port_name());
            slot = *sam;
        } else if (arg == "--reader-image") {
            fs::path image = value(i);
            if (auto problem = image_path_problem(image))
                usage_error("--reader-image: " + *problem);
            if (target().reader_image) usage_error("a second --reader-image for " + port_name());
            target().reader_image = image;
        } else if (arg == "--version") {
            if (version_given) usage_error("--version given twice");
            version_given = true;
            options.reader.version = value(i);
            if (options.reader.version.size() > emu::kMaxVersionLength)
                usage_error("version text longer than 18 bytes");
        } else if (arg == "--pace") {
            options.pace = true;
        } else if (arg == "--control") {
            std::string mode = value(i);
            if (options.stdin_control != StdinControl::Auto) usage_error("--control given twice");
            if (mode == "-")
                options.stdin_control = StdinControl::On;
            else if (mode == "none")
                options.stdin_control = StdinControl::Off;
            else
                usage_error("--control takes - or none, not " + shown(mode));
        } else if (arg == "--trace" || arg.starts_with("--trace=")) {
            if (options.trace) usage_error("--trace given twice");
            options.trace = arg == "--trace" ? std::string("-") : arg.substr(8);
            if (options.trace->empty()) usage_error("--trace= needs a file name");
        } else if (arg == "--control-socket") {
            if (options.control_socket) usage_error("--control-socket given twice");
            options.control_socket = value(i);
            size_t length = options.control_socket->native().size();
            if (length == 0 || length > kMaxSocketPath)
                usage_error("--control-socket needs a path of 1 to " +
                            std::to_string(kMaxSocketPath) + " bytes");
        } else {
            usage_error("unknown option " + shown(arg));
        }
    }
    if (options.ports.empty()) options.ports.push_back(PortOption{});
    PortOption& front = options.ports.front();
    if (first.card_kind) {
        if (front.card_kind) usage_error("a second --card for COM" + std::to_string(front.com));
        front.card_kind = first.card_kind;
        front.card_image = first.card_image;
    }
    for (size_t i = 0; i < first.sams.size(); ++i) {
        if (!first.sams[i]) continue;
        if (front.sams[i])
            usage_error("a second --sam for SAM slot " + std::to_string(i + 1) + " of COM" +
                        std::to_string(front.com));
        front.sams[i] = first.sams[i];
    }
    if (first.reader_image) {
        if (front.reader_image)
            usage_error("a second --reader-image for COM" + std::to_string(front.com));
        front.reader_image = first.reader_image;
    }
    return options;
}

}  // namespace zkic::emu_tool
