/*
 * Turns the emulator's command line into one Options value, or ends the process: a bad command
 * line exits with status 2, while the help, man page, completion script and version are printed
 * and exit 0, or 1 when the output fails. Those texts are built when asked for from one help
 * string and the card and fault tables. Parsing is a single pass from left to right in which card,
 * SAM and image options belong to the last port given; what comes before any port is held aside
 * and merged into the first one at the end. Feed settings are gathered the same way and checked
 * once all ports are known. The splitting and path helpers exit nowhere themselves but hand back a
 * reason, which the parser prefixes with the option's name.
 */
#include "tools/zkic-emu/options.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "emu/cards/registry.h"
#include "emu/faults.h"
#include "tools/zkic-emu/feeder.h"
#include "tools/zkic/man_synopsis.h"

namespace zkic::emu_tool {

namespace {

// The layout of this text is read by code as well as by people. man_page takes the first line as
// the synopsis and cuts at the line "options:", and bash_completion takes every line that starts
// with exactly two spaces and "--" as an option. Keep continuation lines indented deeper than
// that. The limits quoted here, such as 1..255 or 18 bytes, are typed by hand and must follow the
// constants the parser checks.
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
                        port); IMAGE is loaded when it exists and saved on exit and on "save".
                        KIND is named as zkic names card families (4442, 24c16, 45d041, or
                        the chip: sle4442, at24c16, ...), or cpu for a microprocessor card
  --image FILE          the image of the card of the last --card (the same as KIND:FILE):
                        loaded when it exists, saved on exit and on "save"
  --sam SLOT:KIND[:IMAGE]
                        put a card of KIND (a SAM: cpu) into SAM slot SLOT (1..5) of the reader
                        of the last --port given (or the first port); repeatable, one per slot;
                        IMAGE as for --card
  --reader-image FILE   the reader memory image (416 bytes) of the last --port given (or the
                        first port); loaded when it exists, saved on exit and on "save"
  --reader-version TEXT the reader version text (at most 18 bytes) of every port; one starting
                        with VTQXA makes the newer reader model (whole AT45D041 pages per frame)
  --pace                keep the line's time: requests come in and replies go out at 10 bits per
                        byte at the reader's rate, with 1 ms for the reader between them
  --control -           read control commands from standard input even when it is a terminal
                        (by default a terminal is left alone, so "zkic-emu ... &" keeps running
                        in an interactive shell; any other standard input is read)
  --control none        never read standard input
  --control-socket PATH also take control commands on a UNIX socket at PATH (created 0600,
                        removed on exit; a socket left by an emulator that is gone is replaced)
  --script FILE         play the control commands of FILE in order after "ready", each answer
                        on standard output, for tests; besides the control commands a script
                        takes "sleep MS" (up to 60000) and "wait frames N [--com N]" (until
                        the port has handled N frames in all, at most 60 s). A command that
                        is answered "error: ..." stops the script (exit status 1 at the end)
  --feed KIND[:TEMPLATE]
                        keep the user slot of every port fed with fresh cards of KIND, as the
                        control command "feed" does (made from the image TEMPLATE, only read,
                        or blank); --feed-delay MS, --feed-keep DIR and --feed-serial-at ADDR
                        are its --delay, --keep and --serial-at
  --feed-delay MS       with --feed: the feeder's delay (0 to 60000 ms; default 200)
  --feed-keep DIR       with --feed: save every fed card as DIR/COM<n>-<number>.img
  --feed-serial-at ADDR with --feed: each card's number, 4 bytes, at card address ADDR
                        (COM<n> numbers its cards from n x 1000000 + 1)
  --trace[=FILE]        write one line per frame received and sent, from the reader's side, to
                        FILE (appended; created 0600; a regular file of the user's own that
                        others may not write, else refused) or, without =FILE, to standard
                        error: the same lines as the library's ZKIC_TRACE, with codes, keys and
                        PINs shown as **
  --help                this text
  --version             the version of zkic-emu (given alone)

Images are regular files (a FIFO or a device is refused) in a directory that exists and may be
written: an image is saved as a new file there (mode 0600, the emulator's user's), renamed over
the old one. A control client can so have an image saved anywhere the emulator's user may
write. A COM<n> link left by an emulator that was killed (a link into /dev/pts whose pty is
gone) is replaced; anything else there is refused.

On start it prints one line per port, "COM<n> <link path> <baud> baud", then "ready".
It serves until SIGINT, SIGTERM, SIGHUP or "quit", then saves the images given and removes its
links and its socket. Exit status: 0, 1 when something failed (a start-up step, saving an image,
a script line), 2 for a bad command line.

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
  slow MS [--slot N]    every command of the cpu card in the slot (or SAM slot N) then takes MS
                        milliseconds (0 to 600000; 0 ends it), the card asking for waiting time
                        extensions while it works
  feed KIND[:TEMPLATE] [--delay MS] [--keep DIR] [--serial-at ADDR] [--first N]
                        keep the user slot fed: MS ms (0 to 60000, default 200) after the slot is
                        found empty, fresh card number N (then N+1, ...; default 1) goes in, made
                        from the image TEMPLATE (only read) or blank, with its number in 4 bytes
                        (most significant first) at ADDR; MS ms after the host's last beep while
                        a card is in, that card is taken out. With --keep every fed card's image
                        is DIR/COM<n>-<number, 6 digits>.img, saved when the card is taken out
  feed off, feed        stop feeding (the card stays); what the feeder does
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
        // The first item follows the title without a comma and is not measured, so a very long one
        // can pass the width. For the others the last + 1 leaves room for the comma that is added
        // if the next item wraps: a line of 90 characters takes an item of 7 (90 + 2 + 7 + 1 =
        // 100), but an item of 8 starts a new line.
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
    // No newline ends the result; the callers add their own.
    return text + line;
}

