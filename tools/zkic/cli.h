// The zkic command-line tool: commands register themselves in a table, and share argument
// parsing, reader opening, status reporting and secret input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zkic::cli {

// Parsed arguments after the command name: options "--name value" or "--flag", and positionals.
class Args {
  public:
    // `flags` lists the options that take no value.
    Args(std::span<char* const> argv, std::span<const std::string_view> flags = {});

    bool has(std::string_view name) const;
    std::optional<std::string> get(std::string_view name) const;
    // The option's value as a number (decimal or 0x hexadecimal); `fallback` when absent.
    // Sets error() for a malformed number.
    long number(std::string_view name, long fallback) const;
    const std::vector<std::string>& positional() const { return positional_; }
    // The first option that is neither in `flags` nor in `options` (nor --port, --baud, --help).
    std::optional<std::string> unknown_option(std::span<const std::string_view> flags,
                                              std::span<const std::string_view> options) const;
    // Non-empty when the arguments could not be parsed; the command prints it and exits 2.
    const std::string& error() const { return error_; }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> options_;
    std::vector<std::string> positional_;
    mutable std::string error_;
};

struct Command {
    const char* name;
    const char* summary;  // one line for the command list
    const char* usage;    // the full help text of the command
    int (*run)(const Args& args);
    // Its options without a value. The list is copied when the command is registered.
    std::initializer_list<std::string_view> flags = {};
    // Its options that take a value, besides --port and --baud, which every command accepts.
    // Any other option is refused before the command runs. Copied like `flags`.
    std::initializer_list<std::string_view> options = {};
};

// Adds a command to the tool's table; called from a static Registrar in each command file.
void register_command(const Command& command);
struct Registrar {
    explicit Registrar(const Command& command) { register_command(command); }
};

// Prints "NAME (code): message" for a failed status to stderr and returns the exit code 1.
int report_failure(const char* what, int32_t status);
// "IC_ERR_TIMEOUT", "reader status 0x83", ...
std::string status_name(int32_t status);

// Opens the reader the command works on. With --port N (and optionally --baud B, default 115200)
// that port is opened directly; otherwise discovery finds the reader. Returns the handle or a
// negative status (already reported on stderr).
int32_t open_reader(const Args& args);
// Closes the handle opened by open_reader.
void close_reader(int32_t icdev);

// Reads a secret (a key or a card code) as hexadecimal text: from the file named by option
// `file_option` when given, else from environment variable `env_name`, else from a prompt on the
// terminal with echo off. The secret is never taken from the command line and never printed.
// Returns nothing (after a message on stderr) when no secret could be read or it is not hex.
std::optional<std::vector<uint8_t>> read_secret(const Args& args, std::string_view file_option,
                                                const char* env_name, const char* prompt);

// Parses hexadecimal text (white space allowed between bytes). Returns nothing when malformed.
std::optional<std::vector<uint8_t>> parse_hex(std::string_view text);

// Writes bytes as a hexdump (offset, 16 bytes per line, ASCII column) to stdout.
void hexdump(std::span<const uint8_t> bytes, uint32_t base_address = 0);

}  // namespace zkic::cli
