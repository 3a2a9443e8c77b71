// zkic-emu as the test bench of the zkic tool: cards named as zkic names them, --image that
// loads and saves, --script that plays control commands, and a clean stop on SIGINT and SIGTERM
// (images saved, links removed), each checked by running zkic against it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emu_process.h"
#include "tool_runner.h"

namespace fs = std::filesystem;

namespace {

using zkic::testing::EmuProcess;
using zkic::testing::run_tool;
using zkic::testing::ToolRun;

class ToolEmuTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zkic-tool-emu-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ports_ = dir_ / "ports";
        ::setenv("ZKIC_PORT_DIR", ports_.c_str(), 1);
        ::setenv("ZKIC_STATE_DIR", (dir_ / "state").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("ZKIC_PORT_DIR");
        ::unsetenv("ZKIC_STATE_DIR");
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::vector<std::string> emu_args(std::vector<std::string> more) const {
        std::vector<std::string> args{"--dir", ports_.string(), "--port", "3", "--control", "none"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    std::string file(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_, ports_;
};

TEST_F(ToolEmuTest, CardsAreNamedAsTheToolNamesThem) {
    for (const char* name : {"4442", "sle4442", "at24c16", "24c16", "45d041", "1608"}) {
        SCOPED_TRACE(name);
        EmuProcess emu(emu_args({"--card", name}));
        ASSERT_TRUE(emu.wait_ready());
        const ToolRun r = run_tool({"--port", "3", "status"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "card present\n");
        EXPECT_EQ(emu.stop(SIGINT), 0);
        EXPECT_FALSE(fs::exists(ports_ / "COM3"));
    }
    const ToolRun detect = [&] {
        EmuProcess emu(emu_args({"--card", "4442"}));
        EXPECT_TRUE(emu.wait_ready());
        return run_tool({"detect", "--json"});
    }();
    EXPECT_NE(detect.out.find("\"family\": \"4442\""), std::string::npos) << detect.out;
    // An unknown name is refused before anything starts.
    EmuProcess bad(emu_args({"--card", "4443"}));
    EXPECT_EQ(bad.stop(0), 2);
}

// One number names one port in both tools: zkic-emu --port 3 makes COM3, and zkic --port 3
// opens it, as the number or as the port's name in any letter case.
TEST_F(ToolEmuTest, PortNumbersAreComNumbersInBothTools) {
    EmuProcess emu(emu_args({"--card", "4442"}));
    ASSERT_TRUE(emu.wait_ready());
    for (const std::string spelling : {"3", "0x3", "COM3", "com3", "Com3"}) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--port", spelling, "status"},
              std::vector<std::string>{"status", "--port=" + spelling}}) {
            const ToolRun r = run_tool(args);
            EXPECT_EQ(r.status, 0) << spelling << ": " << r.err;
            EXPECT_EQ(r.out, "card present\n") << spelling;
        }
    }
    // Anything but COM1 to COM30 is refused before a port is opened.
    for (const char* bad : {"0", "31", "-3", "COM0", "COM31", "COM", "COM 3", "COM3x", "COM-3",
                            "COM+3", "COMCOM3", "COM0x3", "LPT1", "4294967299"}) {
        const ToolRun r = run_tool({"status", "--port", bad});
        EXPECT_EQ(r.status, 2) << bad << ": " << r.err;
        EXPECT_NE(r.err.find("--port needs a COM number from 1 to 30 (or COM1 to COM30)"),
                  std::string::npos)
            << bad << ": " << r.err;
    }
    // The help says how the number meets the library's 0-based port argument.
    EXPECT_NE(run_tool({"help"}).out.find("the library's port index is N-1"), std::string::npos);
    EXPECT_EQ(emu.stop(SIGINT), 0);
}

// --image FILE: the card's image is loaded when it exists and saved on SIGTERM and SIGINT.
TEST_F(ToolEmuTest, ImageIsLoadedAndSavedAcrossRuns) {
    const std::string image = file("card.img");
    {
        EmuProcess emu(emu_args({"--card", "24c16", "--image", image}));
        ASSERT_TRUE(emu.wait_ready());
        const ToolRun w = run_tool({"write", "24c16", "--addr", "100", "--hex", "C0FFEE"});
        ASSERT_EQ(w.status, 0) << w.err;
        EXPECT_EQ(emu.stop(SIGTERM), 0);
    }
    ASSERT_TRUE(fs::is_regular_file(image));
    EXPECT_FALSE(fs::exists(ports_ / "COM3"));
    {
        EmuProcess emu(emu_args({"--card", "at24c16", "--image", image}));
        ASSERT_TRUE(emu.wait_ready());
        const ToolRun r = run_tool({"read", "24c16", "--addr", "100", "--len", "3", "--json"});
        EXPECT_NE(r.out.find("\"data\": \"C0FFEE\""), std::string::npos) << r.out << r.err;
        ASSERT_EQ(run_tool({"write", "24c16", "--addr", "0", "--hex", "01"}).status, 0);
        EXPECT_EQ(emu.stop(SIGINT), 0);
    }
    std::ifstream in(image, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GT(bytes.size(), 100u);
    EXPECT_EQ(bytes[0], '\x01');
    // --image belongs to a card.
    EmuProcess lone(emu_args({"--image", image}));
    EXPECT_EQ(lone.stop(0), 2);
}

// --script FILE: control commands played in order, waiting for the host where it says so.
TEST_F(ToolEmuTest, ScriptPlaysControlCommandsBetweenTheHostsRequests) {
    const std::string script = file("script.txt");
    std::ofstream(script) << "# pull the card after the host's first request\n"
                             "status\n"
                             "wait frames 1\n"
                             "remove\n"
                             "sleep 20\n"
                             "insert 24c02\n"
                             "faults\n";
    EmuProcess emu(emu_args({"--card", "4442", "--script", script}));
    ASSERT_TRUE(emu.wait_ready());
    EXPECT_NE(emu.line().find("card=sle4442"), std::string::npos);
    const ToolRun first = run_tool({"--port", "3", "status"});
    EXPECT_EQ(first.out, "card present\n") << first.err;
    EXPECT_EQ(emu.line(), "ok removed sle4442");
    EXPECT_EQ(emu.line(), "ok inserted 24c02");
    EXPECT_EQ(emu.line(), "ok faults none");
    const ToolRun detect = run_tool({"--port", "3", "detect", "--json"});
    EXPECT_NE(detect.out.find("\"family\": \"24c02\""), std::string::npos) << detect.out;
    EXPECT_EQ(emu.stop(SIGTERM), 0);

    // A command the emulator refuses stops the script, and the exit status says so.
    std::ofstream(script) << "insert nosuchcard\nremove\n";
    EmuProcess failing(emu_args({"--card", "4442", "--script", script}));
    ASSERT_TRUE(failing.wait_ready());
    EXPECT_EQ(failing.line().rfind("error: ", 0), 0u);
    EXPECT_EQ(run_tool({"--port", "3", "status"}).out, "card present\n");
    EXPECT_EQ(failing.stop(SIGINT), 1);
    // A script that cannot be read, or a wait that is malformed, is refused at the start.
    EmuProcess missing(emu_args({"--script", file("none.txt")}));
    EXPECT_EQ(missing.stop(0), 2);
}

}  // namespace
