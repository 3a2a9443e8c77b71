#include "cli.h"

#include <fcntl.h>
#include <string.h>  // explicit_bzero
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "data_io.h"
#include "json.h"
#include "open_report.h"
#include "rates.h"
#include "status_text.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

// A row of the command table. It owns the flag and option lists, while the name and usage text
// stay pointers into whatever the registering code passed, so those must outlive the table.
struct Entry {
    Command command;
    // Copies of command.flags and command.options, whose initializer lists may not outlive the
    // registration: only these copies are used.
    std::vector<std::string_view> flags;
    std::vector<std::string_view> options;

    // What Args checks the words against. It is built from the copied lists, not from the
    // initializer lists inside `command`.
    Rules rules() const {
        return {command.name, flags, options, command.reader, command.max_words, command.json};
    }
};

// A local static is built on first use, so a command may register from a static initializer of
// another source file, whatever the order in which those run. Adding a row can move the others:
// pointers into the table hold until the next registration.
std::vector<Entry>& table() {
    static std::vector<Entry> commands;
    return commands;
}

// An exact, case-sensitive match in registration order. When a name is registered twice, the first
// row wins.
const Entry* find_command(std::string_view name) {
    for (const Entry& e : table())
        if (name == e.command.name) return &e;
    return nullptr;
}

constexpr char kOverview[] =
    "usage: zkic [--trace[=FILE]] [--port N | --device PATH] [--baud B] [--quiet] [--json]\n"
    "            COMMAND [options]\n"
    "       zkic help [COMMAND]     the commands, or the help of one (as zkic COMMAND --help)\n"
    "       zkic --version          the version of the tool and the library\n"
    "\n"
    "Drives a contact smart-card reader on a serial, USB-serial or parallel port.\n"
    "\n"
    "Options are written --name VALUE or --name=VALUE, before the command (the global options\n"
    "below) or after it. A command refuses every option and word it does not take. Numbers are\n"
    "decimal, or hexadecimal after 0x.\n"
    "\n"
    "Global options:\n"
    "  --trace[=FILE] write every frame of the command to FILE (appended, created 0600; a\n"
    "                 regular file of the user's own that others may not write) or, alone,\n"
    "                 to standard error: one line each, with codes, keys and PINs shown as\n"
    "                 **. FILE follows '=' only; the next word is never taken as its value:\n"
    "                 'zkic read --trace 4442' traces to standard error and reads a 4442\n"
    "  --port N       open COMN directly: N from 1 to 30, or the name (COM3, com3), as\n"
    "                 zkic-emu --port N makes it; the library's port index is N-1\n"
    "                 (ic_init, zkic_open_port); the README's 'Ports on Linux' maps COMN\n"
    "                 to its device\n"
    "  --device PATH  open the serial device PATH directly (/dev/ttyUSB0, /dev/zkic, ...)\n"
    "                 without --port or --device the reader is found by discovery\n"
    "  --baud B       the rate, one of" ZKIC_TOOL_RATE_WORDS
    "\n"
    "                 (default); of --port or --device; in discovery, which asks COM1 at B\n"
    "                 and every port at 115200, the tool then asks the other ports at B\n"
    "  --quiet        nothing on standard error but errors: no progress bars, warnings, notes\n"
    "  --json         the result as one JSON object on one line (commands that report data)\n"
    "  --help         the help of the command\n"
    "  --version      the version of the tool and the library\n"
    "\n"
    "Card families are named by the library's suffix (4442, 24c16, 45d041, ...) or by the\n"
    "chip (sle4442, at24c16, at45d041, ...); 'zkic read' without one lists them.\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  the reader, the card or the library refused (the status is printed by name, with what\n"
    "     to try), no reader was found, or the output could not be written\n"
    "  2  the command was not run: an unknown command, option or word; a value missing,\n"
    "     malformed or out of range; a secret or input missing, not a regular file, not\n"
    "     hexadecimal or of the wrong size; a last code attempt without --force\n"
    "\n"
    "Environment:\n"
    "  ZKIC_PORT_DIR     directory whose files COM1 ... COM30 are the ports (emulator, tests);\n"
    "                    a regular file there whose first line is tcp://HOST:PORT or\n"
    "                    rfc2217://HOST:PORT is a remote port behind ser2net\n"
    "  ZKIC_STATE_DIR    directory of the shared port record\n"
    "  ZKIC_CARD_CODE    a card's code (unlock, write/protect --unlock), as hexadecimal text\n"
    "  ZKIC_DES_KEY      the DES key of 'zkic des', as hexadecimal text\n"
    "  ZKIC_CARD_SECRET  the secret Gc of 'zkic auth', as hexadecimal text\n"
    "  ZKIC_TRACE        a file (or - for standard error) for a trace of every frame; one\n"
    "                    that cannot be opened (see --trace) is named in a warning (none\n"
    "                    with --quiet) and the command runs untraced; --trace replaces it\n";

