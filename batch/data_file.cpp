/*
 * Turns a CSV file into decoded, checked cells held in memory and answers lookups on them.
 * DataFile::load reads the bytes, has a DataLoader feed them to libcsv in pieces, and wipes them
 * once parsing ends, passed or refused. libcsv calls back for each field and record, and these
 * callbacks fill first the columns, then the cells and line numbers. A callback cannot hand libcsv
 * a failure, so the first refusal stays in the shared error string, which the later steps look at
 * before going on. Cells lie row after row in one sequence, so lookup and wiping both rest on the
 * column count the header fixed.
 */
#include "batch/data_file.h"

#include <csv.h>
#include <malloc.h>
#include <sys/stat.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "batch/job_script.h"
#include "batch/support.h"

namespace zkic::batch {

namespace {

// libcsv collects a field in one buffer that grows by this much at a time, when it is full: a
// cell within its limit never makes it grow past one block, so a larger buffer means a cell past
// the limit. The file is fed at most kPiece bytes at a time and the buffer looked at after each
// piece, so it grows by one block at most before the load stops (libcsv grows it by a fixed
// block: an unbounded field would cost quadratic copying).
constexpr size_t kFieldBlock = 2 * kMaxCellBytes;
constexpr size_t kPiece = kMaxCellBytes;
// With 4096 bytes a cell, a block is 8192 and a piece 4096. A cell of 5000 bytes still fits the
// first block and is refused by its size in field(); one past 8192 makes the buffer grow, which
// feed() sees before the field has even ended.
static_assert(kMaxCellBytes < kFieldBlock && kPiece <= kFieldBlock);

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// libcsv's buffer holds every cell's bytes on its way through, secret ones too: its memory is
// overwritten before it is given back, when it moves and at the end.
void* wiping_realloc(void* old, size_t size) {
    // A new block each time, since the plain realloc may move the data and free the old block
    // unwiped. When malloc fails the old block stays as it was, as realloc's contract has it.
    void* fresh = std::malloc(size);
    if (!fresh || !old) return fresh;
    // The usable size can exceed what was asked for; copying and wiping go by it because the
    // requested size is not kept anywhere. The min() below matters when the block shrinks.
    const size_t had = malloc_usable_size(old);
    std::memcpy(fresh, old, std::min(had, size));
    // Unlike memset, explicit_bzero is not optimised away although the memory is freed right
    // after.
    explicit_bzero(old, had);
    std::free(old);
    return fresh;
}

void wiping_free(void* memory) {
    if (!memory) return;
    explicit_bzero(memory, malloc_usable_size(memory));
    std::free(memory);
}

// A blank is part of its field: nothing is trimmed.
int no_blank(unsigned char) {
    return 0;
}

// Owns one libcsv parser and its field buffer. It cannot be copied: two copies would hold the same
// buffer and free it twice.
class CsvParser {
  public:
    CsvParser() {
        // CSV_STRICT makes a misplaced quote an error instead of data; CSV_STRICT_FINI makes
        // csv_fini fail when a quoted field is still open at the end.
        ok_ = csv_init(&parser_, CSV_STRICT | CSV_STRICT_FINI) == 0;
        // The setters follow csv_init, which puts the defaults back, and come before the first
        // byte is parsed, so that the buffer is allocated, moved and freed by this matching pair
        // alone.
        csv_set_realloc_func(&parser_, wiping_realloc);
        csv_set_free_func(&parser_, wiping_free);
        // By default libcsv drops spaces and tabs around an unquoted field. Text cells keep them;
        // the hex and number decoders pass over them on their own.
        csv_set_space_func(&parser_, no_blank);
        csv_set_blk_size(&parser_, kFieldBlock);
    }
    CsvParser(const CsvParser&) = delete;
    CsvParser& operator=(const CsvParser&) = delete;
    ~CsvParser() { csv_free(&parser_); }
    bool ok() const { return ok_; }
    csv_parser* get() { return &parser_; }

