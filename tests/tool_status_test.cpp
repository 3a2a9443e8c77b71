// The zkic tool's status command against an emulated reader.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu/cards/registry.h"
#include "emu/pty_port.h"
#include "link/serial.h"
#include "tests/emu_fixture.h"
#include "tests/fixture_codes.h"
#include "tests/tool_runner.h"

namespace {

using zkic::testing::joined;

struct ToolRun {
    int exit_code;
    std::string output;  // stdout and stderr
};

// Runs the tool through the shell: args is not quoted, so it is split at spaces and its special
// characters act. popen carries standard output only, so the redirection is what brings standard
// error into the same string.
ToolRun run_tool(const std::string& args) {
    std::string command = std::string(ZKIC_TOOL_BIN) + " " + args + " 2>&1";
    // -1 means the tool could not be started or did not exit normally. It also satisfies
    // EXPECT_NE(exit_code, 0), so the message checks beside those lines are what tell a refusal
    // from a run that never happened.
    ToolRun r{-1, {}};
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    std::array<char, 256> buf{};
    // fgets returns at most 255 characters a call, so a longer line arrives in pieces that join up
    // again here. Reading to the end before pclose keeps the tool from writing into a closed pipe.
    while (fgets(buf.data(), buf.size(), p))
        r.output += buf.data();
    // pclose waits for the child and returns a wait status, not an exit code: on Linux exit 2
    // arrives as 512, and WEXITSTATUS gets the 2 back.
    int status = pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class ToolStatusTest : public EmulatorTest {};

TEST_F(ToolStatusTest, PrintsTheCardStateInWords) {
    auto& port = add_reader(1);
    port.with_reader([](zkic::emu::Reader& r) { r.set_forced_card_state(0x01); });
    ToolRun r = run_tool("status --port 1");
    EXPECT_EQ(r.exit_code, 0);
    // Whole-output equality also covers standard error, so a stray warning would fail the test.
    EXPECT_EQ(r.output, "card present\n");
    port.with_reader([](zkic::emu::Reader& r) { r.set_forced_card_state(0x00); });
    r = run_tool("status --port 1 --baud 115200");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "no card\n");
}

TEST_F(ToolStatusTest, FailureExitsNonZeroWithTheCodesName) {
    auto& port = add_reader(1);
    port.set_fault({zkic::emu::Fault::Kind::WrongStart, 0x00, -1});
    ToolRun r = run_tool("status --port 1");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.output.find("IC_ERR_FRAME (-142)"), std::string::npos) << r.output;
    r = run_tool("status --port 5");  // nothing on COM5
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.output.find("IC_ERR_PORT (-136)"), std::string::npos) << r.output;
}

TEST_F(ToolStatusTest, PortHeldByThisProcessIsBusyForTheTool) {
    add_reader(1);
    // The library counts ports from 0, so index 0 is the COM1 that the tool calls --port 1. A
    // positive result is the handle, needed again for close_port.
    int32_t held = zkic::link::open_port(0, 115200);
    ASSERT_GT(held, 0);
    ToolRun r = run_tool("status --port 1");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.output.find("IC_ERR_PORT_BUSY (-149)"), std::string::npos) << r.output;
    // The port must be released before the last run, whose success shows that holding it caused
    // the failure above.
    ASSERT_EQ(zkic::link::close_port(held), 0);
    EXPECT_EQ(run_tool("status --port 1").exit_code, 0);
}

}  // namespace

