// zkic des: encrypt or decrypt data with the library's DES, the key from a file, the environment
// or a prompt, never from the command line.
#include <string.h>  // explicit_bzero

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zkic/cli.h"
#include "tools/zkic/data_io.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

constexpr char kKeyVariable[] = "ZKIC_DES_KEY";

constexpr char kUsage[] =
    "usage: zkic des encrypt|decrypt [--key-file FILE] [--raw] [--in FILE] [--out FILE] [HEX...]\n"
    "\n"
    "Encrypts or decrypts with single DES in ECB mode. A partial last block is completed with\n"
    "00 bytes, so the result is always a whole number of 8-byte blocks (decrypting gives the\n"
    "padding back as 00 bytes).\n"
    "\n"
    "Key: 1 to 8 bytes as hexadecimal text (a shorter key is completed with 00 bytes; the parity\n"
    "bits are ignored), read from\n"
    "  --key-file FILE  the file FILE, else\n"
    "  $ZKIC_DES_KEY    the environment variable, else\n"
    "                   a prompt on the terminal, with echo off.\n"
    "The key is never taken from the command line and never printed.\n"
    "\n"
    "Data:\n"
    "  HEX...           the data as hexadecimal text on the command line (white space between\n"
    "                   bytes allowed); without it the data is read from --in or standard input\n"
    "  --in FILE        read the data from FILE instead of standard input\n"
    "  --out FILE       write the result to FILE instead of standard output\n"
    "  --raw            the data read and the result written are raw bytes; by default both\n"
    "                   are hexadecimal text (output: upper case, 32 bytes per line)\n"
    "\n"
    "Examples:\n"
    "  zkic des encrypt --key-file des.key 4E6F772069732074\n"
    "  zkic des decrypt --key-file des.key --raw --in card.bin --out plain.bin\n";

// Holds the key and wipes it when the command ends, whatever path it takes.
struct WipedKey {
    std::vector<uint8_t> bytes;
    ~WipedKey() {
        if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
    }
};

std::optional<std::vector<uint8_t>> read_data(const Args& args) {
    const auto& words = args.positional();
    if (words.size() > 1) {
        std::string text;
        for (size_t i = 1; i < words.size(); ++i)
            text += words[i] + " ";
        auto bytes = parse_hex(text);
        if (!bytes) std::fprintf(stderr, "zkic des: the data is not hexadecimal text\n");
        return bytes;
    }
    auto input = read_input(args);
    if (!input || args.has("raw")) return input;
    auto bytes =
        parse_hex(std::string_view(reinterpret_cast<const char*>(input->data()), input->size()));
    if (!bytes)
        std::fprintf(stderr, "zkic des: the input is not hexadecimal text (or use --raw)\n");
    return bytes;
}

int run(const Args& args) {
    const auto& words = args.positional();
    const bool encrypt = !words.empty() && words[0] == "encrypt";
    if (words.empty() || (!encrypt && words[0] != "decrypt")) {
        std::fprintf(stderr, "zkic des: say encrypt or decrypt (see 'zkic des --help')\n");
        return 2;
    }

    // A key typed as an option would sit in the shell history and the process list: refuse it
    // (without repeating it) rather than ignore it and prompt.
    if (args.has("key")) {
        std::fprintf(stderr,
                     "zkic des: the key is never taken from the command line; use --key-file "
                     "FILE or $%s\n",
                     kKeyVariable);
        return 2;
    }

    WipedKey key;
    if (auto secret = read_secret(args, "key-file", kKeyVariable, "DES key (hex): "))
        key.bytes = std::move(*secret);
    else
        return 1;
    if (key.bytes.empty() || key.bytes.size() > 8) {
        std::fprintf(stderr, "zkic des: the key must be 1 to 8 bytes, not %zu\n", key.bytes.size());
        return 1;
    }

    auto data = read_data(args);
    if (!data) return 1;
    if (data->empty()) return 0;

    std::vector<uint8_t> result((data->size() + 7) / 8 * 8);
    const auto n = static_cast<uint32_t>(data->size());  // bounded by kMaxInputBytes
    const auto key_len = static_cast<int16_t>(key.bytes.size());
    const int32_t m = encrypt
                          ? DES_Encrypt(key.bytes.data(), key_len, data->data(), n, result.data())
                          : DES_Decrypt(key.bytes.data(), key_len, data->data(), n, result.data());
    if (m < 0) return report_failure(encrypt ? "encrypting" : "decrypting", m);

    if (args.has("raw")) return write_output(args, result) ? 0 : 1;
    const std::string text = hex_lines(result);
    return write_output(args, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}) ? 0 : 1;
}

// A named object, not a temporary: the list of flags must live as long as the command table.
const Command kCommand{"des",
                       "encrypt or decrypt data with DES (key from a file or $ZKIC_DES_KEY)",
                       kUsage,
                       run,
                       {"raw"},
                       // --key is known only to be refused with its own message.
                       {"key-file", "key", "in", "out"}};
const Registrar registrar(kCommand);

}  // namespace
}  // namespace zkic::cli
