// A batch's script: the script runner's language (zkic_script_run_text), with placeholders for
// the values of one data row in the data parts of its blocks:
//   $[NAME]        the cell's bytes (a hex or text column)
//   $[NAME:be4]    a number column as 1 to 8 bytes, most significant first (be1 .. be8)
//   $[NAME:le2]    the same, least significant first (le1 .. le8)
//   $[NAME:dec]    a number column as its decimal digits (text)
// A placeholder stands between the '{' and the '}' of a block, outside quotes (inside quotes
// "$[x]" is text, as it always was). '$' followed by '[' outside quotes has no meaning in a data
// part for the runner (it skips both), and the runner's block count never sees one (it holds no
// brace), so a script without placeholders runs exactly as zkic run runs it.
// Each placeholder becomes the bytes as 0xNN items on the same line, so the runner's line numbers
// stay those of the file.
//
// The scan follows the runner's blocks: a '{' opens a block, the next '}' closes it (a second '{'
// inside changes nothing, and a '}' ends the block even inside quotes). Within a data part a '"'
// or '\'' opens a text up to the same quote, and a '<' an include's file name up to '>'. Refused,
// each with its script line: a placeholder outside a data part (in a head, a comment or between
// blocks: only data parts take values) or in an include's file name; a '$[' without its ']' on
// the same line; a name or form that is malformed or names no column; more than
// kMaxPlaceholders placeholders; a script that, filled in with the longest cells of the data
// file, would pass the runner's 64 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/data_file.h"

namespace zkic::batch {

inline constexpr size_t kMaxScriptBytes = size_t{64} << 20;  // the runner's limit, filled in too
inline constexpr size_t kMaxPlaceholders = 65536;

enum class Form { Bytes, BigEndian, LittleEndian, Decimal };

struct Placeholder {
    size_t offset = 0;  // in the script text: the '$'
    size_t length = 0;  // up to and including the ']'
    size_t column = 0;  // in the data file
    Form form = Form::Bytes;
    int width = 0;      // bytes of BigEndian and LittleEndian
    int32_t line = 0;   // from 1
    int32_t block = 0;  // the block's index from 0
};

class JobScript {
  public:
    // Reads `path` (at most 64 MiB) and checks it against `data`: every placeholder names a
    // column, a number column has a form and only a number column has one, every row's number
    // fits its widths; then the script with the first row filled in passes the runner's strict
    // check (ZKIC_SCRIPT_CHECK_ONLY). `error`: one line, with the script line, never a value.
    static std::optional<JobScript> load(const std::string& path, const DataFile& data,
                                         std::string& error);

    // The script for row `row_index` into `out` (replaced): each placeholder becomes " 0xNN"
    // for each of its bytes, then one blank that keeps the item after it apart ("$[a]12" is the
    // cell's bytes, then the byte 12); a cell of no bytes leaves the blank alone. `out` is sized
    // once (what it held is wiped first when it must grow). The caller overwrites it (wipe())
    // once the row has run when the job has secrets.
    void fill(const DataFile& data, size_t row_index, std::string& out) const;
    // Whether block `block` (from 0) carries a value of a secret column.
    bool block_has_secret(const DataFile& data, int32_t block) const;
    const std::string& text() const { return text_; }
    const std::vector<Placeholder>& placeholders() const { return placeholders_; }
    // The script's blocks, as the runner counts them.
    int32_t blocks() const { return blocks_; }
    // 16 hexadecimal digits: the script's text (it holds no values).
    std::string fingerprint() const;

  private:
    std::string text_;
    std::vector<Placeholder> placeholders_;
    int32_t blocks_ = 0;
};

// Overwrites a string that held secret values, then empties it.
void wipe(std::string& text);

// The one fingerprint of the batch layer: 64-bit FNV-1a of `bytes` as 16 hexadecimal digits.
std::string fingerprint_of(std::string_view bytes);

}  // namespace zkic::batch