namespace {

TEST_F(ToolStatusTest, MalformedNumbersAndEndlessSecretFilesAreRefused) {
    add_reader(1);
    ToolRun r = run_tool("status --port abc");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.output.find("--port needs a COM number"), std::string::npos) << r.output;
    // A secret from a device that never ends is refused without being read; a regular file is
    // read up to its first 4 KiB only.
    r = run_tool("des encrypt --key-file /dev/zero 0011223344556677");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.output.find("a character device"), std::string::npos) << r.output;
    const std::string big = (port_dir() / "big-key").string();
    // The temporary stream closes at the end of the statement, so all 5000 bytes are in the file
    // before the tool opens it. They are hex digits, which leaves the size, past 4096, as the
    // reason for the refusal.
    std::ofstream(big) << std::string(5000, '0');
    r = run_tool("des encrypt --key-file " + big + " 0011223344556677");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.output.find("over 4096 bytes"), std::string::npos) << r.output;
}

}  // namespace

namespace {

TEST_F(ToolStatusTest, UnknownOptionsAreRefusedWithoutTheirValue) {
    add_reader(1);
    const std::string code = zkic::testing::hex_text(zkic::testing::kToolSle4442Code);
    // A braced list in a range for needs one element type, hence the std::string around the plain
    // literal between two concatenations.
    for (const std::string& args :
         {"unlock sle4442 --port 1 --code " + code, std::string("status --prot 0"),
          "read sle4442 --port 1 --adr " + code}) {
        ToolRun r = run_tool(args);
        // Exit status 2 is for a refused command line; 1, in the tests further down, is for a
        // command that failed at its work.
        EXPECT_EQ(r.exit_code, 2) << args;
        EXPECT_NE(r.output.find("unknown option --"), std::string::npos) << r.output;
        // The value after an unknown option may be a secret, so the message names the option but
        // must not repeat what follows it.
        EXPECT_EQ(r.output.find(code), std::string::npos) << r.output;
    }
}

}  // namespace

namespace {

// A reader on COM1 with an SLE4442 card (the tool tests' code, also in ZKIC_CARD_CODE), so that
// a command run by mistake would reach the card; the log shows whether anything was sent.
class ToolArgumentsTest : public EmulatorTest {
  protected:
    // The card is finished before it goes into the reader: its saved image is patched with the
    // code and loaded back. A failed ASSERT here makes GoogleTest skip the test body, so no test
    // runs on a card without the code.
    void SetUp() override {
        EmulatorTest::SetUp();
        port_ = &add_reader(1);
        auto card = zkic::emu::make_card("sle4442");
        std::vector<uint8_t> image = card->save_image();
        // The code's three bytes go to offsets 261 to 263. std::copy does not check bounds, so the
        // image must hold at least 264 bytes.
        std::copy(kCard.begin(), kCard.end(), image.begin() + 261);
        ASSERT_TRUE(card->load_image(image));
        port_->with_reader([&](zkic::emu::Reader& r) { r.insert_card(std::move(card)); });
    }

    // args holds one word per element, so a case can pass a word with a space in it, such as " 1".
    // says is a part of the expected message, not the whole.
    struct Refusal {
        std::vector<std::string> args;
        const char* says;
    };
    // Each is refused with exit status 2 and its message before anything reaches the reader,
    // and no value of the command line shows in the output.
    void expect_refused(std::initializer_list<Refusal> cases) {
        for (const auto& c : cases) {
            // Clearing the log for each case ties a frame found below to the run that sent it.
            port_->clear_log();
            zkic::testing::ToolRun r = zkic::testing::run_tool(c.args, code_.c_str());
            EXPECT_EQ(r.status, 2) << joined(c.args) << ": " << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << joined(c.args) << ": " << r.err;
            EXPECT_TRUE(r.out.empty()) << joined(c.args) << ": " << r.out;
            EXPECT_FALSE(zkic::testing::shows_bytes(r.out + r.err, kCard)) << r.err;
            EXPECT_FALSE(zkic::testing::shows(r.out + r.err, {"4294967298", "22 33"})) << r.err;
            EXPECT_TRUE(port_->log().empty()) << joined(c.args) << ": the reader was asked";
        }
    }

