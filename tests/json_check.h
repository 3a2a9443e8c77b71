// A small JSON reader for the tool tests: parses one value (objects, arrays, strings with the
// escapes the tool writes, numbers, true, false, null) and refuses anything else, so that a test
// holds the tool's --json output to real JSON and reads its keys back.
#pragma once

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zkic::testing {

// One parsed value of any kind: type tells which of the other fields holds the content, and the
// rest keep their defaults. Arrays and objects own their children by value, so a tree stays usable
// after the reader and its input are gone.
struct Json {
    enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;

    // Tells an absent key from one whose value is null; is_null() is true for both when the value
    // comes from operator[].
    bool has(const std::string& key) const { return members.count(key) != 0; }
    // A missing key gives a Null value instead of throwing, so lookups can be chained: on {"a":1},
    // v["b"]["c"] is Null too. Unlike std::map's operator[], it inserts nothing.
    const Json& operator[](const std::string& key) const {
        // Static because a reference to it is returned and must outlive the call.
        static const Json missing;
        auto it = members.find(key);
        return it == members.end() ? missing : it->second;
    }
    bool is_null() const { return type == Type::Null; }
};

// Recursive descent over one cursor, at_, which only moves forward: parse() picks a method by the
// first character, and array() and object() call parse() again for their children. The text is
// viewed, not copied, so it must outlive the reader, and a reader serves one read() only.
class JsonReader {
  public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    // The value, when `text` is exactly one JSON value (white space around it allowed).
    std::optional<Json> read() {
        Json value;
        if (!parse(value, 0)) return std::nullopt;
        skip();
        // Anything left after the value refuses the whole text, such as the second value in "1 2".
        if (at_ != text_.size()) return std::nullopt;
        return value;
    }

  private:
    void skip() {
        // The cast keeps bytes from 0x80 up non-negative, as std::isspace requires.
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_])))
            ++at_;
    }
    bool literal(std::string_view word) {
        // substr() cuts the word short at the end of the text, so "tru" compares unequal to "true"
        // without reading past the end.
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }
    bool parse(Json& out, int depth) {
        // Bounds the recursion: the outermost value has depth 0, so 33 nested arrays are read and
        // a value inside the innermost one is refused.
        if (depth > 32) return false;
        skip();
        if (at_ >= text_.size()) return false;
        const char c = text_[at_];
        if (c == '{') return object(out, depth);
        if (c == '[') return array(out, depth);
        if (c == '"') {
            out.type = Json::Type::String;
            return string(out.text);
        }
        if (literal("true")) return out.type = Json::Type::Bool, out.boolean = true, true;
        if (literal("false")) return out.type = Json::Type::Bool, out.boolean = false, true;
        if (literal("null")) return out.type = Json::Type::Null, true;
        // Whatever matched no other kind ends here, and number() refuses it when it finds no
        // digit.
        return number(out);
    }
    bool number(Json& out) {
        const size_t start = at_;
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        size_t digits = 0;
        while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_])))
            ++at_, ++digits;
        if (digits == 0) return false;
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_])))
                ++at_;
        }
        out.type = Json::Type::Number;
        // strtod needs a terminated string, which a view doesn't give, hence the copy of just the
        // characters scanned.
        out.number = std::strtod(std::string(text_.substr(start, at_ - start)).c_str(), nullptr);
        return true;
    }
    // Appends the decoded text to out. The caller must have seen the opening quote, since it is
    // skipped unchecked.
    bool string(std::string& out) {
        ++at_;  // the opening quote
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') return true;
            // Raw control characters, a line break included, must be escaped. Without the cast,
            // UTF-8 bytes would be negative where char is signed and be refused too.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) return false;
            const char e = text_[at_++];
            if (e == 'u') {
                if (at_ + 4 > text_.size()) return false;
                const long code =
                    std::strtol(std::string(text_.substr(at_, 4)).c_str(), nullptr, 16);
                at_ += 4;
                out += static_cast<char>(code);
            } else if (e == 'n') {
                out += '\n';
            } else if (e == '"' || e == '\\' || e == '/') {
                out += e;
            } else {
                return false;
            }
        }
        return false;
    }
    bool array(Json& out, int depth) {
        out.type = Json::Type::Array;
        ++at_;
        skip();
        // The empty array is settled before the loop, which demands an item each time round; so
        // "[1,]" fails, as parse() finds "]" where an item must start.
        if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
        for (;;) {
            Json item;
            if (!parse(item, depth + 1)) return false;
            out.items.push_back(std::move(item));
            skip();
            if (at_ >= text_.size()) return false;
            if (text_[at_] == ']') return ++at_, true;
            if (text_[at_++] != ',') return false;
        }
    }
    bool object(Json& out, int depth) {
        out.type = Json::Type::Object;
        ++at_;
        skip();
        if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
        for (;;) {
            skip();
            std::string key;
            // The quote is tested first because string() steps over one character without looking
            // at it.
            if (at_ >= text_.size() || text_[at_] != '"' || !string(key)) return false;
            if (out.members.count(key)) return false;  // a key given twice
            skip();
            if (at_ >= text_.size() || text_[at_++] != ':') return false;
            Json value;
            if (!parse(value, depth + 1)) return false;
            out.members.emplace(std::move(key), std::move(value));
            skip();
            if (at_ >= text_.size()) return false;
            if (text_[at_] == '}') return ++at_, true;
            if (text_[at_++] != ',') return false;
        }
    }

    std::string_view text_;
    size_t at_ = 0;
};

// The one JSON object a --json run printed (one line); nothing when the output is not exactly
// one object on one line.
inline std::optional<Json> json_line(const std::string& output) {
    // The first line break must also be the last character: "{}\n" passes with its break at index
    // 2 of 3, while "{}\n{}\n" doesn't.
    if (output.empty() || output.back() != '\n' || output.find('\n') != output.size() - 1)
        return std::nullopt;
    auto value = JsonReader(output).read();
    if (!value || value->type != Json::Type::Object) return std::nullopt;
    return value;
}

}  // namespace zkic::testing
