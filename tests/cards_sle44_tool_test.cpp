// The zkic card commands as a program against the emulated reader: the code comes from the
// environment or a file, never shows in the tool's output, and unlocks the card for the write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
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
#include "emu/statuses.h"
#include "emu_fixture.h"
#include "fixture_codes.h"
#include "tool_runner.h"
#include "tools/zkic/reader_statuses.h"
#include "zkic.h"

namespace {

using zkic::testing::kToolSle4442Code;
using zkic::testing::shows;
using zkic::testing::shows_bytes;
using zkic::testing::ToolRun;

// The cards' code as the tool takes it ("5C3A91"), and in lower case.
const std::string kCode = zkic::testing::hex_text(kToolSle4442Code);
const std::string kLowerCode = zkic::testing::lower_case(kCode);

class Sle44ToolTest : public EmulatorTest {
  protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        port_ = &add_reader();
        auto card = zkic::emu::make_card("sle4442");
        // A card whose code is not the factory one, so a leak cannot hide among FF bytes.
        std::vector<uint8_t> image = card->save_image();
        std::copy(kToolSle4442Code.begin(), kToolSle4442Code.end(), image.begin() + 261);
        ASSERT_TRUE(card->load_image(image));
        port_->with_reader([&](zkic::emu::Reader& r) { r.insert_card(std::move(card)); });
    }
    // Powers the card off as a reader would between sessions: the unlock is gone.
    void turn_off_card() {
        port_->with_reader([](zkic::emu::Reader& r) { r.card()->power_off(); });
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

TEST_F(Sle44ToolTest, UnlockFromTheEnvironmentWorksAndTheCodeNeverShows) {
    ToolRun locked = run_tool({"write", "sle4442", "--addr", "64", "--hex", "0102"});
    EXPECT_EQ(locked.status, 1);
    EXPECT_NE(locked.err.find("0xF3"), std::string::npos) << locked.err;

    ToolRun wrong = run_tool({"unlock", "sle4442"}, "000000");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_FALSE(shows(wrong.out + wrong.err, {"000000"}));
    EXPECT_NE(wrong.err.find("2 attempts left"), std::string::npos) << wrong.err;

    ToolRun counter = run_tool({"counter", "sle4442"});
    EXPECT_EQ(counter.status, 0);
    EXPECT_EQ(counter.out, "2 attempts left of the card's code\n");

    ToolRun unlock = run_tool({"unlock", "sle4442"}, kLowerCode.c_str());
    EXPECT_EQ(unlock.status, 0) << unlock.err;
    EXPECT_FALSE(shows_bytes(unlock.out + unlock.err, kToolSle4442Code))
        << unlock.out << unlock.err;

    // The card stays unlocked (its power stays on) for the next run of the tool.
    ToolRun write = run_tool({"write", "sle4442", "--addr", "64", "--hex", "01 02"});
    EXPECT_EQ(write.status, 0) << write.err;
    ToolRun read = run_tool({"read", "sle4442", "--addr", "64", "--len", "2"});
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.out.rfind("0040  01 02", 0), 0u) << read.out;
    // A read of the whole card shows the PSC region nowhere: it is not main memory.
    ToolRun all = run_tool({"read", "sle4442"});
    EXPECT_FALSE(shows_bytes(all.out + all.err, kToolSle4442Code));
    EXPECT_EQ(run_tool({"counter", "sle4442"}).out, "3 attempts left of the card's code\n");

    // Nothing the tool sent carried the code except the compare frames.
    for (const auto& f : port_->log()) {
        if (f.frame.command == 0x64) continue;
        const auto& b = f.frame.bytes;
        EXPECT_EQ(std::search(b.begin(), b.end(), kToolSle4442Code.begin(), kToolSle4442Code.end()),
                  b.end());
    }
}

TEST_F(Sle44ToolTest, CodeFromAFileAndWriteWithUnlockInOneRun) {
    const std::string path = (port_dir() / "code").string();
    std::ofstream(path) << kCode << "\n";
    turn_off_card();
    ToolRun write = run_tool(
        {"write", "sle4442", "--addr", "10", "--hex", "AB", "--unlock", "--code-file", path});
    EXPECT_EQ(write.status, 0) << write.err;
    EXPECT_FALSE(shows_bytes(write.out + write.err, kToolSle4442Code));
    ToolRun out = run_tool({"read", "sle4442", "--addr", "10", "--len", "1", "--out",
                            (port_dir() / "byte.bin").string()});
    ASSERT_EQ(out.status, 0) << out.err;
    std::ifstream in(port_dir() / "byte.bin", std::ios::binary);
    EXPECT_EQ(in.get(), 0xAB);

    // A code of the wrong length is refused before the card sees it: no attempt spent.
    ToolRun short_code = run_tool({"unlock", "sle4442"}, kCode.substr(0, 4).c_str());
    EXPECT_EQ(short_code.status, 2);
    EXPECT_EQ(run_tool({"counter", "sle4442"}).out, "3 attempts left of the card's code\n");
    // Families without a code, and unknown ones.
    EXPECT_EQ(run_tool({"unlock", "sle4432"}, kCode.c_str()).status, 2);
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
    EXPECT_EQ(protect.out, "protected 1 byte at 5\n");
    EXPECT_FALSE(shows(protect.out + protect.err, {"5C3A", "5c3a", "5C 3A"}));
    EXPECT_EQ(run_tool({"counter", "sle4428"}).out, "8 attempts left of the card's code\n");

    // The protected byte keeps its value through a later write, and the refusal says why.
    ToolRun over = run_tool({"write", "sle4428", "--addr", "5", "--hex", "00"});
    EXPECT_EQ(over.status, 1);
    EXPECT_NE(over.err.find("0xF2 (-242): the byte is protected"), std::string::npos) << over.err;
    image = port_->with_reader([](zkic::emu::Reader& r) { return r.card()->save_image(); });
    EXPECT_EQ(image[5], 0xAA);
    EXPECT_EQ(image[1024] & 0x04, 0);  // protection bit of byte 5: cleared
}

TEST_F(Sle44ToolTest, ProtectOutsideTheProtectableBytesSendsNothingToTheCard) {
    port_->clear_log();
    ToolRun r = run_tool({"protect", "sle4442", "--addr", "40", "--hex", "00"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("protects bytes 0\u201331 only"), std::string::npos) << r.err;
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
         com1[] = "1";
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
    // The code is read before the reader is opened: while the tool waits at the prompt, the
    // port is free for another program.
    const int32_t other = zkic_open_port(0, 115200);
    EXPECT_GT(other, 0) << "the port is held while the tool waits for the code";
    if (other > 0) ic_exit(other);
    const std::string typed = kLowerCode + "\n";
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    read_until("powered off");
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << shown;
    EXPECT_NE(shown.find("unlocked"), std::string::npos) << shown;
    EXPECT_FALSE(shows_bytes(shown, kToolSle4442Code)) << shown;
}

// Reader and card refusals are said in words after their code.
TEST_F(Sle44ToolTest, CardRefusalsAreSaidInWords) {
    const struct {
        std::vector<std::string> args;
        const char* code;
        std::vector<const char*> says;
    } cases[] = {
        {{"write", "sle4442", "--addr", "64", "--hex", "01"},
         nullptr,
         {"reader status 0xF3 (-243): the card needs its code first"}},
        {{"unlock", "sle4442"},
         "000000",
         {"reader status 0xF0 (-240): the card refused the code: it is wrong", "2 attempts left"}},
        // The reader talks to an SLE4442 as to a two-wire EEPROM: nothing acknowledges.
        {{"read", "24c02", "--len", "1", "--force"},
         nullptr,
         {"reader status 0xE9 (-233): no two-wire EEPROM answered"}},
    };
    for (const auto& c : cases) {
        ToolRun r = run_tool(c.args, c.code);
        EXPECT_EQ(r.status, 1) << c.args[0] << ": " << r.err;
        for (const char* words : c.says)
            EXPECT_NE(r.err.find(words), std::string::npos) << c.args[0] << ": " << r.err;
    }
}

// The tool's words cover every refusal the emulated reader and its cards answer, and no more.
TEST(ReaderStatusWords, MatchTheEmulatorsStatusTable) {
    for (const auto& row : zkic::emu::kStatusTable) {
        // Success, and 0x83, which the library names itself (IC_ERR_STATUS_83).
        if (row.value == 0x00 || row.value == 0x83) continue;
        EXPECT_FALSE(zkic::cli::reader_status_words(-static_cast<int32_t>(row.value)).empty())
            << row.name;
    }
    for (const auto& row : zkic::cli::kReaderStatusWords)
        EXPECT_NE(zkic::emu::status_info(row.status), nullptr) << int(row.status);
    EXPECT_TRUE(zkic::cli::reader_status_words(IC_ERR_TIMEOUT).empty());
}

// A wrong code on the last attempt locks the card for good: the tool presents a code on it only
// with --force, and after a wrong code says how many attempts are left.
TEST_F(Sle44ToolTest, TheLastAttemptIsSpentOnlyWithForce) {
    auto insert_with_counter = [&](uint8_t counter) {
        auto card = zkic::emu::make_card("sle4442");
        std::vector<uint8_t> image = card->save_image();
        image[260] = counter;  // error counter: one attempt per bit
        std::copy(kToolSle4442Code.begin(), kToolSle4442Code.end(), image.begin() + 261);
        ASSERT_TRUE(card->load_image(image));
        port_->with_reader([&](zkic::emu::Reader& r) { r.insert_card(std::move(card)); });
    };
    auto presented = [&] {
        for (const auto& f : port_->log())
            if (f.frame.command == 0x64) return true;
        return false;
    };

    insert_with_counter(0x01);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"unlock", "sle4442"},
          {"write", "sle4442", "--addr", "64", "--hex", "01", "--unlock"}}) {
        port_->clear_log();
        ToolRun r = run_tool(args, kCode.c_str());
        EXPECT_EQ(r.status, 2) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("1 attempt left"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
        EXPECT_FALSE(presented()) << args[0];
    }
    EXPECT_EQ(run_tool({"counter", "sle4442"}).out, "1 attempt left of the card's code\n");

    // With --force the right code unlocks and restores the attempts.
    ToolRun right = run_tool({"unlock", "sle4442", "--force"}, kCode.c_str());
    EXPECT_EQ(right.status, 0) << right.err;
    EXPECT_NE(right.err.find("last attempt"), std::string::npos) << right.err;
    EXPECT_EQ(run_tool({"counter", "sle4442"}).out, "3 attempts left of the card's code\n");

    // Two attempts left: a wrong code warns that the next one is the last.
    insert_with_counter(0x03);
    ToolRun second_last = run_tool({"unlock", "sle4442"}, "000000");
    EXPECT_EQ(second_last.status, 1);
    EXPECT_NE(second_last.err.find("1 attempt left: a wrong code now locks the card"),
              std::string::npos)
        << second_last.err;

    // With --force a wrong code spends the last attempt; then the card refuses every code.
    ToolRun wrong = run_tool({"unlock", "sle4442", "--force"}, "000000");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("0xF0"), std::string::npos) << wrong.err;
    EXPECT_NE(wrong.err.find("no attempts left"), std::string::npos) << wrong.err;
    EXPECT_EQ(run_tool({"counter", "sle4442"}).out, "0 attempts left of the card's code\n");
    ToolRun locked = run_tool({"unlock", "sle4442"}, kCode.c_str());
    EXPECT_EQ(locked.status, 1);
    EXPECT_NE(locked.err.find("reader status 0xF1 (-241): the card is locked"), std::string::npos)
        << locked.err;
}