// "fault kinds: NoReply, CutAfter BYTES, WrongStart [BYTE], ...": the kinds a serial port has.
std::string fault_kinds_help() {
    std::vector<std::string> items;
    // Kinds the table does not mark for a pseudo-terminal are left out, so the help offers no
    // fault that these ports lack.
    for (const emu::FaultKindInfo& row : emu::kFaultKinds)
        if (row.on_pty) items.push_back(emu::fault_kind_usage(row));
    return wrapped_list("fault kinds", items);
}

// Joins the fixed text with lists read from the card and fault tables, so a kind added to a table
// shows up without an edit here. The fixed text already ends in a newline, so the "\n" after it
// makes an empty line before the lists.
std::string help_text() {
    std::vector<std::string> kinds = emu::card_kinds();
    if (kinds.empty()) kinds.push_back("none yet");
    return std::string(kHelp) + "\n" + wrapped_list("card kinds", kinds) + "\n" +
           fault_kinds_help() + "\n";
}

// The lines of a script file: a regular file of at most 1 MiB, lines of at most 1024 bytes;
// nothing, with the reason in `problem`, otherwise.
std::optional<std::vector<std::string>> read_script(const fs::path& path, std::string& problem) {
    constexpr size_t kMaxScript = size_t{1} << 20;
    constexpr size_t kMaxLine = 1024;
    std::error_code error;
    // Tested before the file is opened, because opening a FIFO for reading would wait for a
    // writer. With an error code passed in, a missing or unreachable path gives false instead of
    // an exception and so gets the same message.
    if (!fs::is_regular_file(path, error)) {
        problem = "the script " + shown(path.string()) + " is not a regular file";
        return std::nullopt;
    }
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        problem = "cannot open the script " + shown(path.string());
        return std::nullopt;
    }
    // One byte more than the limit is read, which shows an oversized file without asking for its
    // size: a file of exactly 1048576 bytes passes, while any larger one fills the buffer and
    // gives n = 1048577.
    std::string text(kMaxScript + 1, '\0');
    const size_t n = std::fread(text.data(), 1, text.size(), file);
    // The error flag belongs to the stream, so it has to be read before fclose.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed || n > kMaxScript) {
        problem = failed ? "cannot read the script" : "the script holds over 1 MiB";
        return std::nullopt;
    }
    text.resize(n);
    std::vector<std::string> lines;
    // Empty lines are kept, so an index in the result plus one is the line's number in the file.
    // "a\n\nb" gives "a", "" and "b"; a newline at the very end adds no extra line, since `at`
    // then equals the size. A last line without a newline is taken as well, and an empty file
    // gives an empty list.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end - at > kMaxLine) {
            problem = "line " + std::to_string(lines.size() + 1) +
                      " of the script is longer than " + std::to_string(kMaxLine) + " bytes";
            return std::nullopt;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Callers count on this not returning: right after a failed check they dereference the optional
