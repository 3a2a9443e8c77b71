#include "batch/job_script.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "batch/support.h"
#include "zkic.h"

namespace zkic::batch {

namespace {

// The first fault the runner reports.
struct Fault {
    bool seen = false;
    int32_t line = 0;
    std::string problem;
};

void note_fault(const zkic_script_block* block, void* user) {
    Fault& fault = *static_cast<Fault*>(user);
    if (fault.seen || block->status == 0) return;
    fault.seen = true;
    fault.line = block->line;
    fault.problem = block->problem ? block->problem : "";
}

// The runner's strict check (ZKIC_SCRIPT_CHECK_ONLY) of a script held in memory: true when it
// passes, otherwise the fault's line (0 for none) and the runner's words.
bool strict_check(std::string_view text, int32_t& line, std::string& problem) {
    line = 0;
    Fault fault;
    int16_t failed = 0;
    const int16_t status =
        zkic_script_run_text(0, text.data(), static_cast<int32_t>(text.size()),
                             ZKIC_SCRIPT_CHECK_ONLY, &failed, note_fault, nullptr, &fault);
    if (status == 0) return true;
    line = fault.line;
    problem = fault.problem.empty() ? "the runner refused it (" + std::to_string(status) + ")"
                                    : fault.problem;
    return false;
}

// How many bytes a placeholder stands for in a row.
size_t item_count(const Placeholder& p, const Cell& cell) {
    switch (p.form) {
        case Form::BigEndian:
        case Form::LittleEndian:
            return static_cast<size_t>(p.width);
        case Form::Bytes:
        case Form::Decimal:
            break;
    }
    return cell.bytes.size();
}

// What a placeholder becomes: " 0xNN" a byte, then a blank.
constexpr size_t kItemChars = 5;

void append_byte(std::string& out, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const char item[kItemChars] = {' ', '0', 'x', kDigits[byte >> 4], kDigits[byte & 0xF]};
    out.append(item, kItemChars);
}

// `text` into `out` (replaced) with each placeholder replaced by the bytes `bytes_of(p)` gives
// (how many) and `append(p, out)` appends as items, then a blank. `out` is sized once: what it
// held is wiped first when it must grow, so no copy of an earlier row is given back unwiped.
template <typename BytesOf, typename Append>
void fill_text(const std::string& text, const std::vector<Placeholder>& placeholders,
               BytesOf bytes_of, Append append, std::string& out) {
    size_t size = text.size();
    for (const Placeholder& p : placeholders) {
        size += kItemChars * bytes_of(p) + 1;
        size -= p.length;
    }
    if (out.capacity() < size) wipe(out);
    out.clear();
    out.reserve(size);
    size_t at = 0;
    for (const Placeholder& p : placeholders) {
        out.append(text, at, p.offset - at);
        append(p, out);
        out += ' ';
        at = p.offset + p.length;
    }
    out.append(text, at);
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Whether the runner's reading of a block's head ends within `head`, the block's text before its
// '{'. The runner reads a head on until its name's '(', its ')' or its output file's closing
// quote, past the '{' when they are missing there: into the data part, whose values would then
// stand in the head it reports and in its messages. Its reading, step by step: blanks, line
// ends, ';' and comment lines; the name up to '('; the handle up to ',' or ')'; up to four
// arguments, each up to ',' or ')', or '*', or a double-quoted output file (the head ends after
// either).
bool head_ends_before_data(std::string_view head) {
    const size_t n = head.size();
    size_t at = 0;
    while (at < n && (is_space(head[at]) || head[at] == ';' || head[at] == '#')) {
        if (head[at] == '#') {
            while (at < n && head[at] != '\n')
                ++at;
        } else {
            ++at;
        }
    }
    at = head.find('(', at);
    if (at == std::string_view::npos) return false;
    const size_t handle_end = head.find_first_of(",)", at + 1);
    if (handle_end == std::string_view::npos) return false;
    if (head[handle_end] == ')') return true;
    at = handle_end + 1;
    for (int argument = 0; argument < 4; ++argument) {
        while (at < n && is_space(head[at]))
            ++at;
        if (at < n && head[at] == '*') return true;
        if (at < n && head[at] == '"') return head.find('"', at + 1) != std::string_view::npos;
        const size_t end = head.find_first_of(",)", at);
        if (end == std::string_view::npos) return false;
        if (head[end] == ')') return true;
        at = end + 1;
    }
    return true;
}

// Reads a script's placeholders against a data file; the first fault goes to `error`.
class Scanner {
  public:
    Scanner(std::string_view text, const DataFile& data, std::vector<Placeholder>& found,
            std::string& error)
        : text_(text), data_(data), found_(found), error_(error) {}

    bool run() {
        enum class Where { Outside, Data, Quoted, Include };
        Where where = Where::Outside;
        char quote = 0;
        for (size_t at = 0; at < text_.size(); ++at) {
            const char c = text_[at];
            if (c == '\n') {
                ++line_;
                continue;
            }
            const bool placeholder = c == '$' && at + 1 < text_.size() && text_[at + 1] == '[';
            if (where == Where::Outside) {
                if (c == '{') {
                    where = Where::Data;
                    open_at_ = at;
                    open_line_ = line_;
                    found_before_ = found_.size();
                } else if (c == '}') {
                    block_start_ = at + 1;  // the runner cuts a block at any '}'
                }
                if (placeholder)
                    return refuse(
                        "a placeholder outside a block's data part (in a head, a comment "
                        "or between blocks): only data parts take values");
                continue;
            }
            if (c == '}') {  // ends the block wherever it stands, inside quotes too
                if (!head_checked()) return false;
                where = Where::Outside;
                block_start_ = at + 1;
                ++block_;
                continue;
            }
            if (where == Where::Quoted) {
                if (c == quote) where = Where::Data;
                continue;
            }
            if (where == Where::Include) {
                if (c == '>') where = Where::Data;
                if (placeholder) return refuse("a placeholder in an include's file name");
                continue;
            }
            if (c == '"' || c == '\'') {
                where = Where::Quoted;
                quote = c;
            } else if (c == '<') {
                where = Where::Include;
            } else if (placeholder) {
                if (!take(at)) return false;
                at += found_.back().length - 1;
            }
        }
        return where == Where::Outside || head_checked();
    }

  private:
    // A block that takes values must have a head the runner reads before its '{'.
    bool head_checked() {
        if (found_.size() == found_before_ ||
            head_ends_before_data(text_.substr(block_start_, open_at_ - block_start_)))
            return true;
        line_ = open_line_;
        return refuse(
            "the block's head does not end before its '{' (a name, '(', the arguments "
            "and ')' come first): the runner would read the values of its data part as "
            "part of its head");
    }

    bool refuse(const std::string& why) {
        error_ = "line " + std::to_string(line_) + ": " + why;
        return false;
    }

    // The placeholder whose '$' stands at `at`.
    bool take(size_t at) {
        size_t close = at + 2;
        while (close < text_.size() && text_[close] != ']' && text_[close] != '\n' &&
               text_[close] != '}')
            ++close;
        if (close >= text_.size() || text_[close] != ']')
            return refuse("a '$[' without its ']' on the same line");
        const std::string_view inside = text_.substr(at + 2, close - at - 2);
        const std::string written = "$[" + printable(inside, 40) + "]";
        const size_t colon = inside.find(':');
        const std::string_view name = inside.substr(0, colon);
        const std::string_view form =
            colon == std::string_view::npos ? std::string_view() : inside.substr(colon + 1);
        Placeholder p;
        p.offset = at;
        p.length = close + 1 - at;
        p.line = line_;
        p.block = block_;
        if (!is_column_name(name) || !parse_form(form, colon != std::string_view::npos, p))
            return refuse(written +
                          " is no placeholder: $[NAME], $[NAME:be1] to $[NAME:be8], "
                          "$[NAME:le1] to $[NAME:le8] or $[NAME:dec]");
        const auto column = data_.column_named(name);
        if (!column) return refuse(written + " names no column of " + data_.path());
        p.column = *column;
        const Column& c = data_.columns()[p.column];
        const bool number = c.type == ColumnType::Number;
        if (number && p.form == Form::Bytes)
            return refuse(written + ": " + c.name + " is a number column: give it a form ($[" +
                          c.name + ":be4], :le4, :dec, ...)");
        if (!number && p.form != Form::Bytes)
            return refuse(written + ": only a number column takes a form, and " + c.name +
                          " is not one");
        if (found_.size() >= kMaxPlaceholders)
            return refuse("more than " + std::to_string(kMaxPlaceholders) + " placeholders");
        found_.push_back(p);
        return true;
    }

    static bool parse_form(std::string_view form, bool given, Placeholder& p) {
        if (!given) {
            p.form = Form::Bytes;
            return true;
        }
        if (form == "dec") {
            p.form = Form::Decimal;
            return true;
        }
        if (form.size() != 3 || form[2] < '1' || form[2] > '8') return false;
        if (form.substr(0, 2) == "be") {
            p.form = Form::BigEndian;
        } else if (form.substr(0, 2) == "le") {
            p.form = Form::LittleEndian;
        } else {
            return false;
        }
        p.width = form[2] - '0';
        return true;
    }

    std::string_view text_;
    const DataFile& data_;
    std::vector<Placeholder>& found_;
    std::string& error_;
    int32_t line_ = 1;
    int32_t block_ = 0;
    size_t block_start_ = 0;   // where the runner's text of the current block starts
    size_t open_at_ = 0;       // its '{'
    int32_t open_line_ = 1;    // the line of its '{'
    size_t found_before_ = 0;  // placeholders found before its data part
};

// Per column, computed when first asked for: the largest number and the longest cell.
class ColumnExtremes {
  public:
    explicit ColumnExtremes(const DataFile& data)
        : data_(data),
          known_(data.columns().size(), false),
          largest_(data.columns().size(), 0),
          longest_(data.columns().size(), 0) {}

    uint64_t largest_number(size_t column) {
        learn(column);
        return largest_[column];
    }
    size_t longest_cell(size_t column) {
        learn(column);
        return longest_[column];
    }

  private:
    void learn(size_t column) {
        if (known_[column]) return;
        known_[column] = true;
        for (size_t row = 0; row < data_.rows(); ++row) {
            const Cell& cell = data_.cell(row, column);
            largest_[column] = std::max(largest_[column], cell.number);
            longest_[column] = std::max(longest_[column], cell.bytes.size());
        }
    }

    const DataFile& data_;
    std::vector<bool> known_;
    std::vector<uint64_t> largest_;
    std::vector<size_t> longest_;
};

bool fits(uint64_t value, int width) {
    return width >= 8 || value >> (8 * width) == 0;
}

}  // namespace

std::optional<JobScript> JobScript::load(const std::string& path, const DataFile& data,
                                         std::string& error) {
    error.clear();
    JobScript job;
    mode_t mode = 0;
    if (!read_input_file(path, kMaxScriptBytes, job.text_, mode, error)) return std::nullopt;
    Scanner scanner(job.text_, data, job.placeholders_, error);
    if (!scanner.run()) {
        error = path + " " + error;
        return std::nullopt;
    }
    // The blocks as the runner counts them: a '{' opens one, the next '}' after it closes it.
    bool open = false;
    for (char c : job.text_) {
        if (c == '{') open = true;
        if (c == '}' && open) {
            open = false;
            ++job.blocks_;
        }
    }
    if (data.rows() == 0) {
        error = data.path() + ": no row to check the script with";
        return std::nullopt;
    }

    ColumnExtremes extremes(data);
    const auto longest = [&](const Placeholder& p) {
        return p.form == Form::BigEndian || p.form == Form::LittleEndian
                   ? static_cast<size_t>(p.width)
                   : extremes.longest_cell(p.column);
    };
    uint64_t longest_fill = job.text_.size();
    for (const Placeholder& p : job.placeholders_) {
        if ((p.form == Form::BigEndian || p.form == Form::LittleEndian) &&
            !fits(extremes.largest_number(p.column), p.width)) {
            size_t row = 0;
            while (fits(data.cell(row, p.column).number, p.width))
                ++row;
            error = path + " line " + std::to_string(p.line) + ": " +
                    job.text_.substr(p.offset, p.length) + ": row " + std::to_string(row + 1) +
                    " (line " + std::to_string(data.line_of(row)) + " of " + data.path() +
                    ") holds a number that does not fit " + std::to_string(p.width) +
                    (p.width == 1 ? " byte" : " bytes");
            return std::nullopt;
        }
        longest_fill += kItemChars * longest(p) + 1;
        longest_fill -= p.length;
    }
    if (longest_fill > kMaxScriptBytes) {
        error = path + ": filled in with the longest cells of " + data.path() +
                " the script would pass " + std::to_string(kMaxScriptBytes) +
                " bytes, more than the runner reads";
        return std::nullopt;
    }

    // The runner's check of the script as row 1 makes it, and, when other rows hold longer
    // cells, as the longest cells make it: a block's data grow with its cells (past the runner's
    // 1 MiB a block cannot be parsed), and nothing else in the check depends on the values.
    const auto check = [&](const std::string& filled, const std::string& filled_with) {
        int32_t line = 0;
        std::string problem;
        if (strict_check(filled, line, problem)) return true;
        error = path + (line > 0 ? " line " + std::to_string(line) : std::string()) +
                ": the script cannot be run (with " + filled_with + " of " + data.path() +
                " filled in): " + problem;
        return false;
    };
    std::string first;
    job.fill(data, 0, first);
    const bool first_passes = check(first, "row 1");
    const size_t first_size = first.size();
    wipe(first);
    if (!first_passes) return std::nullopt;
    if (longest_fill != first_size) {
        std::string zeros;
        const auto append_zeros = [&](const Placeholder& p, std::string& into) {
            for (size_t i = longest(p); i > 0; --i)
                append_byte(into, 0);
        };
        fill_text(job.text_, job.placeholders_, longest, append_zeros, zeros);
        if (!check(zeros, "the longest cells")) return std::nullopt;
    }
    return job;
}

void JobScript::fill(const DataFile& data, size_t row_index, std::string& out) const {
    const auto bytes_of = [&](const Placeholder& p) {
        return item_count(p, data.cell(row_index, p.column));
    };
    const auto append = [&](const Placeholder& p, std::string& into) {
        const Cell& cell = data.cell(row_index, p.column);
        switch (p.form) {
            case Form::Bytes:
            case Form::Decimal:
                for (char byte : cell.bytes)
                    append_byte(into, static_cast<unsigned char>(byte));
                break;
            case Form::BigEndian:
                for (int i = p.width - 1; i >= 0; --i)
                    append_byte(into, static_cast<unsigned char>(cell.number >> (8 * i)));
                break;
            case Form::LittleEndian:
                for (int i = 0; i < p.width; ++i)
                    append_byte(into, static_cast<unsigned char>(cell.number >> (8 * i)));
                break;
        }
    };
    fill_text(text_, placeholders_, bytes_of, append, out);
}

bool JobScript::block_has_secret(const DataFile& data, int32_t block) const {
    // The placeholders stand in the order of the text, so their blocks only grow.
    const auto first =
        std::lower_bound(placeholders_.begin(), placeholders_.end(), block,
                         [](const Placeholder& p, int32_t b) { return p.block < b; });
    for (auto p = first; p != placeholders_.end() && p->block == block; ++p)
        if (data.columns()[p->column].secret) return true;
    return false;
}

std::string JobScript::fingerprint() const {
    return fingerprint_of(text_);
}

void wipe(std::string& text) {
    text.resize(text.capacity());
    explicit_bzero(text.data(), text.size());
    text.clear();
}

std::string fingerprint_of(std::string_view bytes) {
    Fnv1a hash;
    hash.add(bytes);
    return hash.hex();
}

}  // namespace zkic::batch
