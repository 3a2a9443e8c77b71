// zkic status: the card state of the reader.
#include <cstdio>

#include "reader/services.h"
#include "tools/zkic/cli.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

const char* state_in_words(int16_t state) {
    switch (state) {
        case 0:
            return "no card";
        case 1:
            return "card present";
        case 2:
            return "card present in slot 1";
        default:
            return "cards present in slots 0 and 1";
    }
}

int run_status(const Args& args) {
    int32_t icdev = open_reader(args);
    if (icdev <= 0) return 1;
    int16_t state = 0;
    int16_t s = get_status(icdev, &state);
    close_reader(icdev);
    if (s == -131) {
        std::printf("no card (the reader reports status 0x83)\n");
        return 0;
    }
    if (s != 0) return report_failure("reading the card state", s);
    std::printf("%s\n", state_in_words(state));
    return 0;
}

const Registrar kStatus(
    {"status", "show whether a card is in the reader",
     "usage: zkic status [--port N] [--baud B]\n"
     "\n"
     "Asks the reader for its card state and prints it in words: 'no card',\n"
     "'card present', ... Exits 1 with the status code's name and meaning when\n"
     "the reader cannot be reached or does not answer.\n",
     run_status});

}  // namespace
}  // namespace zkic::cli
