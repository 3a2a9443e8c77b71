#include "script/parser.h"

#include <algorithm>
#include <limits>

namespace zkic::script {
namespace {

bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t';
}
bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// Gives -1 for any other character, so the result must be tested before it is used as a digit.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A number of decimal digits, or hexadecimal digits after 0x / 0X, up to `max`. Nothing for an
// empty text, any other character, or a value above `max`.
std::optional<int64_t> unsigned_number(std::string_view t, int64_t max) noexcept {
    int base = 10;
    if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t.remove_prefix(2);
    }
    // Tested after the prefix is removed, so a bare 0x is refused like an empty text.
    if (t.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : t) {
        const int digit = base == 16 ? hex_value(c) : (is_digit(c) ? c - '0' : -1);
        if (digit < 0) return std::nullopt;
        // Tested before multiplying, so `value` never passes `max` and cannot overflow. With a
        // `max` of 2147483647, a value of 214748364 can still take the digit 7, but not 8.
        if (value > (max - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

// A head argument (blanks already dropped): empty is 0, anything that starts with '-' is -1,
// otherwise decimal digits or 0x / 0X and hexadecimal digits, within 32 bits.
std::optional<int32_t> argument_number(std::string_view t) noexcept {
    if (t.empty()) return 0;
    if (t[0] == '-') return -1;
    // The limit is the largest signed value, so 0x7FFFFFFF is accepted, 0x80000000 is refused, and
    // the cast below cannot produce a negative number.
    const auto v = unsigned_number(t, std::numeric_limits<int32_t>::max());
    if (!v) return std::nullopt;
    return static_cast<int32_t>(*v);
}

// Reads the text of a data part item by item. A problem never quotes the text: it may be a
// secret value. It names what is wrong, and `fault_at` where (the item at fault).
class DataParser {
  public:
    DataParser(std::string_view text, IncludeSource& includes, std::vector<uint8_t>& data,
               std::string& problem, size_t& fault_at)
        : t_(text), includes_(includes), data_(data), problem_(problem), fault_at_(fault_at) {}

    bool run() {
        const size_t open = t_.find('{');
        if (open == std::string_view::npos) return fail("the block has no '{'");
        at_ = open + 1;
        while (at_ < t_.size()) {
            const char c = t_[at_];
            item_ = at_;
            if (c == '}') {
                if (!groups_.empty()) {
                    item_ = group_at_.back();
                    return fail("a '(' is never closed by ')*N'");
                }
                return true;
            }
            bool ok = true;
            if (is_space(c) || c == ',') {
                ++at_;
            } else if (c == '"' || c == '\'') {
                ok = quoted(c);
            } else if (is_digit(c)) {
                ok = number();
            } else if (c == '(') {
                if (groups_.size() == kMaxGroupDepth) return fail("groups nest too deep");
                groups_.push_back(data_.size());
                group_at_.push_back(at_);
                ++at_;
            } else if (c == ')') {
                ok = group_end();
            } else if (c == '<') {
                ok = include();
            } else {
                ++at_;  // any other character is no item
            }
            if (!ok) return false;
        }
        item_ = t_.size();
        return fail("the data part has no closing '}'");
    }

  private:
    bool fail(std::string why) {
        problem_ = std::move(why);
        fault_at_ = item_;
        return false;
    }

    bool room_for(size_t n) {
        // Subtracting from the limit, instead of adding n to the size, cannot wrap for a huge n.
        // It relies on data_ never holding more than kMaxDataBytes.
        if (n > kMaxDataBytes - data_.size())
            return fail("the data part holds more than " + std::to_string(kMaxDataBytes) +
                        " bytes");
        return true;
    }

    bool quoted(char quote) {
        // Only the same kind of quote ends the text, so "it's" gives four bytes. An empty pair of
        // quotes adds nothing.
        const size_t end = t_.find(quote, at_ + 1);
        // next_block cuts at the first '}' without looking at quotes, so a quoted text cannot
        // contain one. This check holds to the same rule when the text goes on after the brace.
        const size_t close = t_.find('}', at_ + 1);
        if (end == std::string_view::npos || (close != std::string_view::npos && close < end))
            return fail(std::string("a text in ") + (quote == '"' ? "double" : "single") +
                        " quotes is never closed");
        const std::string_view text = t_.substr(at_ + 1, end - at_ - 1);
        if (!room_for(text.size())) return false;
        data_.insert(data_.end(), text.begin(), text.end());
        at_ = end + 1;
        return true;
    }

    // A token that ends at any of `stops` or at the end of the text.
    std::string_view token(std::string_view stops) {
        const size_t start = at_;
        while (at_ < t_.size() && stops.find(t_[at_]) == std::string_view::npos)
            ++at_;
        return t_.substr(start, at_ - start);
    }

    // A byte: 0x / 0X and one or two hexadecimal digits (more are ignored), or a decimal number
    // taken modulo 256.
    bool number() {
        const std::string_view tok = token(std::string_view(" \t\n\r(),}", 8));
        uint8_t byte = 0;
        if (tok.size() >= 2 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X')) {
            const std::string_view digits = tok.substr(2);
            if (digits.empty()) return fail("a byte written 0x has no hexadecimal digit");
            for (char c : digits)
                if (hex_value(c) < 0)
                    return fail(
                        "a byte written 0x holds a character that is no hexadecimal "
                        "digit");
            byte = static_cast<uint8_t>(hex_value(digits[0]));
            if (digits.size() >= 2) byte = static_cast<uint8_t>(byte * 16 + hex_value(digits[1]));
        } else {
            unsigned value = 0;
            for (char c : tok) {
                if (!is_digit(c)) return fail("a number holds a character that is no digit");
                value = (value * 10 + static_cast<unsigned>(c - '0')) % 256;
            }
            byte = static_cast<uint8_t>(value);
        }
        if (!room_for(1)) return false;
        data_.push_back(byte);
        return true;
    }

    // ')' '*' N: the bytes since the matching '(' stand N times in all (0 or 1: once).
    bool group_end() {
        if (groups_.empty()) return fail("a ')' closes no '('");
        ++at_;
        if (at_ >= t_.size() || t_[at_] != '*')
            return fail("a ')' is not followed by '*' and a count");
        ++at_;
        while (at_ < t_.size() && is_blank(t_[at_]))
            ++at_;
        const std::string_view tok = token(std::string_view(" \t\n\r;,}()", 9));
        const auto count = unsigned_number(tok, std::numeric_limits<int64_t>::max() / 2);
        if (!count) return fail("the count after ')*' is no number of repeats");
        const size_t start = groups_.back();
        groups_.pop_back();
        group_at_.pop_back();
        const size_t size = data_.size() - start;
        if (*count <= 1 || size == 0) return true;
        const uint64_t more = static_cast<uint64_t>(*count - 1);
        if (more > (kMaxDataBytes - data_.size()) / size) return room_for(kMaxDataBytes + 1);
        const std::vector<uint8_t> group(data_.begin() + static_cast<ptrdiff_t>(start),
                                         data_.end());
        data_.reserve(data_.size() + size * more);
        for (uint64_t i = 0; i < more; ++i)
            data_.insert(data_.end(), group.begin(), group.end());
        return true;
    }

    void skip_spaces() {
        while (at_ < t_.size() && is_space(t_[at_]))
            ++at_;
    }

    // '[' decimal digits ']' (blanks allowed inside); nothing and no move when no '[' follows.
    bool bracket(std::optional<uint64_t>& value) {
        skip_spaces();
        if (at_ >= t_.size() || t_[at_] != '[') return true;
        const size_t close = t_.find(']', at_);
        const size_t brace = t_.find('}', at_);
        if (close == std::string_view::npos || (brace != std::string_view::npos && brace < close))
            return fail("a '[' of an include is never closed");
        std::string digits;
        for (char c : t_.substr(at_ + 1, close - at_ - 1)) {
            if (is_space(c)) continue;
            // Eighteen digits stay below the 64-bit limit, so unsigned_number cannot fail on them
            // and its result can be dereferenced below.
            if (!is_digit(c) || digits.size() >= 18)
                return fail("an include's offset or count is no decimal number");
            digits += c;
        }
        // Empty brackets set the value to 0, which is not the same as no brackets: include looks
        // for a count only when the offset was set.
        value = digits.empty() ? 0 : *unsigned_number(digits, std::numeric_limits<int64_t>::max());
        at_ = close + 1;
        return true;
    }

    // '<' path '>' [offset] [count].
    bool include() {
        const size_t close = t_.find('>', at_);
        const size_t brace = t_.find('}', at_);
        if (close == std::string_view::npos || (brace != std::string_view::npos && brace < close))
            return fail("an include's '<' is never closed by '>'");
        std::string path;
        for (char c : t_.substr(at_ + 1, close - at_ - 1)) {
            if (c == ' ') continue;  // blanks in the name are dropped
            if (c == '\0') return fail("an include's file name holds a NUL byte");
            path += c;
        }
        if (path.empty()) return fail("an include names no file");
        if (path.size() > kMaxIncludePath) return fail("an include's file name is too long");
        at_ = close + 1;
        std::optional<uint64_t> offset, count;
        if (!bracket(offset)) return false;
        if (offset && !bracket(count)) return false;
        std::string why;
        if (!includes_.append(path, offset.value_or(0), count.value_or(0), kMaxDataBytes, data_,
                              why))
            return fail("an include cannot be read: " + why);
        return true;
    }

    std::string_view t_;
    IncludeSource& includes_;
    std::vector<uint8_t>& data_;
    std::string& problem_;
    size_t& fault_at_;
    size_t at_ = 0;
    size_t item_ = 0;               // where the item being read starts in the text
    std::vector<size_t> groups_;    // where each open group started in data_
    std::vector<size_t> group_at_;  // and its '(' in the text
};

}  // namespace

// Makes script text fit for a message: bytes outside printable ASCII become '?', and a text over
// 32 characters is cut there and ends in "...".
std::string printable(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 32)) {
        const unsigned char u = static_cast<unsigned char>(c);
        out += u >= 0x20 && u < 0x7F ? c : '?';
    }
    if (text.size() > 32) out += "...";
    return out;
}

// Braces do not nest: a '{' inside an open block and a '}' outside one are ignored, so {a{b}
// counts as one balanced block. When `balanced` comes back false, `open_at` is the position of the
// '{' that was never closed.
BlockCount count_blocks(std::string_view script) noexcept {
    BlockCount count;
    bool open = false;
    for (size_t i = 0; i < script.size(); ++i) {
        if (script[i] == '{' && !open) {
            open = true;
            count.open_at = i;
        } else if (script[i] == '}' && open) {
            open = false;
            ++count.blocks;
        }
    }
    count.balanced = !open;
    return count;
}

// Start with `from` at 0 and pass the same variable again to walk the script; it moves just past
// the '}' of the block returned and stays put when there is none. Text after the last '}' yields
// no block. The result is a view into `script`, which must stay alive while it is used.
std::optional<std::string_view> next_block(std::string_view script, size_t& from) noexcept {
    if (from >= script.size()) return std::nullopt;
    const size_t close = script.find('}', from);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view block = script.substr(from, close + 1 - from);
    from = close + 1;
    return block;
}

namespace {

// Skips blanks, line ends, ';' and comment lines from `at`; a comment runs from '#' to the end of
// its line, or to a brace in it (a brace counts wherever it stands).
size_t skip_filler(std::string_view text, size_t at) noexcept {
    while (at < text.size()) {
        const char c = text[at];
        if (is_space(c) || c == ';') {
            ++at;
        } else if (c == '#') {
            while (at < text.size() && text[at] != '\n' && text[at] != '{' && text[at] != '}')
                ++at;
        } else {
            break;
        }
    }
    return at;
}

// An argument as the head shows it: its characters, blanks dropped, cut at kMaxArgumentChars.
void add_written(std::string& into, std::string_view arg, bool cut) {
    into += arg;
    if (cut) into += "...";
}

// The text from `at` up to the next line end or '{', blanks at its end dropped.
std::string_view rest_of_line(std::string_view text, size_t at) noexcept {
    size_t end = at;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r' && text[end] != '{')
        ++end;
    while (end > at && is_blank(text[end - 1]))
        --end;
    return text.substr(at, end - at);
}

}  // namespace

size_t head_start(std::string_view block) noexcept {
    // Blanks, line ends and ';' before the name are skipped, and so are comment lines: from a
    // '#' there to the end of its line (a name that starts with '#' matches no command, so no
    // script that runs changes meaning). A comment holds no brace: a '{' or '}' counts wherever
    // it stands.
    size_t at = 0;
    while (at < block.size()) {
        if (is_space(block[at]) || block[at] == ';') {
            ++at;
        } else if (block[at] == '#') {
            while (at < block.size() && block[at] != '\n')
                ++at;
        } else {
            break;
        }
    }
    return at;
}

std::optional<Head> parse_head(std::string_view block, std::string& problem) {
    Head head;
    const size_t n = block.size();
    size_t at = head_start(block);
    head.name_at = at;

    // The name, up to '(': blanks, line ends, ',' and ';' dropped, A-Z lower-cased.
    for (;; ++at) {
        if (at >= n) {
            problem = "the block has no command head (no '(')";
            return std::nullopt;
        }
        const char c = block[at];
        if (c == '(') break;
        if (is_space(c) || c == ',' || c == ';') continue;
        if (head.name.size() == kMaxNameChars) {
            head.too_long = true;
            continue;
        }
        head.name += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    ++at;
    head.written = head.name + (head.too_long ? "...(" : "(");
    // The head ends just before `past`; `closed` when its ')' was read.
    auto ended = [&](size_t past, bool closed) {
        head.end = past;
        head.closed = closed;
        head.written += ')';
        return head;
    };

    // The handle argument is skipped (shown, no more); a ')' before any ',' ends a head without
    // arguments.
    std::string handle;
    bool handle_cut = false;
    for (;; ++at) {
        if (at >= n) {
            problem = "the command head has no closing ')'";
            return std::nullopt;
        }
        const char c = block[at];
        if (c == ')' || c == ',') break;
        if (is_space(c)) continue;
        if (handle.size() < kMaxArgumentChars)
            handle += c;
        else
            handle_cut = true;
    }
    add_written(head.written, handle, handle_cut);
    if (block[at] == ')') return ended(at + 1, true);
    ++at;

    for (size_t k = 0; k < head.p.size(); ++k) {
        head.written += ", ";
        std::string arg;
        while (at < n && is_space(block[at]))
            ++at;
        if (at < n && block[at] == '*') {
            head.has_file = true;
            head.file = "*";
            head.written += '*';
            return ended(at + 1, false);
        }
        if (at < n && block[at] == '"') {
            // "name" or "name/mode"; blanks inside are dropped.
            std::string* into = &head.file;
            std::string mode;
            for (++at;; ++at) {
                if (at >= n || block[at] == '}') {
                    problem = "the output file's double quote is never closed";
                    return std::nullopt;
                }
                const char c = block[at];
                if (c == '"') break;
                if (is_space(c)) continue;
                if (c == '/' && into == &head.file) {
                    into = &mode;
                    continue;
                }
                if (into->size() > kMaxFileNameBytes) continue;  // refused below, still scanned
                *into += c;
            }
            head.has_file = true;
            head.written += '"' + head.file;
            if (into == &mode) {
                head.mode = mode;
                head.written += '/' + mode;
            }
            head.written += '"';
            return ended(at + 1, false);
        }
        for (;; ++at) {
            if (at >= n) {
                problem = "the command head has no closing ')'";
                return std::nullopt;
            }
            const char c = block[at];
            if (c == ',' || c == ')') break;
            if (is_space(c)) continue;
            if (arg.size() == kMaxArgumentChars) {
                problem = "argument " + std::to_string(k + 1) + " is too long";
                return std::nullopt;
            }
            arg += c;
        }
        const auto value = argument_number(arg);
        if (!value) {
            problem =
                "argument " + std::to_string(k + 1) + " '" + printable(arg) + "' is no number";
            return std::nullopt;
        }
        head.p[k] = *value;
        head.written += arg;
        if (block[at] == ')') return ended(at + 1, true);
        ++at;
    }
    // Four arguments: the rest of the head is not looked at.
    head.written += ", ...";
    return ended(at, false);
}

std::optional<Fault> check_block_text(std::string_view block, const Head& head) {
    size_t at = head.end;
    if (!head.closed) {
        while (at < block.size() && is_space(block[at]))
            ++at;
        if (at >= block.size() || block[at] != ')') {
            const std::string what = head.has_file ? "the output file" : "four numbers";
            return Fault{at, "'" + printable(rest_of_line(block, at)) + "' follows " + what +
                                 " before the head's ')': " +
                                 (head.has_file ? "the output file is the head's last argument"
                                                : "a head takes at most four numbers after the "
                                                  "handle")};
        }
        ++at;
    }
    at = skip_filler(block, at);
    if (at < block.size() && block[at] != '{') {
        const std::string_view text = rest_of_line(block, at);
        if (text.find('(') != std::string_view::npos)
            return Fault{at, "the command has no { } of its own: '" + printable(text) +
                                 "' follows it before the next '{' (every command needs its "
                                 "own { }, {} when it has no data)"};
        return Fault{at, "'" + printable(text) +
                             "' stands between the head and its '{' (only blanks and comment "
                             "lines may)"};
    }
    return std::nullopt;
}

std::optional<Fault> check_text_after_blocks(std::string_view rest) {
    const size_t at = skip_filler(rest, 0);
    if (at >= rest.size()) return std::nullopt;
    if (rest[at] == '}') return Fault{at, "a '}' after the last block closes no '{'"};
    const std::string_view text = rest_of_line(rest, at);
    if (text.find('(') != std::string_view::npos)
        return Fault{at, "'" + printable(text) +
                             "' has no { }: a command without its { } is never run (every "
                             "command needs its own { }, {} when it has no data)"};
    return Fault{at, "'" + printable(text) + "' after the last block is no command"};
}

bool parse_data(std::string_view block, IncludeSource& includes, std::vector<uint8_t>& data,
                std::string& problem, size_t* fault_at) {
    data.clear();
    size_t at = 0;
    DataParser parser(block, includes, data, problem, fault_at ? *fault_at : at);
    if (parser.run()) return true;
    data.clear();
    return false;
}

// A `d` of -1 stands for the rest, end - s. An `n` of 0 takes d, or the rest if d is 0; -1 takes
// the smaller of the two; any other n is returned as it is, even beyond the rest. With s = 10 and
// end = 100, d = 20 and n = 0 give 20, d = 0 and n = 0 give 90, and d = 200 and n = -1 give 90.
int64_t length_rule(int64_t s, int64_t d, int64_t n, int64_t end) noexcept {
    const int64_t rest = end - s;
    if (d == -1) d = rest;
    if (n == 0) return d != 0 ? d : rest;
    if (n == -1) return std::min(rest, d);
    return n;
}

bool writable_mode(std::string_view mode) noexcept {
    if (mode.empty() || mode.size() > 3) return false;
    if (mode[0] != 'w' && mode[0] != 'a' && mode[0] != 'r') return false;
    // 'b' (binary) and 't' (text) name the one translation there could be, and mean the same
    // here: at most one of them.
    bool plus = false, translation = false;
    for (char c : mode.substr(1)) {
        if (c == '+' && !plus) {
            plus = true;
        } else if ((c == 'b' || c == 't') && !translation) {
            translation = true;
        } else {
            return false;
        }
    }
    return mode[0] != 'r' || plus;
}

}  // namespace zkic::script
