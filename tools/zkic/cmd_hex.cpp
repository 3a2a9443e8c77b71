// zkic hex: bytes to hexadecimal text and back, the BCC of a frame written in hexadecimal, and
// hexdumps, through the library's conversions.
#include <cctype>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "cli.h"
#include "data_io.h"
#include "json.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

constexpr char kUsage[] =
    "usage: zkic hex encode|decode|bcc|dump [--in FILE] [--out FILE] [--json] [TEXT...]\n"
    "\n"
    "  encode   bytes to upper-case hexadecimal text, 32 bytes per line\n"
    "  decode   hexadecimal text (digits of either case; white space is ignored) to bytes\n"
    "  bcc      hexadecimal text of a frame to the same text followed by its BCC, the exclusive\n"
    "           OR of all its bytes: 'zkic hex bcc AA01' prints AA01AB\n"
    "  dump     bytes as a hexdump: offset, 16 bytes per line, ASCII column\n"
    "\n"
    "decode and bcc take TEXT from the command line, or read it like encode and dump read their\n"
    "bytes: from --in FILE (a regular file or a pipe; --in - is standard input), else from\n"
    "standard input. --out FILE writes the result to FILE instead of standard output (replaced\n"
    "whole or not at all; --out - is standard output; dump writes to standard output only).\n"
    "\n"
    "--json prints the result as one JSON object: command, status, operation, length and data,\n"
    "the result's bytes in hexadecimal (for encode and dump the bytes read, for decode the bytes\n"
    "written, for bcc the frame with its BCC, and bcc itself), or out with --out FILE, which\n"
    "then holds the result as without --json.\n"
    "\n"
    "Exit status 2 when the input cannot be used (not hexadecimal text, an odd number of\n"
    "digits, an --in that is not a regular file), 1 when the result could not be written.\n"
    "\n"
    "Examples:\n"
    "  printf 'PIN' | zkic hex encode        prints 50494E\n"
    "  zkic hex decode 50 49 4e --out pin.bin\n"
    "  zkic hex dump --in card.bin\n";

// TEXT from the command line (after the subcommand), else the input, with white space removed.
std::optional<std::string> read_digits(const Args& args) {
    // words[0] is the subcommand, so TEXT starts at words[1]. Words are joined with nothing
    // between them: 50 49 4e on the command line becomes 50494e, the same as a single word would
    // give.
    std::string raw;
    const auto& words = args.words();
    if (words.size() > 1) {
        for (size_t i = 1; i < words.size(); ++i)
            raw += words[i];
    } else if (auto input = read_input(args)) {
        // Each input byte becomes one char as it stands; whether it is a digit is left to the
        // conversion later on.
        raw.assign(input->begin(), input->end());
    } else {
        return std::nullopt;
    }
    std::string digits;
    // The cast matters: isspace is undefined for a negative char, which a byte above 0x7F can be.
    for (char c : raw)
        if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(c);
    return digits;
}

