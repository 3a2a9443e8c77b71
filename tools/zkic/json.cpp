/*
 * Builds a command's JSON object as text, piece by piece. The constructor writes the opening brace
 * and the first two keys, each chained call appends one more key with its value, and line() in the
 * header adds the closing brace, so the body stays open until then. Keys appear in call order and
 * repeated ones are not detected.
 */
#include "json.h"

#include <cstdio>

#include "status_text.h"

namespace zkic::cli {

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Without this cast a byte from 0x80 up could be negative where char is signed, and would
        // print as more than two hex digits.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string json_hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out + "\"";
}

JsonObject::JsonObject(std::string_view command, std::optional<int32_t> status)
    : body_("{\"command\": " + json_string(command)) {
    if (status)
        number("status", *status);
    else
        null("status");
}

JsonObject& JsonObject::key(std::string_view name) {
    // The leading comma is always right because the constructor has already written "command".
    body_ += ", " + json_string(name) + ": ";
    return *this;
}

JsonObject& JsonObject::text(std::string_view k, std::string_view value) {
    key(k).body_ += json_string(value);
    return *this;
}

JsonObject& JsonObject::number(std::string_view k, int64_t value) {
    key(k).body_ += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::boolean(std::string_view k, bool value) {
    key(k).body_ += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::null(std::string_view k) {
    key(k).body_ += "null";
    return *this;
}

JsonObject& JsonObject::hex(std::string_view k, std::span<const uint8_t> bytes) {
    key(k).body_ += json_hex(bytes);
    return *this;
}

JsonObject& JsonObject::raw(std::string_view k, std::string_view json) {
    // The text goes in unescaped and unchecked, so the caller must pass complete, valid JSON.
    key(k).body_ += json;
    return *this;
}

JsonObject& JsonObject::hint(std::string_view value) {
    if (!value.empty()) text("hint", value);
    return *this;
}

JsonObject failure_object(std::string_view command, std::optional<int32_t> status,
                          std::string_view error) {
    JsonObject object(command, status);
    if (status)
        object.text("status_name", status_label(*status));
    else
        object.null("status_name");
    object.text("error", error);
    // Without a status there is nothing to look a hint up by; hint() itself drops an empty one.
    if (status) object.hint(status_hint(*status));
    return object;
}

}  // namespace zkic::cli