// --hex takes its data as one argument; bytes with spaces are quoted. Counts are singular for 1.
TEST_F(Sle44ToolTest, HexDataWithSpacesIsOneQuotedArgument) {
    ToolRun w = run_tool(
        {"write", "sle4442", "--addr", "64", "--hex", "48 45 4C 4C 4F", "--unlock"}, kCode.c_str());
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out, "wrote 5 bytes at 64\n");
    ToolRun r = run_tool({"read", "sle4442", "--addr", "64", "--len", "5"});
    EXPECT_EQ(r.out.rfind("0040  48 45 4C 4C 4F", 0), 0u) << r.out;

    // Unquoted, the words after the first are refused and nothing is written.
    const auto before =
        port_->with_reader([](zkic::emu::Reader& r) { return r.card()->save_image(); });
    ToolRun unquoted = run_tool({"write", "sle4442", "--addr", "64", "--hex", "11", "22", "33"});
    EXPECT_EQ(unquoted.status, 2);
    EXPECT_TRUE(unquoted.out.empty()) << unquoted.out;
    EXPECT_EQ(port_->with_reader([](zkic::emu::Reader& r) { return r.card()->save_image(); }),
              before);

    ToolRun one = run_tool({"write", "sle4442", "--addr", "70", "--hex", "AA"});
    EXPECT_EQ(one.out, "wrote 1 byte at 70\n") << one.err;
    ToolRun short_code = run_tool({"unlock", "sle4442"}, kCode.substr(0, 2).c_str());
    EXPECT_EQ(short_code.status, 2);
    EXPECT_NE(short_code.err.find("the 4442 code has 3 bytes, 1 was given"), std::string::npos)
        << short_code.err;
}

