// The zkic card commands for the SLE4404 and AT88SC102 cards as a program against the emulated
// reader: zone codes of their own lengths, counters, and codes that never show in the output.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "emu/cards/registry.h"
#include "emu_fixture.h"
#include "tool_runner.h"

namespace {

using zkic::testing::shows;
using zkic::testing::ToolRun;

class CodeToolTest : public EmulatorTest {
  protected:
    // Inserts a card of `kind` with some of its bytes replaced.
    void insert(const char* kind, std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
        port_ = &add_reader();
        auto card = zkic::emu::make_card(kind);
        std::vector<uint8_t> image = card->save_image();
        for (auto [at, value] : bytes)
            image[at] = value;
        ASSERT_TRUE(card->load_image(image));
        port_->with_reader([&](zkic::emu::Reader& r) { r.insert_card(std::move(card)); });
    }
    // Whether any frame but the code presentations carries `code`.
    bool code_in_other_frames(const std::vector<uint8_t>& code) const {
        for (const auto& f : port_->log()) {
            if (f.frame.command == 0x64 || f.frame.command == 0x68) continue;
            const auto& b = f.frame.bytes;
            if (std::search(b.begin(), b.end(), code.begin(), code.end()) != b.end()) return true;
        }
        return false;
    }
    // The tool on the reader's port directly (--port 1). Found by discovery instead, every run
    // would spend the discovery pauses in real time (500 ms on the first, 100 ms on every later
    // one: the tool is a program of its own, outside the test clock); discovery through the
    // tool has its tests in reader_tool_test.cpp.
    static ToolRun run_tool(std::vector<std::string> args, const char* code = nullptr) {
        args.insert(args.end(), {"--port", "1"});
        return zkic::testing::run_tool(std::move(args), code);
    }

    zkic::emu::PtyPort* port_ = nullptr;
};

TEST_F(CodeToolTest, At88sc102ZoneCodesCountersAndWrites) {
    // Code 5C 3A at 10; zone 1 erase code A1..A6 at 86.
    insert("at88sc102", {{10, 0x5C},
                         {11, 0x3A},
                         {86, 0xA1},
                         {87, 0xA2},
                         {88, 0xA3},
                         {89, 0xA4},
                         {90, 0xA5},
                         {91, 0xA6}});
    const std::initializer_list<const char*> code = {"5C3A", "5c3a", "5C 3A", "5c 3a"};
    const std::initializer_list<const char*> erase_code = {"A1A2A3", "a1a2a3", "A1 A2 A3",
                                                           "a1 a2 a3"};

    ToolRun wrong = run_tool({"unlock", "at88sc102"}, "0000");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("3 attempts left"), std::string::npos) << wrong.err;
    EXPECT_EQ(run_tool({"counter", "at88sc102"}).out, "3 attempts left of the card's code\n");
    // Zone 1 wants its 6-byte erase code: the 2-byte code is refused before the card sees it.
    EXPECT_EQ(run_tool({"unlock", "at88sc102", "--zone", "1"}, "5c3a").status, 2);
    EXPECT_EQ(run_tool({"counter", "at88sc102"}).out, "3 attempts left of the card's code\n");

    ToolRun unlock = run_tool({"unlock", "at88sc102"}, "5c3a");
    EXPECT_EQ(unlock.status, 0) << unlock.err;
    EXPECT_FALSE(shows(unlock.out + unlock.err, code)) << unlock.out << unlock.err;
    EXPECT_EQ(run_tool({"counter", "at88sc102"}).out, "4 attempts left of the card's code\n");

    ToolRun zone1 = run_tool({"unlock", "at88sc102", "--zone", "1"}, "A1A2A3A4A5A6");
    EXPECT_EQ(zone1.status, 0) << zone1.err;
    EXPECT_FALSE(shows(zone1.out + zone1.err, erase_code));
    EXPECT_EQ(run_tool({"counter", "at88sc102", "--zone", "2"}).out,
              "128 erases left of zone 2 (its erase counter)\n");
    EXPECT_EQ(run_tool({"counter", "at88sc102", "--zone", "1"}).status, 2);  // zone 1 has none

    ToolRun write = run_tool({"write", "at88sc102", "--zone", "1", "--addr", "5", "--hex", "1122"});
    EXPECT_EQ(write.status, 0) << write.err;
    ToolRun read = run_tool({"read", "at88sc102", "--zone", "1", "--addr", "5", "--len", "2"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out.rfind("0005  11 22", 0), 0u) << read.out;
    EXPECT_EQ(run_tool({"read", "sle4404", "--zone", "1"}).status, 2);  // no zones there
    // Without --len a read runs to the end of its zone: 70 bytes of zone 1, 86 of zone 2.
    for (auto [zone, lines] : {std::pair{"1", 5}, std::pair{"2", 6}}) {
        ToolRun whole = run_tool({"read", "at88sc102", "--zone", zone});
        ASSERT_EQ(whole.status, 0) << whole.err;
        EXPECT_EQ(std::count(whole.out.begin(), whole.out.end(), '\n'), lines) << whole.out;
        // The last line holds the zone's last 6 bytes and no more.
        const size_t last = whole.out.rfind('\n', whole.out.size() - 2) + 1;
        EXPECT_EQ(whole.out.substr(last + 5 + 6 * 3, 3), "   ") << whole.out;
    }

    // A write into zone 2 with --unlock presents the card's code, not the zone's erase code.
    port_->with_reader([](zkic::emu::Reader& r) { r.card()->power_off(); });
    ToolRun unlocked_write = run_tool(
        {"write", "at88sc102", "--zone", "2", "--addr", "1", "--hex", "33", "--unlock"}, "5C3A");
    EXPECT_EQ(unlocked_write.status, 0) << unlocked_write.err;
    EXPECT_FALSE(shows(unlocked_write.out + unlocked_write.err, code));
    read = run_tool({"read", "at88sc102", "--zone", "2", "--addr", "1", "--len", "1"});
    EXPECT_EQ(read.out.rfind("0001  33", 0), 0u) << read.out;

    EXPECT_FALSE(code_in_other_frames({0x5C, 0x3A}));
    EXPECT_FALSE(code_in_other_frames({0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}));
}

TEST_F(CodeToolTest, Sle4404UnlockAndWriteInOneRunWithTheCodeFromAFile) {
    insert("sle4404", {{8, 0x9E}, {9, 0x47}});
    const std::string path = (port_dir() / "code").string();
    std::ofstream(path) << "9E47\n";
    ToolRun write = run_tool(
        {"write", "sle4404", "--addr", "11", "--hex", "0F", "--unlock", "--code-file", path});
    EXPECT_EQ(write.status, 0) << write.err;
    EXPECT_FALSE(shows(write.out + write.err, {"9E47", "9e47", "9E 47", "9e 47"}));
    ToolRun read = run_tool({"read", "sle4404", "--addr", "11", "--len", "1"});
    EXPECT_EQ(read.out.rfind("000B  0F", 0), 0u) << read.out;
    EXPECT_EQ(run_tool({"counter", "sle4404"}).out, "4 attempts left of the user code\n");
    EXPECT_FALSE(code_in_other_frames({0x9E, 0x47}));
}

}  // namespace
