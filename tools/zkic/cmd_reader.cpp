// zkic list, info and beep: the readers attached, what a reader says about itself, its beeper.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include "cli.h"
#include "data_io.h"
#include "json.h"
#include "rates.h"
#include "status_text.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

// A failed read gives a placeholder instead of a status, so run_list and run_info can print the
// result without a check of their own.
std::string version_text(int32_t icdev) {
    uint8_t buf[18] = {};
    if (srd_ver(icdev, 18, buf) != 0) return "(no version)";
    std::string text;
    // Ends at the first zero byte or after all 18, so a reply that fills the buffer needs no
    // terminator.
    for (uint8_t b : buf) {
        if (b == 0) break;
        // Bytes outside printable ASCII (0x20 to 0x7E) become dots, which keeps control characters
        // out of the terminal and the JSON text.
        text.push_back(b >= 0x20 && b < 0x7f ? static_cast<char>(b) : '.');
    }
    return text;
}

// A reply status of 0x83 (no card) still proves that a reader is attached.
bool reader_answered(int16_t probe_status) {
    return probe_status == 0 || probe_status == IC_ERR_STATUS_83;
}

// The probing order of discovery: COM3 to COM30, then COM1 and COM2.
constexpr int32_t kOrder[] = {2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 0,  1};

// Text lines are printed port by port while the search runs; for JSON the same facts are collected
// in readers and busy and printed as one object at the end. Only readers that answered count as
// found, so a run that meets nothing but busy ports still returns kExitFailed.
int run_list(const Args& args) {
    const bool all_rates = args.has("all-rates");
    int found = 0;
    // Items of two JSON arrays, joined by commas but without the brackets, which are added when
    // the object is built.
    std::string readers, busy;
    for (int32_t index : kOrder) {
        int32_t rate = 115200;
        int32_t h = zkic_open_port(index, rate);
        // Tested before the general h <= 0 case, which skips a port without listing it.
        if (h == IC_ERR_PORT_BUSY) {
            if (!args.json())
                out("COM%-2d  index %-2d  busy (held by another program)\n", index + 1, index);
            busy += (busy.empty() ? "" : ", ") + json_string("COM" + std::to_string(index + 1));
            continue;
        }
        if (h <= 0) continue;  // no such port
        int16_t state = 0;
        // Only the status decides here; the card state that comes with it is not used.
        if (!reader_answered(get_status0(h, &state))) {
            // The handle is given up before the rate search, because chk_baud works from the port
            // index and not from this handle.
            ic_exit(h);
            if (!all_rates) continue;
            rate = chk_baud(index);
            if (rate <= 1) continue;  // no reader at any rate (or -131 without a rate)
            // Opened again at the rate just found, since version_text needs a handle that talks to
            // the reader at that rate. If this fails there is no handle to close.
            h = zkic_open_port(index, rate);
            if (h <= 0) continue;
        }
        const std::string version = version_text(h);
        if (args.json())
            readers += std::string(readers.empty() ? "" : ", ") +
                       "{\"com\": " + json_string("COM" + std::to_string(index + 1)) +
                       ", \"index\": " + std::to_string(index) +
                       ", \"id\": " + std::to_string(index + 0x11) +
                       ", \"baud\": " + std::to_string(rate) +
                       ", \"version\": " + json_string(version) + "}";
        else
            out("COM%-2d  index %-2d  id 0x%02X  %6d baud  %s\n", index + 1, index, index + 0x11,
                rate, version.c_str());
        // Handles that did not answer were closed above, so each opened port is closed before the
        // next one is tried.
        ic_exit(h);
        ++found;
    }
    if (args.json()) {
        // Finding no reader is a status in JSON too, with status_name added only then; both arrays
        // are present either way, empty as [].
        JsonObject object("list", found == 0 ? IC_ERR_NO_READER : 0);
        object.raw("readers", "[" + readers + "]").raw("busy", "[" + busy + "]");
        if (found == 0) object.text("status_name", status_label(IC_ERR_NO_READER));
        emit_json(object);
        return found == 0 ? kExitFailed : kExitOk;
    }
    if (found == 0) {
        out("no reader found%s\n", all_rates ? "" : " at 115200 baud (try --all-rates)");
        return kExitFailed;
    }
    return kExitOk;
}

// The status goes before the state: 0x83 must be tested first, as it is nonzero and would
// otherwise read as unknown. The state only counts when the status is 0.
const char* card_state_text(int16_t s, int16_t state) {
    if (s == IC_ERR_STATUS_83) return "no card (reader status 0x83)";
    if (s != 0) return "unknown";
    return state == 0 ? "no card" : "card present";
}

// Every byte brings its own leading space, so 12 AB comes out with a space in front. The labels in
// run_info rely on this and put no space before the %s.
std::string spaced(std::span<const uint8_t> bytes) {
    std::string text;
    // Room for a space, two digits and the terminating zero.
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, " %02X", v);
        text += b;
    }
    return text;
}

