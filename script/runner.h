// The command script runner: runs a script's blocks one by one against an open reader, each as
// one call (or, for the long transfers, a few calls) of an export of include/zkic.h, with the
// block's data and its output file. See include/zkic.h (exp_dis, zkic_script_run) for the
// contract and docs/scripts.md for the language.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "script/parser.h"

namespace zkic::script {

// What one block gave: 0, an export's status, or kRefused with the reason in words.
struct Outcome {
    int16_t status = 0;
    std::string problem;  // set when the runner itself refused (kRefused)
};

// Runs the command of one parsed block: finds it in the command table (by prefix, in the table's
// order) and calls it with `data` (no data when empty) and its output file.
Outcome dispatch(int32_t icdev, const Head& head, const std::vector<uint8_t>& data);

// The names of the command table, in comparison order.
std::vector<std::string_view> command_names();

// Whether the block's name runs a command of the table; false with the reason (the one dispatch
// gives) when it names none.
bool names_a_command(const Head& head, std::string& problem);

// A wrong card code costs one of the card's attempts, and the last one locks the card for good.
// For a block whose command presents a card code that has an attempt counter (csc_4442,
// cesc_102, csc_1604b, ...): the attempts the counter shows, read from the card now with the
// family's counter function (rsct_4442, resct_102, rsct_1604b, ...). -1 for any other block,
// and when the counter cannot be read.
int32_t attempts_left(int32_t icdev, const Head& head);

// Whether the command `name` of the table presents a card code with an attempt counter.
bool counts_attempts(std::string_view name);

}  // namespace zkic::script
