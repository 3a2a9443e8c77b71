// The tool's frame trace as a user asks for it: --trace[=FILE] wherever the other global options
// may stand, never taking the next word, and a ZKIC_TRACE the library could not open named in one
// warning while the command still runs.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu/cards/registry.h"
#include "tests/emu_fixture.h"
#include "tests/tool_runner.h"

namespace {

using zkic::testing::run_tool;
using zkic::testing::ToolIo;
using zkic::testing::ToolRun;

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether `text` holds both directions of at least one exchange, as the trace writes them.
bool has_exchange(const std::string& text) {
    return text.find(" host>reader ") != std::string::npos &&
           text.find(" reader>host ") != std::string::npos;
}

size_t line_count(const std::string& text) {
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

// The tool with ZKIC_TRACE set to `trace` in its environment.
ToolRun run_with_zkic_trace(const std::string& trace, std::vector<std::string> args) {
    ToolIo io;
    io.before_exec = [trace] { return ::setenv("ZKIC_TRACE", trace.c_str(), 1) == 0; };
    return run_tool(std::move(args), io);
}

class ToolTraceOptionTest : public EmulatorTest {
  protected:
    // A reader on COM1 with an SLE4442 in it.
    void SetUp() override {
        EmulatorTest::SetUp();
        add_reader().with_reader(
            [](zkic::emu::Reader& r) { r.insert_card(zkic::emu::make_card("sle4442")); });
    }
    std::string path(const std::string& name) const { return (port_dir() / name).string(); }
};

// "TRACE" in a case's words stands for --trace=FILE.
TEST_F(ToolTraceOptionTest, TraceFileIsTakenWhereverTheGlobalOptionsStand) {
    const std::vector<std::vector<std::string>> placements = {
        {"TRACE", "status", "--port", "1"},
        {"--port", "1", "TRACE", "status"},
        {"--quiet", "TRACE", "--port=1", "status"},
        {"status", "TRACE", "--port", "1"},
        {"status", "--port", "1", "TRACE"},
        {"status", "--port", "1", "--quiet", "TRACE"},
        {"read", "4442", "--port", "1", "TRACE", "--len", "4"},
        {"--json", "read", "TRACE", "4442", "--port", "1", "--len", "4"},
    };
    int n = 0;
    for (std::vector<std::string> words : placements) {
        const std::string file = path("trace" + std::to_string(++n));
        std::string shown;
        for (std::string& w : words) {
            if (w == "TRACE") w = "--trace=" + file;
            shown += " " + w;
        }
        SCOPED_TRACE("zkic" + shown);
        const ToolRun r = run_tool(words);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(has_exchange(contents(file))) << contents(file);
    }
}

// --trace alone is standard error, and is never followed by a value: the next word stays the
// command's (here the card family of read).
TEST_F(ToolTraceOptionTest, TraceAloneGoesToStandardErrorAndTakesNoValue) {
    const std::vector<std::vector<std::string>> cases = {
        {"status", "--port", "1", "--trace"},
        {"--trace", "status", "--port", "1"},
        {"read", "--trace", "4442", "--port", "1", "--len", "4"},
        {"read", "4442", "--len", "4", "--port", "1", "--trace"},
    };
    for (const auto& words : cases) {
        std::string shown;
        for (const std::string& w : words)
            shown += " " + w;
        SCOPED_TRACE("zkic" + shown);
        const ToolRun r = run_tool(words);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has_exchange(r.err)) << r.err;
        if (words[0] == "read")
            EXPECT_EQ(r.out.rfind("0000 ", 0), 0u) << r.out;
        else
            EXPECT_EQ(r.out, "card present\n");
    }
    // No file was made of the word after --trace.
    EXPECT_FALSE(std::filesystem::exists("4442"));
}

// A second --trace or an empty file name is refused before anything is opened: no trace file is
// made and no frame is sent.
TEST_F(ToolTraceOptionTest, TraceGivenTwiceOrWithoutAFileNameIsRefused) {
    const std::string a = path("a.trace"), b = path("b.trace");
    struct Case {
        std::vector<std::string> words;
        const char* says;
    };
    const Case cases[] = {
        {{"status", "--port", "1", "--trace="}, "--trace= needs a file name"},
        {{"--trace=", "status", "--port", "1"}, "--trace= needs a file name"},
        {{"--trace", "status", "--port", "1", "--trace"}, "--trace is given twice"},
        {{"--trace=" + a, "status", "--trace=" + b, "--port", "1"}, "--trace is given twice"},
        {{"status", "--trace=" + a, "--port", "1", "--trace"}, "--trace is given twice"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& w : c.words)
            shown += " " + w;
        SCOPED_TRACE("zkic" + shown);
        const ToolRun r = run_tool(c.words);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(line_count(r.err), 1u) << r.err;
        EXPECT_FALSE(std::filesystem::exists(a));
        EXPECT_FALSE(std::filesystem::exists(b));
    }
}

// ZKIC_TRACE that the library could not open: one warning that names it and why, and the
// command still runs; --quiet silences the warning, and --trace takes ZKIC_TRACE's place.
TEST_F(ToolTraceOptionTest, AZkicTraceThatCannotBeOpenedIsOneWarning) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string trace;
        const char* cause;
    };
    const Case cases[] = {
        {"a directory that does not exist", "/no/such/dir/t", "No such file or directory"},
        {"a FIFO no one reads", path("fifo"), "no regular file"},
        {"a directory", path(""), "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun r = run_with_zkic_trace(c.trace, {"status", "--port", "1"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "card present\n");
        EXPECT_EQ(line_count(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("ZKIC_TRACE"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.trace), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("untraced"), std::string::npos) << r.err;

        r = run_with_zkic_trace(c.trace, {"status", "--port", "1", "--quiet"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "card present\n");
        EXPECT_EQ(r.err, "");

        const std::string file = path("instead.trace");
        r = run_with_zkic_trace(c.trace, {"status", "--trace=" + file, "--port", "1"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(has_exchange(contents(file)));
        std::filesystem::remove(file);
    }
    // The FIFO was never written to, nor replaced.
    struct stat st {};
    ASSERT_EQ(::stat(path("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A ZKIC_TRACE the library opened, or an empty one (no trace asked for), draws no warning.
TEST_F(ToolTraceOptionTest, AZkicTraceThatOpenedOrIsEmptyDrawsNoWarning) {
    const std::string file = path("env.trace");
    ToolRun r = run_with_zkic_trace(file, {"status", "--port", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(has_exchange(contents(file)));
    r = run_with_zkic_trace("", {"status", "--port", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// The help says where --trace may stand and that it takes no value word, and what an unopenable
// ZKIC_TRACE does; the manual page (made from the help) says the same, and the completion offers
// --trace after a command.
TEST(ToolTraceHelp, TheHelpAndTheManualPageSayWhereTraceStands) {
    const std::string help = run_tool({"--help"}).out;
    const std::string man = run_tool({"--man"}).out;
    const char* lines[] = {
        "  --trace[=FILE] write every frame of the command to FILE",
        "                 **. FILE follows '=' only; the next word is never taken as its value:",
        "                    with --quiet) and the command runs untraced; --trace replaces it",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        EXPECT_NE(help.find(line), std::string::npos) << help;
        std::string roff;
        for (const char* c = line; *c; ++c)
            roff += *c == '-' ? std::string("\\-") : std::string(1, *c);
        EXPECT_NE(man.find(roff), std::string::npos);
    }
    EXPECT_EQ(help.find("the first of the options"), std::string::npos) << help;
    const std::string completion = run_tool({"--bash-completion"}).out;
    const size_t status = completion.find("        status) options=\"");
    ASSERT_NE(status, std::string::npos) << completion;
    const std::string options = completion.substr(status, completion.find('\n', status) - status);
    EXPECT_NE(options.find(" --trace"), std::string::npos) << options;
}

}  // namespace
