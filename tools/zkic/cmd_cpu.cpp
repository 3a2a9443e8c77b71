// zkic atr and zkic apdu: the answer to reset of a microprocessor card or SAM, decoded, and one
// command APDU sent over T=1, through the library's reset and its APDU layer (zkic_transmit).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "atr.h"
#include "cli.h"
#include "data_io.h"
#include "json.h"
#include "status_words.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

// Upper bound of --slot for both commands, checked before the number is narrowed to the uint8_t
// that the library calls take. The two usage texts spell out "1 to 5", so they have to change
// together with it.
constexpr int64_t kLastSlot = 5;
// The shortest command is the bare header CLA INS P1 P2, with neither a data field nor Le.
constexpr size_t kMinApdu = 4;
// What zkic_transmit takes: it chains an APDU longer than a block, so every short APDU and
// extended ones up to 65535 data bytes.
constexpr size_t kMaxApdu = ZKIC_APDU_MAX;

// The example is consistent and useful as a test: T0 is 98, so TA1 (11) and TD1 (80) follow and 8
// historical bytes are announced. TD1 offers T=0 and announces TD2 (31), which offers T=1 and
// announces FE and 45. The historical bytes read "ZKIC-CPU", and the XOR of every byte from 98 to
// the TCK F3 is 00, as a right TCK requires.
constexpr char kAtrUsage[] =
    "usage: zkic atr [--slot N] [--json] [--port N | --device PATH] [--baud B]\n"
    "       zkic atr --parse HEX [--json]\n"
    "\n"
    "Resets the microprocessor card in slot N (0, the default, is the user card; 1 to 5 are the\n"
    "SAM slots) and shows its answer to reset (ATR) in hexadecimal and decoded: the convention,\n"
    "every interface byte with its meaning, the protocols offered (T=0 when no TD1 says\n"
    "otherwise), the historical bytes and whether the check byte TCK is right.\n"
    "\n"
    "--parse HEX decodes the ATR given (one argument: quote bytes with spaces) without a reader.\n"
    "--json prints one JSON object instead: command, status (0, or -143 when the ATR is not\n"
    "valid), atr, valid, convention, protocols (e.g.\n"
    "[\"T=0\", \"T=1\"]), interface (byte, value, meaning of each), historical (hexadecimal "
    "text),\n"
    "tck (\"ok\", \"bad\" or \"absent\"), and problem when valid is false.\n"
    "\n"
    "An ATR that is truncated or inconsistent (TS neither 3B nor 3F, fewer bytes than announced,\n"
    "a wrong TCK, bytes after the end, more than 33 bytes) is shown as far as it goes, with the\n"
    "problem, and the tool exits 1.\n"
    "\n"
    "Examples:\n"
    "  zkic atr --slot 2\n"
    "  zkic atr --parse '3B 98 11 80 31 FE 45 5A 4B 49 43 2D 43 50 55 F3' --json\n";

// The sizes follow from the APDU layout: 4 header + 1 Lc + 255 data + 1 Le is 261 for a short
// APDU, and 4 + 3 + 65535 + 2 is 65544 for an extended one. The INS list repeats the cases of
// reference_data_command and must be kept equal to it.
constexpr char kApduUsage[] =
    "usage: zkic apdu [--slot N] [--reset] [--json] [--out FILE] [--port N | --device PATH]\n"
    "       [--baud B] (HEX... | --in FILE | < FILE)\n"
    "\n"
    "Sends one command APDU (4 to 65544 bytes: every short APDU, up to 261 bytes, and extended\n"
    "ones up to 65535 data bytes; hexadecimal text in one or more words, or the raw bytes of\n"
    "--in FILE or of standard input) to the microprocessor card in slot N (0, the default, is\n"
    "the user card; 1 to 5 are the SAM slots) over T=1 (the library's zkic_transmit: numbered\n"
    "blocks, chained past one block's 246 bytes, a lost answer asked for again without running\n"
    "the command twice), and prints the response data as a hexdump (offset, 16 bytes, ASCII;\n"
    "with --out FILE their raw bytes go into FILE; with --out - onto standard output, the words\n"
    "then going to standard error) and the status word in words. The library answers 61xx\n"
    "(GET RESPONSE) and 6Cxx (the exact Le) itself, so the data shown are the whole response.\n"
    "--reset resets the card first; the card keeps its state (selected file, verified PIN) from\n"
    "one command to the next until it is reset or loses power.\n"
    "\n"
    "An APDU whose data carry a PIN or another code (VERIFY, CHANGE REFERENCE DATA, ENABLE or\n"
    "DISABLE VERIFICATION REQUIREMENT, RESET RETRY COUNTER: INS 20 21 24 to 29 2C 2D) is never\n"
    "taken from the command line, which other users can read: give it with --in FILE or on\n"
    "standard input. The frame trace (--trace) shows its data as **.\n"
    "\n"
    "Exit status 0 for the status word 90 00, 1 for any other (it is printed all the same) and\n"
    "when the exchange failed.\n"
    "\n"
    "JSON keys: command, status, slot, data (the response data, hexadecimal text), sw (the\n"
    "status word, e.g. \"9000\"), sw_words, ok (whether it is 90 00).\n"
    "\n"
    "Examples:\n"
    "  zkic apdu --reset 00 A4 00 00 02 00 01     select EF 0001\n"
    "  zkic apdu 00 B0 00 00 10                   read 16 bytes of it\n";