// The groups of the command list, in order; a command not named here is listed under "other".
struct Group {
    const char* title;
    std::initializer_list<std::string_view> commands;
};
const Group kGroups[] = {
    {"reader", {"list", "info", "status", "beep", "baud"}},
    {"cards", {"detect", "read", "write", "erase", "unlock", "protect", "counter", "auth"}},
    {"microprocessor cards", {"atr", "apdu"}},
    {"utilities", {"des", "hex", "diff"}},
    {"scripts", {"run", "batch"}},
};

// Decides what falls under "other". A command added without a place in kGroups still shows up in
// the help that way.
bool in_a_group(std::string_view name) {
    for (const Group& g : kGroups)
        for (std::string_view c : g.commands)
            if (c == name) return true;
    return false;
}

// The commands by group: the groups in order, the commands as the group lists them (those that
// exist), then every other command by name.
std::vector<std::pair<std::string, std::vector<const Command*>>> grouped_commands() {
    std::vector<std::pair<std::string, std::vector<const Command*>>> groups;
    for (const Group& g : kGroups) {
        std::vector<const Command*> members;
        for (std::string_view name : g.commands)
            if (const Entry* e = find_command(name)) members.push_back(&e->command);
        // A group whose commands are all unregistered is dropped, so no title stands above an
        // empty list.
        if (!members.empty()) groups.emplace_back(g.title, std::move(members));
    }
    std::vector<const Command*> other;
    for (const Entry& e : table())
        if (!in_a_group(e.command.name)) other.push_back(&e.command);
    // The table is in registration order, so the leftovers are sorted to give the same list each
    // time.
    std::sort(other.begin(), other.end(),
              [](const Command* a, const Command* b) { return std::strcmp(a->name, b->name) < 0; });
    if (!other.empty()) groups.emplace_back("other", std::move(other));
    return groups;
}

std::string overview() {
    std::string text = kOverview;
    for (const auto& [title, members] : grouped_commands()) {
        text += "\nCommands: " + title + "\n";
        for (const Command* c : members) {
            char line[160];
            // snprintf keeps at most 159 characters, the newline among them. With a name of up to
            // 10 characters the row spends 2 + 10 + 1 + 1 on padding and newline, which leaves 145
            // for the summary; a longer one would lose its end and the line break.
            std::snprintf(line, sizeof line, "  %-10s %s\n", c->name, c->summary);
            text += line;
        }
    }
    return text;
}

}  // namespace

std::vector<std::pair<std::string, std::vector<const Command*>>> command_groups() {
    return grouped_commands();
}

// The fixed text without the command lists; a caller that wants those as well takes them from
// command_groups.
std::string overview_text() {
    return kOverview;
}

void command_options(const Command& command, std::vector<std::string>& flags,
                     std::vector<std::string>& values) {
    flags.clear();
    values.clear();
    const Entry* entry = find_command(command.name);
    if (!entry) return;
    flags = {"help", "quiet", "trace"};
    if (command.json) flags.emplace_back("json");
    if (command.reader) values = {"port", "device", "baud"};
    // Options a command knows only to refuse them with a message of their own (--key, --secret:
    // secrets never come from the command line) are not in its help, and not listed here.
    const std::string_view usage = command.usage;
    auto mentioned = [&](std::string_view name) {
        const std::string option = "--" + std::string(name);
        for (size_t at = usage.find(option); at != std::string_view::npos;
             at = usage.find(option, at + 1)) {
            const size_t end = at + option.size();
            if (end == usage.size() ||
                !(std::isalnum(static_cast<unsigned char>(usage[end])) || usage[end] == '-'))
                return true;
        }
        return false;
    };
    for (std::string_view f : entry->flags)
        if (std::find(flags.begin(), flags.end(), f) == flags.end() && mentioned(f))
            flags.emplace_back(f);
    for (std::string_view o : entry->options)
        if (mentioned(o)) values.emplace_back(o);
}

