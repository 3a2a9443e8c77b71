// Command scripts come from outside: the block count and cut, the data items and the head parser
// on any bytes must end, stay within their bounds and judge consistently. Includes come from two
// files in memory; nothing is dispatched (no reader, no output file).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "script/parser.h"

namespace {

namespace script = zkic::script;

// A trap ends the process at once, so libFuzzer keeps the input that broke the rule.
void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Serves "a.bin" as 300 bytes and "empty" as none, and refuses other names, so both outcomes of an
// include are reached without touching the disk.
class FuzzIncludes final : public script::IncludeSource {
  public:
    bool append(std::string_view path, uint64_t offset, uint64_t count, size_t limit,
                std::vector<uint8_t>& into, std::string& problem) override {
        check(!path.empty() && path.size() <= script::kMaxIncludePath);
        check(path.find(' ') == std::string_view::npos);
        size_t size = 0;
        if (path == "a.bin") {
            size = 300;
        } else if (path != "empty") {
            problem = "no such file";
            return false;
        }
        // A count of 0 means the rest of the file. The offset is tested first because size -
        // offset is unsigned and would wrap: offset 290 with count 20 fails as 20 > 10, while
        // offset 300 with count 0 passes and adds nothing.
        if (offset > size || (count != 0 && count > size - offset)) {
            problem = "fewer bytes";
            return false;
        }
        const size_t n = count != 0 ? count : size - offset;
        // The limit covers all of `into`, including what earlier items left there, so `into` must
        // not already be larger or the subtraction wraps.
        if (n > limit - into.size()) {
            problem = "too many";
            return false;
        }
        for (size_t i = 0; i < n; ++i)
            into.push_back(static_cast<uint8_t>(offset + i));
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const script::BlockCount count = script::count_blocks(text);
    size_t closes = 0;
    for (char c : text)
        closes += c == '}';
    check(count.blocks <= closes);
    // Unbalanced text must name the position of an actual opening brace.
    check(count.balanced || (count.open_at < size && text[count.open_at] == '{'));

    FuzzIncludes includes;
    std::vector<uint8_t> bytes;
    std::string problem;
    size_t from = 0, blocks = 0;
    while (const auto block = script::next_block(text, from)) {
        check(!block->empty() && block->back() == '}' && from <= size);
        // Each block is a view into `text` that ends exactly where the next search starts, so no
        // byte is skipped or handed out twice.
        check(block->data() + block->size() == text.data() + from);
        ++blocks;

        problem.clear();
        if (script::parse_data(*block, includes, bytes, problem)) {
            check(bytes.size() <= script::kMaxDataBytes);
        } else {
            // `bytes` is reused from block to block, so a failed parse has to clear it or an
            // earlier block's data would show through.
            check(bytes.empty() && !problem.empty());
        }

        problem.clear();
        if (const auto head = script::parse_head(*block, problem)) {
            check(head->name.size() <= script::kMaxNameChars);
            check(!head->too_long || head->name.size() == script::kMaxNameChars);
            for (char c : head->name)
                check(!(c >= 'A' && c <= 'Z') && c != ' ' && c != '\t' && c != '\n' && c != '\r' &&
                      c != ',' && c != ';' && c != '(');
            check(head->file.size() <= script::kMaxFileNameBytes + 1);
            check(head->mode.size() <= script::kMaxFileNameBytes + 1);
            check(head->has_file || head->file.empty());
            for (int32_t p : head->p)
                check(p >= -1);
            // The length rule over the head's numbers never overflows.
            const int64_t d = bytes.empty() ? -1 : static_cast<int64_t>(bytes.size());
            const int64_t len = script::length_rule(head->p[0], d, head->p[1], 540672);
            // The sums are made in 64 bits: 2147483647 + 540672 does not fit an int32_t.
            check(len >= int64_t{-2147483647} - 540672 && len <= int64_t{2147483647} + 540672);
            (void)script::writable_mode(head->mode);
            // The strict check names a place inside the block.
            check(head->name_at <= head->end && head->end <= block->size());
            if (const auto fault = script::check_block_text(*block, *head))
                check(fault->at <= block->size() && !fault->problem.empty());
        } else {
            check(!problem.empty());
        }
    }
    // Every '}' closes one block, nested or stray: "a}b}}" gives three.
    check(blocks == closes);
    // The loop checks `from` only after a block was found; the clamp keeps substr from throwing if
    // the last call left it past the end.
    const std::string_view rest = text.substr(std::min(from, size));
    // Unlike a block's fault, which may sit at the block's end, this one must name an existing
    // byte, so an empty rest can have none.
    if (const auto fault = script::check_text_after_blocks(rest))
        check(fault->at < rest.size() && !fault->problem.empty());
    return 0;
}