// Converts the digits with asc_hex; names the first character that is no digit.
std::optional<std::vector<uint8_t>> decode(std::string digits) {
    // Checked before the size is halved, because the division would silently drop a last single
    // digit: 5 digits would give 2 bytes.
    if (digits.size() % 2 != 0) {
        std::fprintf(stderr, "zkic hex: an odd number of hexadecimal digits (%zu)\n",
                     digits.size());
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(digits.size() / 2);
    std::vector<uint8_t> text(digits.begin(), digits.end());
    // The zero byte ends the text for asc_hex and gives it a real buffer even when there are no
    // digits.
    text.push_back(0);
    // The count is in bytes, not digits: 6 digits pass a count of 3.
    if (asc_hex(text.data(), bytes.data(), static_cast<int32_t>(bytes.size())) != 0) {
        size_t at = 0;
        // The scan only serves the message. If it runs to the end, digits[at] is the terminating
        // zero of the string, which std::string allows to be read.
        while (at < digits.size() && std::isxdigit(static_cast<unsigned char>(digits[at])))
            ++at;
        // The position counts from 1 and after white space was removed: for 50 4G it is character
        // 4 (0x47).
        std::fprintf(stderr, "zkic hex: character %zu (0x%02X) is not a hexadecimal digit\n",
                     at + 1, static_cast<unsigned>(static_cast<unsigned char>(digits[at])));
        return std::nullopt;
    }
    return bytes;
}

std::span<const uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Writes the result as the operation writes it (`written`: text or bytes) and exits 0, or, with
// --json, prints the object of `operation` with the result's bytes (`result`) in "data", or
// "out" when --out FILE took the result. `more` adds the operation's own keys.
int finish(const Args& args, const char* operation, std::span<const uint8_t> result,
           std::span<const uint8_t> written,
           void (*more)(JsonObject&, std::span<const uint8_t>) = nullptr) {
    if (!args.json()) return write_output(args, written) ? kExitOk : kExitFailed;
    const auto out_file = args.get("out");
    if (out_file && !write_output(args, written)) return kExitFailed;
    JsonObject object("hex", 0);
    object.text("operation", operation).number("length", static_cast<int64_t>(result.size()));
    if (out_file)
        object.text("out", *out_file);
    else
        object.hex("data", result);
    if (more) more(object, result);
    emit_json(object);
    return kExitOk;
}

int run(const Args& args) {
    const auto& words = args.words();
    const std::string what = words.empty() ? "" : words[0];

    if (what == "encode" || what == "dump") {
        if (words.size() > 1)
            return usage_error(args, "%s reads its bytes from --in or standard input",
                               what.c_str());
        if (what == "dump" && args.has("out"))
            return usage_error(args, "dump writes to standard output only");
        auto bytes = read_input(args);
        if (!bytes) return kExitUsage;
        if (what == "encode") return finish(args, "encode", *bytes, bytes_of(hex_lines(*bytes)));
        if (args.json()) return finish(args, "dump", *bytes, *bytes);
        hexdump(*bytes);
        return kExitOk;
    }

    if (what == "decode") {
        auto digits = read_digits(args);
        if (!digits) return kExitUsage;
        auto bytes = decode(std::move(*digits));
        if (!bytes) return kExitUsage;
        return finish(args, "decode", *bytes, *bytes);
    }

    if (what == "bcc") {
        auto digits = read_digits(args);
        if (!digits) return kExitUsage;
        if (digits->size() % 2 != 0 || digits->size() > 32766)
            return usage_error(args, "bcc needs an even number of digits, at most 32766");
        std::vector<uint8_t> text(digits->begin(), digits->end());
        text.resize(std::max<size_t>(text.size(), 2), 0);  // room for the BCC and zero byte
        const int16_t bcc = comm_bcc(static_cast<int16_t>(digits->size()), text.data());
        if (bcc < 0) {
            decode(*digits);  // names the bad character
            return kExitUsage;
        }
        std::vector<uint8_t> frame(text.begin(),
                                   text.begin() + static_cast<long>(digits->size() / 2 + 1));
        std::string line = hex_lines(frame);
        // One line, however long the frame: the BCC stays next to the bytes it checks.
        std::erase(line, '\n');
        line += '\n';
        return finish(args, "bcc", frame, bytes_of(line),
                      [](JsonObject& object, std::span<const uint8_t> with_bcc) {
                          object.hex("bcc", with_bcc.last(1));
                      });
    }

    return usage_error(args, "say encode, decode, bcc or dump (see 'zkic hex --help')");
}

const Registrar registrar({.name = "hex",
                           .summary = "convert between bytes and hexadecimal text; frame BCC",
                           .usage = kUsage,
                           .run = run,
                           .options = {"in", "out"},
                           .max_words = kAnyWords,
                           .json = true});

}  // namespace
}  // namespace zkic::cli