namespace {

bool listed(std::span<const std::string_view> list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The value 0 to 15 of a hexadecimal digit of either case, or -1. Callers test for a negative
// result before using it.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Secret text is read into fixed storage, so no copy of it is left behind by a reallocation.
constexpr size_t kMaxSecretText = 4096;
// The buffer is wiped whole on destruction, on each way out of the function that holds it.
// explicit_bzero is used because a plain memset of memory about to die may be optimized away.
// view() points into the object and must not outlive it.
struct SecretText {
    std::array<uint8_t, kMaxSecretText> bytes{};
    size_t size = 0;
    ~SecretText() { explicit_bzero(bytes.data(), bytes.size()); }
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), size}; }
};

// Reads one line from the terminal with echo switched off. False without a terminal.
bool prompt_without_echo(const char* prompt, SecretText& out) {
    // The terminal is opened by name, so the prompt works while standard input and output are
    // redirected, for example when the data to write comes through a pipe.
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    termios saved{};
    bool have_termios = tcgetattr(fd, &saved) == 0;
    if (have_termios) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also throws away input typed before the prompt, so stray earlier keys do not
        // become part of the secret.
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    (void)!::write(fd, prompt, std::strlen(prompt));
    char c = 0;
    // Read byte by byte straight from the descriptor, so no stdio buffer keeps a copy. The line
    // ends at a newline, at end of input, on a read error or when the storage is full; the newline
    // itself is not stored.
    while (out.size < out.bytes.size() && ::read(fd, &c, 1) == 1 && c != '\n')
        out.bytes[out.size++] = static_cast<uint8_t>(c);
    c = 0;
    if (have_termios) tcsetattr(fd, TCSAFLUSH, &saved);
    (void)!::write(fd, "\n", 1);
    ::close(fd);
    // True says that there was a terminal to ask on, not that something was typed: an empty line
    // also gives true, with size 0.
    return true;
}

// The discovery report of the library: what the last discovery of this thread found.
std::string discovery_report() {
    std::array<char, 4096> small{};
    // The return value is taken as the length the report needs. A length below the buffer size
    // means that text and terminator fitted; otherwise a second call is made with a larger buffer.
    const int32_t need = zkic_discovery_report(small.data(), static_cast<int32_t>(small.size()));
    if (need <= 0) return {};
    if (static_cast<size_t>(need) < small.size()) return small.data();
    // A report longer than any list of 30 ports is cut at 64 KiB.
    std::string text(std::min<size_t>(static_cast<size_t>(need), size_t{1} << 16) + 1, '\0');
    zkic_discovery_report(text.data(), static_cast<int32_t>(text.size()));
    // Cut at the terminator, since the string was sized from the first call's answer and the
    // second may have written less.
    text.resize(std::strlen(text.c_str()));
    return text;
}

}  // namespace

Args::Args(const Rules& rules, std::span<char* const> argv, std::span<char* const> globals)
    : command_(rules.command) {
    // The global options first, as if given after the command name; words are counted from
    // the command name on.
    std::vector<char*> all(globals.begin(), globals.end());
    all.insert(all.end(), argv.begin(), argv.end());
    const size_t first_word = globals.size();
    // The option whose value was the previous word, for the hint about quoting --hex.
    std::string_view value_of_previous;
    for (size_t i = 0; i < all.size() && error_.empty(); ++i) {
        const std::string_view word = all[i];
        const std::string_view after_value = value_of_previous;
        value_of_previous = {};
        if (word.starts_with("--")) {
            const std::string_view body = word.substr(2);
            const size_t eq = body.find('=');
            const std::string_view name = body.substr(0, eq);
            std::optional<std::string> value;
            if (eq != std::string_view::npos) value = std::string(body.substr(eq + 1));
            const bool reader_option = name == "port" || name == "baud" || name == "device";
            const bool flag = name == "help" || name == "quiet" || (name == "json" && rules.json) ||
                              listed(rules.flags, name);
            if (name == "trace") {
                // Alone it is standard error; a file only ever follows "=", so the next word
                // stays the command's.
                if (!value)
                    value = "-";
                else if (value->empty())
                    refuse(
                        "--trace= needs a file name (or write --trace alone for standard "
                        "error)");
            } else if (flag) {
                if (value) refuse("option --" + printable(name) + " takes no value");
            } else if (listed(rules.options, name) || (reader_option && rules.reader)) {
                if (!value) {
                    // A following option is not taken as the value: "--out --len 4" would
                    // otherwise create a file named "--len" and drop the --len.
                    if (i + 1 >= all.size() || std::string_view(all[i + 1]).starts_with("--")) {
                        refuse("option --" + printable(name) + " needs a value");
                        break;
                    }
                    value = all[++i];
                    value_of_previous = name;
                }
                if (value->empty()) refuse("option --" + printable(name) + " needs a value");
            } else if (reader_option) {
                refuse("option --" + printable(name) + " is not taken by " + command_ +
                       ": it is for the commands that open one reader (status, info, beep and "
                       "the card commands)");
            } else if (name == "json") {
                refuse("option --json is not taken by " + command_ +
                       ": its output is data of its own (see 'zkic " + command_ + " --help')");
            } else {
                refuse("unknown option --" + printable(name) + " (see 'zkic " + command_ +
                       " --help')");
            }
            if (!error_.empty()) break;
            if (name == "help") {
                help_ = true;
            } else if (has(name)) {
                refuse("option --" + printable(name) + " is given twice");
            } else {
                options_.emplace_back(std::string(name), std::move(value));
            }
        } else if (word.size() > 1 && word[0] == '-') {
            refuse("unknown option " + printable(word.substr(0, word.find('='))) +
                   " (options start with --; see 'zkic " + command_ + " --help')");
        } else if (words_.size() >= rules.max_words) {
            // The word itself is not repeated: it could be a code typed in the wrong place.
            std::string message =
                "argument " + std::to_string(i + 1 - first_word) + " is a word " + command_ +
                " does not take (it takes " +
                (rules.max_words == 0
                     ? std::string("options only")
                     : count_of(static_cast<int64_t>(rules.max_words), "word", "words") +
                           " besides its options") +
                "; see 'zkic " + command_ + " --help')";
            if (after_value == "hex")
                message += "; data with spaces goes in one quoted argument: --hex '48 45 4C'";
            refuse(std::move(message));
        } else {
            words_.emplace_back(word);
        }
    }
    if (error_.empty() && rules.reader) check_reader_options();
    // Refused before anything is read or sent: both would go to standard output.
    if (error_.empty() && json() && get("out") == "-")
        refuse("--out - and --json would both write to standard output; give --out a file");
}