  private:
    csv_parser parser_{};
    bool ok_ = false;
};

// Line breaks do not count, so a quoted hex or number cell with a line break in it is refused.
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Strict UTF-8: no overlong form, no surrogate, nothing above U+10FFFF, no sequence cut short.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char lead = static_cast<unsigned char>(s[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        // `least` is the smallest code point that needs this many bytes; anything below it is an
        // overlong form. C0 80 decodes to 0, under 0x80, and is refused.
        uint32_t point = 0, least = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, point = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, point = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, point = lead & 0x07, least = 0x10000;
        } else {
            // A continuation byte (80 to BF) with no lead before it, or F8 and above.
            return false;
        }
        // Must come before the loop, which reads s[i + 1] to s[i + length - 1] without looking at
        // the size.
        if (s.size() - i < length) return false;
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = point << 6 | (next & 0x3F);
        }
        // The surrogate test works on the decoded value: ED A0 80 gives 0xD800, which passes the
        // length test and is refused here.
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// These words go into the fingerprint: changing one changes the fingerprint of each file that has
// a column of that type.
const char* type_name(ColumnType type) {
    switch (type) {
        case ColumnType::Hex:
            return "hex";
        case ColumnType::Number:
            return "number";
        case ColumnType::Text:
            break;
    }
    return "text";
}

std::optional<ColumnType> type_named(std::string_view name) {
    if (name == "hex") return ColumnType::Hex;
    if (name == "text") return ColumnType::Text;
    if (name == "number") return ColumnType::Number;
    return std::nullopt;
}

// The path as one word of a shell command line.
std::string shell_word(const std::string& path) {
    const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
        return is_letter(c) || (c >= '0' && c <= '9') || std::strchr("./-+,:@%=", c);
    });
    if (plain) return path;
    // Inside single quotes the shell takes everything literally except the quote itself, so each
    // one closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (char c : path)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

bool is_column_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxColumnName || !is_letter(name[0])) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return is_letter(c) || (c >= '0' && c <= '9'); });
}

// Turns the records libcsv finds into the header and the cells of a DataFile, checking each as it
// comes; the first fault is kept in `error` and everything after it is passed over.
class DataLoader {
  public:
    DataLoader(DataFile& file, mode_t mode, std::string& error)
        : file_(file), mode_(mode), error_(error) {}