// The ISO/IEC 7816-4 commands whose data field is reference data (a PIN, a PUK, a new PIN), by
// INS in any class, or nullptr: the commands whose data the library's frame trace hides.
const char* reference_data_command(uint8_t ins) {
    // In each pair the odd INS is the same command with its data field in BER-TLV form, so both
    // must be caught: 20 and 21 are both VERIFY. The class byte plays no part in the choice.
    switch (ins) {
        case 0x20:
        case 0x21:
            return "VERIFY";
        case 0x24:
        case 0x25:
            return "CHANGE REFERENCE DATA";
        case 0x26:
        case 0x27:
            return "DISABLE VERIFICATION REQUIREMENT";
        case 0x28:
        case 0x29:
            return "ENABLE VERIFICATION REQUIREMENT";
        case 0x2C:
        case 0x2D:
            return "RESET RETRY COUNTER";
        default:
            return nullptr;
    }
}

// The space goes before each byte except the first, so nothing trails: 3B and 98 give "3B 98", and
// an empty span gives an empty string.
std::string spaced_hex(std::span<const uint8_t> bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i)
        text += (i ? " " : "") + atr::hex_byte(bytes[i]);
    return text;
}

// Gives exactly one character per byte, so positions match the hexadecimal text. Only 20 to 7E
// pass unchanged; control bytes, 7F and everything above become a dot, which keeps card data from
// sending control codes to the terminal.
std::string printable_text(std::span<const uint8_t> bytes) {
    std::string text;
    for (uint8_t b : bytes)
        text.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
    return text;
}

// Joins the protocols with ", ", each wrapped in quote: a double quote makes the elements of a
// JSON array, an empty string makes plain text. Protocols 0 and 1 give "T=0", "T=1" in the first
// case and T=0, T=1 in the second. The std::string conversion is needed because two C strings
// cannot be added.
std::string protocol_list(const atr::Decoded& d, const char* quote) {
    std::string text;
    for (size_t i = 0; i < d.protocols.size(); ++i)
        text += std::string(i ? ", " : "") + quote + "T=" + std::to_string(d.protocols[i]) + quote;
    return text;
}

// These words are the values the usage text promises for the JSON key tck, so scripts may depend
// on them. The switch has no default, which lets a compiler warn when an enumerator is added;
// Absent leaves it for the final return.
const char* tck_word(atr::Tck tck) {
    switch (tck) {
        case atr::Tck::Ok:
            return "ok";
        case atr::Tck::Bad:
            return "bad";
        case atr::Tck::Absent:
            break;
    }
    return "absent";
}

