// The tool's JSON output: with --json a command prints one object on one line. Every object has
// "command" (the command's name) and "status" (0, the library status of the failure, or null for
// a failure that has none) first; a failure adds "status_name", "error" and, when the tool knows
// what to try, "hint" (failure_object). The keys of each command are listed in its --help and in
// the README.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zkic::cli {

// `text` as a JSON string, quotes included; control and non-ASCII bytes as \u00XX.
std::string json_string(std::string_view text);
// Bytes as one upper-case hexadecimal JSON string: "48454C".
std::string json_hex(std::span<const uint8_t> bytes);

class JsonObject {
  public:
    // Starts {"command": COMMAND, "status": STATUS (null for a failure without a library
    // status: the card's answer was not what it should be).
    JsonObject(std::string_view command, std::optional<int32_t> status);

    JsonObject& text(std::string_view key, std::string_view value);
    JsonObject& number(std::string_view key, int64_t value);
    JsonObject& boolean(std::string_view key, bool value);
    JsonObject& null(std::string_view key);
    JsonObject& hex(std::string_view key, std::span<const uint8_t> bytes);
    // A value already in JSON (an array or an object).
    JsonObject& raw(std::string_view key, std::string_view json);
    // "hint": what to try. Left out when there is nothing to suggest: never an empty hint.
    JsonObject& hint(std::string_view value);

    // The object, closed, with its newline.
    std::string line() const { return body_ + "}\n"; }

  private:
    JsonObject& key(std::string_view name);
    std::string body_;
};

// The start of a failed command's object: "command", "status" (null without a library or reader
// status), "status_name" (null the same way), "error" (what failed, in words) and "hint" when the
// tool knows what to try for the status. A command adds its own keys after these.
JsonObject failure_object(std::string_view command, std::optional<int32_t> status,
                          std::string_view error);

}  // namespace zkic::cli
