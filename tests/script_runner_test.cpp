// The command script runner (exp_dis, zkic_script_run, zkic_script_run_checked) against emulated
// cards over a pty, with its script, includes and output files in a temporary directory that is
// the current one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cpu_fixture.h"
#include "eeprom_card_fixture.h"
#include "file_bytes.h"
#include "full_disk.h"
#include "script/runner.h"
#include "script_fixture.h"
#include "zkic.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int16_t kRefused = 254;

using zkic::testing::listing;
using zkic::testing::read_file;
using zkic::testing::slice;
using zkic::testing::write_file;

// The reader with a card, and a work directory (the current one while the test runs) for the
// script and its files.
class ScriptTest : public ScriptWorkDirTest {
  protected:
    // Writes `text` as script.txt and runs it; the failed-block index goes to failed_ (set to
    // 99 first, so that its reset to 0 shows).
    int16_t run(std::string_view text) {
        write_file(work_ / "script.txt", text);
        failed_ = 99;
        return exp_dis(icdev_, "script.txt", &failed_);
    }

    // As run(), with the reason the runner gave for the last block it refused ("" for none).
    int16_t run_saying(std::string_view text, std::string& problem) {
        write_file(work_ / "script.txt", text);
        return run_file(work_ / "script.txt", problem);
    }
    int16_t run_file(const fs::path& script, std::string& problem) {
        problem.clear();
        auto report = [](const zkic_script_block* b, void* user) {
            if (b->problem) *static_cast<std::string*>(user) = b->problem;
        };
        failed_ = 99;
        return zkic_script_run(icdev_, script.c_str(), &failed_, report, &problem);
    }

    // The card's memory through the emulator (the first `n` bytes of its image).
    Bytes memory(size_t n) { return slice(image(), 0, n); }

    bool exists(const char* name) const { return fs::exists(work_ / name); }
    Bytes file(const char* name) const { return read_file(work_ / name); }

    int16_t failed_ = 0;
};

// Presents the SLE4442's transport code so that writes are taken.
constexpr char kUnlock[] = "csc_4442(0, 3) { 0xFF 0xFF 0xFF }\n";