// Builds the object by hand as one line. Only problem and meaning pass through json_string, as
// free text; the rest is numbers, hexadecimal digits and fixed words. The result of atr::byte_name
// goes in unescaped too, so it must stay free of quotes and backslashes.
void show_json(std::span<const uint8_t> bytes, const atr::Decoded& d) {
    std::string hex;
    for (uint8_t b : bytes)
        hex += atr::hex_byte(b);
    // The command and the status come first, as in every object of the tool; 0 for an ATR that
    // decoded, IC_ERR_LENGTH for one that did not.
    std::string text =
        "{\"command\": \"atr\", \"status\": " + std::to_string(d.valid ? 0 : IC_ERR_LENGTH) +
        ", \"atr\": \"" + hex + "\", \"valid\": " + (d.valid ? "true" : "false");
    if (!d.valid) text += ", \"problem\": " + json_string(d.problem);
    text += ", \"convention\": ";
    // The convention is null when there is no TS or when TS itself is the problem. The second case
    // is recognised by the problem's wording, here and in show_text: a message about a bad TS has
    // to begin with "TS ", or a convention would be shown that the card never gave.
    text += !d.have_ts || d.problem.starts_with("TS ") ? "null"
            : d.inverse                                ? "\"inverse\""
                                                       : "\"direct\"";
    // Without a T0 nothing was announced, so the array stays empty whatever d.protocols holds.
    text += ", \"protocols\": [" + (d.have_t0 ? protocol_list(d, "\"") : "") + "]";
    text += ", \"interface\": [";
    for (size_t i = 0; i < d.interface.size(); ++i) {
        const atr::InterfaceByte& b = d.interface[i];
        text += std::string(i ? ", " : "") + "{\"byte\": \"" + atr::byte_name(b) +
                "\", \"value\": \"" + atr::hex_byte(b.value) +
                "\", \"meaning\": " + json_string(atr::meaning(b)) + "}";
    }
    std::string historical;
    for (uint8_t b : d.historical)
        historical += atr::hex_byte(b);
    text += "], \"historical\": \"" + historical + "\", \"tck\": \"" + tck_word(d.tck) + "\"}\n";
    emit_json_line(text);
}

// Shows as much as was decoded, so that a truncated ATR is still useful: the have_ts and have_t0
// flags guard the lines that depend on those bytes. bytes[0] is read only under have_ts, which
// therefore must be false for an empty ATR.
void show_text(std::span<const uint8_t> bytes, const atr::Decoded& d) {
    out("ATR:         %s (%s)\n", spaced_hex(bytes).c_str(),
        count_of(static_cast<int64_t>(bytes.size()), "byte", "bytes").c_str());
    if (d.have_ts && !d.problem.starts_with("TS "))
        out("convention:  %s (TS %02X)\n", d.inverse ? "inverse" : "direct", bytes[0]);
    // The count printed is the one T0 announces in its low four bits (98 announces 8), not the
    // number of bytes that arrived; the historical line below shows those.
    if (d.have_t0)
        out("T0:          0x%02X: %s; %s\n", d.t0, atr::follows_of(d.t0, 1).c_str(),
            count_of(static_cast<int64_t>(d.historical_announced), "historical byte",
                     "historical bytes")
                .c_str());
    for (const atr::InterfaceByte& b : d.interface) {
        const std::string name = atr::byte_name(b) + ":";
        // The name is padded to 12 columns and followed by a space, so values start in column 14
        // like those of the fixed labels.
        out("%-12s 0x%02X: %s\n", name.c_str(), b.value, atr::meaning(b).c_str());
    }
    if (d.have_t0) {
        out("protocols:   %s\n", protocol_list(d, "").c_str());
        if (d.historical.empty())
            out("historical:  none\n");
        else
            out("historical:  %s (\"%s\")\n", spaced_hex(d.historical).c_str(),
                printable_text(d.historical).c_str());
    }
    // A card that offers only T=0 sends no TCK. That explanation is added only to a valid ATR,
    // because in an invalid one the byte may be missing for another reason, such as truncation.
    if (d.tck == atr::Tck::Absent)
        out("TCK:         absent%s\n", d.valid ? " (only T=0 is offered)" : "");
    else
        out("TCK:         0x%02X, %s\n", d.tck_value, d.tck == atr::Tck::Ok ? "right" : "wrong");
    if (d.valid)
        out("valid:       yes\n");
    else
        out("valid:       no: %s\n", d.problem.c_str());
}

// Common end of both ways to obtain an ATR. The decoding is printed even when it is invalid; only
// the exit status then tells a script that something was wrong.
int show_atr(const Args& args, std::span<const uint8_t> bytes) {
    const atr::Decoded d = atr::parse(bytes);
    if (args.has("json"))
        show_json(bytes, d);
    else
        show_text(bytes, d);
    return d.valid ? kExitOk : kExitFailed;
}

