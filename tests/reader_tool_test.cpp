// zkic list, info and beep, run as a separate process against emulated readers.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "emu_fixture.h"
#include "reader_peer.h"

namespace emu = zkic::emu;

namespace {

// An exit_code of -1 means the command could not be started or did not exit normally; out holds
// standard output and standard error in one text.
struct ToolRun {
    int exit_code;
    std::string out;
};

// The arguments go through popen's shell as they stand, so a value with spaces or shell characters
// needs its own quoting. 2>&1 puts error messages into the same pipe, where the tests search for
// them.
ToolRun run_tool(const std::string& arguments) {
    const std::string command = std::string(ZKIC_TOOL_BIN) + " " + arguments + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return {-1, ""};
    std::string out;
    std::array<char, 256> buf;
    // Reads to end of file before pclose, so the tool can finish writing; closing the pipe earlier
    // could end it with SIGPIPE and spoil the status.
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p))
        out.append(buf.data(), n);
    // pclose gives a wait status, not an exit code: exit code 1 arrives as 0x0100, and WEXITSTATUS
    // turns it back into 1.
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class ReaderToolTest : public EmulatorTest {};

}  // namespace

TEST_F(ReaderToolTest, ListShowsEveryReaderInDiscoveryOrder) {
    add_reader(1, {.version = "FIRST-READER"});
    add_reader(5, {.version = "FIFTH-READER"});
    ToolRun r = run_tool("list");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const auto com5 = r.out.find("COM5   index 4   id 0x15  115200 baud  FIFTH-READER");
    const auto com1 = r.out.find("COM1   index 0   id 0x11  115200 baud  FIRST-READER");
    ASSERT_NE(com5, std::string::npos) << r.out;
    ASSERT_NE(com1, std::string::npos) << r.out;
    // A smaller offset means an earlier line, so COM5 must be listed before COM1 although it was
    // added second.
    EXPECT_LT(com5, com1);
}

// The tool runs as a separate program on the real clock, so its probe at 115200 must fail at
// once: the reader at 9600 refuses a request at any other rate (status 0x42) instead of staying
// silent until the 2000 ms limit. (Silence at a wrong rate is covered in-process by the
// discovery tests.)
TEST_F(ReaderToolTest, ListSearchesOtherRatesOnlyWhenAsked) {
    auto reader =
        std::make_shared<emu::Reader>(emu::ReaderConfig{.baud = 9600, .version = "SLOW-READER"});
    zkic::testing::ReaderPeer com2(
        port_dir() / "COM2",
        [reader](const emu::RequestFrame& f,
                 uint32_t host_rate) -> std::optional<std::vector<uint8_t>> {
            if (host_rate != reader->rate()) return emu::make_reply(0x42, {});
            return reader->handle(f);
        });
    ToolRun r = run_tool("list");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("no reader found"), std::string::npos) << r.out;
    r = run_tool("list --all-rates");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The rate is right-aligned in six columns, so 9600 has two more spaces before it than 115200
    // has in the test above.
    EXPECT_NE(r.out.find("COM2   index 1   id 0x12    9600 baud  SLOW-READER"), std::string::npos)
        << r.out;
}

TEST_F(ReaderToolTest, InfoAndBeepFindTheReaderThroughDiscovery) {
    auto& port = add_reader(4, {.version = "INFO-READER"});
    port.with_reader([](emu::Reader& r) {
        r.memory()[0x0182] = 0xAB;
        r.memory()[0x0185] = 0x2A;  // counter 42
    });
    ToolRun r = run_tool("info");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("version:       INFO-READER"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("serial number: 5A 4B 49 43"), std::string::npos) << r.out;  // "ZKIC"
    EXPECT_NE(r.out.find("device code:   AB 00 00"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("counter:       42"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("card:          no card"), std::string::npos) << r.out;
    EXPECT_TRUE(std::filesystem::exists(state_dir() / "ZkUdpConfig.dat"));

    r = run_tool("beep --time 3");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "beeped for 30 ms\n");
    r = run_tool("beep --time 5 --port 4");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(port.with_reader([](emu::Reader& r) { return r.beeps_ms(); }),
              (std::vector<uint32_t>{30, 50}));
}

TEST_F(ReaderToolTest, NoReaderIsReportedByName) {
    ToolRun r = run_tool("info");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("opening the reader failed"), std::string::npos) << r.out;
    // A malformed number gives exit code 2, which keeps a usage error apart from the 1 of a
    // missing reader.
    r = run_tool("beep --time x");
    EXPECT_EQ(r.exit_code, 2) << r.out;
}