TEST_F(ScriptTest, TheEdgeCasesOfTheLanguage) {
    Bytes inc(64);
    for (size_t i = 0; i < inc.size(); ++i)
        inc[i] = static_cast<uint8_t>(0xC0 + i);
    struct Case {
        const char* name;
        const char* kind;
        std::string text;
        int16_t status;
        int16_t failed;
        std::function<void()> check;  // after the run, on the card and the files
    };
    const std::string unlock = kUnlock;
    const Case cases[] = {
        {"no blocks: 0, nothing sent", "sle4442", "only words ( and parentheses ) and no braces\n",
         0, 0, [&] { EXPECT_TRUE(frames().empty()); }},
        {"an unclosed '{': 254 before any command runs", "sle4442",
         "chk_4442(0) {}\nswr_4442(0, 32, 1) { 1 ", kRefused, 0,
         [&] { EXPECT_TRUE(frames().empty()); }},
        {"srd_4442 with an empty data part reads 256 bytes", "sle4442",
         "srd_4442(0, 0, 0, \"out.bin\") {}", 0, 0,
         [&] { EXPECT_EQ(file("out.bin"), memory(256)); }},
        {"SRD_4442 runs srd_4442", "sle4442", "SRD_4442(0, 0, 16, \"upper.bin\") {}", 0, 0,
         [&] { EXPECT_EQ(file("upper.bin"), memory(16)); }},
        {"swr_4442 at 32 with three data bytes writes 3 bytes", "sle4442",
         unlock + "swr_4442(0, 32, 0) { 1 2 3 }", 0, 0,
         [&] {
             EXPECT_EQ(slice(memory(256), 32, 4), (Bytes{1, 2, 3, 0xFF}));
         }},
        {"swr_4442 at 32 with p2 5 and three data bytes: 254, nothing written", "sle4442",
         unlock + "swr_4442(0, 32, 5) { 1 2 3 }", kRefused, 1,
         [&] { EXPECT_EQ(slice(memory(256), 32, 3), Bytes(3, 0xFF)); }},
        {"(0x00)*16 gives 16 zero bytes", "sle4442", unlock + "swr_4442(0, 32, 0) { (0x00)*16 }", 0,
         0,
         [&] {
             const Bytes m = memory(256);
             EXPECT_EQ(slice(m, 32, 16), Bytes(16, 0));
             EXPECT_EQ(m[48], 0xFF);
         }},
        {"(0x00) without '*' cannot be parsed: 254, index 0", "sle4442",
         unlock + "swr_4442(0, 32, 0) { (0x00) }", kRefused, 0,
         [&] { EXPECT_EQ(slice(memory(256), 32, 1), Bytes{0xFF}); }},
        {"an include from offset 16 to its end", "sle4442",
         unlock + "swr_4442(0, 64, 0) { <inc.bin>[16] }", 0, 0,
         [&] {
             const Bytes m = memory(256);
             EXPECT_EQ(slice(m, 64, 48), slice(inc, 16, 48));
             EXPECT_EQ(m[112], 0xFF);
         }},
        {"an include of 4 bytes from offset 16", "sle4442",
         unlock + "swr_4442(0, 64, 0) { <inc.bin> [16] [4] 0x55 }", 0, 0,
         [&] {
             EXPECT_EQ(slice(memory(256), 64, 6), (Bytes{0xD0, 0xD1, 0xD2, 0xD3, 0x55, 0xFF}));
         }},
        {"a failure in the third block: its status, index 2", "sle4442",
         "chk_4442(0) {}\nsrd_4442(0, 0, 1, \"a.bin\") {}\nsrd_4442(0, 300, 1, \"b.bin\") {}\n"
         "srd_4442(0, 0, 1, \"c.bin\") {}",
         IC_ERR_ADDRESS, 2,
         [&] {
             EXPECT_TRUE(exists("a.bin"));
             EXPECT_FALSE(exists("b.bin"));  // a failed read leaves no file it created
             EXPECT_FALSE(exists("c.bin"));
         }},
        {"srd_24c64 over exactly two pieces", "24c64", "srd_24c64(0, 0, 4200, \"two.bin\") {}", 0,
         0,
         [&] {
             EXPECT_EQ(file("two.bin"), memory(4200));
             // Two calls of 2100 bytes, each in 144-byte frames; nothing at or past 4200.
             size_t last = 0, bytes = 0;
             for (const Bytes& f : frames()) {
                 if (f[1] != 0x61) continue;
                 ASSERT_GE(f.size(), 12u);
                 const size_t at = static_cast<size_t>(f[7]) << 8 | f[8];
                 bytes += f[10];
                 last = std::max(last, at + f[10]);
             }
             EXPECT_EQ(bytes, 4200u);
             EXPECT_EQ(last, 4200u);
         }},
    };
    write_file(work_ / "inc.bin", std::string(inc.begin(), inc.end()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        insert(c.kind);
        EXPECT_EQ(run(c.text), c.status);
        EXPECT_EQ(failed_, c.failed);
        c.check();
        for (const char* name : {"out.bin", "upper.bin", "a.bin", "b.bin", "c.bin", "two.bin"})
            fs::remove(work_ / name);
    }
}

// Every calling pattern against the same export called directly on a fresh card of the same
// kind: the same status, the same output bytes, the same card afterwards and (for a block that
// is one call) the same frames on the wire.
TEST_F(ScriptTest, EachPatternMakesTheCallItNames) {
    using Direct = std::function<int16_t(int32_t, Bytes&)>;
    struct Case {
        const char* kind;
        const char* text;      // writes its result, if any, to o.bin
        Direct direct;         // fills `out` with what o.bin must hold
        bool one_call = true;  // the block is one call of the export: the same frames
    };
    auto counter = [](int16_t (*fn)(int32_t, int16_t*)) {
        return [fn](int32_t d, Bytes& out) {
            int16_t v = 0;
            const int16_t s = fn(d, &v);
            out = {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>((v >> 8) & 0xFF)};
            return s;
        };
    };
    const Bytes flat(2200, 0x5A);
    const Bytes select = zkic::testing::t1(0, 0, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x01});
    std::string select_text = "cpu_protocol(0, 0, \"o.bin\") {";
    for (uint8_t b : select)
        select_text += " " + std::to_string(b);
    select_text += " }";
    const Case cases[] = {
        {"sle4442", "rsct_4442(0, \"o.bin\") {}", counter(rsct_4442)},
        {"sle4442", "get_status(0, \"o.bin\") {}", counter(get_status)},
        {"sle4442", "prd_4442(0, 4, \"o.bin\") {}",
         [](int32_t d, Bytes& out) {
             out.assign(4, 0);
             return prd_4442(d, 4, out.data());
         }},
        {"sle4442", "srd_ver(0, 18, \"o.bin\") {}",
         [](int32_t d, Bytes& out) {
             out.assign(18, 0);
             return srd_ver(d, 18, out.data());
         }},
        {"sle4442", "srd_snr(0, 16, \"o.bin\") {}",
         [](int32_t d, Bytes& out) {
             out.assign(16, 0);
             return srd_snr(d, 16, out.data());
         }},
        {"sle4442", "srd_eeprom(0, 16, 0x20, \"o.bin\") {}",
         [](int32_t d, Bytes& out) {
             out.assign(32, 0);
             return srd_eeprom(d, 16, 32, out.data());
         }},
        {"sle4442", "chk_4442(0) {}", [](int32_t d, Bytes&) { return chk_4442(d); }},
        {"sle4442", "chk_4418(0) {}", [](int32_t d, Bytes&) { return auto_chk(d); }},
        {"sle4442", "dv_beep(0, 2) {}", [](int32_t d, Bytes&) { return dv_beep(d, 2); }},
        {"sle4442", "swr_4442(0, 40, 0) { 1 2 }",  // locked: the card refuses
         [](int32_t d, Bytes&) {
             const uint8_t b[] = {1, 2};
             return swr_4442(d, 40, 2, b);
         }},
        {"sle4432", "swr_4432(0, 40, 0) { 1 2 }",
         [](int32_t d, Bytes&) {
             const uint8_t b[] = {1, 2};
             return swr_2042(d, 40, 2, b);
         }},
        {"93c46a", "swr_93c46a(0, 2, 0) { 1 2 3 4 5 }",  // two words; the odd byte is left
         [](int32_t d, Bytes&) {
             const uint8_t b[] = {1, 2, 3, 4};
             return swr_93c46a(d, 2, 2, b);
         }},
        {"93c46a", "srd_93c46a(0, 60, 0, \"o.bin\") {}",  // to the end: 4 words, 8 bytes
         [](int32_t d, Bytes& out) {
             out.assign(8, 0);
             return srd_93c46a(d, 60, 4, out.data());
         }},
        {"93c46", "eral_93c46(0) {}", [](int32_t d, Bytes&) { return eral_93c46(d); }},
        {"at45d041", "srd_45d041(0, 1, 10, 2200, \"o.bin\") {}",
         [](int32_t d, Bytes& out) {
             out.assign(2200, 0);
             return srd_45d041(d, 1, 10, 2200, out.data());
         },
         false},
        {"at45d041", "swr_45d041(0, 1, 10, 0) { (0x5A)*2200 }",
         [&](int32_t d, Bytes&) { return swr_45d041(d, 1, 10, 2200, flat.data()); }, false},
        {"at45d041", "read_45(0, 2047, 0, 264, \"o.bin\") {}",
         [](int32_t d, Bytes& out) {
             out.assign(264, 0);
             return Read_45(d, 2047, 0, 264, out.data());
         }},
        {"at45d041", "rdstrg_45d041(0, \"o.bin\") {}",
         [](int32_t d, Bytes& out) {
             out.assign(1, 0);
             return rdstrg_45d041(d, out.data());
         }},
        {"24c64", "swr_24c64(0, 100, 0) { (0x5A)*2200 }",
         [&](int32_t d, Bytes&) {
             const int16_t s = swr_24c64(d, 100, 2100, flat.data());
             return s != 0 ? s : swr_24c64(d, 2200, 100, flat.data());
         }},
        {"at88sc102", "srd_102(0, 1, 0, 0, \"o.bin\") {}",
         [](int32_t d, Bytes& out) {
             out.assign(70, 0);
             return srd_102(d, 1, 0, 70, out.data());
         }},
        {"at88sc102", "resct_102(0, 1, \"o.bin\") {}",
         [](int32_t d, Bytes& out) {
             int16_t v = 0;
             const int16_t s = resct_102(d, 1, &v);
             out = {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>((v >> 8) & 0xFF)};
             return s;
         }},
        {"at88sc102", "ser_102(0, 1, 4, 2) {}",
         [](int32_t d, Bytes&) { return ser_102(d, 1, 4, 2); }},
        {"sle4404", "ser_4404(0, 0, 0) {}", [](int32_t d, Bytes&) { return ser_4404(d, 0, 14); }},
        {"sle4404", "fakefus_4404(0, 1) {}", [](int32_t d, Bytes&) { return fakefus_4404(d, 1); }},
        {"at88sc1604b", "swr_1604b(0, 1, 27, 2) { 0x12 0x34 }",
         [](int32_t d, Bytes&) {
             const uint8_t b[] = {0x12, 0x34};
             return swr_1604b(d, 1, 27, 2, b);
         }},
        {"at88sc1604b", "swr_1604(0, 1, 27, 2) { 0x12 0x34 }",
         [](int32_t d, Bytes&) {
             const uint8_t b[] = {0x12, 0x34};
             return swr_1604(d, 1, 27, 2, b);
         }},
        {"at88sc1604b", "csc_1604b(0, 0, 2) { 0x12 0x34 }",
         [](int32_t d, Bytes&) {
             const uint8_t b[] = {0x12, 0x34};
             return csc_1604b(d, 0, 2, b);
         }},
        {"cpu", "cpu_reset(0, \"o.bin\") {}",
         [](int32_t d, Bytes& out) {
             uint8_t atr[33] = {};
             const int16_t s = cpu_reset(d, atr);
             out = zkic::testing::kCpuAtr;
             return s;
         }},
        {"cpu", select_text.c_str(),
         [&](int32_t d, Bytes& out) {
             uint8_t answer[258] = {};
             const int16_t s =
                 cpu_protocol(d, static_cast<int16_t>(select.size()), select.data(), answer);
             out.assign(answer, answer + 4 + answer[2]);
             return s;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        insert(c.kind);
        const int16_t by_script = run(c.text);
        const Bytes script_file = file("o.bin");
        const Bytes script_card = image();
        const auto script_frames = frames();
        fs::remove(work_ / "o.bin");

        insert(c.kind);
        Bytes expected;
        const int16_t direct = c.direct(icdev_, expected);
        EXPECT_EQ(by_script, direct);
        EXPECT_EQ(failed_, 0);
        if (direct == 0) {
            EXPECT_EQ(script_file, expected);
        } else {
            EXPECT_FALSE(exists("o.bin"));
        }
        EXPECT_EQ(script_card, image());
        if (c.one_call) {
            EXPECT_EQ(script_frames, frames());
        }
    }
}

// swr_1604b runs the AT88SC1604B's command (card type 0x7D), swr_1604 the AT88SC1604's (0x7C).
TEST_F(ScriptTest, LongerNamesAreComparedFirst) {
    insert("at88sc1604b");
    const struct {
        const char* text;
        uint8_t type;
    } cases[] = {
        {"swr_1604b(0, 1, 27, 2) { 1 2 }", 0x7D},
        {"swr_1604(0, 1, 27, 2) { 1 2 }", 0x7C},
        {"srd_1604b(0, 1, 27, 2, \"o.bin\") {}", 0x7D},
        {"SRD_1604(0, 1, 27, 2, \"o.bin\") {}", 0x7C},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        run(c.text);
        const auto sent = frames();
        ASSERT_FALSE(sent.empty());
        for (const Bytes& f : sent)
            EXPECT_EQ(f[4], c.type);
    }
}

// The open cases the runner decides, and its own refusals: each is
// 254 before the card is touched, the failed-block index set to the block (or left at 0 for a
// block that cannot be parsed), and no output file left behind.
TEST_F(ScriptTest, RefusalsTouchNothing) {
    fs::create_directory(work_ / "sub");
    const struct {
        const char* name;
        const char* kind;
        const char* text;
        int16_t failed;
    } cases[] = {
        {"a name of more than 20 characters", "sle4442",
         "srd_4442(0, 0, 1, \"x.bin\") {}\nsrd_4442_and_a_long_tail(0, 0, 1, \"y.bin\") {}", 1},
        {"no command of that name", "sle4442",
         "srd_4442(0, 0, 1, \"x.bin\") {}\nsrd_4443(0, 0, 1, \"y.bin\") {}", 1},
        {"a zone outside the zone table", "at88sc102", "srd_102(0, 3, 0, 1, \"y.bin\") {}", 0},
        {"a negative zone", "at88sc102", "ser_102(0, -1, 0, 1) {}", 0},
        {"zone 5 of the AT88SC1604B", "at88sc1604b", "srd_1604b(0, 5, 0, 1, \"y.bin\") {}", 0},
        {"a mode that is no file mode", "sle4442", "srd_4442(0, 0, 1, \"y.bin/x\") {}", 0},
        {"a mode that cannot write", "sle4442", "srd_4442(0, 0, 1, \"y.bin/rb\") {}", 0},
        {"an empty mode", "sle4442", "srd_4442(0, 0, 1, \"y.bin/\") {}", 0},
        {"r+ on a file that is not there", "sle4442", "srd_4442(0, 0, 1, \"y.bin/r+\") {}", 0},
        {"no output file", "sle4442", "srd_4442(0, 0, 1) {}", 0},
        {"an output file that is a directory", "sle4442", "srd_4442(0, 0, 1, \"sub\") {}", 0},
        {"an output file name of 247 bytes (no room for its temporary file)", "sle4442", nullptr,
         0},
        {"an address beyond 16 bits", "sle4442", "srd_4442(0, 65568, 1, \"y.bin\") {}", 0},
        {"a length beyond 16 bits", "sle4442", "swr_4442(0, 0, 65537) { 1 }", 0},
        {"a code shorter than the command needs", "sle4442", "csc_4442(0, 3) { 0xFF 0xFF }", 0},
        {"a 93C46A write without data", "93c46a", "swr_93c46a(0, 0, 0) {}", 0},
        {"a 24C64 write whose data run out in its second piece", "24c64",
         "swr_24c64(0, 0, 4000) { (0x5A)*3000 }", 0},
        {"an include that is not there", "sle4442", "swr_4442(0, 64, 0) { <missing.bin> }", 0},
        {"an include that is a directory", "sle4442", "swr_4442(0, 64, 0) { <sub> }", 0},
        {"an include shorter than asked for", "sle4442",
         "swr_4442(0, 64, 0) { <script.txt>[0][4000] }", 0},
        {"a head that cannot be parsed", "sle4442",
         "srd_4442(0, 0, 1, \"x.bin\") {}\nsrd_4442(0, 1q, 1, \"y.bin\") {}", 0},
    };
    const std::string long_name = "srd_4442(0, 0, 1, \"" + std::string(247, 'n') + "\") {}";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        insert(c.kind);
        const std::string text = c.text ? c.text : long_name;
        const bool first_runs = text.starts_with("srd_4442(0, 0, 1, \"x.bin\")");
        const Bytes before = image();
        EXPECT_EQ(run(text), kRefused);
        EXPECT_EQ(failed_, c.failed);
        EXPECT_FALSE(exists("y.bin"));
        EXPECT_EQ(image(), before);
        // Only the block before the refused one went to the reader.
        const auto sent = frames();
        if (first_runs) {
            EXPECT_TRUE(exists("x.bin"));
            EXPECT_FALSE(sent.empty());
        } else {
            EXPECT_TRUE(sent.empty()) << sent.size() << " frames";
        }
        std::set<std::string> left = {"script.txt", "sub"};
        if (first_runs) left.insert("x.bin");
        EXPECT_EQ(listing(work_), left);
        fs::remove(work_ / "x.bin");
    }
}

// The output file's mode: "w" replaces, "a" appends, "r+" writes over the start; a block that
// fails leaves a file that was there as it was. "*" is standard output.
TEST_F(ScriptTest, OutputFilesAndTheirModes) {
    insert("sle4442");
    const Bytes head = memory(4);
    const std::string old = "ABCDEFGHIJ";
    auto as_bytes = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
    auto joined = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct {
        const char* mode;
        int16_t status;
        Bytes after;
    } cases[] = {
        {"w", 0, head},
        {"wb", 0, head},
        {"w+b", 0, head},
        {"a", 0, joined(as_bytes(old), head)},
        {"ab+", 0, joined(as_bytes(old), head)},
        {"r+", 0, joined(head, as_bytes(old.substr(4)))},
        {"rb+", 0, joined(head, as_bytes(old.substr(4)))},
        // The text-mode letter of scripts written elsewhere means nothing here.
        {"wt", 0, head},
        {"w+t", 0, head},
        {"at", 0, joined(as_bytes(old), head)},
        {"rt+", 0, joined(head, as_bytes(old.substr(4)))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        write_file(work_ / "keep.bin", old);
        EXPECT_EQ(run("srd_4442(0, 0, 4, \"keep.bin/" + std::string(c.mode) + "\") {}"), c.status);
        EXPECT_EQ(file("keep.bin"), c.after);
        // The same block failing on the card: the file keeps what it had.
        write_file(work_ / "keep.bin", old);
        EXPECT_EQ(run("srd_4442(0, 300, 4, \"keep.bin/" + std::string(c.mode) + "\") {}"),
                  IC_ERR_ADDRESS);
        EXPECT_EQ(file("keep.bin"), as_bytes(old));
    }

    // Two blocks appending to one file.
    fs::remove(work_ / "log.bin");
    EXPECT_EQ(run("srd_4442(0, 0, 2, \"log.bin/a\") {} srd_4442(0, 2, 2, \"log.bin/a\") {}"), 0);
    EXPECT_EQ(file("log.bin"), head);

    testing::internal::CaptureStdout();
    EXPECT_EQ(run("srd_4442(0, 0, 4, *) {}\nsrd_4442(0, 0, 4, \"*\") {}"), 0);
    const std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Bytes(shown.begin(), shown.end()), joined(head, head));
    EXPECT_FALSE(exists("*"));
}

// An output is never written through a link planted at its name. A symbolic link (here one out
// of the current directory, as another user of a shared directory could plant it) is refused
// with 254 before the card is touched: the link and the file it points to stay as they were, and
// a file it names that is not there is not created. A hard link is not written through either:
// the name gets a new file, the link's other name keeps its bytes.
TEST_F(ScriptTest, OutputsAreNeverWrittenThroughALink) {
    insert("24c16");
    const Bytes card = memory(8);
    const std::string precious = "precious data";
    const Bytes kept(precious.begin(), precious.end());
    auto joined = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct {
        const char* name;
        const char* mode;
        const char* link;  // "hard", or where the symbolic link points
        Bytes out;         // what out.bin holds after a hard link's block
    } cases[] = {
        {"a symbolic link, w", "wb", "../victim.txt", {}},
        {"a symbolic link, a", "a", "../victim.txt", {}},
        {"a symbolic link, r+", "r+b", "../victim.txt", {}},
        {"a symbolic link by its full path", "w", nullptr, {}},
        {"a symbolic link to no file, w", "w", "../absent.txt", {}},
        {"a symbolic link to no file, a", "ab", "../absent.txt", {}},
        {"a symbolic link to a directory", "w", "..", {}},
        {"a hard link, w", "wb", "hard", card},
        {"a hard link, a", "ab", "hard", joined(kept, card)},
        {"a hard link, r+", "r+", "hard", joined(card, slice(kept, 8, kept.size() - 8))},
    };
    const fs::path victim = port_dir() / "victim.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(victim, precious);
        const fs::path out = work_ / "out.bin";
        const bool hard = c.link && std::string_view(c.link) == "hard";
        if (hard)
            fs::create_hard_link(victim, out);
        else
            fs::create_symlink(c.link ? fs::path(c.link) : victim, out);
        port_->clear_log();
        std::string problem;
        const std::string text = "srd_24c16(0, 0, 8, \"out.bin/" + std::string(c.mode) + "\") {}";
        if (hard) {
            EXPECT_EQ(run_saying(text, problem), 0) << problem;
            EXPECT_FALSE(fs::is_symlink(out));
            EXPECT_EQ(file("out.bin"), c.out);
        } else {
            EXPECT_EQ(run_saying(text, problem), kRefused);
            EXPECT_EQ(failed_, 0);
            EXPECT_EQ(problem,
                      "the output file out.bin is a symbolic link; no output is written through a "
                      "link");
            EXPECT_TRUE(frames().empty());
            EXPECT_TRUE(fs::is_symlink(out));
            EXPECT_EQ(fs::read_symlink(out), c.link ? fs::path(c.link) : victim);
        }
        EXPECT_EQ(read_file(victim), kept);
        EXPECT_FALSE(fs::exists(port_dir() / "absent.txt"));
        EXPECT_EQ(listing(work_), (std::set<std::string>{"script.txt", "out.bin"}));
        fs::remove(out);
    }
}

