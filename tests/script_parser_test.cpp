// The command script language as pure units: the block count and cut, the head with its number
// rules, the data items (text, bytes, groups, includes from a source in memory), the length rule
// and the output file modes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "script/parser.h"
#include "script/runner.h"

namespace {

namespace script = zkic::script;
using Bytes = std::vector<uint8_t>;

// Includes from a table of files in memory.
class MemoryIncludes final : public script::IncludeSource {
  public:
    // Keys are matched byte for byte with the path asked for, so "./inc.bin" would not find
    // "inc.bin".
    std::map<std::string, Bytes> files;
    std::vector<std::string> asked;

    // Adds `count` bytes from `offset` behind what `into` already holds; a `count` of 0 means
    // through the end of the file. `limit` bounds the whole of `into`, not this piece. A refusal
    // sets `problem` and leaves `into` as it was, because the insert comes after all the checks.
    bool append(std::string_view path, uint64_t offset, uint64_t count, size_t limit, Bytes& into,
                std::string& problem) override {
        asked.emplace_back(path);
        const auto f = files.find(std::string(path));
        if (f == files.end()) {
            problem = "no such file";
            return false;
        }
        const Bytes& b = f->second;
        // The offset is tested first, so that the subtraction cannot wrap below zero. An offset
        // equal to the size passes and gives no bytes: of 64 bytes, [64] is empty, [65] is
        // refused, and [60][8] is refused because only 4 remain.
        if (offset > b.size() || (count && count > b.size() - offset)) {
            problem = "fewer bytes";
            return false;
        }
        const size_t n = count ? count : b.size() - offset;
        // Comparing with the room left avoids a sum that could overflow, but it relies on `into`
        // not being longer than `limit` on entry.
        if (n > limit - into.size()) {
            problem = "too many";
            return false;
        }
        into.insert(into.end(), b.begin() + static_cast<long>(offset),
                    b.begin() + static_cast<long>(offset + n));
        return true;
    }
};

// Counting and cutting look at braces alone and know nothing of quotes or heads. A block is
// counted at the '}' that ends an open '{', and `balanced` only tells whether a '{' is still open
// at the end.
TEST(ScriptBlocks, CountAndCut) {
    const struct {
        const char* text;
        size_t blocks;
        bool balanced;
    } cases[] = {
        {"", 0, true},
        {"no braces at all", 0, true},
        {"a(0){}", 1, true},
        {"a(0){} b(0){1}", 2, true},
        {"a(0){ { }", 1, true},       // a second '{' before the '}' changes nothing
        {"} a(0){}", 1, true},        // a '}' with no '{' open counts nothing
        {"a(0){} b(0){1", 1, false},  // still open at the end
        {"a(0,\"x}y\"){}", 1, true},  // a '}' counts inside quotes too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const script::BlockCount n = script::count_blocks(c.text);
        EXPECT_EQ(n.blocks, c.blocks);
        EXPECT_EQ(n.balanced, c.balanced);
    }
    // The offset is that of the '{' which opened the block, 2, and not of the second one at 3,
    // which changes nothing.
    EXPECT_EQ(script::count_blocks("ab{{").open_at, 2u);

    // The quoted '}' ends the second block early, so its remainder up to the next '}' comes out as
    // a third piece although it has no '{'. The cut therefore yields more pieces here than the two
    // blocks the counting rule gives.
    const std::string_view text = "\n a(0){1}\nb(0){\"}\"} tail";
    // The cursor is moved past each piece by the call, so the four calls depend on their order; "
    // tail" has no '}' and ends the series.
    size_t from = 0;
    EXPECT_EQ(script::next_block(text, from), "\n a(0){1}");
    EXPECT_EQ(script::next_block(text, from), "\nb(0){\"}");
    EXPECT_EQ(script::next_block(text, from), "\"}");
    EXPECT_EQ(script::next_block(text, from), std::nullopt);
}

TEST(ScriptHead, NamesNumbersAndOutputFiles) {
    const struct {
        const char* text;
        const char* name;
        // Numbers start at the second argument: the first is skipped unread, which is why "x"
        // passes there. Places not given stay 0.
        std::array<int32_t, 4> p;
        const char* file;  // nullptr: none
        // What follows the '/' in the file argument. Without a '/' it is "w", but a '/' with
        // nothing behind it gives an empty mode, not the default.
        const char* mode;
    } cases[] = {
        {"srd_4442(0,0,0,\"out.bin\"){}", "srd_4442", {0, 0, 0, 0}, "out.bin", "w"},
        {"\n\t;;SRD_4442 (icdev, 1, 2, 3){}", "srd_4442", {1, 2, 3, 0}, nullptr, "w"},
        {"s w r\r\n_4442(x){}", "swr_4442", {0, 0, 0, 0}, nullptr, "w"},  // blanks dropped
        {"chk_4442(){}", "chk_4442", {0, 0, 0, 0}, nullptr, "w"},         // no arguments
        {"f(h, 7, 12, 123){}", "f", {7, 12, 123, 0}, nullptr, "w"},
        {"f(h, -5, -, -0x10, -1){}", "f", {-1, -1, -1, -1}, nullptr, "w"},  // '-' is -1
        {"f(h, 0x1F, 0X1f, 0x7FFFFFFF){}", "f", {31, 31, 0x7FFFFFFF, 0}, nullptr, "w"},
        {"f(h, , 1 2 ,){}", "f", {0, 12, 0, 0}, nullptr, "w"},  // empty is 0, blanks dropped
        {"f(h, 2147483647){}", "f", {2147483647, 0, 0, 0}, nullptr, "w"},
        {"f(h, 1, 2, 3, 4, 5 junk){}", "f", {1, 2, 3, 4}, nullptr, "w"},  // four at most
        {"f(h, 1, * ignored){}", "f", {1, 0, 0, 0}, "*", "w"},
        {"f(h, 1, 2, \"d u m p.bin/r+b\"){}", "f", {1, 2, 0, 0}, "dump.bin", "r+b"},
        {"f(h, \"x/\"){}", "f", {0, 0, 0, 0}, "x", ""},
        {"# a comment\n  # another ( with parentheses\nchk_4442(0){}",
         "chk_4442",
         {},
         nullptr,
         "w"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string problem;
        const auto h = script::parse_head(c.text, problem);
        // Must be an ASSERT, since the lines below dereference the result.
        ASSERT_TRUE(h) << problem;
        EXPECT_EQ(h->name, c.name);
        EXPECT_FALSE(h->too_long);
        EXPECT_EQ(h->p, c.p);
        EXPECT_EQ(h->has_file, c.file != nullptr);
        if (c.file) {
            EXPECT_EQ(h->file, c.file);
        }
        EXPECT_EQ(h->mode, c.mode);
    }
}

// The head as messages show it: the arguments in their order, the handle first, blanks
// dropped; and where the parser stopped.
TEST(ScriptHead, IsShownAsWritten) {
    const struct {
        const char* text;
        const char* written;
        bool closed;  // the parser read the ')'
        size_t end;   // just past its last character read
    } cases[] = {
        {"csc_4442(0, 3) {}", "csc_4442(0, 3)", true, 14},
        {"\n# c\n SRD_4442 ( 0 , 0 , 0 , \"d u.bin/w b\" ) {}", "srd_4442(0, 0, 0, \"du.bin/wb\")",
         false, 42},
        {"chk_4442() {}", "chk_4442()", true, 10},
        {"f(icdev) {}", "f(icdev)", true, 8},
        {"f(h, , 1 2 ,) {}", "f(h, , 12, )", true, 13},
        {"f(h, 1, *) {}", "f(h, 1, *)", false, 9},
        {"f(h, \"x\") {}", "f(h, \"x\")", false, 8},
        {"f(h, 1, 2, 3, 4) {}", "f(h, 1, 2, 3, 4)", true, 16},
        {"f(h, 1, 2, 3, 4, 5) {}", "f(h, 1, 2, 3, 4, ...)", false, 16},
        {"srd_4442_and_then_some(0) {}", "srd_4442_and_then_so...(0)", true, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string problem;
        const auto h = script::parse_head(c.text, problem);
        ASSERT_TRUE(h) << problem;
        EXPECT_EQ(h->written, c.written);
        EXPECT_EQ(h->closed, c.closed);
        EXPECT_EQ(h->end, c.end);
    }
    // A handle of any length is shown cut.
    std::string problem;
    const auto h = script::parse_head("f(" + std::string(100, '7') + ") {}", problem);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->written, "f(" + std::string(64, '7') + "...)");
}

// What a strict run refuses in a block and after the last one: text that no run looks at.
TEST(ScriptStrict, TextThatARunPassesOver) {
    const struct {
        const char* block;
        const char* problem;  // nullptr: nothing wrong
    } blocks[] = {
        {"chk_4442(0) {}", nullptr},
        {"chk_4442(0)\n  # a comment\n ;\n{}", nullptr},
        {"srd_4442(0, 0, 0, \"f\" ) {}", nullptr},
        {"srd_4442(0, 0, 0, * ) {}", nullptr},
        {"f(h, 1, 2, 3, 4 ) {}", nullptr},
        {"chk_4442(0) # a { in a comment opens the data part\n}", nullptr},
        {"srd_4442(0, 0, 0, \"f\")\nswr_4442(0, 32, 0) { 1 }",
         "the command has no { } of its own: 'swr_4442(0, 32, 0)' follows it before the next '{'"},
        {"chk_4442(0) junk {}", "'junk' stands between the head and its '{'"},
        {"f(h, 1, 2, 3, 4, 5) {}", "'5)' follows four numbers before the head's ')'"},
        {"f(h, \"f\", 7) {}", "', 7)' follows the output file before the head's ')'"},
        {"f(h, *x) {}", "'x)' follows the output file"},
    };
    for (const auto& c : blocks) {
        SCOPED_TRACE(c.block);
        std::string problem;
        const auto h = script::parse_head(c.block, problem);
        ASSERT_TRUE(h) << problem;
        const auto fault = script::check_block_text(c.block, *h);
        if (!c.problem) {
            EXPECT_FALSE(fault) << fault->problem;
            continue;
        }
        ASSERT_TRUE(fault);
        EXPECT_EQ(fault->problem.rfind(c.problem, 0), 0u) << fault->problem;
    }

    const struct {
        const char* rest;
        size_t at;
        const char* problem;
    } rests[] = {
        {"", 0, nullptr},
        {"\n ;\n# the end\n\t\r\n", 0, nullptr},
        {"\n  srd_4442(0,0,0,\"d.bin/wb\")\n", 3, "'srd_4442(0,0,0,\"d.bin/wb\")' has no { }"},
        {"\nhello world\n", 1, "'hello world' after the last block is no command"},
        {"\n}", 1, "a '}' after the last block closes no '{'"},
        {"# a comment with a } in it", 19, "a '}' after the last block"},
    };
    for (const auto& c : rests) {
        SCOPED_TRACE(c.rest);
        const auto fault = script::check_text_after_blocks(c.rest);
        if (!c.problem) {
            EXPECT_FALSE(fault) << fault->problem;
            continue;
        }
        ASSERT_TRUE(fault);
        EXPECT_EQ(fault->at, c.at);
        EXPECT_EQ(fault->problem.rfind(c.problem, 0), 0u) << fault->problem;
    }
}

// Numbers must fit a signed 32-bit value in either notation: 0x80000000 is 2147483648 and is
// refused instead of turning negative. The long row of zeros has the value 1, so it is its length
// that is refused.
TEST(ScriptHead, RefusesMalformedHeads) {
    const struct {
        const char* text;
        const char* problem;
    } cases[] = {
        {"srd_4442 {}", "no '('"},
        {"srd_4442(0, 1", "no closing ')'"},
        {"srd_4442(0", "no closing ')'"},
        {"f(h, 1a){}", "'1a' is no number"},
        {"f(h, x){}", "'x' is no number"},
        {"f(h, 0x){}", "no number"},
        {"f(h, 0xG1){}", "no number"},
        {"f(h, 2147483648){}", "no number"},  // beyond 32 bits
        {"f(h, 0x80000000){}", "no number"},
        {"f(h, 1, \"name}", "never closed"},
        {"f(h, 00000000000000000000000000000000000000000000000000000000000000001){}", "too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string problem;
        EXPECT_FALSE(script::parse_head(c.text, problem));
        // Only a part of the message is compared, so its wording around that part may change.
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
    // A name of more than 20 characters is marked, for the runner to refuse.
    std::string problem;
    // This name has 22 characters. Parsing still succeeds and keeps the first 20; the mark is the
    // only sign that something was cut, and exactly 20 characters do not set it.
    const auto h = script::parse_head("srd_4442_and_then_some(0){}", problem);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->too_long);
    EXPECT_EQ(h->name.size(), 20u);
    EXPECT_TRUE(script::parse_head("abcdefghij0123456789(0){}", problem).value().too_long == false);
}

// Each text is parsed into the bytes its command would get. Nested groups expand from the inside:
// ((1)*2 9)*2 makes 1 1, adds 9, then doubles that to 1 1 9 1 1 9. The long run of nines gives 255
// because a large power of ten is a multiple of 256, and one less leaves 255.
TEST(ScriptData, Items) {
    MemoryIncludes inc;
    // Each byte equals its position, so a wrong include offset shows in the values and not just in
    // the length.
    Bytes file(64);
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<uint8_t>(i);
    inc.files["inc.bin"] = file;
    inc.files["dir/a b.bin"] = {0xAA, 0xBB};
    const Bytes from16(file.begin() + 16, file.end());
    const struct {
        const char* text;
        Bytes bytes;
    } cases[] = {
        {"f(0){}", {}},
        {"f(0) {  \r\n\t , }", {}},
        {"f(0){\"AB\" 'c\"d'}", {'A', 'B', 'c', '"', 'd'}},
        {"f(0){1,2 3\t255 256 513}", {1, 2, 3, 255, 0, 1}},  // decimal modulo 256
        {"f(0){99999999999999999999999999}", {255}},
        {"f(0){0x1 0xAB 0Xcd 0x1234}", {0x01, 0xAB, 0xCD, 0x12}},  // more digits ignored
        {"f(0){(0x00)*16}", Bytes(16, 0x00)},
        {"f(0){(1 2)*3}", {1, 2, 1, 2, 1, 2}},
        {"f(0){(1)* 0x3}", {1, 1, 1}},
        {"f(0){(7)*0 (8)*1}", {7, 8}},  // 0 or 1: once
        {"f(0){((1)*2 9)*2}", {1, 1, 9, 1, 1, 9}},
        {"f(0){()*100000000000}", {}},
        {"f(0){5(6)*2}", {5, 6, 6}},  // '(' ends a number
        {"f(0){x y; z! 1}", {1}},     // other characters are no items
        {"f(0){<inc.bin>[16]}", from16},
        {"f(0){<inc.bin> [ 16 ] [ 4 ]}", {16, 17, 18, 19}},
        {"f(0){<inc.bin>[0][0]}", file},
        {"f(0){<inc.bin>[64]}", {}},
        {"f(0){<dir/a b.bin>}", {0xAA, 0xBB}},  // blanks in the name are dropped
        {"f(0){<dir/ab.bin>}", {0xAA, 0xBB}},
        {"f(0){(<dir/ab.bin>)*2 0}", {0xAA, 0xBB, 0xAA, 0xBB, 0}},
        {"f(0){\"@@@@@@@@@@\"}", Bytes(10, '@')},  // ten '@' are data like any other
    };
    // Includes are looked up only while the loop below parses, so this entry is in time for the
    // cases already listed.
    inc.files["dir/ab.bin"] = {0xAA, 0xBB};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A leftover byte makes the empty cases meaningful too: they pass only if the old content
        // is cleared.
        Bytes data = {0x77};  // replaced
        std::string problem;
        ASSERT_TRUE(script::parse_data(c.text, inc, data, problem)) << problem;
        EXPECT_EQ(data, c.bytes);
    }
}

// What cannot be parsed: the reason, and where (the item at fault). The reason never quotes the
// data part, which may hold a secret value (a key filled into a script held in memory): no piece
// of its text is in it.
TEST(ScriptData, RefusesMalformedDataNamingTheItemNotItsText) {
    MemoryIncludes inc;
    inc.files["inc.bin"] = Bytes(64, 1);
    const struct {
        const char* text;
        const char* problem;
        size_t at;  // the offset of the item at fault
    } cases[] = {
        {"f(0) no brace", "no '{'", 0},
        {"f(0){1 2", "no closing '}'", 8},
        {"f(0){(0x00)}", "not followed by '*'", 10},
        {"f(0){(0x00) *16}", "not followed by '*'", 10},
        {"f(0){(0x00)*}", "no number of repeats", 10},
        {"f(0){(0x00)*1x}", "no number of repeats", 10},
        {"f(0){(0x00)*0xZ}", "no number of repeats", 10},
        {"f(0){1)*2}", "closes no '('", 6},
        {"f(0){ 1 (1 2}", "never closed", 8},
        {"f(0){\"abc}", "never closed", 5},
        {"f(0){'abc}", "never closed", 5},
        {"f(0){0x}", "has no hexadecimal digit", 5},
        {"f(0){1 0x1G}", "a character that is no hexadecimal digit", 7},
        {"f(0){12a}", "a character that is no digit", 5},
        {"f(0){<missing.bin>}", "an include cannot be read: no such file", 5},
        {"f(0){<inc.bin>[65]}", "fewer bytes", 5},
        {"f(0){<inc.bin>[60][8]}", "fewer bytes", 5},
        {"f(0){<inc.bin>[x]}", "no decimal number", 5},
        {"f(0){<inc.bin>[1}", "never closed", 5},
        {"f(0){<inc.bin}", "never closed", 5},
        {"f(0){<>}", "names no file", 5},
        {"f(0){(1)*2000000}", "more than 1048576 bytes", 7},
        {"f(0){((0)*1024)*1025}", "more than 1048576 bytes", 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Bytes data;
        std::string problem;
        size_t at = 99;
        EXPECT_FALSE(script::parse_data(c.text, inc, data, problem, &at));
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        EXPECT_EQ(at, c.at);
        EXPECT_TRUE(data.empty());
        const std::string_view text = c.text;
        const size_t open = text.find('{');
        if (open == std::string_view::npos) continue;
        std::string piece;
        for (const char ch : std::string(text.substr(open + 1)) + " ") {
            if (std::string_view(" (),[]<>*{}\"'").find(ch) == std::string_view::npos) {
                piece += ch;
                continue;
            }
            if (piece.size() >= 2 && piece != "0x") {  // "0x" is how a message names the form
                EXPECT_EQ(problem.find(piece), std::string::npos) << problem;
            }
            piece.clear();
        }
    }
    // Groups nest 64 deep, not deeper.
    std::string deep = "f(0){" + std::string(64, '(') + "1";
    for (int i = 0; i < 64; ++i)
        deep += ")*1";
    Bytes data;
    std::string problem;
    EXPECT_TRUE(script::parse_data(deep + "}", inc, data, problem)) << problem;
    EXPECT_FALSE(script::parse_data("f(0){" + std::string(65, '(') + "}", inc, data, problem));
    EXPECT_NE(problem.find("too deep"), std::string::npos);
}

// A positive n wins over everything. With n 0 the data's length is taken, or the rest of the card
// when there is none; with n -1 the smaller of the two, so 300 bytes at 32 of 256 become 224.
TEST(ScriptLengthRule, FromAddressDataLengthAndEnd) {
    const struct {
        // Start address, data length (-1 for no data part), length asked for, end of the card, and
        // the result. The result is not clamped: a start of 300 with an end of 256 gives -44.
        int64_t s, d, n, end, length;
    } cases[] = {
        {0, -1, 0, 256, 256},                              // no data: the rest of the card
        {32, -1, 0, 256, 224},                             //
        {32, 3, 0, 256, 3},                                // the data's length
        {32, 3, 5, 256, 5},                                // n as given
        {32, 300, -1, 256, 224},                           // the smaller of rest and data
        {32, 3, -1, 256, 3},      {300, -1, 0, 256, -44},  // past the end: the export refuses it
        {0, 4200, 0, 8192, 4200},
    };
    for (const auto& c : cases)
        EXPECT_EQ(script::length_rule(c.s, c.d, c.n, c.end), c.length)
            << c.s << " " << c.d << " " << c.n << " " << c.end;
}

// 'w', 'a' or 'r' first; then a '+', and a 'b' or the text-mode 't' (which scripts written
// elsewhere carry, and which means nothing here), each at most once and in any order.
TEST(ScriptOutputModes, OnlyModesThatWrite) {
    const struct {
        const char* mode;
        bool taken;
    } cases[] = {
        {"w", true},     {"wb", true},    {"w+", true},    {"w+b", true},   {"wb+", true},
        {"a", true},     {"ab", true},    {"a+", true},    {"a+b", true},   {"ab+", true},
        {"r+", true},    {"r+b", true},   {"rb+", true},   {"wt", true},    {"wt+", true},
        {"w+t", true},   {"at", true},    {"at+", true},   {"a+t", true},   {"rt+", true},
        {"r+t", true},   {"", false},     {"r", false},    {"rb", false},   {"rt", false},
        {"x", false},    {"wx", false},   {"w++", false},  {"wbb", false},  {"wtt", false},
        {"wbt", false},  {"wtb", false},  {"rw", false},   {"W", false},    {"wT", false},
        {"tw", false},   {"t", false},    {"w+b+", false}, {"a+bx", false}, {"+w", false},
        {"w+t+", false}, {"rt+b", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(script::writable_mode(c.mode), c.taken) << c.mode;
}

// Every command that presents a card code reads its attempts left (so that a run can refuse the
// last one), and no other does: cmp_dvsc compares the reader's own code, which has no counter.
TEST(ScriptCommandTable, EveryCodePresenterCountsItsAttempts) {
    for (const std::string_view name : script::command_names()) {
        const bool presents = name.starts_with("csc_") || name.starts_with("cesc_");
        EXPECT_EQ(script::counts_attempts(name), presents) << name;
    }
    EXPECT_FALSE(script::counts_attempts("cmp_dvsc"));
    EXPECT_FALSE(script::counts_attempts("csc_4442x"));  // the table's own names only
}

TEST(ScriptCommandTable, PrefixOrderPutsLongerNamesFirst) {
    // A row whose name starts with an earlier row's name could never run.
    const auto names = script::command_names();
    // Only later rows are held against earlier ones: swr_1604b before swr_1604 passes, the reverse
    // fails. A name listed twice fails as well, because a string starts with itself.
    for (size_t i = 0; i < names.size(); ++i)
        for (size_t j = i + 1; j < names.size(); ++j)
            EXPECT_FALSE(names[j].starts_with(names[i])) << names[j] << " after " << names[i];
}

}  // namespace
