// zkic list, info and beep: the readers attached, what a reader says about itself, its beeper.
#include <string>

#include "cli.h"
#include "data_io.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

std::string version_text(int32_t icdev) {
    uint8_t buf[18] = {};
    if (srd_ver(icdev, 18, buf) != 0) return "(no version)";
    std::string text;
    for (uint8_t b : buf) {
        if (b == 0) break;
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

int run_list(const Args& args) {
    const bool all_rates = args.has("all-rates");
    int found = 0;
    for (int32_t index : kOrder) {
        int32_t rate = 115200;
        int32_t h = zkic_open_port(index, rate);
        if (h == IC_ERR_PORT_BUSY) {
            out("COM%-2d  index %-2d  busy (held by another program)\n", index + 1, index);
            continue;
        }
        if (h <= 0) continue;  // no such port
        int16_t state = 0;
        if (!reader_answered(get_status0(h, &state))) {
            ic_exit(h);
            if (!all_rates) continue;
            rate = chk_baud(index);
            if (rate <= 1) continue;  // no reader at any rate (or -131 without a rate)
            h = zkic_open_port(index, rate);
            if (h <= 0) continue;
        }
        out("COM%-2d  index %-2d  id 0x%02X  %6d baud  %s\n", index + 1, index, index + 0x11, rate,
            version_text(h).c_str());
        ic_exit(h);
        ++found;
    }
    if (found == 0) {
        out("no reader found%s\n", all_rates ? "" : " at 115200 baud (try --all-rates)");
        return kExitFailed;
    }
    return kExitOk;
}

const char* card_state_text(int16_t s, int16_t state) {
    if (s == IC_ERR_STATUS_83) return "no card (reader status 0x83)";
    if (s != 0) return "unknown";
    return state == 0 ? "no card" : "card present";
}

int run_info(const Args& args) {
    int32_t icdev = open_reader(args);
    if (icdev <= 0) return kExitFailed;
    int failures = 0;
    out("version:       %s\n", version_text(icdev).c_str());

    uint8_t snr[16] = {};
    if (int16_t s = srd_snr(icdev, 16, snr); s == 0) {
        out("serial number:");
        for (uint8_t b : snr)
            out(" %02X", b);
        out("\n");
    } else {
        failures += report_failure("reading the serial number", s);
    }
    uint8_t code[3] = {};
    if (int16_t s = srd_dvsc(icdev, 3, code); s == 0)
        out("device code:   %02X %02X %02X\n", code[0], code[1], code[2]);
    else
        failures += report_failure("reading the device code", s);
    int32_t counter = 0;
    if (int16_t s = val_read(icdev, &counter); s == 0)
        out("counter:       %u\n", static_cast<unsigned>(counter));
    else
        failures += report_failure("reading the counter", s);
    int16_t state = 0;
    int16_t s = get_status(icdev, &state);
    out("card:          %s\n", card_state_text(s, state));
    if (s != 0 && s != IC_ERR_STATUS_83) failures += report_failure("reading the card state", s);
    close_reader(icdev);
    return failures ? kExitFailed : kExitOk;
}

int run_beep(const Args& args) {
    const auto units = args.number("time", 0, 255, 10);
    if (!units) return kExitUsage;
    int32_t icdev = open_reader(args);
    if (icdev <= 0) return kExitFailed;
    int16_t s = dv_beep(icdev, static_cast<int16_t>(*units));
    close_reader(icdev);
    if (s != 0) return report_failure("beeping", s);
    out("beeped for %lld ms\n", static_cast<long long>(*units * 10));
    return kExitOk;
}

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
                                "Exits 1 when no reader was found.\n",
                       .run = run_list,
                       .flags = {"all-rates"}});

const Registrar kInfo({.name = "info",
                       .summary = "show the reader's version, serial number, device code, counter",
                       .usage = "usage: zkic info [--port N] [--baud B]\n"
                                "\n"
                                "Prints the reader's version text, its 16-byte serial number,\n"
                                "its 3-byte device code, its counter and whether a card is\n"
                                "inserted. Without --port the reader is found by discovery.\n"
                                "Exits 1 when any of them could not be read.\n",
                       .run = run_info,
                       .reader = true});

const Registrar kBeep({.name = "beep",
                       .summary = "sound the reader's beeper",
                       .usage = "usage: zkic beep [--time T] [--port N] [--baud B]\n"
                                "\n"
                                "Beeps for T x 10 ms (T from 0 to 255, default 10: 100 ms),\n"
                                "waits until the beep is over and says so.\n",
                       .run = run_beep,
                       .options = {"time"},
                       .reader = true});

}  // namespace
}  // namespace zkic::cli