// On a full disk a block's output cannot be written: the block returns 254 saying so, the file
// that was there is exactly as it was in every mode (appending and writing over its start too),
// a file that was not there is not created, and no temporary file is left.
TEST_F(ScriptTest, AFullDiskLeavesTheOldFileAsItWas) {
    insert("24c64");
    // The emulator's thread has answered once and waits for the next request before the fork.
    ASSERT_EQ(run("chk_24c64(0) {}"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const fs::path disk = work_ / "small";
    const std::string old = "the backup that was there";
    const char* outputs[] = {"backup.bin/wb",  "backup.bin/w", "backup.bin/ab",
                             "backup.bin/r+b", "new.bin/wb",   "new.bin/a"};
    std::vector<fs::path> scripts;
    for (const char* output : outputs) {
        scripts.push_back(work_ / ("script" + std::to_string(scripts.size()) + ".txt"));
        // The whole card, 8192 bytes: more than the page the old file frees when it is emptied.
        write_file(scripts.back(), "srd_24c64(0, 0, 0, \"" + std::string(output) + "\") {}");
    }
    const auto result = zkic::testing::on_a_full_disk(
        disk, [&] { write_file(disk / "backup.bin", old); },
        [&] {
            ASSERT_EQ(::chdir(disk.c_str()), 0);
            for (size_t i = 0; i < scripts.size(); ++i) {
                SCOPED_TRACE(outputs[i]);
                std::string problem;
                EXPECT_EQ(run_file(scripts[i], problem), kRefused);
                EXPECT_NE(problem.find("cannot be written: No space left on device"),
                          std::string::npos)
                    << problem;
                EXPECT_EQ(read_file(disk / "backup.bin"), Bytes(old.begin(), old.end()));
                EXPECT_EQ(listing(disk), (std::set<std::string>{"backup.bin", "filler"}));
            }
        });
    if (result == zkic::testing::FullDisk::not_permitted)
        GTEST_SKIP() << "no tmpfs mount here (needs CAP_SYS_ADMIN)";
    EXPECT_EQ(result, zkic::testing::FullDisk::passed);
}

// The temporary file beside an output (NAME.zkic-tmp): whatever a killed writer left at its name
// (a file, or a link planted there) is removed by the next write of that output, and the file a
// planted link points to keeps its bytes. One that a running writer holds, or a directory at the
// name, makes the block refuse with 254 before the card is touched, the output as it was.
TEST_F(ScriptTest, TemporaryFilesLeftOrHeldBesideAnOutput) {
    insert("sle4442");
    const Bytes head = memory(4);
    const fs::path victim = port_dir() / "victim", temporary = work_ / "out.bin.zkic-tmp";
    const std::string text = "srd_4442(0, 0, 4, \"out.bin\") {}";
    const struct {
        const char* name;
        std::function<void()> plant;
    } left[] = {
        {"half a dump", [&] { write_file(temporary, "half a dump"); }},
        {"an empty file", [&] { write_file(temporary, ""); }},
        {"a symbolic link", [&] { fs::create_symlink(victim, temporary); }},
        {"a symbolic link to no file", [&] { fs::create_symlink(work_ / "absent", temporary); }},
        {"a hard link", [&] { fs::create_hard_link(victim, temporary); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0); }},
    };
    for (const auto& l : left) {
        SCOPED_TRACE(l.name);
        write_file(victim, "precious");
        write_file(work_ / "out.bin", "old");
        l.plant();
        std::string problem;
        EXPECT_EQ(run_saying(text, problem), 0) << problem;
        EXPECT_EQ(file("out.bin"), head);
        EXPECT_EQ(read_file(victim), (Bytes{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
        EXPECT_EQ(listing(work_), (std::set<std::string>{"script.txt", "out.bin"}));
    }

    const struct {
        const char* name;
        std::function<int()> plant;  // the descriptor to close after, or -1
        const char* says;
    } refused[] = {
        {"held by a running writer",
         [&] {
             const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
             EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
             return fd;
         },
         "the output file out.bin cannot be written: another write of it is in progress (its "
         "temporary file out.bin.zkic-tmp is held)"},
        {"a directory",
         [&] {
             fs::create_directory(temporary);
             return -1;
         },
         "the output file out.bin cannot be written: its temporary file out.bin.zkic-tmp is a "
         "directory and cannot be removed: Is a directory"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        write_file(work_ / "out.bin", "old");
        const int fd = r.plant();
        port_->clear_log();
        std::string problem;
        EXPECT_EQ(run_saying(text, problem), kRefused);
        EXPECT_EQ(problem, r.says);
        EXPECT_TRUE(frames().empty());
        EXPECT_EQ(file("out.bin"), (Bytes{'o', 'l', 'd'}));
        EXPECT_TRUE(fs::exists(temporary));
        // Once the writer is gone, the next write removes what it left.
        if (fd >= 0) {
            ::close(fd);
            EXPECT_EQ(run_saying(text, problem), 0) << problem;
            EXPECT_EQ(file("out.bin"), head);
            EXPECT_FALSE(fs::exists(temporary));
        }
        fs::remove_all(temporary);
    }
}

// A new output file gets 0666 less the umask, as a file created in place would; a file that was
// there keeps its mode in every mode of the block.
TEST_F(ScriptTest, OutputFilesKeepTheirPermissions) {
    insert("sle4442");
    auto mode_of = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    };
    const mode_t umask_before = ::umask(027);
    EXPECT_EQ(run("srd_4442(0, 0, 4, \"new.bin/ab\") {}"), 0);
    EXPECT_EQ(mode_of(work_ / "new.bin"), 0640u);
    for (const char* mode : {"w", "a", "r+"}) {
        for (const mode_t perms : {0600, 0604, 0664, 0400 | 0200 | 0060}) {
            SCOPED_TRACE(std::string(mode) + " " + std::to_string(perms));
            write_file(work_ / "old.bin", "before");
            ASSERT_EQ(::chmod((work_ / "old.bin").c_str(), perms), 0);
            EXPECT_EQ(run("srd_4442(0, 0, 4, \"old.bin/" + std::string(mode) + "\") {}"), 0);
            EXPECT_EQ(mode_of(work_ / "old.bin"), perms);
        }
    }
    ::umask(umask_before);
}

// No work file: the script's blocks and data stay in memory, so names planted in the current
// directory (links to a file the runner must not touch) stay as they were, and nothing is left.
TEST_F(ScriptTest, CreatesNoWorkFiles) {
    insert("sle4442");
    write_file(work_ / "victim", "precious");
    for (const char* name : {"ins.ins", "data.tmp", "data.tmq"})
        fs::create_symlink(work_ / "victim", work_ / name);
    EXPECT_EQ(run(std::string(kUnlock) +
                  "swr_4442(0, 32, 0) { (1 2)*3 \"txt\" }\nsrd_4442(0, 32, 9, \"out.bin\") {}\n"
                  "swr_4442(0, 64, 0) {}"),
              254);  // the last block has no data for its write
    EXPECT_EQ(failed_, 3);
    EXPECT_EQ(file("out.bin"), (Bytes{1, 2, 1, 2, 1, 2, 't', 'x', 't'}));
    EXPECT_EQ(file("victim"), (Bytes{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
    EXPECT_EQ(listing(work_), (std::set<std::string>{"script.txt", "victim", "ins.ins", "data.tmp",
                                                     "data.tmq", "out.bin"}));
}

// An include is read when its block runs, so a block takes what an earlier one wrote: here the
// first 16 bytes of the card copied to address 64.
TEST_F(ScriptTest, ABlockIncludesWhatAnEarlierBlockWrote) {
    insert("sle4442");
    EXPECT_EQ(run("srd_4442(0, 0, 16, \"copy.bin/wb\") {}\n" + std::string(kUnlock) +
                  "swr_4442(0, 64, 0) { <copy.bin> }"),
              0);
    const Bytes m = memory(256);
    EXPECT_EQ(slice(m, 64, 16), slice(m, 0, 16));
}

// Every command of the table with numbers at and past the edges of their ranges, with and
// without data and output file: each ends with 0, 254 or an export's negative status, and a
// block that fails leaves no output file behind (run under the sanitizers too).
TEST_F(ScriptTest, EveryCommandTakesHostileNumbers) {
    insert("sle4442");
    const int32_t values[] = {0, -1, 1, 2, 5, 32767, 32768, 65568, 2147483647};
    const std::vector<Bytes> data = {{}, {1, 2, 3}};
    size_t runs = 0;
    for (std::string_view name : zkic::script::command_names()) {
        if (name == "set_baud") continue;  // a rate it takes would move the reader's port
        for (size_t v = 0; v < std::size(values); ++v) {
            zkic::script::Head head;
            head.name = std::string(name);
            head.p = {values[v], values[(v + 3) % std::size(values)],
                      values[(v + 5) % std::size(values)], 0};
            head.has_file = v % 2 == 0;
            head.file = "o.bin";
            for (const Bytes& d : data) {
                SCOPED_TRACE(head.name + " " + std::to_string(head.p[0]) + " " +
                             std::to_string(head.p[1]) + " " + std::to_string(head.p[2]));
                const zkic::script::Outcome o = zkic::script::dispatch(icdev_, head, d);
                EXPECT_TRUE(o.status <= 0 || o.status == kRefused) << o.status;
                EXPECT_EQ(o.status == kRefused, !o.problem.empty()) << o.problem;
                if (o.status != 0) {
                    EXPECT_FALSE(exists("o.bin"));
                }
                fs::remove(work_ / "o.bin");
                ++runs;
            }
        }
    }
    EXPECT_GT(runs, 1000u);
}

// Two scripts at the same time in one directory, on two readers: neither sees the other's data.
TEST_F(ScriptTest, TwoScriptsRunSideBySideInOneDirectory) {
    insert("sle4442");
    auto& second = add_reader(2);
    second.with_reader(
        [](zkic::emu::Reader& r) { r.insert_card(zkic::emu::make_card("sle4442")); });
    const int32_t other = zkic::link::open_port(1, 115200);
    ASSERT_GT(other, 0);
    auto script = [](uint8_t seed, const char* out) {
        std::string text = kUnlock;
        for (int i = 0; i < 40; ++i)
            text += "swr_4442(0, " + std::to_string(32 + i) + ", 0) { (" +
                    std::to_string(seed + i) + ")*1 }\n";
        return text + "srd_4442(0, 32, 40, \"" + out + "\") {}\n";
    };
    write_file(work_ / "one.txt", script(0x10, "one.bin"));
    write_file(work_ / "two.txt", script(0x80, "two.bin"));
    int16_t s1 = -1, s2 = -1, f1 = -1, f2 = -1;
    std::thread t([&] { s2 = exp_dis(other, "two.txt", &f2); });
    s1 = exp_dis(icdev_, "one.txt", &f1);
    t.join();
    zkic::link::close_port(other);
    EXPECT_EQ(s1, 0);
    EXPECT_EQ(s2, 0);
    Bytes one(40), two(40);
    for (size_t i = 0; i < 40; ++i) {
        one[i] = static_cast<uint8_t>(0x10 + i);
        two[i] = static_cast<uint8_t>(0x80 + i);
    }
    EXPECT_EQ(file("one.bin"), one);
    EXPECT_EQ(file("two.bin"), two);
}

// zkic_script_run tells about every block it ran, and why it refused one.
TEST_F(ScriptTest, TheReportNamesEachBlockAndTheReason) {
    insert("sle4442");
    struct Seen {
        int32_t index;
        std::string command, file, mode, problem;
        int32_t p1, p2, data_len;
        int16_t status;
    };
    std::vector<Seen> seen;
    auto report = [](const zkic_script_block* b, void* user) {
        static_cast<std::vector<Seen>*>(user)->push_back({b->index, b->command, b->file, b->mode,
                                                          b->problem ? b->problem : "", b->p1,
                                                          b->p2, b->data_len, b->status});
    };
    write_file(work_ / "script.txt", std::string(kUnlock) +
                                         "srd_4442(0, 0, 2, \"a.bin/ab\") {}\n"
                                         "swr_4442(0, 32, 5) { 1 2 3 }\n");
    int16_t failed = -1;
    EXPECT_EQ(zkic_script_run(icdev_, "script.txt", &failed, report, &seen), kRefused);
    EXPECT_EQ(failed, 2);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].command, "csc_4442");
    EXPECT_EQ(seen[0].data_len, 3);
    EXPECT_EQ(seen[0].status, 0);
    EXPECT_EQ(seen[1].file, "a.bin");
    EXPECT_EQ(seen[1].mode, "ab");
    EXPECT_EQ(seen[1].p2, 2);
    EXPECT_EQ(seen[1].data_len, -1);
    EXPECT_EQ(seen[2].index, 2);
    EXPECT_EQ(seen[2].p1, 32);
    EXPECT_EQ(seen[2].status, kRefused);
    EXPECT_EQ(seen[2].problem, "the command needs 5 data bytes, the block has 3");

    const struct {
        const char* text;  // nullptr: no script file at all
        int32_t index;     // of the report
        int16_t failed;    // the failed-block index: 0 for what cannot be parsed
        const char* problem;
    } refusals[] = {
        {nullptr, -1, 0, "cannot open the script: No such file or directory"},
        {"a(0){} b(0){", -1, 0, "the '{' at byte 11 is never closed"},
        {"chk_4442(0){} srd(0, 1x){}", 1, 0, "the command head: argument 1 '1x' is no number"},
        {"chk_4442(0){} swr_4442(0,0,0){ (1) }", 1, 0, "the data part: a ')' is not followed"},
        // A name from the script is shown printable: no terminal control reaches a message.
        {"chk_4442(0){} frob\x1b[2Jnicate(0){}", 1, 1, "no command is named 'frob?[2jnicate'"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.problem);
        seen.clear();
        if (r.text) write_file(work_ / "s.txt", r.text);
        EXPECT_EQ(zkic_script_run(icdev_, r.text ? "s.txt" : "none.txt", &failed, report, &seen),
                  kRefused);
        EXPECT_EQ(failed, r.failed);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().index, r.index);
        EXPECT_EQ(seen.back().status, kRefused);
        EXPECT_EQ(seen.back().problem.rfind(r.problem, 0), 0u) << seen.back().problem;
    }
    EXPECT_EQ(exp_dis(icdev_, nullptr, nullptr), kRefused);
    EXPECT_EQ(exp_dis(icdev_, "", &failed), kRefused);
}

// exp_dis runs a script as its blocks fall: text after the last block, and a command written
// without its { } before a block, are passed over (that block then runs the first head with its
// data, and its own head never runs). A strict run refuses each of them before any block runs,
// nothing sent, with the line and the problem; a check alone does so without the reader.
TEST_F(ScriptTest, AStrictRunRefusesWhatExpDisPassesOver) {
    insert("sle4442");
    struct Seen {
        int32_t index = -2, line = 0;
        std::string head, problem;
    };
    auto report = [](const zkic_script_block* b, void* user) {
        *static_cast<Seen*>(user) = {b->index, b->line, b->head, b->problem ? b->problem : ""};
    };
    const struct {
        const char* name;
        const char* text;
        int16_t exp_dis;
        std::function<void()> after_exp_dis;
        int32_t index, line;
        const char* problem;
    } cases[] = {
        {"a read without its braces after the last block",
         "chk_4442(0) {}\nsrd_4442(0, 0, 0, \"dump.bin/wb\")\n", 0,
         [&] { EXPECT_FALSE(exists("dump.bin")); }, -1, 2,
         "'srd_4442(0, 0, 0, \"dump.bin/wb\")' has no { }"},
        {"a read without its braces before a write",
         "srd_4442(0, 0, 0, \"dump.bin/wb\")\nswr_4442(0, 32, 0) { 1 2 3 }", 0,
         [&] {
             // The read ran with the write's three bytes as its data: three bytes read.
             EXPECT_EQ(file("dump.bin"), memory(3));
             fs::remove(work_ / "dump.bin");
         },
         0, 1, "the command has no { } of its own"},
        {"no block", "srd_4442(0, 0, 0, *)", 0, [&] { EXPECT_TRUE(frames().empty()); }, -1, 1,
         "'srd_4442(0, 0, 0, *)' has no { }"},
        {"a comment alone", "# nothing\n", 0, [&] { EXPECT_TRUE(frames().empty()); }, -1, 1,
         "the script has no block"},
        {"text after the last block", "chk_4442(0) {}\n\nthe end\n", 0, [] {}, -1, 3,
         "'the end' after the last block is no command"},
        {"a fifth number", "chk_4442(0) {}\nchk_4442(0, 1, 2, 3, 4, 5) {}", 0, [] {}, 1, 2,
         "'5)' follows four numbers"},
        {"an unknown name in a later block", "chk_4442(0) {}\n\nfrob(0) {}", kRefused,
         [&] { EXPECT_FALSE(frames().empty()); }, 1, 3, "no command is named 'frob'"},
        {"a later data part that cannot be parsed", "chk_4442(0) {}\nswr_4442(0,0,0) { (1) }",
         kRefused, [] {}, 1, 2, "the data part: a ')' is not followed by '*'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.text), c.exp_dis);
        c.after_exp_dis();
        port_->clear_log();
        const Bytes before = image();

        for (const uint32_t flags : {ZKIC_SCRIPT_STRICT, ZKIC_SCRIPT_CHECK_ONLY}) {
            Seen seen;
            int16_t failed = 99;
            const int32_t icdev = flags == ZKIC_SCRIPT_CHECK_ONLY ? 0 : icdev_;
            EXPECT_EQ(zkic_script_run_checked(icdev, "script.txt", flags, &failed, report, nullptr,
                                              &seen),
                      kRefused);
            EXPECT_EQ(failed, 0);
            EXPECT_EQ(seen.index, c.index);
            EXPECT_EQ(seen.line, c.line);
            EXPECT_EQ(seen.problem.rfind(c.problem, 0), 0u) << seen.problem;
            EXPECT_TRUE(frames().empty());
            EXPECT_EQ(image(), before);
            EXPECT_FALSE(exists("dump.bin"));
        }
    }

    // A script that passes: the check alone sends nothing; the strict run runs it.
    write_file(work_ / "script.txt",
               "# a comment\n\nchk_4442(0) ; # the card\n{}\nsrd_4442(0, 0, 4, \"a.bin\" )\n{}\n");
    int16_t failed = 99;
    EXPECT_EQ(zkic_script_run_checked(0, "script.txt", ZKIC_SCRIPT_CHECK_ONLY, &failed, nullptr,
                                      nullptr, nullptr),
              0);
    EXPECT_TRUE(frames().empty());
    EXPECT_FALSE(exists("a.bin"));
    EXPECT_EQ(zkic_script_run_checked(icdev_, "script.txt", ZKIC_SCRIPT_STRICT, &failed, nullptr,
                                      nullptr, nullptr),
              0);
    EXPECT_EQ(file("a.bin"), memory(4));
    port_->clear_log();
    // A flag the runner does not know runs nothing.
    EXPECT_EQ(zkic_script_run_checked(icdev_, "script.txt", 32, &failed, nullptr, nullptr, nullptr),
              kRefused);
    EXPECT_TRUE(frames().empty());
}

// The check function sees each block before it runs, with its head as written, its line and,
// with ZKIC_SCRIPT_COUNT_ATTEMPTS, the attempts its code has left; a refusal stops the run there
// with the block unrun and unreported. Without the flag no counter is read: the frames are those
// of exp_dis.
TEST_F(ScriptTest, TheCheckSeesEachBlockBeforeItRuns) {
    insert("sle4442");
    struct Seen {
        std::vector<std::string> checked, reported;
        std::vector<int32_t> attempts_before, attempts_after;
        int32_t refuse_at = -1;
    };
    auto check = [](const zkic_script_block* b, void* user) -> int16_t {
        auto& seen = *static_cast<Seen*>(user);
        seen.checked.push_back(std::to_string(b->line) + " " + b->head);
        seen.attempts_before.push_back(b->attempts_left);
        EXPECT_EQ(b->status, 0);
        return b->index == seen.refuse_at ? 1 : 0;
    };
    auto report = [](const zkic_script_block* b, void* user) {
        auto& seen = *static_cast<Seen*>(user);
        seen.reported.push_back(b->head);
        seen.attempts_after.push_back(b->attempts_left);
    };
    const std::string text =
        "chk_4442(0) {}\n\nCSC_4442 (0, 3) { 1 2 3 }\n# the right one\ncsc_4442(0, 3) { 0xFF "
        "0xFF 0xFF }\nswr_4442(0, 32, 0) { 7 }";
    write_file(work_ / "script.txt", text);
    int16_t failed = 99;

    // The wrong code fails: counted 3 before it, 2 after.
    Seen seen;
    EXPECT_EQ(zkic_script_run_checked(icdev_, "script.txt",
                                      ZKIC_SCRIPT_STRICT | ZKIC_SCRIPT_COUNT_ATTEMPTS, &failed,
                                      report, check, &seen),
              -zkic::emu::kStatusWrongCode);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(seen.checked, (std::vector<std::string>{"1 chk_4442(0)", "3 csc_4442(0, 3)"}));
    EXPECT_EQ(seen.attempts_before, (std::vector<int32_t>{-1, 3}));
    EXPECT_EQ(seen.attempts_after, (std::vector<int32_t>{-1, 2}));

    // The check refuses the right code's block: nothing of it or after it runs.
    std::string skip_wrong = text;
    skip_wrong.replace(skip_wrong.find("{ 1 2 3 }"), 9, "{ 0xFF 0xFF 0xFF }");
    write_file(work_ / "script.txt", skip_wrong);
    seen = {};
    seen.refuse_at = 2;
    EXPECT_EQ(zkic_script_run_checked(icdev_, "script.txt", ZKIC_SCRIPT_COUNT_ATTEMPTS, &failed,
                                      report, check, &seen),
              kRefused);
    EXPECT_EQ(failed, 2);
    EXPECT_EQ(seen.checked.size(), 3u);
    EXPECT_EQ(seen.checked.back(), "5 csc_4442(0, 3)");
    EXPECT_EQ(seen.reported, (std::vector<std::string>{"chk_4442(0)", "csc_4442(0, 3)"}));
    EXPECT_EQ(seen.attempts_before.back(), 3);      // the right code restored the counter
    EXPECT_EQ(slice(image(), 32, 1), Bytes{0xFF});  // the write never ran

    // Without the flag: the frames of exp_dis, and no count.
    seen = {};
    port_->clear_log();
    EXPECT_EQ(zkic_script_run_checked(icdev_, "script.txt", 0, &failed, report, check, &seen), 0);
    const std::vector<Bytes> checked_frames = frames();
    EXPECT_EQ(seen.attempts_before, (std::vector<int32_t>{-1, -1, -1, -1}));
    EXPECT_EQ(seen.attempts_after, (std::vector<int32_t>{-1, -1, -1, -1}));
    EXPECT_EQ(run(skip_wrong), 0);
    EXPECT_EQ(frames(), checked_frames);
}

}  // namespace