    // Feeds each CR or LF alone and the text between them in runs of at most kPiece bytes. A
    // callback that ends a record can then be tied to one line-break byte, and line_ is right
    // whenever a callback builds a message.
    bool parse(std::string_view text) {
        if (!parser_.ok()) return refuse(file_.path_ + ": cannot set up the CSV parser");
        // Left in, the mark would become part of the first column's name and have it refused.
        if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
            text.remove_prefix(kByteOrderMark.size());
        size_t at = 0;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '\r' || c == '\n') {
                // A record's end, a line of nothing, or a line break inside quotes: which one
                // only libcsv knows, and tells by ending a record or not.
                const bool was_open = record_open_;
                // Cleared so that after the feed it tells whether this very byte ended a record.
                // The open flag is saved first because record() resets it.
                ended_ = false;
                if (!feed(text.substr(at, 1))) return false;
                // With no record open the break is an empty line; with one open that just ended,
                // it is the record's end. Open and not ended means the break belongs to a quoted
                // field.
                const bool outside_quotes = !was_open || ended_;
                // A CR as the last byte of the file passes. For CRLF the CR already ends the
                // record, and the LF is then fed with none open, which libcsv passes over.
                if (c == '\r' && outside_quotes && at + 1 < text.size() && text[at + 1] != '\n')
                    return refuse(file_.path_ + " line " + std::to_string(line_) +
                                  ": a carriage return outside quotes is not followed by a line "
                                  "feed (a record ends with CRLF or LF)");
                // Only LF counts, so CRLF is one line, and only after the feed, so a fault found
                // at the break names the line it ends.
                if (c == '\n') ++line_;
                ++at;
                continue;
            }
            const size_t stop = std::min(text.size(), at + kPiece);
            size_t end = at;
            while (end < stop && text[end] != '\r' && text[end] != '\n')
                ++end;
            if (!record_open_) {
                record_open_ = true;
                record_line_ = line_;
            }
            if (!feed(text.substr(at, end - at))) return false;
            at = end;
        }
        // Ends a last record that has no line break after it, so the callbacks may run here once
        // more and refuse; hence the look at `error` in this test and in the next line.
        if (csv_fini(parser_.get(), on_field, on_record, this) != 0 && error_.empty())
            return refuse(where(record_line_) + ": a quoted field is never closed");
        if (!error_.empty()) return false;
        // Also reached when the file holds nothing but empty lines or a byte-order mark.
        if (!header_done_) return refuse(file_.path_ + ": no header row (the file is empty)");
        if (file_.lines_.empty()) return refuse(file_.path_ + ": no row after the header");
        return true;
    }

  private:
    static void on_field(void* bytes, size_t length, void* self) {
        static_cast<DataLoader*>(self)->field(
            std::string_view(static_cast<const char*>(bytes), bytes ? length : 0));
    }
    static void on_record(int, void* self) { static_cast<DataLoader*>(self)->record(); }

    // Returns false whatever happens, so a caller can refuse and leave in one statement; a later
    // fault does not replace the first.
    bool refuse(std::string why) {
        if (error_.empty()) error_ = std::move(why);
        return false;
    }

    // "cards.csv line 14 (row 13)", "cards.csv line 1 (the header)": the record being read.
    std::string where(int32_t line) const {
        std::string at = file_.path_ + " line " + std::to_string(line);
        if (!header_done_) return at + " (the header)";
        // A row enters lines_ only when it is complete, so the row being read is one further: 12
        // finished rows make this row 13.
        return at + " (row " + std::to_string(file_.lines_.size() + 1) + ")";
    }

    // While the header is read a column goes by its number, as its name may not be valid yet.
    // Afterwards `index` must be below the column count; callers check that first.
    std::string where_column(size_t index) const {
        if (!header_done_) return where(record_line_) + ", column " + std::to_string(index + 1);
        return where(record_line_) + ", column " + file_.columns_[index].name;
    }

    bool feed(std::string_view piece) {
        const size_t used =
            csv_parse(parser_.get(), piece.data(), piece.size(), on_field, on_record, this);
        // Comes before the count of bytes used: a callback may have refused while libcsv went on
        // to take the whole piece.
        if (!error_.empty()) return false;
        if (used != piece.size()) {
            if (csv_error(parser_.get()) == CSV_EPARSE)
                return refuse(where(line_) +
                              ": not valid CSV: a quote inside a field that does not start with "
                              "one, or something other than a comma or a line end after a "
                              "closing quote");
            return refuse(where(line_) + ": the CSV parser ran out of memory");
        }
        if (csv_get_buffer_size(parser_.get()) > kFieldBlock) {
            // fields_ counts finished fields, so it is also the index of the one still being
            // collected. An oversized field that did finish was already refused by field() or
            // header_field().
            const size_t index = fields_;
            if (header_done_ && index >= file_.columns_.size())
                return refuse(where(record_line_) + ": more fields than the header's " +
                              std::to_string(file_.columns_.size()));
            return refuse(where_column(index) + ": longer than " + std::to_string(kMaxCellBytes) +
                          " bytes");
        }
        return true;
    }

    void field(std::string_view raw) {
        // libcsv keeps calling for the rest of the piece after a refusal.
        if (!error_.empty()) return;
        const size_t index = fields_++;
        if (!header_done_) {
            header_field(index, raw);
            return;
        }
        const size_t columns = file_.columns_.size();
        // Guards the columns_[index] lookups below and keeps surplus cells out of the sequence.
        if (index >= columns) {
            refuse(where(record_line_) + ": more fields than the header's " +
                   std::to_string(columns));
            return;
        }
        if (raw.size() > kMaxCellBytes) {
            refuse(where_column(index) + ": longer than " + std::to_string(kMaxCellBytes) +
                   " bytes");
            return;
        }
        if (!valid_utf8(raw)) {
            refuse(where_column(index) + ": not valid UTF-8");
            return;
        }
        if (file_.cells_.size() >= kMaxCells) {
            refuse(where(record_line_) + ": more than " + std::to_string(kMaxCells) +
                   " cells (rows times columns)");
            return;
        }
        // The cell is created in the deque and decoded in place. If decoding refuses, the partly
        // filled cell stays there and is wiped along with the DataFile.
        Cell& cell = file_.cells_.emplace_back();
        switch (file_.columns_[index].type) {
            case ColumnType::Hex:
                if (!decode_hex(raw, cell))
                    refuse(where_column(index) + ": not hexadecimal digit pairs");
                break;
            case ColumnType::Number:
                decode_number(raw, cell, index);
                break;
            case ColumnType::Text:
                cell.bytes.assign(raw);
                break;
        }
    }

    // Into the cell's own string, sized once: no copy of a secret value is left behind.
    static bool decode_hex(std::string_view raw, Cell& cell) {
        // Half the text's length is the most bytes it can give, so push_back does not reallocate
        // and leave secret bytes in a freed block.
        cell.bytes.reserve(raw.size() / 2);
        size_t i = 0;
        while (i < raw.size()) {
            if (is_blank(raw[i])) {
                ++i;
                continue;
            }
            // Blanks are passed over only between pairs. "12 AB" gives the bytes 12 and AB; "1 2"
            // fails because the blank is no digit, and "123" fails here with one digit left. An
            // empty cell gives no bytes and passes.
            if (i + 1 >= raw.size()) return false;
            const int high = hex_value(raw[i]), low = hex_value(raw[i + 1]);
            if (high < 0 || low < 0) return false;
            cell.bytes.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        }
        return true;
    }

    void decode_number(std::string_view raw, Cell& cell, size_t index) {
        size_t begin = 0, end = raw.size();
        while (begin < end && is_blank(raw[begin]))
            ++begin;
        while (end > begin && is_blank(raw[end - 1]))
            --end;
        const std::string_view digits = raw.substr(begin, end - begin);
        if (digits.empty()) {
            refuse(where_column(index) + ": not a decimal number");
            return;
        }
        constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
        uint64_t value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') {
                refuse(where_column(index) + ": not a decimal number");
                return;
            }
            const uint64_t digit = static_cast<uint64_t>(c - '0');
            // Tests before multiplying, as the product could wrap. For 18446744073709551615 the
            // last step has value 1844674407370955161 and digit 5, limit (kMax - 5) / 10 =
            // 1844674407370955161, so it passes; a last digit of 6 lowers the limit by one and is
            // refused.
            if (value > (kMax - digit) / 10) {
                refuse(where_column(index) + ": a number above " + std::to_string(kMax));
                return;
            }
            value = value * 10 + digit;
        }
        // Leading zeros stay in the bytes: "007" gives bytes "007" and number 7.
        cell.bytes.assign(digits);
        cell.number = value;
    }

    // NAME, NAME:TYPE, NAME:secret or NAME:TYPE:secret. The cell's text is never shown: a file
    // without its header would have a card's values here.
    void header_field(size_t index, std::string_view raw) {
        if (index >= kMaxColumns) {
            refuse(where(record_line_) + ": more than " + std::to_string(kMaxColumns) + " columns");
            return;
        }
        std::vector<std::string_view> parts;
        size_t from = 0;
        for (;;) {
            const size_t colon = raw.find(':', from);
            parts.push_back(
                raw.substr(from, colon == std::string_view::npos ? colon : colon - from));
            // Four parts are enough to know there are too many. A trailing colon, as in "pin:",
            // gives an empty second part, which is refused as an unknown type.
            if (colon == std::string_view::npos || parts.size() > 3) break;
            from = colon + 1;
        }
        // Checked before the name is put in any message; until then a refusal gives only the
        // column's number.
        if (!is_column_name(parts[0])) {
            refuse(where_column(index) +
                   ": no column name (a letter or '_', then letters, digits or '_', at most " +
                   std::to_string(kMaxColumnName) + " characters)");
            return;
        }
        Column column;
        column.name.assign(parts[0]);
        const std::string named = where_column(index) + " (" + column.name + ")";
        if (parts.size() > 3 || (parts.size() == 3 && parts[2] != "secret")) {
            refuse(named + ": not NAME, NAME:TYPE, NAME:secret or NAME:TYPE:secret");
            return;
        }
        if (parts.size() >= 2) {
            // "secret" is tried before the type names, so "pin:secret" is a secret column of the
            // default type, text.
            if (parts.size() == 2 && parts[1] == "secret") {
                column.secret = true;
            } else if (const auto type = type_named(parts[1])) {
                column.type = *type;
                column.secret = parts.size() == 3;
            } else {
                refuse(named + ": an unknown type (the types are hex, text and number)");
                return;
            }
        }
        if (const auto earlier = file_.column_named(column.name)) {
            refuse(named + ": the name stands in column " + std::to_string(*earlier + 1) + " too");
            return;
        }
        file_.columns_.push_back(std::move(column));
    }

    // Closes the record and makes ready for the next. The first one is the header; after it
    // columns_ no longer changes, and fields are decoded as cells.
    void record() {
        if (!error_.empty()) return;
        ended_ = true;
        record_open_ = false;
        const size_t fields = fields_;
        fields_ = 0;
        if (!header_done_) {
            header_done_ = true;
            // Done here so that a refused file has none of its rows decoded.
            check_permissions();
            return;
        }
        // Only a short row gets here, as field() has already refused a surplus one. Letting it
        // pass would shift each later cell into the wrong column.
        if (fields != file_.columns_.size()) {
            refuse(where(record_line_) + ": " + std::to_string(fields) +
                   (fields == 1 ? " field" : " fields") + ", the header has " +
                   std::to_string(file_.columns_.size()));
            return;
        }
        if (file_.lines_.size() >= kMaxRows) {
            refuse(where(record_line_) + ": more than " + std::to_string(kMaxRows) + " rows");
            return;
        }
        // One entry per complete row; the size of lines_ is the row count.
        file_.lines_.push_back(record_line_);
    }

    void check_permissions() {
        // 040 is read by the group, 004 read by others. Mode 0640 gives "its group", 0604 "others"
        // and 0644 both; 0600 returns here.
        if ((mode_ & 044) == 0) return;
        const auto secret = std::find_if(file_.columns_.begin(), file_.columns_.end(),
                                         [](const Column& c) { return c.secret; });
        if (secret == file_.columns_.end()) return;
        const char* who = (mode_ & 004) == 0   ? "its group"
                          : (mode_ & 040) == 0 ? "others"
                                               : "its group and others";
        refuse(file_.path_ + " holds the secret column " + secret->name + " and " + who +
               " may read it: run chmod 600 " + shell_word(file_.path_));
    }

    DataFile& file_;
    const mode_t mode_;
    std::string& error_;
    CsvParser parser_;
    int32_t line_ = 1;         // the line being read
    int32_t record_line_ = 1;  // the line the record being read started on
    // Set by the first byte of a record that is no line break, cleared when libcsv ends the
    // record.
    bool record_open_ = false;
    bool ended_ = false;  // a record ended in the last piece fed
    bool header_done_ = false;
    size_t fields_ = 0;  // fields of the record being read so far
};