// Keeps the first message: later refusals are mostly consequences of it.
void Args::refuse(std::string message) {
    if (error_.empty()) error_ = std::move(message);
}

void Args::check_reader_options() {
    if (has("port") && has("device"))
        return refuse("give either --port N or --device PATH, not both");
    if (auto text = get("port")) {
        auto com = parse_com_port(*text);
        if (!com)
            return refuse(
                "--port needs a COM number from 1 to 30 (or COM1 to COM30): --port 1 is COM1, "
                "the library's port index 0");
        port_index_ = *com - 1;
    }
    if (auto text = get("baud")) {
        // The library would open any other rate at 9600.
        auto baud = parse_number(*text, 0, kFastestRate);
        if (!baud || !is_rate(*baud))
            return refuse("--baud needs one of the rates" ZKIC_TOOL_RATE_WORDS);
        baud_ = static_cast<int32_t>(*baud);
    }
}

bool Args::has(std::string_view name) const {
    return std::any_of(options_.begin(), options_.end(),
                       [&](const auto& o) { return o.first == name; });
}

// nullopt means the option was not given. A flag that was given has no value stored and also
// yields nullopt, so flags are to be asked for with has().
std::optional<std::string> Args::get(std::string_view name) const {
    for (const auto& o : options_)
        if (o.first == name) return o.second;
    return std::nullopt;
}

// Three outcomes: the fallback when the option is absent, its value when it is in range, and
// nullopt after a message has been printed. A caller that gets nullopt should stop without
// reporting it again. The fallback is returned as it is, without a check against min and max.
std::optional<int64_t> Args::number(std::string_view name, int64_t min, int64_t max,
                                    int64_t fallback) const {
    auto text = get(name);
    if (!text) return fallback;
    auto value = parse_number(*text, min, max);
    // The value is not repeated: a number in the wrong place could be a code.
    if (!value)
        std::fprintf(stderr, "zkic %s: --%.*s needs a number from %lld to %lld\n", command(),
                     static_cast<int>(name.size()), name.data(), static_cast<long long>(min),
                     static_cast<long long>(max));
    return value;
}

// Reads a whole number with an optional leading '-', decimal or hexadecimal after 0x or 0X:
// "-0x10" is -16. A '+', a space or trailing text makes it nullopt, as does a value outside [min,
// max]. No message is printed here.
std::optional<int64_t> parse_number(std::string_view text, int64_t min, int64_t max) {
    const bool negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
    int base = 10;
    // The length test leaves a bare "0x" to the decimal branch, where the 'x' is refused as a
    // digit.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    // Every accepted value fits in 63 bits: stop as soon as the magnitude leaves them.
    constexpr uint64_t kLimit = uint64_t{1} << 63;
    uint64_t magnitude = 0;
    for (char c : text) {
        const int d = base == 16 ? hex_digit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0) return std::nullopt;
        magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (magnitude > kLimit) return std::nullopt;
    }
    // The magnitude 2^63 exists as a negative int64_t but not as a positive one.
    if (!negative && magnitude == kLimit) return std::nullopt;
    // The negation is done in unsigned arithmetic, where it is defined for 2^63 too; negating the
    // signed value would overflow there.
    const int64_t value =
        negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    if (value < min || value > max) return std::nullopt;
    return value;
}

