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
    // Set when the runner itself refused (kRefused), and when a read-back found the card without
    // what the block wrote (IC_ERR_WRITE) or could not be made (the read's status). Never a byte
    // of the block's data or of what the card gave back.
    std::string problem;
    bool verified = false;  // the block's writes were read back and matched
};

// What becomes of a write block that has a read counterpart in the command table (every other
// block runs as it always does, except with Verify::only).
enum class Verify {
    none,         // written, not read back
    after_write,  // written, then read back and compared (ZKIC_SCRIPT_VERIFY)
    only,         // not written: read back and compared with what it would write; every other
                  // block is skipped, not run (ZKIC_SCRIPT_VERIFY_ONLY)
};

// Runs the command of one parsed block: finds it in the command table (by prefix, in the table's
// order) and calls it with `data` (no data when empty) and its output file.
Outcome dispatch(int32_t icdev, const Head& head, const std::vector<uint8_t>& data,
                 Verify verify = Verify::none);

// Whether the command `name` of the table is a write that ZKIC_SCRIPT_VERIFY reads back, and
// whether ZKIC_SCRIPT_VERIFY_ONLY reads it back without writing (a code write needs its code
// presented first, so VERIFY_ONLY skips it).
bool is_verified(std::string_view name);
bool is_verified_in_place(std::string_view name);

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