std::optional<DataFile> DataFile::load(const std::string& path, std::string& error) {
    error.clear();
    std::string bytes;
    mode_t mode = 0;
    if (!read_input_file(path, kMaxDataFileBytes, bytes, mode, error)) return std::nullopt;
    DataFile file;
    file.path_ = path;
    bool ok = false;
    {
        // The inner scope ends the loader, and wipes libcsv's buffer, before `file`, to which it
        // holds a reference, is moved out.
        DataLoader loader(file, mode, error);
        ok = loader.parse(bytes);
    }
    // Ahead of the test of `ok`, so a refused file's text is wiped too. The cells decoded so far
    // go with `file`, whose destructor wipes the secret ones.
    wipe(bytes);
    if (!ok) return std::nullopt;
    return std::optional<DataFile>(std::move(file));
}

// Swapping with empty members hands the cells over without copying their bytes and leaves `other`
// empty, so its destructor has nothing to wipe.
DataFile::DataFile(DataFile&& other) noexcept {
    path_.swap(other.path_);
    columns_.swap(other.columns_);
    cells_.swap(other.cells_);
    lines_.swap(other.lines_);
}

DataFile& DataFile::operator=(DataFile&& other) noexcept {
    // Without this, assigning an object to itself would wipe and drop its own cells.
    if (this == &other) return *this;
    // Must come before columns_ is cleared: the columns tell which cells are secret.
    wipe_secrets();
    cells_.clear();
    columns_.clear();
    lines_.clear();
    path_.swap(other.path_);
    columns_.swap(other.columns_);
    cells_.swap(other.cells_);
    lines_.swap(other.lines_);
    return *this;
}

