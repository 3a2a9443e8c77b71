// zkic diff: the bytes in which two card images (or any two files) differ, as hexdump lines.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "data_io.h"
#include "json.h"

namespace zkic::cli {
namespace {

// Far beyond any card image; each file is held in memory.
constexpr size_t kMaxImage = size_t{64} << 20;

// The limit of 64 MiB is written out here and must agree with kMaxImage.
constexpr char kUsage[] =
    "usage: zkic diff FILE_A FILE_B [--json]\n"
    "\n"
    "Compares two images byte by byte (a card read with 'zkic read ... --out FILE', before and\n"
    "after a change, or a card against its backup) and shows every line of 16 bytes in which\n"
    "they differ, as a hexdump line of each: '<' FILE_A, '>' FILE_B, the differing bytes marked\n"
    "with ^ below. Then the count of differing bytes. Files of different sizes are compared over\n"
    "the shorter, and the rest of the longer is counted as differing.\n"
    "\n"
    "Both must be regular files of at most 64 MiB.\n"
    "\n"
    "Exit status 0 when the files are the same, 1 when they differ, 2 when one cannot be read.\n"
    "\n"
    "JSON keys: command, status (0), equal, size_a, size_b, differing_bytes, ranges (address,\n"
    "length, a, b: the bytes of each side as hexadecimal text; a side is \"\" past its end).\n"
    "\n"
    "Example:\n"
    "  zkic read 4442 --out before.bin && zkic write 4442 --addr 64 --hex 00 --unlock\n"
    "  zkic read 4442 --out after.bin && zkic diff before.bin after.bin\n";

// Covers address up to but not including address + length. differing makes them in rising order,
// at least one byte long and never touching each other.
struct Range {
    size_t address, length;
};

// The runs of addresses at which a and b differ; past the end of the shorter, all of it.
std::vector<Range> differing(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::vector<Range> ranges;
    const size_t longest = std::max(a.size(), b.size());
    for (size_t i = 0; i < longest; ++i) {
        // An address past the end of either side counts as different, and the order of the tests
        // keeps both reads within bounds.
        const bool same = i < a.size() && i < b.size() && a[i] == b[i];
        if (same) continue;
        // A difference right after the last run lengthens it; otherwise a new run starts. AA BB CC
        // against AA 00 00 01 gives one run at address 1 of length 3, the last byte being the tail
        // of the longer side.
        if (!ranges.empty() && ranges.back().address + ranges.back().length == i)
            ++ranges.back().length;
        else
            ranges.push_back({i, 1});
    }
    return ranges;
}

// One side of a 16-byte line: "0040 < 48 45 ...  HE..", blanks past the end of the side.
std::string side_line(char mark, const std::vector<uint8_t>& bytes, size_t line) {
    char text[128];
    int at = std::snprintf(text, sizeof text, "%04zX %c", line, mark);
    // Sixteen characters and a terminator; the zero fill supplies the terminator, as the loop
    // writes only the first sixteen.
    char ascii[17] = {};
    for (size_t i = 0; i < 16; ++i) {
        if (line + i < bytes.size()) {
            const uint8_t v = bytes[line + i];
            at += std::snprintf(text + at, sizeof text - static_cast<size_t>(at), " %02X", v);
            ascii[i] = v >= 0x20 && v < 0x7f ? static_cast<char>(v) : '.';
        } else {
            // Three blanks, the width of a printed byte, keep the ASCII column in its place on a
            // short last line.
            at += std::snprintf(text + at, sizeof text - static_cast<size_t>(at), "   ");
            ascii[i] = ' ';
        }
    }
    std::string result = std::string(text) + "  " + ascii;
    // Drops the padding at the end. The mark is never blank, so something always remains.
    result.erase(result.find_last_not_of(' ') + 1);
    return result + "\n";
}

int run(const Args& args) {
    const auto& words = args.words();
    if (words.size() != 2) return usage_error(args, "name two files (see 'zkic diff --help')");
    auto a = read_regular_file(args, words[0], "", kMaxImage);
    if (!a) return kExitUsage;
    auto b = read_regular_file(args, words[1], "", kMaxImage);
    if (!b) return kExitUsage;
    const std::vector<Range> ranges = differing(*a, *b);
    size_t count = 0;
    for (const Range& r : ranges)
        count += r.length;

    if (args.json()) {
        std::string list;
        auto part = [](const std::vector<uint8_t>& side, const Range& r) {
            if (r.address >= side.size()) return std::string("\"\"");
            const size_t n = std::min(r.length, side.size() - r.address);
            return json_hex(std::span<const uint8_t>(side).subspan(r.address, n));
        };
        for (const Range& r : ranges)
            list += std::string(list.empty() ? "" : ", ") +
                    "{\"address\": " + std::to_string(r.address) +
                    ", \"length\": " + std::to_string(r.length) + ", \"a\": " + part(*a, r) +
                    ", \"b\": " + part(*b, r) + "}";
        emit_json(JsonObject("diff", 0)
                      .boolean("equal", ranges.empty())
                      .number("size_a", static_cast<int64_t>(a->size()))
                      .number("size_b", static_cast<int64_t>(b->size()))
                      .number("differing_bytes", static_cast<int64_t>(count))
                      .raw("ranges", "[" + list + "]"));
        return ranges.empty() ? kExitOk : kExitFailed;
    }
    if (ranges.empty()) {
        out("the files are the same (%s)\n",
            count_of(static_cast<int64_t>(a->size()), "byte", "bytes").c_str());
        return kExitOk;
    }
    out("< %s\n> %s\n", words[0].c_str(), words[1].c_str());
    // Each line of 16 bytes that holds a difference, once.
    size_t shown_up_to = 0;
    for (const Range& r : ranges) {
        for (size_t line = std::max(r.address / 16 * 16, shown_up_to); line < r.address + r.length;
             line += 16) {
            std::string marks(6 + 48, ' ');
            for (size_t i = 0; i < 16; ++i) {
                const size_t at = line + i;
                const bool same = at < a->size() && at < b->size() && (*a)[at] == (*b)[at];
                const bool past_both = at >= a->size() && at >= b->size();
                if (!same && !past_both) marks.replace(6 + 3 * i + 1, 2, "^^");
            }
            marks.erase(marks.find_last_not_of(' ') + 1);
            if (!out("%s%s%s\n", side_line('<', *a, line).c_str(), side_line('>', *b, line).c_str(),
                     marks.c_str()))
                return kExitFailed;
            shown_up_to = line + 16;
        }
    }
    out("%s %s", count_of(static_cast<int64_t>(count), "byte", "bytes").c_str(),
        count == 1 ? "differs" : "differ");
    if (a->size() != b->size()) out(" (the sizes differ: %zu and %zu bytes)", a->size(), b->size());
    out("\n");
    return kExitFailed;
}

// max_words only caps the number of words; run still has to refuse fewer than two.
const Registrar registrar({.name = "diff",
                           .summary = "show the bytes in which two card images differ",
                           .usage = kUsage,
                           .run = run,
                           .max_words = 2,
                           .json = true});

}  // namespace
}  // namespace zkic::cli