std::optional<int32_t> parse_com_port(std::string_view text) {
    if (text.size() > 3 && (text[0] == 'C' || text[0] == 'c') &&
        (text[1] == 'O' || text[1] == 'o') && (text[2] == 'M' || text[2] == 'm')) {
        text.remove_prefix(3);
        // After the name only the digits of the number: no sign, no 0x, no blank.
        if (!std::all_of(text.begin(), text.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            return std::nullopt;
    }
    const auto number = parse_number(text, 1, 30);
    if (!number) return std::nullopt;
    return static_cast<int32_t>(*number);
}

namespace {

// "zkic COMMAND: " and the message, one line on standard error.
void print_command_message(const Args& args, const char* format, va_list ap) {
    std::fprintf(stderr, "zkic %s: ", args.command());
    std::vfprintf(stderr, format, ap);
    std::fputc('\n', stderr);
}

}  // namespace

// Returns the exit status so that a command can print the message and leave in one statement. The
// format is printf's, and the line break is added here.
int usage_error(const Args& args, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    print_command_message(args, format, ap);
    va_end(ap);
    return kExitUsage;
}

// Copies the lists out of the initializer lists while the caller's are still alive. Duplicate
// names are not refused; find_command then returns the earlier row.
void register_command(const Command& command) {
    Entry e{command, std::vector<std::string_view>(command.flags.begin(), command.flags.end()),
            std::vector<std::string_view>(command.options.begin(), command.options.end())};
    table().push_back(std::move(e));
}

namespace {

// The first failure reported, for the JSON object of a command that printed none itself.
struct Failure {
    int32_t status = 0;
    std::string what;
    // The words of a failure said by the tool itself: "error" and "hint" of the JSON object
    // (when empty, the status's own words).
    std::string error;
    std::string hint;
};
// Both are set during a command and reset nowhere in this file: the first failure stays, and one
// emitted object is enough to suppress the failure object.
std::optional<Failure> g_failure;
bool g_json_emitted = false;

}  // namespace

int report_failure(const char* what, int32_t status, std::string_view hint) {
    if (hint.empty()) hint = status_hint(status);
    std::fprintf(stderr, "zkic: %s failed: %s%s%.*s\n", what, status_text(status).c_str(),
                 hint.empty() ? "" : " \xE2\x80\x94 ", static_cast<int>(hint.size()), hint.data());
    if (!g_failure) g_failure = Failure{status, what, {}, {}};
    return kExitFailed;
}

void emit_json(const JsonObject& object) {
    emit_json_line(object.line());
}

void emit_json_line(const std::string& line) {
    // Set here because each JSON line passes through this function, whether it comes as an object
    // or as finished text.
    g_json_emitted = true;
    out("%s", line.c_str());
}

void warn(const Args& args, const char* format, ...) {
    if (args.quiet()) return;
    va_list ap;
    va_start(ap, format);
    print_command_message(args, format, ap);
    va_end(ap);
}

// The failure object of a command run with --json that failed without printing one.
static void emit_json_failure(const Args& args) {
    if (!args.json() || g_json_emitted) return;
    if (g_failure && !g_failure->error.empty()) {
        JsonObject object(args.command(), g_failure->status);
        object.text("status_name", status_label(g_failure->status))
            .text("error", g_failure->error)
            .hint(g_failure->hint);
        emit_json(object);
    } else if (g_failure) {
        emit_json(failure_object(args.command(), g_failure->status,
                                 g_failure->what + " failed: " + status_text(g_failure->status)));
    } else {
        emit_json(failure_object(args.command(), std::nullopt,
                                 "the command failed (standard error says how)"));
    }
}

namespace {

constexpr int32_t kDiscoveryRate = 115200;

// Prints "zkic: MESSAGE — HINT" and keeps the failure's words for the JSON object.
void report_explained(int32_t status, const std::string& message, const std::string& hint) {
    std::fprintf(stderr, "zkic: %s%s%s\n", message.c_str(), hint.empty() ? "" : " \xE2\x80\x94 ",
                 hint.c_str());
    if (!g_failure) g_failure = Failure{status, "opening the reader", message, hint};
}

// A port the command named could not be opened: its device and the cause, from the report of the
// open (taken before anything else opens a port) and the operating system's error.
void report_open_failure(int32_t status, const std::string& label) {
    const int os_error = zkic_last_os_error();
    const Explanation e = explain_open_failure(discovery_report(), status, os_error, label);
    report_explained(status, "opening " + e.what, e.hint);
}

// Whether a reader answers on the handle (status 0, or 0x83: a reader without a card).
bool reader_answers(int32_t icdev) {
    int16_t state = 0;
    const int16_t s = get_status0(icdev, &state);
    return s == 0 || s == IC_ERR_STATUS_83;
}

// Discovery asks COM1 at the caller's rate and every other port at 115200 only, so a reader that
// was switched to another rate on COM3 to COM30 (or COM2) is never reached there. The tool asks
// those ports at `baud` itself, in discovery's order; the handle of the first that answers.
std::optional<std::pair<int32_t, int>> ask_other_ports_at(int32_t baud) {
    std::vector<int32_t> order;
    for (int32_t index = 2; index <= 29; ++index)
        order.push_back(index);
    order.push_back(1);  // COM1 was asked at `baud` by discovery itself
    for (int32_t index : order) {
        const int32_t h = zkic_open_port(index, baud);
        if (h <= 0) continue;
        if (reader_answers(h)) return std::pair{h, index + 1};
        ic_exit(h);
    }
    return std::nullopt;
}

}  // namespace

int32_t open_reader(const Args& args) {
    if (auto device = args.device()) {
        const int32_t handle = zkic_open(device->c_str(), args.baud());
        if (handle <= 0) report_open_failure(handle, printable(*device));
        return handle;
    }
    if (auto index = args.port_index()) {
        const int32_t handle = zkic_open_port(*index, args.baud());
        if (handle <= 0) report_open_failure(handle, "COM" + std::to_string(*index + 1));
        return handle;
    }
    // Discovery: the recorded port first, then COM3 to COM30, then COM1 / COM2 (COM1 also at
    // --baud).
    const int32_t handle = ic_init(0, args.baud());
    if (handle > 0) return handle;
    // The returned status is only the last probe's (or -1 when no port opened): the report says
    // what happened on each port. It is kept before the tool opens any port itself.
    const std::string report = discovery_report();
    const bool also_at_baud = args.baud() != kDiscoveryRate;
    if (also_at_baud) {
        if (auto found = ask_other_ports_at(args.baud())) {
            warn(args,
                 "found the reader on COM%d at %d baud after discovery, which asks only COM1 at "
                 "--baud and every port at 115200; --port %d --baud %d opens it at once",
                 found->second, static_cast<int>(args.baud()), found->second,
                 static_cast<int>(args.baud()));
            return found->first;
        }
    }
    std::vector<ReportAttempt> attempts;
    for (const std::string& line : report_lines(report))
        if (auto a = parse_attempt(line)) attempts.push_back(std::move(*a));
    if (attempts.empty()) {
        report_failure("opening the reader", handle);
        return handle < 0 ? handle : -1;
    }
    const Explanation e = explain_search_failure(attempts, args.baud(), also_at_baud);
    report_explained(IC_ERR_NO_READER, "opening the reader failed: no reader found: " + e.what,
                     e.hint);
    for (const std::string& line : search_listing(report))
        std::fprintf(stderr, "  %s\n", line.c_str());
    if (also_at_baud)
        std::fprintf(stderr,
                     "  then every other port at %d (the tool's own search): no reader answered\n",
                     static_cast<int>(args.baud()));
    if (const std::string note = port_dir_note(attempts); !note.empty())
        std::fprintf(stderr, "  %s\n", note.c_str());
    return handle < 0 ? handle : -1;
}

// Takes the result of a failed open as well and does nothing for it, so callers may close without
// testing.
void close_reader(int32_t icdev) {
    if (icdev > 0) ic_exit(icdev);
}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        // The old bytes are wiped before the move, which would otherwise free their storage with
        // the content still in it. The self-assignment test matters for the same reason: the wipe
        // would destroy the secret being kept.
        wipe();
        bytes_ = std::move(other.bytes_);
    }
    return *this;
}

