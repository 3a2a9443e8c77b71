// The command script language, as pure functions over the script's text held in memory: the block
// count, the cut into blocks, the command head, the data items and the length rule. Nothing here
// touches a file or a reader except through the include source the caller gives, so the tests and
// the fuzz target run the parser on any bytes.
//
// A script is a sequence of blocks; a block is the text up to and including the next '}', and
// holds a head `name(handle, p1, p2, p3, "file/mode")` and a data part `{ items }`. Every byte
// of a script comes from outside: every loop below ends with the text, every length is checked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "script/output_file.h"

namespace zkic::script {

// The runner's own failure status (the exports' statuses are negative).
inline constexpr int16_t kRefused = 254;

// Bounds on what a script may ask for.
inline constexpr size_t kMaxScriptBytes = size_t{64} << 20;  // a script file
inline constexpr size_t kMaxBlocks = 32767;                  // the failed-block index is 16-bit
inline constexpr size_t kMaxNameChars = 20;                  // a command name
inline constexpr size_t kMaxArgumentChars = 64;              // a number argument, blanks dropped
inline constexpr size_t kMaxModeChars = 8;                   // an output file mode
inline constexpr size_t kMaxDataBytes = size_t{1} << 20;     // a block's data (> any card)
inline constexpr size_t kMaxGroupDepth = 64;                 // nested ( ... )*N groups
inline constexpr size_t kMaxIncludePath = 4095;              // an include's path (PATH_MAX - 1)
// An output file name: a file name's 255 bytes less the room its temporary file needs.
inline constexpr size_t kMaxFileNameBytes = kMaxOutputNameBytes;

// The blocks of a script: a '{' opens one, the next '}' after an open '{' closes it and counts
// one (a second '{' before that '}' changes nothing; a '}' with no '{' open counts nothing).
struct BlockCount {
    size_t blocks = 0;
    bool balanced = true;  // false: a '{' is still open at the end
    size_t open_at = 0;    // where that '{' stands (when not balanced)
};
BlockCount count_blocks(std::string_view script) noexcept;

// The next block from `from`: the text up to and including the next '}' (a '}' ends a block
// wherever it stands, also inside quotes). Moves `from` past it; nothing when no '}' is left.
std::optional<std::string_view> next_block(std::string_view script, size_t& from) noexcept;

// The command record of one block's head.
struct Head {
    std::string name;            // lower case; longer than kMaxNameChars when too_long
    bool too_long = false;       // the name had more than kMaxNameChars characters
    std::array<int32_t, 4> p{};  // p1 to p4, 0 when not given
    bool has_file = false;       // an output file was named
    std::string file;            // its name; "*" for standard output
    std::string mode = "w";      // its open mode as written (checked by the runner)
    // The head as written, for messages: the name (as above), then the handle and the
    // arguments in their order, blanks dropped, e.g. csc_4442(0, 3) or srd_4442(0, 0, 0,
    // "dump.bin/wb"). An argument of more than kMaxArgumentChars characters ends in "...".
    std::string written;
    size_t name_at = 0;   // where the name starts in the block
    size_t end = 0;       // just past the last character the head parser read
    bool closed = false;  // the parser read the head's ')' (it stops before it at a fourth
                          // argument and at an output file)
};

// Where the head's name starts in `block`: past the blanks, line ends, ';' and comment lines
// ('#' to the end of the line) before it.
size_t head_start(std::string_view block) noexcept;

// Parses the head at the start of `block`: blanks, line ends, ';' and comment lines ('#' to the
// end of the line) before the name are skipped. On failure returns nothing with the reason in
// `problem`.
std::optional<Head> parse_head(std::string_view block, std::string& problem);

// What a strict check finds wrong with a script that the runner would run all the same: `at` is
// the offset (in the text looked at) of the first character at fault.
struct Fault {
    size_t at = 0;
    std::string problem;
};

// A block's text that its run never looks at, and that a strict check refuses: anything but
// blanks between the end of the head and its ')' (a fifth argument, text after the output file),
// and anything but blanks, line ends, ';' and comment lines between the ')' and the data part's
// '{'. The second is the mark of a command written without its own { }: its head is taken with
// the data part of the next block, and the next block's head is never run.
std::optional<Fault> check_block_text(std::string_view block, const Head& head);

// The text after the last block (all of a script without blocks), which no run looks at: a
// strict check allows blanks, line ends, ';' and comment lines (with no brace in them) there.
std::optional<Fault> check_text_after_blocks(std::string_view rest);

// Where include items `<path>[offset][count]` take their bytes from.
class IncludeSource {
  public:
    virtual ~IncludeSource() = default;
    // Appends `count` bytes of `path` from `offset` to `into` (count 0: up to the end), at most
    // `limit` bytes in all; false with the reason in `problem` when the file cannot be read or
    // holds fewer bytes than asked for, or the bytes would pass `limit`.
    virtual bool append(std::string_view path, uint64_t offset, uint64_t count, size_t limit,
                        std::vector<uint8_t>& into, std::string& problem) = 0;
};

// The bytes of the block's data part (everything from its first '{' to its closing '}'), at most
// kMaxDataBytes. Empty when the part yields no byte (the block has no data). On failure returns
// false with the reason in `problem` and, when `fault_at` is given, the offset in `block` of the
// item at fault. The reason never quotes the data part (it may hold a secret value): where
// matters, the caller names `fault_at`.
bool parse_data(std::string_view block, IncludeSource& includes, std::vector<uint8_t>& data,
                std::string& problem, size_t* fault_at = nullptr);

// The length a range command uses, from its start address `s`, the data length `d` (-1: no
// data), the length argument `n` and the command's end bound `end`:
//   rest = end - s, and d = rest when there is no data;
//   n = 0: d when d != 0, else rest;  n = -1: the smaller of rest and d;  otherwise n.
int64_t length_rule(int64_t s, int64_t d, int64_t n, int64_t end) noexcept;

// Whether `mode` is an output file mode the runner opens: 'w', 'a' or 'r' followed by at most
// one '+' and at most one of 'b' and 't' (binary, text: both mean nothing here) in any order, and
// one that can write ('r' only with '+').
bool writable_mode(std::string_view mode) noexcept;

// Script text as it may be shown in a message: printable ASCII only (anything else as '?'),
// cut at 32 characters with "..." after.
std::string printable(std::string_view text);

}  // namespace zkic::script