// Asks for one value after another and does not stop at a failure, so one unreadable value does
// not hide the others. Each value keeps its own status, which later decides whether it is printed.
// Only a reader that cannot be opened ends the command early.
int run_info(const Args& args) {
    int32_t icdev = open_reader(args);
    if (icdev <= 0) return kExitFailed;
    int32_t first_failure = 0;
    // Every failure is reported as it happens, but only the first is kept; it becomes the JSON
    // status and makes the exit status kExitFailed.
    auto failed = [&](const char* what, int16_t s) {
        report_failure(what, s);
        if (first_failure == 0) first_failure = s;
    };
    const std::string version = version_text(icdev);

    uint8_t snr[16] = {};
    const int16_t snr_status = srd_snr(icdev, 16, snr);
    if (snr_status != 0) failed("reading the serial number", snr_status);
    uint8_t code[3] = {};
    const int16_t code_status = srd_dvsc(icdev, 3, code);
    if (code_status != 0) failed("reading the device code", code_status);
    int32_t counter = 0;
    const int16_t counter_status = val_read(icdev, &counter);
    if (counter_status != 0) failed("reading the counter", counter_status);
    int16_t state = 0;
    const int16_t s = get_status(icdev, &state);
    // 0x83 is an answer (no card), so it neither counts as a failure nor changes the exit status.
    if (s != 0 && s != IC_ERR_STATUS_83) failed("reading the card state", s);
    // All values are in local variables by now, so the port is released before anything is
    // printed.
    close_reader(icdev);

    if (args.json()) {
        JsonObject result("info", first_failure);
        result.text("version", version);
        // A value that could not be read becomes null instead of the zeros its buffer started
        // with, so it cannot be taken for a real reading.
        if (snr_status == 0)
            result.hex("serial_number", snr);
        else
            result.null("serial_number");
        if (code_status == 0)
            result.hex("device_code", code);
        else
            result.null("device_code");
        if (counter_status == 0)
            result.number("counter", static_cast<uint32_t>(counter));
        else
            result.null("counter");
        // With 0x83 the card is false whatever state holds; null is kept for a status that says
        // nothing about the card.
        if (s == 0 || s == IC_ERR_STATUS_83)
            result.boolean("card", s == 0 && state != 0);
        else
            result.null("card");
        if (first_failure != 0) result.text("status_name", status_label(first_failure));
        emit_json(result);
        return first_failure ? kExitFailed : kExitOk;
    }
    out("version:       %s\n", version.c_str());
    // The text output leaves out the line of a value that could not be read; the card line is
    // always there and says unknown instead.
    if (snr_status == 0) out("serial number:%s\n", spaced(snr).c_str());
    if (code_status == 0) out("device code:  %s\n", spaced(code).c_str());
    if (counter_status == 0) out("counter:       %u\n", static_cast<unsigned>(counter));
    out("card:          %s\n", card_state_text(s, state));
    return first_failure ? kExitFailed : kExitOk;
}

int run_beep(const Args& args) {
    // The range is checked before the reader is opened, so a bad value never reaches the port. It
    // also keeps the int16_t cast below exact.
    const auto units = args.number("time", 0, 255, 10);
    if (!units) return kExitUsage;
    int32_t icdev = open_reader(args);
    if (icdev <= 0) return kExitFailed;
    int16_t s = dv_beep(icdev, static_cast<int16_t>(*units));
    // Closed before the status is looked at, so that a failed beep releases the port as well.
    close_reader(icdev);
    if (s != 0) return report_failure("beeping", s);
    // One unit is 10 ms: the default of 10 is shown as 100 ms, the largest value, 255, as 2550 ms.
    if (args.json())
        emit_json(JsonObject("beep", 0).number("ms", *units * 10));
    else
        out("beeped for %lld ms\n", static_cast<long long>(*units * 10));
    return kExitOk;
}

// Whether a reader answers on the handle (status 0, or 0x83: no card).
bool answers(int32_t handle) {
    // Needed as a place for the card state, which is then ignored.
    int16_t state = 0;
    return reader_answered(get_status0(handle, &state));
}