// Overwrites the bytes but leaves the length as it was, so a wiped secret is a run of zeros and
// not an empty one.
void Secret::wipe() {
    if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
}

// Pairs of digits with optional white space between the bytes: "48 45" and "4845" both give 48 45,
// while "4 8", an odd number of digits and a "0x" prefix are refused. Empty text is accepted as no
// bytes, so callers that need a certain length check it themselves.
std::optional<std::vector<uint8_t>> parse_hex(std::string_view text) {
    std::vector<uint8_t> out;
    // Reserved once: a reallocation would leave a freed copy of what may be a secret.
    out.reserve(text.size() / 2);
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (high >= 0) return std::nullopt;  // a byte split by white space
            continue;
        }
        int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        if (high < 0) {
            high = d;
        } else {
            // For "4C" the first digit leaves high at 4, and the second gives 4 * 16 + 12 = 76,
            // which is 4C; high then returns to -1 to await the next pair.
            out.push_back(static_cast<uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return out;
}

// Takes the secret from the first source present: the file option, then the environment variable,
// then the terminal. Once a source is found the others are not tried, even if its text turns out
// to be unusable. The length of the secret is not checked here.
std::optional<Secret> read_secret(const Args& args, std::string_view file_option,
                                  const char* env_name, const char* prompt) {
    SecretText text;
    const std::string option(file_option);
    if (auto path = args.get(file_option)) {
        auto n = read_regular_file(args, *path, option.c_str(), text.bytes);
        if (!n) return std::nullopt;
        text.size = *n;
    } else if (const char* env = std::getenv(env_name)) {
        text.size = std::min(std::strlen(env), text.bytes.size());
        std::memcpy(text.bytes.data(), env, text.size);
    } else if (!prompt_without_echo(prompt, text)) {
        std::fprintf(stderr, "zkic %s: no secret given (use --%s FILE or $%s)\n", args.command(),
                     option.c_str(), env_name);
        return std::nullopt;
    }
    auto bytes = parse_hex(text.view());
    if (!bytes) {
        // The text is not quoted, as it may be the real secret with one mistyped digit.
        std::fprintf(stderr, "zkic %s: the secret is not hexadecimal text\n", args.command());
        return std::nullopt;
    }
    return Secret(std::move(*bytes));
}

// Makes a user's word fit for a message: at most 40 bytes, with "..." after a cut, and '?' for
// each unprintable one, so that control characters do not reach the terminal.
std::string printable(std::string_view name) {
    std::string text;
    for (char c : name.substr(0, 40))
        text.push_back(std::isprint(static_cast<unsigned char>(c)) ? c : '?');
    if (name.size() > 40) text += "...";
    return text;
}

std::string count_of(int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

namespace {

int print_usage(const Command& command) {
    out("%s", command.usage);
    return kExitOk;
}

bool is_global_flag(std::string_view name) {
    return std::find(std::begin(kGlobalFlags), std::end(kGlobalFlags), name) !=
           std::end(kGlobalFlags);
}
bool is_global_value_option(std::string_view name) {
    return std::find(std::begin(kGlobalValueOptions), std::end(kGlobalValueOptions), name) !=
           std::end(kGlobalValueOptions);
}

int print_version() {
#ifdef ZKIC_TOOL_VERSION
    const std::string_view tool = ZKIC_TOOL_VERSION;
#else
    const std::string_view tool = zkic_version();
#endif
    // The library the tool runs on is named only when it is another version than the tool's.
    if (tool == zkic_version())
        out("zkic %.*s\n", static_cast<int>(tool.size()), tool.data());
    else
        out("zkic %.*s (libzkic %s)\n", static_cast<int>(tool.size()), tool.data(), zkic_version());
    return kExitOk;
}

// Why the library refused a trace file or could not open it, from the errno that
// zkic_trace_open left.
std::string trace_open_cause(int error) {
    constexpr const char* kRule =
        " (a trace goes to a regular file of the user's own that others may not write)";
    switch (error) {
        case 0:
            return "the library gave no cause";
        case EINVAL:
            return std::string("it is no regular file") + kRule;
        case EACCES:
            return std::string(
                       "permission denied, or another user's file or one that group or "
                       "others may write") +
                   kRule;
        default:
            return std::strerror(error);
    }
}

// The frame trace of this run, before the command does anything: --trace[=FILE] opens it (and
// closes the one ZKIC_TRACE opened), kExitFailed after a message when it cannot. Without it, a
// ZKIC_TRACE the library could not open as it was loaded (it says nothing then, so that no
// result changes) is named in one warning, and the command runs untraced.
int start_trace(const Args& args) {
    if (const auto path = args.trace()) {
        errno = 0;
        if (zkic_trace_open(path->c_str()) == 0) return kExitOk;
        const int error = errno;
        std::fprintf(stderr, "zkic: cannot open the trace file '%s': %s\n",
                     printable(*path).c_str(), trace_open_cause(error).c_str());
        return kExitFailed;
    }
    const char* env = std::getenv("ZKIC_TRACE");
    if (!env || !*env || zkic_trace_status() != 1) return kExitOk;
    // Opened again for the cause; should it open now, the trace is on after all.
    errno = 0;
    if (zkic_trace_open(env) == 0) return kExitOk;
    const int error = errno;
    warn(args, "ZKIC_TRACE=%s cannot be opened: %s; the command runs untraced",
         printable(env).c_str(), trace_open_cause(error).c_str());
    return kExitOk;
}

// The library stops a trace it cannot write and goes on; the user who asked for it with --trace
// is told, and the command fails.
int finish_trace(const Args& args, int result) {
    if (!args.trace() || zkic_trace_status() != IC_ERR_WRITE) return result;
    std::fprintf(stderr, "zkic: writing the trace failed (a full disk?); it stops there\n");
    return result == kExitOk ? kExitFailed : result;
}

int run(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(overview().c_str(), stderr);
        return kExitUsage;
    }
    // The global options before the command name: each is passed on to the command, which
    // checks it as if it were given after its name.
    int at = 1;
    std::vector<char*> globals;
    while (at < argc && std::string_view(argv[at]).starts_with("--")) {
        const std::string_view body = std::string_view(argv[at]).substr(2);
        const std::string_view name = body.substr(0, body.find('='));
        if (name == "help" || name == "version" || name == "man" || name == "bash-completion")
            break;
        if (is_global_flag(name)) {
            globals.push_back(argv[at++]);
        } else if (is_global_value_option(name)) {
            globals.push_back(argv[at++]);
            if (body.find('=') == std::string_view::npos && at < argc &&
                !std::string_view(argv[at]).starts_with("--"))
                globals.push_back(argv[at++]);
        } else {
            std::fprintf(stderr,
                         "zkic: unknown option --%s before the command (the global options are "
                         "--trace, --port, --device, --baud, --quiet and --json; see 'zkic "
                         "help')\n",
                         printable(name).c_str());
            return kExitUsage;
        }
    }
    if (at >= argc) {
        std::fprintf(stderr, "zkic: name a command after the options (see 'zkic help')\n");
        return kExitUsage;
    }
    const std::string_view first = argv[at];
    const bool bare = globals.empty();
    if (first == "help" || first == "--help" || first == "-h") {
        if (!bare) {
            std::fprintf(stderr, "zkic help: takes no options (see 'zkic help')\n");
            return kExitUsage;
        }
        if (argc == 2) return out("%s", overview().c_str()), kExitOk;
        if (argc > 3) {
            std::fprintf(stderr, "zkic help: name one command (see 'zkic help')\n");
            return kExitUsage;
        }
        const Entry* entry = find_command(argv[2]);
        if (!entry) {
            std::fprintf(stderr, "zkic help: unknown command '%s' (see 'zkic help')\n",
                         printable(argv[2]).c_str());
            return kExitUsage;
        }
        return print_usage(entry->command);
    }
    // --version, and the hidden --man and --bash-completion that the build turns into the
    // manual page and the completion script (so neither can drift from the help).
    if (first == "--version" || first == "--man" || first == "--bash-completion") {
        if (argc != 2) {
            std::fprintf(stderr, "zkic: %s takes no arguments\n", argv[at]);
            return kExitUsage;
        }
        if (first == "--version") return print_version();
        if (first == "--man") return out("%s", man_page().c_str()), kExitOk;
        return out("%s", bash_completion().c_str()), kExitOk;
    }
    const Entry* entry = find_command(first);
    if (!entry) {
        std::fprintf(stderr, "zkic: unknown command '%s' (see 'zkic help')\n",
                     printable(first).c_str());
        return kExitUsage;
    }
    const Args args(entry->rules(),
                    std::span<char* const>(argv + at + 1, static_cast<size_t>(argc - at - 1)),
                    globals);
    if (!args.error().empty()) {
        std::fprintf(stderr, "zkic %s: %s\n", args.command(), args.error().c_str());
        return kExitUsage;
    }
    if (const int traced = start_trace(args); traced != kExitOk) return traced;
    if (args.help()) return print_usage(entry->command);
    const int rc = entry->command.run(args);
    if (rc == kExitFailed) emit_json_failure(args);
    return finish_trace(args, rc);
}

}  // namespace
}  // namespace zkic::cli

// The standard streams are seen to before run() can open a trace file or a port, and finish_stdout
// comes after all output, since its return value becomes the exit status.
int main(int argc, char** argv) {
    zkic::cli::guard_standard_streams();
    return zkic::cli::finish_stdout(zkic::cli::run(argc, argv));
}
