// zkic des: encrypt or decrypt data with the library's DES, the key from a file, the environment
// or a prompt, never from the command line.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "data_io.h"
#include "json.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

// Used for the lookup and in the message that refuses --key. The usage text and the summary spell
// the name out, so a new name has to be changed there too.
constexpr char kKeyVariable[] = "ZKIC_DES_KEY";

constexpr char kUsage[] =
    "usage: zkic des encrypt|decrypt [--key-file FILE] [--raw] [--in FILE] [--out FILE] [--json]\n"
    "                [HEX...]\n"
    "\n"
    "Encrypts or decrypts with single DES in ECB mode. A partial last block is completed with\n"
    "00 bytes, so the result is always a whole number of 8-byte blocks (decrypting gives the\n"
    "padding back as 00 bytes).\n"
    "\n"
    "Key: 1 to 8 bytes as hexadecimal text (a shorter key is completed with 00 bytes; the parity\n"
    "bits are ignored), read from\n"
    "  --key-file FILE  the regular file FILE, else\n"
    "  $ZKIC_DES_KEY    the environment variable, else\n"
    "                   a prompt on the terminal, with echo off.\n"
    "The key is never taken from the command line and never printed.\n"
    "\n"
    "Data:\n"
    "  HEX...           the data as hexadecimal text on the command line (white space between\n"
    "                   bytes allowed); without it the data is read from --in or standard input\n"
    "  --in FILE        read the data from the regular file or pipe FILE instead of standard\n"
    "                   input (--in -: standard input)\n"
    "  --out FILE       write the result to FILE instead of standard output (replaced whole or\n"
    "                   not at all; --out -: standard output)\n"
    "  --raw            the data read and the result written are raw bytes; by default both\n"
    "                   are hexadecimal text (output: upper case, 32 bytes per line)\n"
    "  --json           the result as one JSON object: command, status, operation (encrypt or\n"
    "                   decrypt), length (of the result), data (the result in hexadecimal), or\n"
    "                   out with --out FILE, which then holds the result as without --json\n"
    "\n"
    "The key and the data are read before anything is encrypted. Exit status 2 when the key or\n"
    "the data is missing or unusable (not a regular file, not hexadecimal, a key of the wrong\n"
    "size), 1 when the result could not be written.\n"
    "\n"
    "Examples:\n"
    "  zkic des encrypt --key-file des.key 4E6F772069732074\n"
    "  zkic des decrypt --key-file des.key --raw --in card.bin --out plain.bin\n";

// Returns the bytes to process, or nullopt once the reason has been reported, so run only has to
// return the exit status. words[0] is the operation, which is why data on the command line begins
// at index 1 and needs more than one word.
std::optional<std::vector<uint8_t>> read_data(const Args& args) {
    const auto& words = args.words();
    if (words.size() > 1) {
        if (args.has("in")) {
            usage_error(args, "give the data either as HEX words or with --in FILE");
            return std::nullopt;
        }
        std::string text;
        for (size_t i = 1; i < words.size(); ++i)
            text += words[i] + " ";
        // Data given as words are hexadecimal even with --raw, which then affects only the output.
        auto bytes = parse_hex(text);
        if (!bytes) usage_error(args, "the data is not hexadecimal text");
        return bytes;
    }
    auto input = read_input(args);
    if (!input || args.has("raw")) return input;
    // The view reads the input bytes as characters without copying them; input has to outlive the
    // call, and the parsed bytes are a separate vector.
    auto bytes =
        parse_hex(std::string_view(reinterpret_cast<const char*>(input->data()), input->size()));
    if (!bytes) usage_error(args, "the input is not hexadecimal text (or use --raw)");
    return bytes;
}

// Takes the key first, then the data, then calls the library and writes the result. A missing or
// unusable key therefore ends the command before any data is read.
int run(const Args& args) {
    const auto& words = args.words();
    const bool encrypt = !words.empty() && words[0] == "encrypt";
    if (words.empty() || (!encrypt && words[0] != "decrypt"))
        return usage_error(args, "say encrypt or decrypt (see 'zkic des --help')");

    // A key typed as an option would sit in the shell history and the process list: refuse it
    // (without repeating it) rather than ignore it and prompt.
    if (args.has("key"))
        return usage_error(args,
                           "the key is never taken from the command line; use --key-file FILE "
                           "or $%s",
                           kKeyVariable);

    auto key = read_secret(args, "key-file", kKeyVariable, "DES key (hex): ");
    if (!key) return kExitUsage;
    // The upper limit is one single-DES key. A shorter key goes on with its real length and is not
    // filled up here; the check also keeps the later cast to int16_t exact.
    if (key->size() == 0 || key->size() > 8)
        return usage_error(args, "the key must be 1 to 8 bytes, not %zu", key->size());

    auto data = read_data(args);
    if (!data) return kExitUsage;
    // With --json an empty input still goes on and yields an object with length 0, so a script
    // gets an answer to parse.
    if (data->empty() && !args.json()) return kExitOk;

    // Rounds up to whole 8-byte blocks, since the library writes the padded last block too: 13
    // bytes give 20 / 8 = 2 blocks, so 16 bytes, while 16 bytes stay 16 and 0 stays 0.
    std::vector<uint8_t> result((data->size() + 7) / 8 * 8);
    if (!data->empty()) {
        const auto n = static_cast<uint32_t>(data->size());  // bounded by kMaxInputBytes
        const auto key_len = static_cast<int16_t>(key->size());
        // Borrowed from key, which must stay alive and unchanged until the DES call has returned.
        const uint8_t* k = key->bytes().data();
        const int32_t m = encrypt ? DES_Encrypt(k, key_len, data->data(), n, result.data())
                                  : DES_Decrypt(k, key_len, data->data(), n, result.data());
        // Only a negative value counts as an error. The length needs no correction from m, because
        // result already has its final size.
        if (m < 0) return report_failure(encrypt ? "encrypting" : "decrypting", m);
    }

    // The result as it is written: raw bytes with --raw, else hexadecimal text.
    const std::string text = args.has("raw") ? std::string() : hex_lines(result);
    // written only points into result or text, so both need to be named variables that live to the
    // end of the function; a view of a temporary string would dangle.
    const std::span<const uint8_t> written =
        args.has("raw")
            ? std::span<const uint8_t>(result)
            : std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (!args.json()) return write_output(args, written) ? kExitOk : kExitFailed;

    // With --json the object holds the result, unless --out FILE took it.
    const auto out_file = args.get("out");
    // The file is written before the object is printed, so an object with an out key is never
    // shown for a result that could not be stored.
    if (out_file && !write_output(args, written)) return kExitFailed;
    JsonObject object("des", 0);
    // The length counts the bytes of the padded result, not its hexadecimal digits: 13 bytes of
    // input report 16.
    object.text("operation", encrypt ? "encrypt" : "decrypt")
        .number("length", static_cast<int64_t>(result.size()));
    if (out_file)
        object.text("out", *out_file);
    else
        object.hex("data", result);
    emit_json(object);
    return kExitOk;
}

// The operation counts as a word like the data after it, so max_words must leave room for both. No
// reader is requested, as the DES functions work on memory alone.
const Registrar registrar(
    {.name = "des",
     .summary = "encrypt or decrypt data with DES (key from a file or $ZKIC_DES_KEY)",
     .usage = kUsage,
     .run = run,
     .flags = {"raw"},
     // --key is known only to be refused with its own message.
     .options = {"key-file", "key", "in", "out"},
     .max_words = kAnyWords,
     .json = true});

}  // namespace
}  // namespace zkic::cli