// they have just tested. std::exit does not unwind the callers' locals, so nothing that needs its
// destructor run may be held across a call.
[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "zkic-emu: %s (see --help)\n", message.c_str());
    std::exit(2);
}

// Prints "zkic-emu VERSION" and exits 0 (1 when it cannot be written).
[[noreturn]] void print_version() {
#ifdef ZKIC_TOOL_VERSION
    const char* version = ZKIC_TOOL_VERSION;
#else
    const char* version = "unknown";
#endif
    const bool written = std::printf("zkic-emu %s\n", version) > 0;
    // printf may do no more than fill the buffer, so a full disk or a closed pipe can show up as
    // late as the flush or the close. All three results are checked to keep a lost output from
    // exiting with 0.
    if (std::fflush(stdout) != 0 || !written || std::fclose(stdout) != 0) {
        std::perror("zkic-emu: standard output");
        std::exit(1);
    }
    std::exit(0);
}

}  // namespace

// Runs the whole help text through one escaping pass into `body`, then cuts that into the
// synopsis, description and options sections. The cuts are made after escaping, so their offsets
// have to be looked up in `body` and not in the help text.
std::string man_page() {
    // No-fill text: backslashes and minus signs escaped, control characters at a line's start
    // protected.
    std::string body;
    bool line_start = true;
    // The first line is the synopsis, without its "usage: ".
    const std::string help = help_text();
    const size_t usage_end = help.find('\n') + 1;
    for (char c : cli::man_synopsis(help.substr(0, usage_end)) + help.substr(usage_end)) {
        // roff takes a line that starts with a dot or an apostrophe as a request and would not
        // print it; the zero-width \& in front makes it plain text.
        if (line_start && (c == '.' || c == '\'')) body += "\\&";
        line_start = c == '\n';
        body += c == '\\' ? std::string("\\e") : c == '-' ? std::string("\\-") : std::string(1, c);
    }
    const size_t first_line = body.find('\n') + 1;
    // `options` points at the newline before the "options:" line. That heading holds no character
    // the escaping changes, so it can still be found in `body`. If it were missing, find gives
    // npos, min turns that into the body's size and the options section comes out empty. The max
    // keeps the cut from falling before the end of the first line, where options - first_line
    // would wrap around.
    const size_t options = std::max(first_line, std::min(body.find("\noptions:\n"), body.size()));
    std::string page = ".\\\" Generated by 'zkic-emu --man' from its help text.\n";
    page += ".TH ZKIC\\-EMU 1 \"\" \"zkic\" \"User Commands\"\n";
    page += ".SH NAME\nzkic\\-emu \\- emulated smart-card readers on pseudo-terminals\n";
    page += ".SH SYNOPSIS\n.nf\n" + body.substr(0, first_line) + ".fi\n";
    // The cut leaves out the newline that `options` points at, so it is put back here: .fi must
    // start a line of its own to be taken as a request. The options section starts one character
    // later and already ends in the help text's last newline.
    page += ".SH DESCRIPTION\n.nf\n" + body.substr(first_line, options - first_line) + "\n.fi\n";
    page += ".SH OPTIONS\n.nf\n" + body.substr(std::min(options + 1, body.size())) + ".fi\n";
    page += ".SH SEE ALSO\n.BR zkic (1)\n";
    return page;
}

