// The zkic card commands as a program against the emulated reader: the code comes from the
// environment or a file, never shows in the tool's output, and unlocks the card for the write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "emu/cards/registry.h"
#include "emu_fixture.h"
#include "tool_runner.h"

namespace {

using zkic::testing::shows;
using zkic::testing::ToolRun;

class Sle44ToolTest : public EmulatorTest {
  protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        port_ = &add_reader();
        auto card = zkic::emu::make_card("sle4442");
        // A card whose code is not the factory one, so a leak cannot hide among FF bytes.
        std::vector<uint8_t> image = card->save_image();
        image[261] = 0x5C, image[262] = 0x3A, image[263] = 0x91;
        ASSERT_TRUE(card->load_image(image));
        port_->with_reader([&](zkic::emu::Reader& r) { r.insert_card(std::move(card)); });
    }
    // Powers the card off as a reader would between sessions: the unlock is gone.
    void turn_off_card() {
        port_->with_reader([](zkic::emu::Reader& r) { r.card()->power_off(); });
    }
    // The tool on the reader's port directly (--port 0). Found by discovery instead, every run
    // would spend the discovery pauses in real time (500 ms on the first, 100 ms on every later
    // one: the tool is a program of its own, outside the test clock); discovery through the
    // tool has its tests in reader_tool_test.cpp.
    static ToolRun run_tool(std::vector<std::string> args, const char* code = nullptr) {
        args.insert(args.end(), {"--port", "0"});
        return zkic::testing::run_tool(std::move(args), code);
    }

    zkic::emu::PtyPort* port_ = nullptr;
};

TEST_F(Sle44ToolTest, UnlockFromTheEnvironmentWorksAndTheCodeNeverShows) {
    const std::initializer_list<const char*> code_spellings = {"5C3A91", "5c3a91", "5C 3A 91",
                                                               "5c 3a 91"};
    ToolRun locked = run_tool({"write", "sle4442", "--addr", "64", "--hex", "0102"});
    EXPECT_EQ(locked.status, 1);
    EXPECT_NE(locked.err.find("0xF3"), std::string::npos) << locked.err;

    ToolRun wrong = run_tool({"unlock", "sle4442"}, "000000");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_FALSE(shows(wrong.out + wrong.err, {"000000"}));

    ToolRun counter = run_tool({"counter", "sle4442"});
    EXPECT_EQ(counter.status, 0);
    EXPECT_EQ(counter.out, "2\n");

    ToolRun unlock = run_tool({"unlock", "sle4442"}, "5c3a91");
    EXPECT_EQ(unlock.status, 0) << unlock.err;
    EXPECT_FALSE(shows(unlock.out + unlock.err, code_spellings)) << unlock.out << unlock.err;

    // The card stays unlocked (its power stays on) for the next run of the tool.
    ToolRun write = run_tool({"write", "sle4442", "--addr", "64", "--hex", "01 02"});
    EXPECT_EQ(write.status, 0) << write.err;
    ToolRun read = run_tool({"read", "sle4442", "--addr", "64", "--len", "2"});
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.out.rfind("0040  01 02", 0), 0u) << read.out;
    // A read of the whole card shows the PSC region nowhere: it is not main memory.
    ToolRun all = run_tool({"read", "sle4442"});
    EXPECT_FALSE(shows(all.out + all.err, code_spellings));
    EXPECT_EQ(run_tool({"counter", "sle4442"}).out, "3\n");

    // Nothing the tool sent carried the code except the compare frames.
    for (const auto& f : port_->log()) {
        if (f.frame.command == 0x64) continue;
        const auto& b = f.frame.bytes;
        const uint8_t code[] = {0x5C, 0x3A, 0x91};
        EXPECT_EQ(std::search(b.begin(), b.end(), std::begin(code), std::end(code)), b.end());
    }
}

