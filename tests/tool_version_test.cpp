// The tools say what they are: zkic-emu --version prints its version as zkic --version does (the
// reader's version text has an option of its own, --reader-version), and the manual pages'
// SYNOPSIS shows the command lines themselves, without the help's "usage:".
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tool_runner.h"
#include "zkic.h"

namespace {

using zkic::testing::run_program;
using zkic::testing::run_tool;
using zkic::testing::ToolIo;
using zkic::testing::ToolRun;

ToolRun emu(std::vector<std::string> args) {
    return run_program(ZKIC_EMU_BIN, std::move(args), ToolIo{});
}

TEST(ToolVersion, EmulatorPrintsItsVersionAndTakesTheReaderTextUnderItsOwnName) {
    const ToolRun version = emu({"--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, "zkic-emu " + std::string(zkic_version()) + "\n");
    EXPECT_EQ(version.err, "");

    // --version stands alone: the old spelling with a text is refused with the new name, so a
    // script that set the reader's text never starts an emulator with another one.
    struct Refused {
        std::vector<std::string> args;
        const char* message;
    };
    const Refused refused[] = {
        {{"--version", "VTQXA V2"}, "--reader-version TEXT"},
        {{"--port", "3", "--version"}, "--reader-version TEXT"},
        {{"--reader-version", std::string(19, 'v')}, "version text longer than 18 bytes"},
        {{"--reader-version"}, "--reader-version needs a value"},
        {{"--reader-version", "A", "--reader-version", "B"}, "--reader-version given twice"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.args.front() + " ... " + r.args.back());
        const ToolRun run = emu(r.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
    }

    const std::string help = emu({"--help"}).out;
    EXPECT_NE(help.find("\n  --reader-version TEXT"), std::string::npos) << help;
    EXPECT_NE(help.find("\n  --version "), std::string::npos) << help;
}

// The lines between ".SH SYNOPSIS" and the next section of a page.
std::vector<std::string> synopsis(const std::string& page) {
    std::vector<std::string> lines;
    const size_t start = page.find(".SH SYNOPSIS\n");
    if (start == std::string::npos) return lines;
    std::istringstream in(page.substr(start + 13, page.find("\n.SH ", start + 1) - start - 13));
    for (std::string line; std::getline(in, line);)
        if (line != ".nf" && line != ".fi") lines.push_back(line);
    return lines;
}

TEST(ToolVersion, ManPageSynopsisShowsTheCommandLinesWithoutUsage) {
    struct Page {
        const char* tool;
        std::string roff;
        const char* first;  // the start of its first line
    };
    const Page pages[] = {
        {"zkic", run_tool({"--man"}).out, "zkic [\\-\\-trace"},
        {"zkic-emu", emu({"--man"}).out, "zkic\\-emu [options]"},
    };
    for (const Page& p : pages) {
        SCOPED_TRACE(p.tool);
        const std::vector<std::string> lines = synopsis(p.roff);
        ASSERT_FALSE(lines.empty()) << p.roff.substr(0, 600);
        EXPECT_EQ(lines.front().rfind(p.first, 0), 0u) << lines.front();
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find("usage"), std::string::npos) << line;
            // A form starts at the margin; a continuation is indented under its form's words.
            EXPECT_TRUE(line.rfind(p.tool[4] ? "zkic\\-emu" : "zkic", 0) == 0 ||
                        line.rfind("     ", 0) == 0)
                << line;
        }
    }
    // The other forms of zkic stand at the margin too.
    const std::vector<std::string> zkic = synopsis(pages[0].roff);
    bool help_form = false, version_form = false;
    for (const std::string& line : zkic) {
        help_form = help_form || line.rfind("zkic help [COMMAND]", 0) == 0;
        version_form = version_form || line.rfind("zkic \\-\\-version", 0) == 0;
    }
    EXPECT_TRUE(help_form && version_form) << pages[0].roff.substr(0, 800);
}

}  // namespace