// Fills a bash script with two word lists: the options found in the help text and the card names
// from the card table. A new option in the help is offered without a change here, but one that
// takes a value also needs an entry in the script's case list, or the word after it is completed
// with option names.
std::string bash_completion() {
    // The options: the words that start a line of the help's option list.
    std::string options;
    const std::string help = kHelp;
    // The pattern matches a newline, two spaces and two hyphens, so at + 3 is where the option
    // starts. In "\n  --dir DIR" the word runs from there to the next space, giving "--dir".
    // Options mentioned on the deeper indented continuation lines do not match.
    for (size_t at = help.find("\n  --"); at != std::string::npos;
         at = help.find("\n  --", at + 1)) {
        const size_t end = help.find_first_of(" \n", at + 3);
        const std::string option = help.substr(at + 3, end - at - 3);
        // The help has both "--control -" and "--control none", and the name should be listed
        // once. The space in the search keeps a name from being found inside a longer one, as
        // "--control" would be in "--control-socket".
        if (options.find(option + " ") == std::string::npos) options += option + " ";
    }
    std::string kinds;
    for (const std::string& kind : emu::card_kinds())
        kinds += kind + " ";
    // The kinds themselves are already in the list, so this pass adds just the names that differ
    // from them.
    for (const std::string& kind : emu::card_kinds())
        for (const std::string& name : emu::card_names(kind))
            if (name != kind) kinds += name + " ";
    return "# bash completion for zkic-emu: options and card kinds.\n"
           "# Generated by 'zkic-emu --bash-completion' from its help and card table.\n"
           "_zkic_emu() {\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
           "    case $prev in\n"
           "        --card|--feed) COMPREPLY=($(compgen -W \"" +
           kinds +
           "\" -- \"$cur\")); return ;;\n"
           "        --control) COMPREPLY=($(compgen -W \"- none\" -- \"$cur\")); return ;;\n"
           "        --dir|--feed-keep) COMPREPLY=($(compgen -d -- \"$cur\")); return ;;\n"
           "        --image|--reader-image|--script|--control-socket) "
           "COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
           "        --port|--sam|--reader-version|--feed-delay|--feed-serial-at) return ;;\n"
           "    esac\n"
           "    COMPREPLY=($(compgen -W \"" +
           options +
           "\" -- \"$cur\"))\n"
           "}\n"
           "complete -F _zkic_emu zkic-emu\n";
}

