// The zkic command-line tool: commands register themselves in a table, and share argument
// parsing, reader opening, status reporting and secret input. The tool is a client of the C
// interface (zkic.h, libzkic.so) like any application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zkic::cli {

// Exit statuses, the same for every command:
//   0  success;
//   1  the work was tried and failed: the reader, the card or the library refused (the status
//      is printed in words), no reader was found, or the output could not be written;
//   2  the command was not run because of what it was given: an unknown command, option or
//      word, a value that is missing, malformed or out of range, a secret or input data that is
//      missing, not a regular file, not hexadecimal or of the wrong size, or a last code attempt
//      without --force.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Takes any number of words besides the options (Command::max_words).
inline constexpr size_t kAnyWords = static_cast<size_t>(-1);

// What a command takes on its command line.
struct Rules {
    std::string_view command;
    std::span<const std::string_view> flags;    // options without a value
    std::span<const std::string_view> options;  // options with a value
    bool reader = false;                        // talks to a reader: takes --port and --baud
    size_t max_words = 0;                       // words that are not options
    bool json = false;                          // reports data: takes --json
};

// The options that may come before the command name as well as after it (global options): the
// reader (--port N, --device PATH, --baud B), the output (--quiet, --json) and the frame trace
// (--trace, --trace=FILE). --port N names COM<N> (1 to 30, also written COM3 or com3), as
// zkic-emu --port N makes it: the library's 0-based port index is N - 1. Each is still
// checked against the command's rules: "zkic --port 0 list" is refused like "zkic list --port 0".
// --trace is among the flags because it never takes the next word: its file only follows "=".
inline constexpr std::string_view kGlobalValueOptions[] = {"port", "device", "baud"};
inline constexpr std::string_view kGlobalFlags[] = {"quiet", "json", "trace"};

// The words after the command name, checked against the command's rules: every option must be
// one the command takes, given once, with a non-empty value exactly when it takes one ("--name
// value" or "--name=value"; a following option is never taken as the value); no single-dash
// options; no more words than the command takes; --port and --baud only for commands that talk
// to a reader, in range (--port 1 to 30 or COM1 to COM30); --port and --device not both; --trace
// for every command, alone or as --trace=FILE with a file name, never with the next word as its
// value ("zkic read --trace 4442" traces to standard error and reads a 4442). A refusal
// names the option or the position of the word (counted after the command name), never a value (it
// could be a code). `globals` are the options given before the command name.
class Args {
  public:
    Args(const Rules& rules, std::span<char* const> argv, std::span<char* const> globals = {});

    // Non-empty when the words were refused; the tool prints it and exits kExitUsage.
    const std::string& error() const { return error_; }
    const char* command() const { return command_.c_str(); }
    bool help() const { return help_; }
    // --quiet: nothing on standard error but errors (no progress bars, warnings or notes).
    bool quiet() const { return has("quiet"); }
    // --json: the result as one JSON object on standard output (json.h).
    bool json() const { return has("json"); }
    // --trace[=FILE]: the file the frame trace of this run goes to, "-" (standard error) for
    // --trace alone; nothing without the option.
    std::optional<std::string> trace() const { return get("trace"); }

    bool has(std::string_view name) const;
    std::optional<std::string> get(std::string_view name) const;
    // The option's value as a number from `min` to `max`: decimal, or hexadecimal after 0x (a
    // leading 0 is still decimal). `fallback` when the option is absent; nothing, after a usage
    // message on stderr, when the value is malformed or out of range.
    std::optional<int64_t> number(std::string_view name, int64_t min, int64_t max,
                                  int64_t fallback) const;
    const std::vector<std::string>& words() const { return words_; }

    // The reader options: the library's port index of --port N or --port COMN (N - 1, so 0 to 29)
    // when given, and --baud B (one of the serial rates, default 115200).
    std::optional<int32_t> port_index() const { return port_index_; }
    // --device PATH, a serial device opened by its path (zkic_open).
    std::optional<std::string> device() const { return get("device"); }
    int32_t baud() const { return baud_; }

  private:
    void refuse(std::string message);
    void check_reader_options();

    std::string command_;
    std::vector<std::pair<std::string, std::optional<std::string>>> options_;
    std::vector<std::string> words_;
    std::optional<int32_t> port_index_;
    int32_t baud_ = 115200;
    bool help_ = false;
    std::string error_;
};

