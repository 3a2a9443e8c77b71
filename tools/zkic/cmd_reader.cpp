// zkic list, info and beep: the readers attached, what a reader says about itself, its beeper.
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "link/serial.h"
#include "reader/services.h"
#include "tools/zkic/cli.h"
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

// The probing order of discovery: COM3 to COM30, then COM1 and COM2.
constexpr int32_t kOrder[] = {2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 0,  1};

int run_list(const Args& args) {
    const bool all_rates = args.has("all-rates");
    int found = 0;
    for (int32_t index : kOrder) {
        int32_t rate = 115200;
        int32_t h = link::open_port(index, rate);
        if (h == IC_ERR_PORT_BUSY) {
            std::printf("COM%-2d  index %-2d  busy (held by another program)\n", index + 1, index);
            continue;
        }
        if (h <= 0) continue;  // no such port
        int16_t state = 0;
        if (!reader::reader_answered(get_status0(h, &state))) {
            link::close_port(h);
            h = 0;
            if (!all_rates) continue;
            rate = chk_baud(index);
            if (rate <= 1) continue;  // no reader at any rate (or -131 without a rate)
            h = link::open_port(index, rate);
            if (h <= 0) continue;
        }
        std::printf("COM%-2d  index %-2d  id 0x%02X  %6d baud  %s\n", index + 1, index,
                    index + 0x11, rate, version_text(h).c_str());
        link::close_port(h);
        ++found;
    }
    if (found == 0) {
        std::printf("no reader found%s\n", all_rates ? "" : " at 115200 baud (try --all-rates)");
        return 1;
    }
    return 0;
}

const char* card_state_text(int16_t s, int16_t state) {
    if (s == -131) return "no card (reader status 0x83)";
    if (s != 0) return "unknown";
    return state == 0 ? "no card" : "card present";
}

int run_info(const Args& args) {
    int32_t icdev = open_reader(args);
    if (icdev <= 0) return 1;
    int failures = 0;
    std::printf("version:       %s\n", version_text(icdev).c_str());

    uint8_t snr[16] = {};
    if (int16_t s = srd_snr(icdev, 16, snr); s == 0) {
        std::printf("serial number:");
        for (uint8_t b : snr)
            std::printf(" %02X", b);
        std::printf("\n");
    } else {
        failures += report_failure("reading the serial number", s);
    }
    uint8_t code[3] = {};
    if (int16_t s = srd_dvsc(icdev, 3, code); s == 0)
        std::printf("device code:   %02X %02X %02X\n", code[0], code[1], code[2]);
    else
        failures += report_failure("reading the device code", s);
    int32_t counter = 0;
    if (int16_t s = val_read(icdev, &counter); s == 0)
        std::printf("counter:       %u\n", static_cast<unsigned>(counter));
    else
        failures += report_failure("reading the counter", s);
    int16_t state = 0;
    int16_t s = get_status(icdev, &state);
    std::printf("card:          %s\n", card_state_text(s, state));
    if (s != 0 && s != -131) failures += report_failure("reading the card state", s);
    close_reader(icdev);
    return failures ? 1 : 0;
}

int run_beep(const Args& args) {
    const long units = args.number("time", 10);
    if (!args.error().empty()) {
        std::fprintf(stderr, "zkic beep: %s\n", args.error().c_str());
        return 2;
    }
    int32_t icdev = open_reader(args);
    if (icdev <= 0) return 1;
    const long clamped = units < -32768 ? -32768 : (units > 32767 ? 32767 : units);
    int16_t s = dv_beep(icdev, static_cast<int16_t>(clamped));
    close_reader(icdev);
    return s == 0 ? 0 : report_failure("beeping", s);
}

// A namespace-scope list keeps its array for the life of the program; a braced list written
// inside the Registrar call would be gone once the registration statement ends.
const std::initializer_list<std::string_view> kListFlags = {"all-rates"};

const Registrar kList(
    {"list", "list the readers attached, with port, rate and version",
     "usage: zkic list [--all-rates]\n"
     "\n"
     "Probes every port in the order discovery uses (COM3 to COM30, then COM1 and\n"
     "COM2) at 115200 baud and prints one line per reader that answers: COM name,\n"
     "port index, reader id (index + 0x11, for usb_select_reader), rate and version\n"
     "text. Ports held by another program are listed as busy.\n"
     "\n"
     "  --all-rates  also search every other rate on ports that do not answer at\n"
     "               115200 (slow: up to about 20 s per silent port)\n"
     "\n"
     "Exits 1 when no reader was found.\n",
     run_list, kListFlags});

const Registrar kInfo({"info", "show the reader's version, serial number, device code, counter",
                       "usage: zkic info [--port N] [--baud B]\n"
                       "\n"
                       "Prints the reader's version text, its 16-byte serial number, its 3-byte\n"
                       "device code, its counter and whether a card is inserted. Without --port\n"
                       "the reader is found by discovery.\n",
                       run_info});

const Registrar kBeep({"beep",
                       "sound the reader's beeper",
                       "usage: zkic beep [--time T] [--port N] [--baud B]\n"
                       "\n"
                       "Beeps for T x 10 ms (default 10, i.e. 100 ms; negative means 20 ms,\n"
                       "above 255 means 2550 ms) and waits until the beep is over.\n",
                       run_beep,
                       {},
                       {"time"}});

}  // namespace
}  // namespace zkic::cli