// Takes the whole text as one unsigned number within min and max, both included, and gives nothing
// otherwise. "0x1F" is 31 and "010" is 10, as a leading zero does not mean octal. A sign, a space
// or a bare "0x" is refused.
std::optional<uint64_t> parse_number(std::string_view text, uint64_t min, uint64_t max) {
    int base = 10;
    // from_chars does not accept a 0x prefix even in base 16, so it is removed by hand. The size
    // test leaves a bare "0x" in place; it is then read as decimal, stops at the x and is refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops at the first character it cannot use and still reports success, so "12ab"
    // is caught by comparing `end` with the end of the text. A number too large for 64 bits comes
    // back as an error, not as a wrapped value.
    if (error != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    return out;
}

// Makes a word from the user fit for an error message: at most 40 bytes of it, with unprintable
// ones replaced. A word of 40 bytes is shown whole; one of 41 loses its last byte and gains "...".
std::string shown(std::string_view word) {
    constexpr size_t kShown = 40;
    return printable(word.substr(0, kShown)) + (word.size() > kShown ? "..." : "");
}

std::string known_kinds() {
    std::string list;
    for (const std::string& kind : emu::card_kinds())
        list += (list.empty() ? "" : ", ") + kind;
    return list.empty() ? "none yet" : list;
}

// An unknown word comes back unchanged instead of empty, so split_card can quote what the user
// typed when it refuses the kind.
std::string card_kind_of(std::string_view word) {
    std::string kind = emu::card_kind_named(word);
    return kind.empty() ? std::string(word) : kind;
}

// Gives the reason an image at `path` could not be loaded or saved later, or nothing when it looks
// usable. A missing file is fine as long as its directory exists and may be written; a bare file
// name is checked against the current directory. Links are followed, so a link to a regular file
// passes. This is the state at the time of the call, and a later save can still fail.
std::optional<std::string> image_path_problem(const fs::path& path) {
    if (path.empty()) return "an image path is empty";
    std::error_code error;
    fs::file_status status = fs::status(path, error);
    // The type is tested before the error code because a missing file may set the code too, and
    // missing is allowed here. What remains as an error is, for example, a path that may not be
    // searched. The directory check below keeps the same order so that it can say "does not
    // exist".
    if (status.type() != fs::file_type::not_found) {
        if (error) return "cannot use the image " + path.string() + ": " + error.message();
        if (status.type() != fs::file_type::regular)
            return "the image " + path.string() + " is not a regular file";
    }
    // An image is saved as a new file in its directory, renamed over the old one: without a
    // directory it may create files in, the card could never be saved, nor taken out (that
    // saves it first).
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const std::string cannot =
        "cannot save the image " + path.string() + ": its directory " + dir.string();
    fs::file_status dir_status = fs::status(dir, error);
    if (dir_status.type() == fs::file_type::not_found) return cannot + " does not exist";
    if (error) return cannot + ": " + error.message();
    if (dir_status.type() != fs::file_type::directory) return cannot + " is not a directory";
    // AT_EACCESS asks for the effective user and group, the ones that count when files are
    // created; plain access() would ask for the real ones. Creating or renaming a file needs both
    // write and search permission on the directory.
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return cannot + " is not writable (" + std::strerror(errno) + ")";
    return std::nullopt;
}

// Splits KIND[:IMAGE] at the first colon, so the image path may hold colons itself: "4442:a:b.img"
// names the image "a:b.img". The kind is looked up through card_kind_of, so another name for a
// card yields the kind it belongs to. On failure `problem` holds the reason without an option
// name, which the caller puts in front.
std::optional<std::pair<std::string, std::optional<fs::path>>> split_card(std::string_view text,
                                                                          std::string& problem) {
    size_t colon = text.find(':');
    std::string kind = card_kind_of(text.substr(0, colon));
    if (kind.empty()) {
        problem = "a card needs a kind (KIND[:IMAGE])";
        return std::nullopt;
    }
    // Making a card is the test for a known kind; the card made here is not kept.
    if (!emu::make_card(kind)) {
        problem = "unknown card kind '" + shown(kind) + "' (known: " + known_kinds() + ")";
        return std::nullopt;
    }
    // No colon means a card without an image. "4442:" is a different case: its image path is empty
    // and is refused below.
    if (colon == std::string_view::npos) return std::pair{kind, std::optional<fs::path>{}};
    fs::path image(std::string(text.substr(colon + 1)));
    if (auto why = image_path_problem(image)) {
        problem = *why;
        return std::nullopt;
    }
    return std::pair{kind, std::optional<fs::path>{image}};
}

// Takes the slot before the first colon and leaves the rest to split_card: "2:cpu:a.img" is slot 2
// with "cpu:a.img" passed on. A missing colon has to be refused before the second substr, because
// npos + 1 is 0 and the slot number would then be read as the card.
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

// Returns only when the whole command line is valid. Each option is checked as it is reached, so
// the first bad one is reported. Most options that may be given once are refused when repeated
// instead of letting the last one win.
Options parse_options(int argc, char** argv) {
    Options options;
    PortOption first;  // --card / --sam / --reader-image given before any --port
    // A flag of its own, because an empty version text is accepted and the stored text therefore
    // cannot tell whether the option was given.
    bool version_given = false;
    FeedRequest feed;  // --feed and the --feed-* options, for every port
    feed.option_prefix = "--feed-";
    std::optional<std::string> feed_option;  // the first --feed-* option given

    // Advances the loop's own index, so the loop does not see the value as an option; call it once
    // for each value. The next word is taken whatever it looks like: "--dir --pace" names a
    // directory "--pace".
    auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) usage_error(std::string(argv[i]) + " needs a value");
        return argv[++i];
    };
    // The port that the next card, SAM or image option applies to. The reference points into a
    // vector that grows with each --port, so it is asked for again at every use and not kept.
    // port_name below has to follow the same rule for messages to name the right port.
    auto target = [&]() -> PortOption& {
        return options.ports.empty() ? first : options.ports.back();
    };
    auto port_name = [&]() {
        return options.ports.empty() ? std::string("the first port")
                                     : "COM" + std::to_string(options.ports.back().com);
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // --version prints the version and takes nothing else. The reader's text was once set
        // with "--version TEXT"; that spelling is refused, not taken: whether "--version" starts
        // an emulator would otherwise hang on the word after it, and a script written for it
        // must not start one that reports another text.
        if (arg == "--version") {
            if (argc != 2)
                usage_error(
                    "--version is given alone; the reader's version text is "
                    "--reader-version TEXT");
            print_version();
        }
        // Handled on the spot, so options before it have already been checked and can fail first,
        // while those after it are not looked at.
        if (arg == "--help" || arg == "-h" || arg == "--man" || arg == "--bash-completion") {
            std::string text = arg == "--man"               ? man_page()
                               : arg == "--bash-completion" ? bash_completion()
                                                            : help_text();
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
            // "3:9600" sets both number and rate, and "3" leaves the rate at PortOption's default.
            // In "3:" the rate is an empty text, which parse_number refuses.
            if (colon != std::string::npos) {
                // The upper bound of UINT32_MAX makes the casts below lossless. A result of 0 from
                // code_of_rate marks a rate the reader does not support.
                auto baud = parse_number(std::string_view(text).substr(colon + 1), 1, UINT32_MAX);
                if (!baud || emu::code_of_rate(static_cast<uint32_t>(*baud)) == 0)
                    usage_error("unsupported baud rate: " + shown(text));
                option.baud = static_cast<uint32_t>(*baud);
            }
            // The number makes the link name COM<n>, so two ports with the same number would claim
            // the same link.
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
            // Slots count from 1 and the array from 0. split_sam has already limited the slot to
            // 1..kSamSlots, so the subtraction cannot go below zero.
            std::optional<SamOption>& slot = target().sams[static_cast<size_t>(sam->slot - 1)];
            if (slot)
                usage_error("a second --sam for SAM slot " + std::to_string(sam->slot) + " of " +
                            port_name());
            slot = *sam;
        } else if (arg == "--image") {
            fs::path image = value(i);
            if (auto problem = image_path_problem(image)) usage_error("--image: " + *problem);
            // The card must already be on the current port. In "--card 4442 --port 2 --image f"
            // the card is still held aside while --image looks at COM2, so this is refused.
            if (!target().card_kind)
                usage_error("--image names the image of a card: give it after --card KIND");
            // An image given as KIND:IMAGE counts too, so "--card 4442:a --image b" is refused.
            if (target().card_image) usage_error("a second image for the card of " + port_name());
            target().card_image = image;
        } else if (arg == "--script") {
            if (!options.script.empty()) usage_error("--script given twice");
            std::string problem;
            auto lines = read_script(value(i), problem);
            if (!lines) usage_error("--script: " + problem);
            options.script = std::move(*lines);
        } else if (arg == "--reader-image") {
            fs::path image = value(i);
            if (auto problem = image_path_problem(image))
                usage_error("--reader-image: " + *problem);
            if (target().reader_image) usage_error("a second --reader-image for " + port_name());
            target().reader_image = image;
        } else if (arg == "--reader-version") {
            if (version_given) usage_error("--reader-version given twice");
            version_given = true;
            options.reader.version = value(i);
            if (options.reader.version.size() > emu::kMaxVersionLength)
                usage_error("version text longer than 18 bytes");
        } else if (arg == "--pace") {
            options.pace = true;
        } else if (arg == "--control") {
            std::string mode = value(i);
            // Auto doubles as "not given yet"; both accepted values move away from it, so a repeat
            // is noticed.
            if (options.stdin_control != StdinControl::Auto) usage_error("--control given twice");
            if (mode == "-")
                options.stdin_control = StdinControl::On;
            else if (mode == "none")
                options.stdin_control = StdinControl::Off;
            else
                usage_error("--control takes - or none, not " + shown(mode));
        } else if (arg == "--trace" || arg.starts_with("--trace=")) {
            if (options.trace) usage_error("--trace given twice");
            // "--trace=" is 8 characters long, so the file name starts at index 8. Without "=" the
            // target is "-", and the next word is not taken: in "--trace FILE" the word FILE is
            // read as an unknown option.
            options.trace = arg == "--trace" ? std::string("-") : arg.substr(8);
            if (options.trace->empty()) usage_error("--trace= needs a file name");
        } else if (arg == "--feed") {
            if (options.feed) usage_error("--feed given twice");
            feed.card = value(i);
            // Marks that --feed was given. This copy lacks any --feed-* option that comes later on
            // the line; `feed` goes on collecting and replaces it after the loop.
            options.feed = feed;  // the --feed-* options are taken in at the end
        } else if (arg == "--feed-delay" || arg == "--feed-keep" || arg == "--feed-serial-at") {
            const std::string text = value(i);
            // Kept for the message after the loop: whether --feed is missing is not known until
            // then, as the options may come in any order.
            if (!feed_option) feed_option = arg;
            try {
                // Dropping the 7 characters of "--feed-" leaves the bare name: "delay", "keep" or
                // "serial-at". A bad value is reported by an exception, which becomes a usage
                // error here.
                set_feed_option(feed, std::string_view(arg).substr(7), text);
            } catch (const std::exception& e) {
                usage_error(e.what());
            }
        } else if (arg == "--control-socket") {
            if (options.control_socket) usage_error("--control-socket given twice");
            options.control_socket = value(i);
            // The limit counts bytes of the path, because a UNIX socket address holds the path in
            // a small array of fixed size.
            size_t length = options.control_socket->native().size();
            if (length == 0 || length > kMaxSocketPath)
                usage_error("--control-socket needs a path of 1 to " +
                            std::to_string(kMaxSocketPath) + " bytes");
        } else {
            usage_error("unknown option " + shown(arg));
        }
    }
    // From here on there is at least one port, which front() needs, and the list no longer grows,
    // so the reference stays valid.
    if (options.ports.empty()) options.ports.push_back(PortOption{});
    PortOption& front = options.ports.front();
    // Merges what came before any --port into the first port given, which need not be the lowest
    // number: "--card 4442 --port 3 --port 1" puts the card into COM3. A card given on both sides
    // of that --port is a conflict and is refused, as it would be within one port.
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
    // Without --feed these settings would have no effect, so they are refused and the first one
    // given is named.
    if (feed_option && !options.feed) usage_error(*feed_option + " needs --feed KIND");
    if (options.feed) {
        feed.card = options.feed->card;
        options.feed = feed;
        // Checked for each port now (the kept images carry the port's number), so that a bad
        // one exits with status 2 before anything is created.
        for (const PortOption& port : options.ports) {
            try {
                // Called for its exceptions alone; the plan it returns is dropped.
                plan_feed(feed, port.com);
            } catch (const std::exception& e) {
                const std::string why = e.what();
                // A message that already begins with one of the --feed-* options is left as it is;
                // any other gets "--feed: " in front.
                usage_error(why.starts_with("--feed-") ? why : "--feed: " + why);
            }
        }
    }
    return options;
}

}  // namespace zkic::emu_tool