// The number in `text` (as Args::number reads it) when it lies from `min` to `max`.
std::optional<int64_t> parse_number(std::string_view text, int64_t min, int64_t max);

// The COM number of a --port value: 1 to 30 as a number, or "COM1" to "COM30" in any letter case
// (digits only after COM). Nothing for anything else.
std::optional<int32_t> parse_com_port(std::string_view text);

// Prints "zkic COMMAND: message" to stderr and returns kExitUsage.
int usage_error(const Args& args, const char* format, ...) __attribute__((format(printf, 2, 3)));

struct Command {
    const char* name;
    const char* summary;  // one line for the command list
    const char* usage;    // the full help text of the command
    int (*run)(const Args& args);
    // Its options without a value (--help is every command's). Copied when registered.
    std::initializer_list<std::string_view> flags = {};
    // Its options that take a value, besides --port and --baud. Copied like `flags`.
    std::initializer_list<std::string_view> options = {};
    bool reader = false;   // talks to a reader: takes --port, --device and --baud
    size_t max_words = 0;  // words besides the options
    bool json = false;     // reports data: takes --json (every command takes --quiet)
};

// The command list as the help shows it: groups in order, each with its commands.
std::vector<std::pair<std::string, std::vector<const Command*>>> command_groups();
// The overview ('zkic help' without the command list).
std::string overview_text();
// The options a command takes, without their dashes: `flags` take no value, `values` one. Both
// include the global options the command takes (--help, --quiet and --trace always; --trace
// among the flags, as its file only follows "=").
void command_options(const Command& command, std::vector<std::string>& flags,
                     std::vector<std::string>& values);
// The manual page zkic(1) in roff, and the bash completion script, both built from the help
// texts and tables above (man_page.cpp).
std::string man_page();
std::string bash_completion();

// Adds a command to the tool's table; called from a static Registrar in each command file.
void register_command(const Command& command);
struct Registrar {
    explicit Registrar(const Command& command) { register_command(command); }
};

// Prints "zkic: WHAT failed: NAME (code): meaning -- what to try" for a failed status to stderr
// (status_text.h; `hint`, when given, instead of the status's own what to try), and keeps the
// first failure for the JSON object of a command run with --json that printed none itself;
// returns kExitFailed.
int report_failure(const char* what, int32_t status, std::string_view hint = {});

// Prints the object on standard output (the command's one JSON result).
class JsonObject;
void emit_json(const JsonObject& object);
// The same for an object built as text (one line, with its newline).
void emit_json_line(const std::string& line);

// Prints "zkic COMMAND: " and a warning or note on standard error, unless --quiet was given.
void warn(const Args& args, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Opens the reader the command works on: --port N directly at --baud B, --device PATH at --baud
// B, otherwise by discovery (ic_init, which asks COM1 at B and every port at 115200; with a B
// other than 115200 the tool then asks the other ports at B itself).
// Returns the handle, or a negative status after a message on stderr: for a port that cannot be
// opened, its device and the cause; for a search that found nothing, the most telling thing it
// met and what it met on each port.
int32_t open_reader(const Args& args);
// Closes a handle opened by open_reader (nothing for 0 or a negative value).
void close_reader(int32_t icdev);

// A secret's bytes, wiped when it goes out of scope. Reserved once, so no reallocation leaves a
// copy behind.
class Secret {
  public:
    Secret() = default;
    explicit Secret(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { wipe(); }

    std::span<const uint8_t> bytes() const { return bytes_; }
    size_t size() const { return bytes_.size(); }

  private:
    void wipe();
    std::vector<uint8_t> bytes_;
};

// Reads a secret (a key or a card code) as hexadecimal text: from the regular file named by
// option `file_option` when given, else from environment variable `env_name`, else from a prompt
// on the terminal with echo off. The secret is never taken from the command line and never
// printed. Nothing (after a message on stderr) when no secret could be read or it is not hex.
std::optional<Secret> read_secret(const Args& args, std::string_view file_option,
                                  const char* env_name, const char* prompt);

// Parses hexadecimal text (white space allowed between bytes). Nothing when malformed.
std::optional<std::vector<uint8_t>> parse_hex(std::string_view text);

// A name as it may be shown in a message: printable characters only, cut at 40.
std::string printable(std::string_view name);

// "1 byte", "2 bytes".
std::string count_of(int64_t n, const char* one, const char* many);

}  // namespace zkic::cli
