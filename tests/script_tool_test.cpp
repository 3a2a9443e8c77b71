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
#include "emu_fixture.h"
#include "file_bytes.h"
#include "fixture_codes.h"
#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using zkic::testing::ToolRun;

using zkic::testing::read_file;
using zkic::testing::slice;
using zkic::testing::write_file;

bool has(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

const fs::path kExamples = fs::path(ZKIC_SOURCE_DIR) / "examples" / "scripts";

// The emulated reader on COM1 and a work directory that is the tool's current directory.
class RunToolTest : public EmulatorTest {
  protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        port_ = &add_reader();
        work_ = port_dir() / "work";
        fs::create_directory(work_);
        previous_ = fs::current_path();
        fs::current_path(work_);  // the tool inherits it
    }
    void TearDown() override {
        fs::current_path(previous_);
        EmulatorTest::TearDown();
    }

    void insert(const char* kind) {
        port_->with_reader(
            [&](zkic::emu::Reader& r) { r.insert_card(zkic::emu::make_card(kind)); });
    }
    Bytes image() {
        return port_->with_reader([](zkic::emu::Reader& r) { return r.card()->save_image(); });
    }

    // The tool on the reader's port directly (discovery would cost its pauses in real time).
    static ToolRun run(std::vector<std::string> args) {
        args.insert(args.begin(), "run");
        args.insert(args.end(), {"--port", "1"});
        return zkic::testing::run_tool(std::move(args));
    }

    zkic::emu::PtyPort* port_ = nullptr;
    fs::path work_, previous_;
};

TEST_F(RunToolTest, PersonalisesAnSle4442) {
    insert("sle4442");
    const ToolRun r = run({(kExamples / "personalise_sle4442.txt").string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "block 0: csc_4442(3, 0, 0) with 3 data bytes: ok\n"
              "block 1: swr_4442(32, 0, 0) with 16 data bytes: ok\n"
              "block 2: swr_4442(48, 0, 0) with 4 data bytes: ok\n"
              "block 3: pwr_4442(16, 0, 0) with 4 data bytes: ok\n"
              "block 4: wsc_4442(3, 0, 0) with 3 data bytes: ok\n"
              "block 5: srd_4442(0, 0, 0) to personalised.bin (wb): ok\n"
              "block 6: prd_4442(4, 0, 0) to protection.bin (wb): ok\n"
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
        for (size_t i = 0; i < img.size(); ++i)
            img[i] = static_cast<uint8_t>(i * 7 + i / 256);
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
    ASSERT_EQ(read.size(), 22u);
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
                    "zkic run: block 0 (srd_24c16) failed: the script runner refused it (254): the "
                    "output file out.bin is a symbolic link; no output is written through a link"))
        << r.err;
    EXPECT_EQ(read_file(port_dir() / "victim.txt"),
              (Bytes{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
    EXPECT_EQ(fs::read_symlink(work_ / "out.bin"), "../victim.txt");
}

TEST_F(RunToolTest, ShowsTheFailingBlockInWords) {
    insert("sle4442");
    const struct {
        const char* name;
        const char* text;
        const char* out;  // the end of standard output
        const char* err;  // a part of standard error
    } cases[] = {
        {"the card refuses",
         "chk_4442(0) {}\nsrd_4442(0, 0, 4, \"a.bin\") {}\nsrd_4442(0, 300, 1, \"b.bin\") {}\n",
         "block 2: srd_4442(300, 1, 0) to b.bin (w): failed\n",
         "zkic run: block 2 (srd_4442) failed: IC_ERR_ADDRESS (-144): an address is out of "
         "range \xE2\x80\x94 check the block's numbers against the card's size"},
        {"the runner refuses", "swr_4442(0, 32, 5) { 1 2 3 }",
         "block 0: swr_4442(32, 5, 0) with 3 data bytes: failed\n",
         "zkic run: block 0 (swr_4442) failed: the script runner refused it (254): the command "
         "needs 5 data bytes, the block has 3\n"},
        {"a block that cannot be parsed", "chk_4442(0) {}\nswr_4442(0, 32, 0) { (0x00) }",
         "block 0: chk_4442(0, 0, 0): ok\n",
         "zkic run: block 1 cannot be run: the data part: a ')' is not followed by '*' and a "
         "count (254)\n"},
        {"an unclosed brace", "chk_4442(0) {}\nswr_4442(0, 32, 0) { 1", "",
         "zkic run: the script was refused (254): the '{' at byte 34 is never closed\n"},
        {"an unknown command", "frobnicate(0) {}", "block 0: frobnicate(0, 0, 0): failed\n",
         "(254): no command is named 'frobnicate'\n"},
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
    EXPECT_TRUE(has(quiet.err, "block 1 (srd_4442) failed: IC_ERR_ADDRESS")) << quiet.err;
    write_file(work_ / "s.txt", "chk_4442(0) {}");
    quiet = run({"--quiet", "s.txt"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
}

TEST_F(RunToolTest, JsonGivesOneObject) {
    insert("sle4442");
    write_file(work_ / "s.txt", "chk_4442(0) {}\nsrd_4442(0, 0, 4, \"a.bin/wb\") {}\n");
    ToolRun r = run({"--json", "s.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"command\": \"run\", \"status\": 0, \"blocks\": [{\"index\": 0, \"command\": "
              "\"chk_4442\", \"p1\": 0, \"p2\": 0, \"p3\": 0, \"file\": null, \"mode\": null, "
              "\"data_length\": null, \"status\": 0}, {\"index\": 1, \"command\": \"srd_4442\", "
              "\"p1\": 0, \"p2\": 4, \"p3\": 0, \"file\": \"a.bin\", \"mode\": \"wb\", "
              "\"data_length\": null, \"status\": 0}], \"failed_block\": null, \"problem\": "
              "null}\n");

    write_file(work_ / "s.txt", "chk_4442(0) {}\nswr_4442(0, 32, 5) { 1 2 3 }\n");
    r = run({"--json", "s.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        r.out.starts_with("{\"command\": \"run\", \"status\": 254, \"status_name\": "
                          "\"refused by the script runner\""))
        << r.out;
    EXPECT_TRUE(has(r.out,
                    "\"failed_block\": 1, \"problem\": \"the command needs 5 data bytes, "
                    "the block has 3\"}\n"))
        << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);

    // A block that cannot be parsed: its own index, though exp_dis leaves its index at 0.
    write_file(work_ / "s.txt", "chk_4442(0) {}\nswr_4442(0, 32, 0) { (0) }\n");
    r = run({"--json", "s.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "\"failed_block\": 1, \"problem\": \"the data part: a ')' is not"))
        << r.out;
    // A script refused as a whole: no block failed.
    write_file(work_ / "s.txt", "chk_4442(0) {");
    r = run({"--json", "s.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "\"blocks\": [], \"failed_block\": null, \"problem\": \"the '{'"))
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
                         "block 0: srd_4442(0, 4, 0) to standard output: ok\n"
                         "block 1: chk_4442(0, 0, 0): ok\n" +
                         head.substr(0, 2) +
                         "block 2: srd_4442(0, 2, 0) to standard output: ok\n"
                         "the script ran to its end\n");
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