int run_atr(const Args& args) {
    // This branch returns before the reader is opened, so decoding works with no reader attached.
    // Options that only make sense with one are refused rather than silently ignored.
    if (auto text = args.get("parse")) {
        if (args.has("port") || args.has("baud") || args.has("slot"))
            return usage_error(args,
                               "--parse decodes the ATR it is given without a reader: --port, "
                               "--baud and --slot are not taken with it");
        auto bytes = parse_hex(*text);
        if (!bytes || bytes->empty())
            return usage_error(
                args,
                "--parse needs the ATR as hexadecimal text (bytes with spaces in one "
                "quoted argument)");
        return show_atr(args, *bytes);
    }
    const auto slot = args.number("slot", 0, kLastSlot, 0);
    if (!slot) return kExitUsage;
    const int32_t icdev = open_reader(args);
    if (icdev <= 0) return kExitFailed;
    // sam_slt_reset is given no buffer size, so the array has to be large enough for the longest
    // ATR; len then tells how many of its bytes were filled.
    uint8_t atr[atr::kMaxAtr] = {};
    int16_t len = 0;
    const int16_t s = sam_slt_reset(icdev, static_cast<uint8_t>(*slot), &len, atr);
    // Closed before s is looked at, so success and failure both release the reader. The ATR is
    // already in the local array by then.
    close_reader(icdev);
    if (s != 0) {
        const std::string what = "resetting the card in slot " + std::to_string(*slot);
        return report_failure(what.c_str(), s);
    }
    return show_atr(args, {atr, static_cast<size_t>(len)});
}