TEST_F(Sle44ToolTest, CodeFromAFileAndWriteWithUnlockInOneRun) {
    const std::string path = (port_dir() / "code").string();
    std::ofstream(path) << "5C3A91\n";
    turn_off_card();
    ToolRun write = run_tool(
        {"write", "sle4442", "--addr", "10", "--hex", "AB", "--unlock", "--code-file", path});
    EXPECT_EQ(write.status, 0) << write.err;
    EXPECT_FALSE(shows(write.out + write.err, {"5C3A91", "5c3a91"}));
    ToolRun out = run_tool({"read", "sle4442", "--addr", "10", "--len", "1", "--out",
                            (port_dir() / "byte.bin").string()});
    ASSERT_EQ(out.status, 0) << out.err;
    std::ifstream in(port_dir() / "byte.bin", std::ios::binary);
    EXPECT_EQ(in.get(), 0xAB);

    // A code of the wrong length is refused before the card sees it: no attempt spent.
    ToolRun short_code = run_tool({"unlock", "sle4442"}, "5C3A");
    EXPECT_EQ(short_code.status, 2);
    EXPECT_EQ(run_tool({"counter", "sle4442"}).out, "3\n");
    // Families without a code, and unknown ones.
    EXPECT_EQ(run_tool({"unlock", "sle4432"}, "5C3A91").status, 2);
    EXPECT_EQ(run_tool({"read", "nosuchcard"}).status, 2);
}

TEST_F(Sle44ToolTest, ProtectAndCounterOnTheSle4428) {
    auto card = zkic::emu::make_card("sle4428");
    std::vector<uint8_t> image = card->save_image();
    image[1022] = 0x5C, image[1023] = 0x3A;
    ASSERT_TRUE(card->load_image(image));
    port_->with_reader([&](zkic::emu::Reader& r) { r.insert_card(std::move(card)); });

    ToolRun protect =
        run_tool({"protect", "sle4428", "--addr", "5", "--hex", "AA", "--unlock"}, "5C3A");
    EXPECT_EQ(protect.status, 0) << protect.err;
    EXPECT_EQ(protect.out, "protected 1 bytes at 5\n");
    EXPECT_FALSE(shows(protect.out + protect.err, {"5C3A", "5c3a", "5C 3A"}));
    EXPECT_EQ(run_tool({"counter", "sle4428"}).out, "8\n");

    // The protected byte keeps its value through a later write.
    ToolRun over = run_tool({"write", "sle4428", "--addr", "5", "--hex", "00"});
    EXPECT_EQ(over.status, 1);
    image = port_->with_reader([](zkic::emu::Reader& r) { return r.card()->save_image(); });
    EXPECT_EQ(image[5], 0xAA);
    EXPECT_EQ(image[1024] & 0x04, 0);  // protection bit of byte 5: cleared
}

TEST_F(Sle44ToolTest, ProtectOutsideTheProtectableBytesSendsNothingToTheCard) {
    port_->clear_log();
    ToolRun r = run_tool({"protect", "sle4442", "--addr", "40", "--hex", "00"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("IC_ERR_ADDRESS"), std::string::npos) << r.err;
    for (const auto& f : port_->log())
        EXPECT_EQ(f.frame.bytes.size() > 4 && f.frame.bytes[4] == 0x79, false)
            << "a card frame was sent: command " << int(f.frame.command);
}

// The prompt: the tool runs with a pseudo-terminal as its controlling terminal, the code is
// typed after the prompt, and nothing that comes back on the terminal carries it.
TEST_F(Sle44ToolTest, CodeTypedAtThePromptIsNotEchoed) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    ASSERT_EQ(::getenv("ZKIC_CARD_CODE"), nullptr);
    char tool[] = ZKIC_TOOL_BIN, unlock[] = "unlock", family[] = "sle4442", port[] = "--port",
         com1[] = "0";
    char* argv[] = {tool, unlock, family, port, com1, nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        int fd = ::open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
        if (fd < 0) ::_exit(126);
        ::dup2(fd, STDIN_FILENO);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::execv(ZKIC_TOOL_BIN, argv);
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);

    // Everything the terminal shows, until `until` appears or the terminal closes.
    std::string shown;
    auto read_until = [&](const std::string& until) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (shown.find(until) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            shown.append(buf, static_cast<size_t>(n));
        }
    };
    read_until("(hex): ");
    ASSERT_NE(shown.find("(hex): "), std::string::npos) << shown;
    ASSERT_EQ(::write(master, "5c3a91\n", 7), 7);
    read_until("powered off");
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << shown;
    EXPECT_NE(shown.find("unlocked"), std::string::npos) << shown;
    EXPECT_FALSE(shows(shown, {"5C3A91", "5c3a91", "5c 3a 91", "5C 3A 91"})) << shown;
}

}  // namespace