DataFile::~DataFile() {
    wipe_secrets();
}

void DataFile::wipe_secrets() {
    const size_t columns = columns_.size();
    // Keeps the remainder below from dividing by zero, as in a moved-from object.
    if (columns == 0) return;
    // Goes by the number of cells, not rows, so the cells of a row cut off by a refusal are
    // covered. With 3 columns, cell 7 is in column 7 % 3 = 1.
    for (size_t i = 0; i < cells_.size(); ++i) {
        if (!columns_[i % columns].secret) continue;
        wipe(cells_[i].bytes);
        cells_[i].number = 0;
    }
}

// Compares exactly, upper and lower case apart. The loader also calls this while the header is
// still being read, to find a repeated name.
std::optional<size_t> DataFile::column_named(std::string_view name) const {
    for (size_t i = 0; i < columns_.size(); ++i)
        if (columns_[i].name == name) return i;
    return std::nullopt;
}

bool DataFile::has_secrets() const {
    return std::any_of(columns_.begin(), columns_.end(), [](const Column& c) { return c.secret; });
}

const Cell& DataFile::cell(size_t row_index, size_t column) const {
    // No bounds check: both indexes must be in range. With 4 columns, row 2 and column 1 give cell
    // 9.
    return cells_[row_index * columns_.size() + column];
}

