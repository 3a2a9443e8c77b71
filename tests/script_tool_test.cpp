// zkic run as a program against the emulated reader: the example scripts under examples/scripts
// end to end, what the tool shows for each block and for a failure, and the arguments it refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cpu_fixture.h"
#include "emu/cards/registry.h"
#include "file_bytes.h"
#include "fixture_codes.h"
#include "link/serial.h"
#include "tool_card_fixture.h"
#include "tool_runner.h"
#include "zkic.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using zkic::testing::ToolRun;

using zkic::testing::read_file;
using zkic::testing::slice;
using zkic::testing::write_file;

// An empty part is found in every text, so a case with "" here leaves the message open.
bool has(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Must not depend on the current directory, because SetUp moves it before the tool is started.
const fs::path kExamples = fs::path(ZKIC_SOURCE_DIR) / "examples" / "scripts";

// The emulated reader on COM1 and a work directory that is the tool's current directory.
class RunToolTest : public ToolCardTest {
  protected:
    void SetUp() override {
        ToolCardTest::SetUp();
        work_ = port_dir() / "work";
        fs::create_directory(work_);
        previous_ = fs::current_path();
        fs::current_path(work_);  // the tool inherits it
    }
    void TearDown() override {
        fs::current_path(previous_);
        ToolCardTest::TearDown();
    }

    // The tool on the reader's port directly (discovery would cost its pauses in real time).
    static ToolRun run(std::vector<std::string> args) {
        args.insert(args.begin(), "run");
        args.insert(args.end(), {"--port", "1"});
        return zkic::testing::run_tool(std::move(args));
    }

    fs::path work_, previous_;
};

TEST_F(RunToolTest, PersonalisesAnSle4442) {
    insert("sle4442");
    const ToolRun r = run({(kExamples / "personalise_sle4442.txt").string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Each head as it is written in the script, on its line.
    EXPECT_EQ(r.out,
              "block 0 (line 7): csc_4442(0, 3) with 3 data bytes: ok\n"
              "block 1 (line 10): swr_4442(0, 32, 0) with 16 data bytes: ok\n"
              "block 2 (line 13): swr_4442(0, 48, 0) with 4 data bytes: ok\n"
              "block 3 (line 16): pwr_4442(0, 16, 0) with 4 data bytes: ok\n"
              "block 4 (line 18): wsc_4442(0, 3) with 3 data bytes: ok\n"
              "block 5 (line 20): srd_4442(0, 0, 0, \"personalised.bin/wb\"): ok\n"
              "block 6 (line 21): prd_4442(0, 4, \"protection.bin/wb\"): ok\n"
              "the script ran to its end\n");
    EXPECT_EQ(r.err, "");
    const Bytes card = image();
    const Bytes dump = read_file(work_ / "personalised.bin");
    EXPECT_EQ(dump, slice(card, 0, 256));
    const std::string issuer = "ZKIC DEMO CARD";
    Bytes text(issuer.begin(), issuer.end());
    text.resize(16, 0x00);
    EXPECT_EQ(slice(dump, 32, 16), text);
    EXPECT_EQ(slice(dump, 48, 4), (Bytes{0x00, 0x00, 0x30, 0x39}));
    EXPECT_EQ(slice(dump, 16, 4), (Bytes{'Z', 'K', 'I', 'C'}));
    // Bytes 16 to 19 protected: their bits (in the third protection byte) cleared.
    EXPECT_EQ(read_file(work_ / "protection.bin"), (Bytes{0xFF, 0xFF, 0x0F, 0xFF}));
    // The card's new code (the script's own: it is one of the codes no trace may show), and the
    // presented and written codes never shown.
    EXPECT_EQ(slice(card, 261, 3), zkic::testing::bytes_of(zkic::testing::kNewSle4442Code));
    EXPECT_FALSE(zkic::testing::shows_bytes(r.out + r.err, zkic::testing::kNewSle4442Code));
    EXPECT_FALSE(zkic::testing::shows(r.out + r.err, {"FFFFFF", "FF FF FF"}));
}

TEST_F(RunToolTest, DumpsA24c16) {
    insert("24c16");
    port_->with_reader([](zkic::emu::Reader& r) {
        Bytes img = r.card()->save_image();
        // i * 7 alone repeats every 256 bytes. Adding i / 256 makes the blocks differ (offset 0
        // holds 0, offset 256 holds 1, offset 512 holds 2), so a read from the wrong block cannot
        // match.
        for (size_t i = 0; i < img.size(); ++i)
            img[i] = static_cast<uint8_t>(i * 7 + i / 256);
        // A failure here leaves only the lambda; the test is marked as failed but goes on.
        ASSERT_TRUE(r.card()->load_image(img));
    });
    const ToolRun r = run({(kExamples / "dump_24c16.txt").string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Bytes card = image();
    EXPECT_EQ(read_file(work_ / "dump_24c16.bin"), slice(card, 0, 2048));
    EXPECT_EQ(read_file(work_ / "head_24c16.bin"), slice(card, 0, 16));
}

TEST_F(RunToolTest, SendsAnApdu) {
    insert("cpu");
    const ToolRun r = run({(kExamples / "send_apdu.txt").string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(work_ / "atr.bin"), zkic::testing::kCpuAtr);
    EXPECT_EQ(read_file(work_ / "select.bin"), zkic::testing::t1(0x00, 0x00, {0x90, 0x00}));
    const Bytes read = read_file(work_ / "read.bin");
    // A T=1 block: 3 header bytes, 18 information bytes and 1 check byte make 22. The size is
    // asserted first because the lines below index into the block.
    ASSERT_EQ(read.size(), 22u);
    // The length byte: 16 data bytes and the 2 status bytes, which therefore start at 3 + 16 = 19.
    EXPECT_EQ(read[2], 18);
    EXPECT_EQ(slice(read, 19, 2), (Bytes{0x90, 0x00}));
}

// A link planted at an output's name, out of the current directory, as another user of a shared
// directory could plant it for a script run as root: refused in words, the file it points to as
// it was.
TEST_F(RunToolTest, AnOutputIsNeverWrittenThroughAPlantedLink) {
    insert("24c16");
    write_file(port_dir() / "victim.txt", "precious");
    fs::create_symlink("../victim.txt", work_ / "out.bin");
    write_file(work_ / "s.txt", "srd_24c16(0,0,8,\"out.bin/wb\"){}\n");
    const ToolRun r = run({"s.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err,
                    "zkic run: s.txt, line 1, block 0 srd_24c16(0, 0, 8, \"out.bin/wb\") failed: "
                    "the script runner refused it (254): the output file out.bin is a symbolic "
                    "link; no output is written through a link"))
        << r.err;
    EXPECT_EQ(read_file(port_dir() / "victim.txt"),
              (Bytes{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
    EXPECT_EQ(fs::read_symlink(work_ / "out.bin"), "../victim.txt");
}

TEST_F(RunToolTest, ShowsTheFailingBlockInWords) {
    insert("sle4442");
    write_file(work_ / "inc.bin", "ab");
    const struct {
        const char* name;
        const char* text;
        const char* out;  // the end of standard output
        const char* err;  // a part of standard error
    } cases[] = {
        {"the card refuses",
         "chk_4442(0) {}\nsrd_4442(0, 0, 4, \"a.bin\") {}\nsrd_4442(0, 300, 1, \"b.bin\") {}\n",
         "block 2 (line 3): srd_4442(0, 300, 1, \"b.bin\"): failed\n",
         "zkic run: s.txt, line 3, block 2 srd_4442(0, 300, 1, \"b.bin\") failed: IC_ERR_ADDRESS "
         "(-144): an address is out of range \xE2\x80\x94 check the block's numbers against the "
         "card's size"},
        {"the runner refuses", "swr_4442(0, 32, 5) { 1 2 3 }",
         "block 0 (line 1): swr_4442(0, 32, 5) with 3 data bytes: failed\n",
         "zkic run: s.txt, line 1, block 0 swr_4442(0, 32, 5) failed: the script runner refused "
         "it (254): the command needs 5 data bytes, the block has 3\n"},
        {"an include that fails when its block runs",
         "chk_4442(0) {}\nswr_4442(0, 32, 0) { <inc.bin>[0][3] }",
         "block 0 (line 1): chk_4442(0): ok\n",
         "zkic run: s.txt, line 2, block 1 cannot be run: the data part: an include cannot be "
         "read: the file holds 2 bytes, fewer than asked for (line 2, column 22) (254)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(work_ / "s.txt", c.text);
        const ToolRun r = run({"s.txt"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.ends_with(c.out)) << r.out;
        EXPECT_TRUE(has(r.err, c.err)) << r.err;
    }
    EXPECT_FALSE(fs::exists(work_ / "b.bin"));

    // --quiet: nothing but the failure.
    write_file(work_ / "s.txt", "chk_4442(0) {}\nsrd_4442(0, 300, 1, \"b.bin\") {}\n");
    ToolRun quiet = run({"--quiet", "s.txt"});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out, "");
    EXPECT_TRUE(has(quiet.err, "block 1 srd_4442(0, 300, 1, \"b.bin\") failed: IC_ERR_ADDRESS"))
        << quiet.err;
    write_file(work_ / "s.txt", "chk_4442(0) {}");
    quiet = run({"--quiet", "s.txt"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
}

// A script that would run otherwise than it reads is refused whole before the reader is opened
// (exit status 2, the line and what is missing, nothing run): a command without its { } (after
// the last block it would never run; before a block it would take that block's data, and the
// block's own command would never run), a script without a block, text that is no command, and
// what cannot be parsed or names no command, wherever it stands.
TEST_F(RunToolTest, RefusesAScriptThatWouldNotRunAsItReads) {
    insert("sle4442");
    const struct {
        const char* name;
        const char* text;
        const char* err;  // a part of standard error, after "zkic run: s.txt, line "
    } cases[] = {
        {"a read without its braces after the last block",
         "csc_4442(0, 3) { 0xFF 0xFF 0xFF }\nsrd_4442(0, 0, 0, \"dump.bin/wb\")\n",
         "2: the script cannot be run: 'srd_4442(0, 0, 0, \"dump.bin/wb\")' has no { }"},
        {"a script of one command without braces", "srd_4442(0,0,0,\"dump.bin/wb\")",
         "1: the script cannot be run: 'srd_4442(0,0,0,\"dump.bin/wb\")' has no { }"},
        {"a read without its braces before a block",
         "srd_4442(0, 0, 0, \"dump.bin/wb\")\nswr_4442(0, 32, 0) { 1 2 3 }\n",
         "1, block 0 srd_4442(0, 0, 0, \"dump.bin/wb\") cannot be run: the command has no { } of "
         "its own: 'swr_4442(0, 32, 0)' follows it before the next '{'"},
        {"text after the last block", "chk_4442(0) {}\n\n  hello\n",
         "3: the script cannot be run: 'hello' after the last block is no command"},
        {"a '}' after the last block", "chk_4442(0) {}\n# done }\n",
         "2: the script cannot be run: a '}' after the last block closes no '{'"},
        {"text between a head and its '{'", "chk_4442(0) now {}",
         "1, block 0 chk_4442(0) cannot be run: 'now' stands between the head and its '{'"},
        {"a fifth number", "chk_4442(0, 1, 2, 3, 4, 5) {}",
         "1, block 0 chk_4442(0, 1, 2, 3, 4, ...) cannot be run: '5)' follows four numbers "
         "before the head's ')'"},
        {"text after the output file", "srd_4442(0, 0, 4, \"a.bin\" 7) {}",
         "1, block 0 srd_4442(0, 0, 4, \"a.bin\") cannot be run: '7)' follows the output file"},
        {"no block", "# nothing but a comment\n\n",
         "1: the script cannot be run: the script has no block"},
        {"an empty script", "", "1: the script cannot be run: the script has no block"},
        {"a '{' never closed", "chk_4442(0) {}\nswr_4442(0, 32, 0) { 1",
         "2: the script cannot be run: the '{' at byte 34 is never closed"},
        {"a data part that cannot be parsed", "chk_4442(0) {}\nswr_4442(0, 32, 0) { (0x00) }",
         "2, block 1 swr_4442(0, 32, 0) cannot be run: the data part: a ')' is not followed by "
         "'*' and a count"},
        {"a head that cannot be parsed", "chk_4442(0) {}\n\nswr_4442(0, 3x) {}",
         "3, block 1 cannot be run: the command head: argument 1 '3x' is no number"},
        {"an unknown command", "chk_4442(0) {}\nfrobnicate(0) {}",
         "2, block 1 frobnicate(0) cannot be run: no command is named 'frobnicate'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(work_ / "s.txt", c.text);
        // Only the check: with no reader to open, a script that passed it would fail with 1.
        const ToolRun r = zkic::testing::run_tool({"run", "s.txt", "--port", "5"});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(has(r.err, (std::string("zkic run: s.txt, line ") + c.err).c_str())) << r.err;
        EXPECT_TRUE(has(r.err, "; nothing was run\n")) << r.err;
    }
    EXPECT_FALSE(fs::exists(work_ / "dump.bin"));
    EXPECT_FALSE(fs::exists(work_ / "a.bin"));

    // Blank lines, ';' and comment lines stand anywhere between blocks, and after the last.
    write_file(work_ / "s.txt",
               "# check the card\n\nchk_4442(0) ; # the family\n{}\n;\nsrd_4442(0, 0, 2, *)\n"
               "# the first two bytes\n{}\n\n# done\n");
    const ToolRun r = run({"s.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "block 1 (line 6): srd_4442(0, 0, 2, *): ok\n")) << r.out;

    // --json: one object naming the line and the problem.
    write_file(work_ / "s.txt", "chk_4442(0) {}\nsrd_4442(0, 0, 0, *)\n");
    const ToolRun json = zkic::testing::run_tool({"run", "--json", "s.txt", "--port", "5"});
    EXPECT_EQ(json.status, 2);
    EXPECT_TRUE(
        json.out.starts_with("{\"command\": \"run\", \"status\": 254, \"status_name\": "
                             "\"refused by the script runner\""))
        << json.out;
    EXPECT_TRUE(has(json.out,
                    "\"blocks\": [], \"failed_block\": null, \"line\": 2, "
                    "\"problem\": \"'srd_4442(0, 0, 0, *)' has no { }"))
        << json.out;
}

TEST_F(RunToolTest, JsonGivesOneObject) {
    insert("sle4442");
    write_file(work_ / "s.txt", "chk_4442(0) {}\nsrd_4442(0, 0, 4, \"a.bin/wb\") {}\n");
    ToolRun r = run({"--json", "s.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"command\": \"run\", \"status\": 0, \"blocks\": [{\"index\": 0, \"line\": 1, "
              "\"head\": \"chk_4442(0)\", \"command\": \"chk_4442\", \"p1\": 0, \"p2\": 0, "
              "\"p3\": 0, \"file\": null, \"mode\": null, \"data_length\": null, "
              "\"attempts_left\": null, \"status\": 0}, {\"index\": 1, \"line\": 2, \"head\": "
              "\"srd_4442(0, 0, 4, \\\"a.bin/wb\\\")\", \"command\": \"srd_4442\", \"p1\": 0, "
              "\"p2\": 4, \"p3\": 0, \"file\": \"a.bin\", \"mode\": \"wb\", \"data_length\": "
              "null, \"attempts_left\": null, \"status\": 0}], \"failed_block\": null, \"line\": "
              "null, \"problem\": null}\n");

    write_file(work_ / "s.txt", "chk_4442(0) {}\nswr_4442(0, 32, 5) { 1 2 3 }\n");
    r = run({"--json", "s.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        r.out.starts_with("{\"command\": \"run\", \"status\": 254, \"status_name\": "
                          "\"refused by the script runner\""))
        << r.out;
    EXPECT_TRUE(has(r.out,
                    "\"failed_block\": 1, \"line\": 2, \"problem\": \"the command needs 5 data "
                    "bytes, the block has 3\"}\n"))
        << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);

    // A block that cannot be parsed: its own index, though exp_dis leaves its index at 0.
    write_file(work_ / "s.txt", "chk_4442(0) {}\nswr_4442(0, 32, 0) { (0) }\n");
    r = run({"--json", "s.txt"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.out,
                    "\"failed_block\": 1, \"line\": 2, \"problem\": \"the data part: a "
                    "')' is not"))
        << r.out;
    // A script refused as a whole: no block failed.
    write_file(work_ / "s.txt", "chk_4442(0) {");
    r = run({"--json", "s.txt"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.out,
                    "\"blocks\": [], \"failed_block\": null, \"line\": 1, "
                    "\"problem\": \"the '{'"))
        << r.out;
}

TEST_F(RunToolTest, StandardOutputStaysInOrder) {
    insert("sle4442");
    write_file(work_ / "s.txt", "srd_4442(0, 0, 4, *) {}\nchk_4442(0) {}\nsrd_4442(0, 0, 2, *) {}");
    const ToolRun r = run({"s.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes card = image();
    const std::string head(card.begin(), card.begin() + 4);
    EXPECT_EQ(r.out, head +
                         "block 0 (line 1): srd_4442(0, 0, 4, *): ok\n"
                         "block 1 (line 2): chk_4442(0): ok\n" +
                         head.substr(0, 2) +
                         "block 2 (line 3): srd_4442(0, 0, 2, *): ok\n"
                         "the script ran to its end\n");
}

// The attempts left of one card code, as the card's own counter function reads them.
using CountFn = int16_t (*)(int32_t icdev, int16_t* count);
template <int16_t (*Count)(int32_t, int16_t, int16_t*), int16_t Zone>
int16_t zone_count(int32_t icdev, int16_t* count) {
    return Count(icdev, Zone, count);
}

// A wrong code costs an attempt and the last one locks the card for good: a block that presents
// a card code whose counter shows 1 attempt left is refused (exit status 2, the block's line,
// nothing sent: the counter still shows 1) unless --force is given. Every code-presenting command
// of the runner's table, against a card of its family with a wrong code.
TEST_F(RunToolTest, ACodeBlockNeverSpendsTheLastAttemptWithoutForce) {
    const struct {
        const char* card;
        const char* block;  // presents a wrong code
        CountFn count;
    } cases[] = {
        {"sle4442", "csc_4442(0, 3) { 1 2 3 }", rsct_4442},
        {"sle4428", "csc_4428(0, 2) { 1 2 }", rsct_4428},
        {"sle4404", "csc_4404(0, 2) { 1 2 }", rsct_4404},
        {"sle4404", "cesc_4404(0, 4) { 1 2 3 4 }", resct_4404},
        {"sle4406", "csc_4406(0, 3) { 1 2 3 }", rsct_4406},
        {"sle4436", "csc_4406(0, 3) { 1 2 3 }", rsct_4406},
        {"at88sc102", "csc_102(0, 2) { 1 2 }", rsct_102},
        {"at88sc102", "cesc_102(0, 2, 4) { 1 2 3 4 }", zone_count<resct_102, 2>},
        {"at88sc1604", "csc_1604(0, 0, 2) { 1 2 }", zone_count<rsct_1604, 0>},
        {"at88sc1604", "csc_1604(0, 3, 2) { 1 2 }", zone_count<rsct_1604, 3>},
        {"at88sc1604", "cesc_1604(0, 1, 2) { 1 2 }", zone_count<resct_1604, 1>},
        {"at88sc1604b", "csc_1604b(0, 0, 2) { 1 2 }", zone_count<rsct_1604b, 0>},
        {"at88sc1604b", "cesc_1604b(0, 2, 2) { 1 2 }", zone_count<resct_1604b, 2>},
    };
    auto attempts = [&](CountFn count) {
        const int32_t icdev = zkic::link::open_port(0, 115200);
        EXPECT_GT(icdev, 0);
        int16_t n = -1;
        EXPECT_EQ(count(icdev, &n), 0);
        zkic::link::close_port(icdev);
        return n;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.card) + ": " + c.block);
        insert(c.card);
        // Wrong codes through the library until one attempt is left.
        write_file(work_ / "wrong.txt", c.block);
        const int32_t icdev = zkic::link::open_port(0, 115200);
        ASSERT_GT(icdev, 0);
        int16_t left = 0;
        for (int spent = 0; spent < 200; ++spent) {
            ASSERT_EQ(c.count(icdev, &left), 0);
            if (left <= 1) break;
            int16_t failed = 0;
            EXPECT_NE(exp_dis(icdev, "wrong.txt", &failed), 0);
        }
        zkic::link::close_port(icdev);
        ASSERT_EQ(left, 1);

        // A block before it runs; the code block is refused, and said so with its line.
        write_file(work_ / "s.txt", std::string("turn_on(0) {}\n# the last attempt\n") + c.block);
        ToolRun r = run({"s.txt"});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "block 0 (line 1): turn_on(0): ok\n")) << r.out;
        EXPECT_FALSE(has(r.out, "block 1")) << r.out;
        EXPECT_TRUE(has(r.err, "zkic run: s.txt, line 3, block 1 ")) << r.err;
        EXPECT_TRUE(has(r.err, "not run: the code it presents has 1 attempt left")) << r.err;
        EXPECT_TRUE(has(r.err, "last attempt: add --force")) << r.err;
        EXPECT_TRUE(has(r.err, "(1 block before it has run)")) << r.err;
        EXPECT_FALSE(has(r.out + r.err, "ran to its end"));
        EXPECT_EQ(attempts(c.count), 1);

        // With --force the code is presented on its last attempt: the wrong one locks it.
        r = run({"--force", "s.txt"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(has(r.err, "warning: s.txt, line 3, block 1 ")) << r.err;
        EXPECT_TRUE(has(r.err, "presents the code on its last attempt")) << r.err;
        EXPECT_TRUE(has(r.err, "no attempts left: the card refuses this code for good")) << r.err;
        EXPECT_EQ(attempts(c.count), 0);
    }
}

// After a wrong code the attempts left are shown, as zkic unlock shows them; the --json object
// names the block refused on its last attempt.
TEST_F(RunToolTest, AWrongCodeShowsTheAttemptsLeft) {
    insert("sle4442");
    write_file(work_ / "s.txt", "csc_4442(0, 3) { 1 2 3 }");
    ToolRun r = run({"s.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "zkic run: 2 attempts left\n")) << r.err;
    r = run({"s.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err,
                    "warning: 1 attempt left: a wrong code now locks the card for good "
                    "(the next one needs --force)\n"))
        << r.err;
    r = run({"--json", "s.txt"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.out,
                    "\"status\": 254, \"status_name\": \"refused: the code's last "
                    "attempt\""))
        << r.out;
    EXPECT_TRUE(has(r.out,
                    "\"blocks\": [], \"failed_block\": 0, \"line\": 1, \"problem\": "
                    "\"the code has 1 attempt left; last attempt: add --force\"}"))
        << r.out;
    // A right code restores the counter; the block shows the attempts in --json.
    write_file(work_ / "s.txt", "csc_4442(0, 3) { 0xFF 0xFF 0xFF }");
    r = run({"--json", "--force", "s.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "\"attempts_left\": 3, \"status\": 0}")) << r.out;
}

TEST_F(RunToolTest, RefusesWhatItDoesNotTake) {
    fs::create_directory(work_ / "dir");
    write_file(work_ / "s.txt", "chk_4442(0) {}");
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"missing.txt"}, "No such file or directory"},
        {{"dir"}, "not a regular file"},
        {{}, "give the script file"},
        {{"s.txt", "t.txt"}, ""},
        {{"--fast", "s.txt"}, "--fast"},
        {{"--force=yes", "s.txt"}, "--force"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_TRUE(has(r.err, c.err)) << r.err;
        EXPECT_EQ(r.out, "");
    }
    const ToolRun help = zkic::testing::run_tool({"help", "run"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(has(help.out, "usage: zkic run")) << help.out;
}

}  // namespace