    static constexpr auto& kCard = zkic::testing::kToolSle4442Code;
    const std::string code_ = zkic::testing::hex_text(kCard);  // "5C3A91"
    zkic::emu::PtyPort* port_ = nullptr;
};

TEST_F(ToolArgumentsTest, ArgumentsACommandDoesNotTakeAreRefused) {
    // A stray word is named by its position after the command, which keeps a code typed there out
    // of the output: in write sle4442 --addr 64 --hex 11 22 33 the first extra word, 22, is
    // argument 6. That command is listed twice because each case checks one part of the message.
    expect_refused({
        {{"status", "-x", "foo"}, "unknown option -x"},
        {{"status", "foo"}, "argument 1 is a word status does not take"},
        {{"status", "--bogus"}, "unknown option --bogus"},  // the last word: no "needs a value"
        {{"status", "--port"}, "--port needs a value"},
        {{"status", "--help=" + code_}, "--help takes no value"},
        {{"status", "--port", "1", "--port=1"}, "--port is given twice"},
        {{"list", "--port", "1"}, "--port is not taken by list"},
        {{"beep", "--time"}, "--time needs a value"},
        {{"read", "sle4442", "-len", "4"}, "unknown option -len"},
        {{"read", "sle4442", "--out", "--len", "4"}, "--out needs a value"},
        {{"read", "sle4442", "--out="}, "--out needs a value"},
        {{"counter", "sle4442", "--addr", "1"}, "unknown option --addr"},
        {{"write", "sle4442", "--hex", "01", "-unlock"}, "unknown option -unlock"},
        // The data of --hex is one argument: further words are refused, not dropped.
        {{"write", "sle4442", "--addr", "64", "--hex", "11", "22", "33"}, "argument 6 is a word"},
        {{"write", "sle4442", "--addr", "64", "--hex", "11", "22", "33"}, "one quoted argument"},
        {{"write", "sle4442", "--hex", "01", "--code-file", "c"}, "--code-file goes with --unlock"},
        {{"write", "sle4442"}, "either --hex HEX or --in FILE"},
        {{"write", "sle4442", "--hex", "0G"}, "--hex is not hexadecimal text"},
        {{"unlock", "sle4442", code_}, "argument 2 is a word unlock does not take"},
        {{"unlock", code_}, "unknown card family"},
        {{"unlock", "sle4442", "--code=" + code_}, "unknown option --code"},
        {{"unlock", "sle4432"}, "has no such operation"},
        {{"read"}, "name the card family"},
    });
}

// Numbers are parsed whole and against their range: nothing is cut to 32 or 16 bits.
TEST_F(ToolArgumentsTest, NumbersOutsideTheirRangeAreRefused) {
    // Several values would look valid if cut short: 4294967299 is 2^32 + 3 and would become COM3,
    // 4295082496 is 2^32 + 115200, and 0x10040 cut to 16 bits would become address 0x40. Others,
    // such as 1e1, would pass a parser that stops after a valid beginning.
    expect_refused({
        {{"status", "--port", "4294967299"}, "--port needs a COM number from 1 to 30"},
        {{"status", "--port", "31"}, "--port needs a COM number"},
        {{"status", "--port", "0"}, "--port 1 is COM1, the library's port index 0"},
        {{"status", "--port", "-1"}, "--port needs a COM number"},
        {{"status", "--port", "0x"}, "--port needs a COM number"},
        {{"status", "--port", "1e1"}, "--port needs a COM number"},
        {{"status", "--port", " 1"}, "--port needs a COM number"},
        {{"status", "--port", "99999999999999999999999"}, "--port needs a COM number"},
        {{"status", "--baud", "4295082496"}, "--baud needs one of the rates"},
        {{"status", "--baud", "12345"}, "--baud needs one of the rates"},
        {{"info", "--baud", "-9600"}, "--baud needs one of the rates"},
        {{"read", "sle4442", "--addr", "65536"}, "--addr needs a number from 0 to 32767"},
        {{"read", "sle4442", "--addr", "-1"}, "--addr needs a number from 0 to 32767"},
        {{"read", "sle4442", "--len", "0"}, "--len needs a number from 1 to 32767"},
        {{"read", "sle4442", "--len", "4294967297"}, "--len needs a number from 1 to 32767"},
        {{"read", "sle4442", "--zone", "4294967296"}, "--zone needs a number from 0 to 32767"},
        {{"write", "sle4442", "--addr", "0x10040", "--hex", "01"}, "--addr needs a number"},
        {{"beep", "--time", "256"}, "--time needs a number from 0 to 255"},
        {{"beep", "--time", "-1"}, "--time needs a number from 0 to 255"},
    });
    // In range: hexadecimal after 0x, and a leading 0 is decimal, not octal.
    zkic::testing::ToolRun r = zkic::testing::run_tool(
        {"read", "sle4442", "--port", "0x1", "--addr", "0x40", "--len", "010"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("0040 ", 0), 0u) << r.out;
    // 5 + 48 + 2 + 10 + 1 = 66 characters: the hex columns are padded to a full row of 16, while
    // the 10 follows the number of bytes read. Had 010 been taken as octal, the length would be
    // 64.
    EXPECT_EQ(r.out.size(), std::string("0040 ").size() + 16 * 3 + 2 + 10 + 1) << r.out;
    // Offset 5 + 30 = 35 is the column of an eleventh byte, which must be blank.
    EXPECT_EQ(r.out.substr(5 + 10 * 3, 3), "   ") << r.out;  // 10 bytes, not 8
}

// Every write is checked, the last flush and close of standard output included.
TEST_F(ToolArgumentsTest, FailedWritesExitNonZeroWithTheReason) {
    // An empty stdout_path marks the cases where --out is what fails. The others send standard
    // output to /dev/full, where on Linux every write fails for lack of space; a short text can
    // sit in a buffer until the final flush, so the error may show only there.
    const struct {
        std::vector<std::string> args;
        std::string stdout_path;
    } cases[] = {
        {{"read", "sle4442", "--out", "/dev/full"}, ""},
        {{"read", "sle4442", "--len", "4", "--out", port_dir().string()}, ""},
        {{"read", "sle4442"}, "/dev/full"},
        {{"status"}, "/dev/full"},
        {{"status", "--port", "1"}, "/dev/full"},
        {{"counter", "sle4442"}, "/dev/full"},
        {{"info"}, "/dev/full"},
        {{"beep", "--time", "0"}, "/dev/full"},
        {{"list"}, "/dev/full"},
    };
    for (const auto& c : cases) {
        zkic::testing::ToolIo io;
        io.stdout_path = c.stdout_path;
        zkic::testing::ToolRun r = zkic::testing::run_tool(c.args, io);
        EXPECT_EQ(r.status, 1) << joined(c.args) << ": " << r.err;
        // --out takes regular files only: a device or a directory is refused in words.
        const char* reason = !c.stdout_path.empty()         ? "No space left on device"
                             : c.args.back() == "/dev/full" ? "is a character device"
                                                            : "is a directory";
        // A set stdout_path expects the system's own message, --out /dev/full the refusal of a
        // device, and the one case left, the port directory, that of a directory.
        EXPECT_NE(r.err.find(reason), std::string::npos) << joined(c.args) << ": " << r.err;
    }
    // Started without a standard output, the tool says so instead of exiting 0; only the card
    // read reaches the reader.
    zkic::testing::ToolIo closed;
    closed.close_stdout = true;
    // The cases above left their frames in the log, including those of commands other than read,
    // which the loop below must not see.
    port_->clear_log();
    zkic::testing::ToolRun r = zkic::testing::run_tool({"read", "sle4442", "--port", "1"}, closed);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Bad file descriptor"), std::string::npos) << r.err;
    for (const auto& f : port_->log())
        EXPECT_EQ(f.frame.command, 0x61) << "a frame that is not the card read reached the reader";
}

}  // namespace