// zkic baud: the rate the reader answers at, found by trying each; with --set RATE the reader
// is switched to RATE and asked again there.
int run_baud(const Args& args) {
    std::optional<int32_t> target;
    if (auto text = args.get("set")) {
        auto rate = parse_number(*text, 0, kFastestRate);
        if (!rate || !is_rate(*rate))
            return usage_error(args, "--set needs one of the rates" ZKIC_TOOL_RATE_WORDS);
        target = static_cast<int32_t>(*rate);
    }
    if (!args.port_index() && !args.device())
        return usage_error(args, "name the reader's port with --port N or --device PATH");
    auto open_at = [&](int32_t rate) {
        return args.device() ? zkic_open(args.device()->c_str(), rate)
                             : zkic_open_port(*args.port_index(), rate);
    };
    // The rate it answers at: --baud when given, else the first of the search that answers.
    int32_t rate = 0;
    const int32_t given = args.baud();
    const bool searching = !args.has("baud");
    for (int32_t candidate :
         searching ? std::span<const int32_t>(kSearchRates) : std::span<const int32_t>(&given, 1)) {
        const int32_t h = open_at(candidate);
        if (h <= 0) return report_failure("opening the reader", h);
        const bool ok = answers(h);
        ic_exit(h);
        if (ok) {
            rate = candidate;
            break;
        }
    }
    if (rate == 0) {
        std::fprintf(stderr,
                     "zkic baud: no reader answered at %s \xE2\x80\x94 is it plugged in and "
                     "powered?\n",
                     searching ? "any rate" : "--baud");
        return report_failure("finding the reader's rate", IC_ERR_NO_READER);
    }
    if (target && *target != rate) {
        const int32_t h = open_at(rate);
        if (h <= 0) return report_failure("opening the reader", h);
        const int16_t s = set_baud(h, *target);
        ic_exit(h);
        if (s != 0) return report_failure("switching the reader's rate", s);
        const int32_t again = open_at(*target);
        if (again <= 0) return report_failure("opening the reader", again);
        const bool ok = answers(again);
        ic_exit(again);
        if (!ok) return report_failure("asking the reader at its new rate", IC_ERR_TIMEOUT);
        rate = *target;
    }
    if (args.json())
        emit_json(JsonObject("baud", 0)
                      .number("baud", rate)
                      .boolean("changed", target.has_value() && rate == *target));
    else if (target)
        out("the reader runs at %d baud now\n", rate);
    else
        out("%d baud\n", rate);
    return kExitOk;
}

// Unlike the other three commands here it does not set .reader: run_list opens each port itself
// and calls no open_reader.
const Registrar kList({.name = "list",
                       .summary = "list the readers attached, with port, rate and version",
                       .usage = "usage: zkic list [--all-rates]\n"
                                "\n"
                                "Probes every port in the order discovery uses (COM3 to COM30,\n"
                                "then COM1 and COM2) at 115200 baud and prints one line per\n"
                                "reader that answers: COM name, port index, reader id (index +\n"
                                "0x11, for usb_select_reader), rate and version text. Ports held\n"
                                "by another program are listed as busy.\n"
                                "\n"
                                "  --all-rates  also search every other rate on ports that do\n"
                                "               not answer at 115200 (slow: up to about 20 s\n"
                                "               per silent port)\n"
                                "\n"
                                "Exits 1 when no reader was found.\n"
                                "\n"
                                "JSON keys: command, status, readers (com, index, id, baud,\n"
                                "version of each), busy (the COM names of busy ports).\n",
                       .run = run_list,
                       .flags = {"all-rates"},
                       .json = true});

const Registrar kInfo({.name = "info",
                       .summary = "show the reader's version, serial number, device code, counter",
                       .usage = "usage: zkic info [--port N | --device PATH] [--baud B] [--json]\n"
                                "\n"
                                "Prints the reader's version text, its 16-byte serial number,\n"
                                "its 3-byte device code, its counter and whether a card is\n"
                                "inserted. Without --port or --device the reader is found by\n"
                                "discovery. Exits 1 when any of them could not be read.\n"
                                "\n"
                                "JSON keys: command, status (the first failure), version,\n"
                                "serial_number, device_code (hexadecimal text), counter, card\n"
                                "(each null when it could not be read), status_name.\n",
                       .run = run_info,
                       .reader = true,
                       .json = true});

// The range 0 to 255 and the default of 10 repeat the arguments of args.number in run_beep; change
// them together.
const Registrar kBeep(
    {.name = "beep",
     .summary = "sound the reader's beeper",
     .usage = "usage: zkic beep [--time T] [--port N | --device PATH] [--baud B]\n"
              "       [--json]\n"
              "\n"
              "Beeps for T x 10 ms (T from 0 to 255, default 10: 100 ms),\n"
              "waits until the beep is over and says so.\n"
              "\n"
              "JSON keys: command, status, ms.\n",
     .run = run_beep,
     .options = {"time"},
     .reader = true,
     .json = true});

const Registrar kBaud({.name = "baud",
                       .summary = "find the reader's rate, or switch it (--set RATE)",
                       .usage = "usage: zkic baud (--port N | --device PATH) [--baud B]\n"
                                "       [--set RATE] [--json]\n"
                                "\n"
                                "Finds the rate the reader on the port answers at, trying\n"
                                "115200, then 9600, then the other rates from the fastest down\n"
                                "(only --baud B when it is given), and prints it. A silent rate\n"
                                "costs about 2 s.\n"
                                "\n"
                                "  --set RATE   switch the reader to RATE, one of\n"
                                "              " ZKIC_TOOL_RATE_WORDS "\n"
                                "               (the reader keeps it), then ask it again at\n"
                                "               RATE; use --baud RATE from then on\n"
                                "\n"
                                "JSON keys: command, status, baud (the rate it answers at),\n"
                                "changed (whether --set switched it).\n",
                       .run = run_baud,
                       .options = {"set"},
                       .reader = true,
                       .json = true});

}  // namespace
}  // namespace zkic::cli