std::string DataFile::label(size_t row_index) const {
    constexpr size_t kMaxLabel = 40;
    for (size_t column = 0; column < columns_.size(); ++column) {
        if (columns_[column].secret) continue;
        const std::string& bytes = cell(row_index, column).bytes;
        // A number column shows its digits as written, leading zeros included.
        if (columns_[column].type != ColumnType::Hex) return printable(bytes, kMaxLabel);
        static constexpr char kDigits[] = "0123456789ABCDEF";
        std::string digits;
        // Whole pairs only: 40 characters hold the first 20 bytes.
        for (size_t i = 0; i < bytes.size() && digits.size() + 2 <= kMaxLabel; ++i) {
            const unsigned char b = static_cast<unsigned char>(bytes[i]);
            digits += kDigits[b >> 4];
            digits += kDigits[b & 0xF];
        }
        return digits;
    }
    return "";
}

// Hashes the header, the row count, then the open cells row by row as decoded. "12 ab" and "12AB"
// in a hex column count as the same, "7" and "007" in a number column do not, and a changed secret
// value leaves the result as it was.
std::string DataFile::fingerprint() const {
    Fnv1a hash;
    for (const Column& column : columns_) {
        hash.add(column.name);
        hash.add(":");
        hash.add(type_name(column.type));
        hash.add(column.secret ? ":secret," : ",");
    }
    // The count makes an added row show even when every column is secret.
    hash.add("\n" + std::to_string(rows()) + "\n");
    for (size_t row = 0; row < rows(); ++row) {
        for (size_t column = 0; column < columns_.size(); ++column) {
            if (columns_[column].secret) continue;
            const std::string& bytes = cell(row, column).bytes;
            // Each cell's length before it: "ab","c" and "a","bc" differ.
            hash.add(std::to_string(bytes.size()) + ":");
            hash.add(bytes);
        }
    }
    return hash.hex();
}

}  // namespace zkic::batch