// Codes and data come from regular files only, read before the reader is opened: a FIFO, a
// device or a directory is refused at once (exit status 2), and the reader is never asked.
TEST_F(Sle44ToolTest, CodeAndDataFilesMustBeRegularFiles) {
    const std::string fifo = (port_dir() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = port_dir().string();
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"unlock", "sle4442", "--code-file", fifo}, "a FIFO"},
        {{"unlock", "sle4442", "--code-file", "/dev/null"}, "a character device"},
        {{"unlock", "sle4442", "--code-file", dir}, "a directory"},
        {{"write", "sle4442", "--hex", "01", "--unlock", "--code-file", fifo}, "a FIFO"},
        // --in reads a FIFO, without waiting for a writer: none here, so no data.
        {{"write", "sle4442", "--in", fifo}, "the data must hold 1 to"},
        {{"protect", "sle4442", "--in", dir}, "a directory"},
        {{"write", "sle4442", "--in", (port_dir() / "missing").string()}, "No such file"},
        // No code at all (no file, no variable, no terminal): a usage error, as for des.
        {{"unlock", "sle4442"}, "no secret given"},
    };
    for (const auto& c : cases) {
        port_->clear_log();
        ToolRun r = run_tool(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(port_->log().empty()) << c.args[0] << " " << c.args.back();
    }
    EXPECT_EQ(run_tool({"counter", "sle4442"}).out, "3 attempts left of the card's code\n");
}

}  // namespace
