// The zkic tool's status command against an emulated reader.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "emu/pty_port.h"
#include "link/serial.h"
#include "tests/emu_fixture.h"

namespace {

struct ToolRun {
    int exit_code;
    std::string output;  // stdout and stderr
};

ToolRun run_tool(const std::string& args) {
    std::string command = std::string(ZKIC_TOOL_BIN) + " " + args + " 2>&1";
    ToolRun r{-1, {}};
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    std::array<char, 256> buf{};
    while (fgets(buf.data(), buf.size(), p))
        r.output += buf.data();
    int status = pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class ToolStatusTest : public EmulatorTest {};

TEST_F(ToolStatusTest, PrintsTheCardStateInWords) {
    auto& port = add_reader(1);
    port.with_reader([](zkic::emu::Reader& r) { r.set_forced_card_state(0x01); });
    ToolRun r = run_tool("status --port 0");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "card present\n");
    port.with_reader([](zkic::emu::Reader& r) { r.set_forced_card_state(0x00); });
    r = run_tool("status --port 0 --baud 115200");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "no card\n");
}

TEST_F(ToolStatusTest, FailureExitsNonZeroWithTheCodesName) {
    auto& port = add_reader(1);
    port.set_fault({zkic::emu::Fault::Kind::WrongStart, 0x00, -1});
    ToolRun r = run_tool("status --port 0");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.output.find("IC_ERR_FRAME (-142)"), std::string::npos) << r.output;
    r = run_tool("status --port 4");  // nothing on COM5
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.output.find("IC_ERR_PORT (-136)"), std::string::npos) << r.output;
}

TEST_F(ToolStatusTest, PortHeldByThisProcessIsBusyForTheTool) {
    add_reader(1);
    int32_t held = zkic::link::open_port(0, 115200);
    ASSERT_GT(held, 0);
    ToolRun r = run_tool("status --port 0");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.output.find("IC_ERR_PORT_BUSY (-149)"), std::string::npos) << r.output;
    ASSERT_EQ(zkic::link::close_port(held), 0);
    EXPECT_EQ(run_tool("status --port 0").exit_code, 0);
}

}  // namespace

namespace {

TEST_F(ToolStatusTest, MalformedNumbersAndEndlessSecretFilesAreRefused) {
    add_reader(1);
    ToolRun r = run_tool("status --port abc");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.output.find("--port needs a number"), std::string::npos) << r.output;
    // A secret file that never ends is refused after its first 4 KiB, not read for ever.
    r = run_tool("des encrypt --key-file /dev/zero 0011223344556677");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.output.find("over 4096 bytes"), std::string::npos) << r.output;
}

}  // namespace

namespace {

TEST_F(ToolStatusTest, UnknownOptionsAreRefusedWithoutTheirValue) {
    add_reader(1);
    for (const char* args : {"unlock sle4442 --port 0 --code 5C3A91", "status --prot 0",
                             "read sle4442 --port 0 --adr 5C3A91"}) {
        ToolRun r = run_tool(args);
        EXPECT_EQ(r.exit_code, 2) << args;
        EXPECT_NE(r.output.find("unknown option --"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("5C3A91"), std::string::npos) << r.output;
    }
}

}  // namespace
