// A batch's data file: CSV (RFC 4180: fields separated by commas, records by CRLF or LF, fields
// in double quotes may hold commas, line breaks and doubled quotes), UTF-8, a header row and one
// row per card. Parsed with libcsv in strict mode.
//
// The header names the columns, each NAME or NAME:TYPE, with ":secret" after either:
//   serial:hex,pin:hex:secret,holder:text,balance:number
// NAME: a letter or '_', then letters, digits or '_', at most 32 characters, each name once.
// TYPE: hex (bytes as hexadecimal digit pairs, blanks between bytes allowed), text (the cell's
// UTF-8 bytes as they stand; the default) or number (a decimal number from 0 to 2^64 - 1).
// A secret column's cells (new codes, keys) are never printed, traced, journalled or shown in
// a message: messages name a cell by its row, line and column only, for every column. A file
// with a secret column must not be readable by group or others (the load refuses it and says
// the chmod to run).
//
// Every row has as many fields as the header; a file that ends without a line break is fine. A
// UTF-8 byte-order mark at the start is dropped. Limits (each refused in words): 64 MiB of file,
// 64 columns, 4096 bytes of one cell, 1,000,000 rows, 8,000,000 cells in all (rows times
// columns: a cell takes some 40 bytes of memory however short it is, so a file of tiny cells
// would otherwise take 40 times its size).
//
// What the load decides beyond RFC 4180, each refused in words with the line:
//   - every cell is valid UTF-8 (no overlong form, no surrogate, nothing above U+10FFFF);
//   - a blank is part of its field (` pin` is no name, `"a", "b"` is malformed: a quote
//     after a blank);
//   - a line holding nothing (LF or CRLF alone) is no record and is passed over; a row of one
//     empty cell is written "";
//   - a carriage return outside quotes stands only before a line feed (or at the end of the
//     file): a CR alone ends no record;
//   - a hex cell holds digit pairs, blanks and tabs between them ("12 AB", "12ab"; not "1 2");
//     a number cell holds decimal digits, blanks and tabs around them;
//   - the file holds a header and at least one row;
//   - a file with a secret column is refused as soon as its header is read when its mode lets
//     group or others read it (mode & 044);
//   - the path names a regular file (a symbolic link to one is fine); a FIFO or a directory is
//     refused without waiting on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zkic::batch {

inline constexpr size_t kMaxDataFileBytes = size_t{64} << 20;
inline constexpr size_t kMaxColumns = 64;
inline constexpr size_t kMaxCellBytes = 4096;
inline constexpr size_t kMaxRows = 1'000'000;
inline constexpr size_t kMaxCells = 8'000'000;
inline constexpr size_t kMaxColumnName = 32;

// Whether `name` is a column name: a letter or '_', then letters, digits or '_', at most 32
// characters.
bool is_column_name(std::string_view name);

enum class ColumnType { Hex, Text, Number };

struct Column {
    std::string name;
    ColumnType type = ColumnType::Text;
    bool secret = false;
};

// One cell, decoded: the bytes of a hex or text cell; the value of a number cell (its bytes then
// hold the decimal digits as written, without leading blanks).
struct Cell {
    std::string bytes;
    uint64_t number = 0;
};

class DataFile {
  public:
    // Reads and checks `path`. On a refusal returns nothing and sets `error` to one line in
    // words ("cards.csv line 14 (row 13), column pin: not hexadecimal"), never a cell's value.
    static std::optional<DataFile> load(const std::string& path, std::string& error);

    DataFile(DataFile&&) noexcept;
    DataFile& operator=(DataFile&&) noexcept;
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;
    // Overwrites the cells of secret columns before their memory is given back.
    ~DataFile();

    const std::string& path() const { return path_; }
    const std::vector<Column>& columns() const { return columns_; }
    std::optional<size_t> column_named(std::string_view name) const;
    bool has_secrets() const;
    // Rows are numbered from 1 in messages and in the journal; these take an index from 0.
    size_t rows() const { return lines_.size(); }
    const Cell& cell(size_t row_index, size_t column) const;
    // The file line (from 1) the row starts on.
    int32_t line_of(size_t row_index) const { return lines_[row_index]; }
    // What names the row to an operator: the first non-secret column's cell (a hex cell as its
    // hexadecimal digits), at most 40 characters, anything but printable ASCII as '?'; "" when
    // every column is secret.
    std::string label(size_t row_index) const;
    // A 16-digit hexadecimal fingerprint of the header and of every non-secret cell (never of a
    // secret one): tells a journal that the data file it was made from has changed.
    std::string fingerprint() const;

  private:
    DataFile() = default;
    friend class DataLoader;
    // Overwrites every cell of a secret column.
    void wipe_secrets();
    std::string path_;
    std::vector<Column> columns_;
    // Row by row, columns_.size() cells each. A deque never moves its elements as it grows, so
    // no copy of a secret cell is left in memory given back.
    std::deque<Cell> cells_;
    std::vector<int32_t> lines_;
};

}  // namespace zkic::batch
