// zkic status: the card state of the reader.
#include "cli.h"
#include "data_io.h"
#include "json.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

// 3 and any other number not listed end up in the default, so every state has words.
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

// Closes the reader before judging the answer, so the port is released on failure too. An empty
// reader is a normal result and returns kExitOk; a caller that needs to know whether a card is in
// must read the words or the JSON card key, not the exit status.
int run_status(const Args& args) {
    int32_t icdev = open_reader(args);
    if (icdev <= 0) return kExitFailed;
    int16_t state = 0;
    int16_t s = get_status(icdev, &state);
    close_reader(icdev);
    if (s != 0 && s != IC_ERR_STATUS_83) return report_failure("reading the card state", s);
    // Makes the JSON values agree whatever get_status left in state: card false, state 0, words no
    // card.
    if (s == IC_ERR_STATUS_83) state = 0;
    // Any nonzero state counts as a card, in either slot. status_83 tells a 0x83 reply from a
    // plain state of 0, which otherwise look the same.
    if (args.json())
        emit_json(JsonObject("status", 0)
                      .boolean("card", state != 0)
                      .number("state", state)
                      .text("words", state_in_words(state))
                      .boolean("status_83", s == IC_ERR_STATUS_83));
    else if (s == IC_ERR_STATUS_83)
        out("no card (the reader reports status 0x83)\n");
    else
        out("%s\n", state_in_words(state));
    return kExitOk;
}

// The state numbers in this text have to match the cases in state_in_words.
const Registrar kStatus({.name = "status",
                         .summary = "show whether a card is in the reader",
                         .usage = "usage: zkic status [--port N | --device PATH] [--baud B]\n"
                                  "       [--json]\n"
                                  "\n"
                                  "Asks the reader for its card state and prints it in words: 'no\n"
                                  "card', 'card present', ... Exits 1 with the status code's name\n"
                                  "and meaning when the reader cannot be reached or does not\n"
                                  "answer.\n"
                                  "\n"
                                  "JSON keys: command, status, card (true when one is in),\n"
                                  "state (the reader's number: 0 none, 1 card, 2 slot 1, 3\n"
                                  "both), words, status_83 (the reader said 0x83: no card).\n",
                         .run = run_status,
                         .reader = true,
                         .json = true});

}  // namespace
}  // namespace zkic::cli