// Works in a fixed order: collect and check the APDU, open the reader, reset the card if asked,
// transmit, close, print. All argument and input errors are therefore found before the card is
// touched.
int run_apdu(const Args& args) {
    const auto slot = args.number("slot", 0, kLastSlot, 0);
    if (!slot) return kExitUsage;
    // The APDU: hexadecimal words, else the raw bytes of --in FILE or of standard input (not a
    // terminal).
    std::optional<std::vector<uint8_t>> apdu;
    // Words on the command line take precedence over standard input, which is then not read. With
    // no words, no --in and a terminal as standard input, neither branch runs and apdu stays
    // unset, so the user gets the message below instead of a silent wait.
    if (!args.words().empty()) {
        if (args.has("in"))
            return usage_error(args, "give the APDU either as HEX words or with --in");
        std::string text;
        for (const std::string& word : args.words())
            text += word + " ";
        apdu = parse_hex(text);
        // Anyone on the machine can read a command line: a PIN is never taken from it. Without
        // a data field (CLA INS P1 P2 and at most Le) such a command carries none.
        constexpr size_t kHeaderAndLe = 5;
        // 00 20 00 01 has 4 bytes and passes; 00 20 00 01 04 31 32 33 34 has 9 and is refused. The
        // size test also makes reading the INS at index 1 valid, since the length limits are only
        // checked further down. The message names the command and its INS but never repeats the
        // data.
        if (apdu && apdu->size() > kHeaderAndLe)
            if (const char* name = reference_data_command((*apdu)[1]))
                return usage_error(args,
                                   "a %s APDU (INS %02X) carries a PIN or another code in its "
                                   "data, which is never taken from the command line; give the "
                                   "APDU with --in FILE or on standard input",
                                   name, (*apdu)[1]);
    } else if (args.has("in") || ::isatty(STDIN_FILENO) != 1) {
        // The limit is one byte above the largest APDU, leaving room for an input that is just too
        // long to reach the size check below and be refused with its length.
        apdu = read_input(args, kMaxApdu + 1);
        if (!apdu) return kExitUsage;
    }
    // Catches three cases at once: words that are not hexadecimal, an empty input and no input at
    // all.
    if (!apdu || apdu->empty())
        return usage_error(args,
                           "give the APDU as hexadecimal text, e.g. 'zkic apdu 00 B0 00 00 10' "
                           "(a byte is never split between words), or as bytes with --in FILE "
                           "or on standard input");
    if (apdu->size() < kMinApdu || apdu->size() > kMaxApdu)
        return usage_error(args, "an APDU has %zu to %zu bytes (this one has %zu)", kMinApdu,
                           kMaxApdu, apdu->size());

    const int32_t icdev = open_reader(args);
    if (icdev <= 0) return kExitFailed;
    const uint8_t slot_number = static_cast<uint8_t>(*slot);
    int16_t s = 0;
    // The ATR is received only because the call needs somewhere to put it, and is then dropped.
    // When the reset fails the APDU is not sent, and the reader has to be closed here because this
    // path leaves early.
    if (args.has("reset")) {
        uint8_t atr[atr::kMaxAtr] = {};
        int16_t len = 0;
        s = sam_slt_reset(icdev, slot_number, &len, atr);
        if (s != 0) {
            close_reader(icdev);
            const std::string what = "resetting the card in slot " + std::to_string(*slot);
            return report_failure(what.c_str(), s);
        }
    }
    // The whole capacity is offered to zkic_transmit, but only the first length bytes are the
    // response. Everything below must cut from length and not from answer.size().
    std::vector<uint8_t> answer(ZKIC_RESPONSE_MAX);
    int32_t length = 0;
    s = zkic_transmit(icdev, slot_number, apdu->data(), static_cast<int32_t>(apdu->size()),
                      answer.data(), static_cast<int32_t>(answer.size()), &length);
    close_reader(icdev);
    // s reports the exchange, not the card's verdict: a card that refuses the command with, say,
    // 6A 82 still gives s equal to 0 and goes on to be printed.
    if (s != 0) return report_failure("the APDU exchange", s);

    const size_t size = static_cast<size_t>(length);
    // Without this test size - 2 would wrap around, as size_t is unsigned, and the span would
    // reach far past the buffer.
    if (size < 2) {
        out("the card's response holds no status word (%zu bytes)\n", size);
        return kExitFailed;
    }
    // The status word is the last two bytes: in an 18-byte response the data are bytes 0 to 15,
    // SW1 is byte 16 and SW2 byte 17. data is a view into answer, which must stay unchanged while
    // it is used.
    const std::span<const uint8_t> data(answer.data(), size - 2);
    const uint8_t sw1 = answer[size - 2], sw2 = answer[size - 1];
    const bool ok = sw1 == 0x90 && sw2 == 0x00;
    if (args.json()) {
        // With --json, --out writes the raw bytes in addition, and the object still carries data.
        // Its status is 0 because the exchange worked; a refusal by the card shows in ok and in
        // the exit status.
        if (args.has("out") && !write_output(args, data)) return kExitFailed;
        const uint8_t sw[2] = {sw1, sw2};
        emit_json(JsonObject("apdu", 0)
                      .number("slot", *slot)
                      .hex("data", data)
                      .hex("sw", sw)
                      .text("sw_words", status_word_words(sw1, sw2))
                      .boolean("ok", ok));
        return ok ? kExitOk : kExitFailed;
    }
    if (auto path = args.get("out"); path && *path == "-") {
        // The raw bytes take standard output; the words go to standard error.
        if (!write_output(args, data)) return kExitFailed;
        std::fprintf(stderr, "data:    %s, on standard output\nstatus:  %02X %02X: %s\n",
                     count_of(static_cast<int64_t>(data.size()), "byte", "bytes").c_str(), sw1, sw2,
                     status_word_words(sw1, sw2).c_str());
        return ok ? kExitOk : kExitFailed;
    } else if (path) {
        // An empty response is written as well, so the file matches this command and does not keep
        // older content.
        if (!write_output(args, data)) return kExitFailed;
        out("data:    %s, in %s\n",
            count_of(static_cast<int64_t>(data.size()), "byte", "bytes").c_str(), path->c_str());
    } else if (data.empty()) {
        out("data:    none\n");
    } else {
        out("data:    %s\n", count_of(static_cast<int64_t>(data.size()), "byte", "bytes").c_str());
        hexdump(data);
    }
    out("status:  %02X %02X: %s\n", sw1, sw2, status_word_words(sw1, sw2).c_str());
    return ok ? kExitOk : kExitFailed;
}

// A namespace-scope object whose constructor makes the command known, so nothing here calls
// run_atr by name. The ATR arrives as the single value of --parse, hence the need to quote bytes
// with spaces; kApdu instead sets max_words to kAnyWords, since each byte may be a word of its
// own.
const Registrar kAtr({.name = "atr",
                      .summary = "reset a microprocessor card or SAM and decode its ATR",
                      .usage = kAtrUsage,
                      .run = run_atr,
                      .options = {"slot", "parse"},
                      .reader = true,
                      .json = true});

const Registrar kApdu({.name = "apdu",
                       .summary = "send one command APDU to a microprocessor card or SAM",
                       .usage = kApduUsage,
                       .run = run_apdu,
                       .flags = {"reset"},
                       .options = {"slot", "in", "out"},
                       .reader = true,
                       .max_words = kAnyWords,
                       .json = true});

}  // namespace
}  // namespace zkic::cli
