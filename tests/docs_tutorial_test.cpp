// The documents' shell steps run on a machine that scripts/setup.sh prepared, from any directory,
// side by side with other runs: no program it does not install (socat), no fixed shared path
// (/tmp/readers) and no fixed TCP port on this machine where a temporary one works. And the
// tutorials of docs/ that drive the emulator, typed into an interactive shell as written.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "interactive_shell.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

using zkic::testing::InteractiveShell;

struct Block {
    std::string heading;  // the last heading before it
    std::string info;     // the word after the opening fence: "sh", "yaml", ""
    std::vector<std::string> lines;
};

// The fenced blocks of a Markdown text (a '#' line inside a block is no heading).
std::vector<Block> blocks_of(const std::string& text) {
    std::vector<Block> blocks;
    std::istringstream in(text);
    std::string heading;
    std::optional<Block> open;
    for (std::string line; std::getline(in, line);) {
        if (open) {
            if (line == "```") {
                blocks.push_back(std::move(*open));
                open.reset();
            } else {
                open->lines.push_back(line);
            }
        } else if (line.starts_with("```")) {
            open = Block{heading, line.substr(3), {}};
        } else if (line.starts_with("#")) {
            heading = line;
        }
    }
    return blocks;
}

// The commands of a block: every line of a shell block (a here-document's lines too), and the
// lines typed after a "$ " prompt in a transcript.
std::vector<std::string> commands_of(const Block& block) {
    if (block.info == "sh") return block.lines;
    std::vector<std::string> commands;
    for (const std::string& line : block.lines)
        if (line.starts_with("$ ")) commands.push_back(line.substr(2));
    return commands;
}

bool has_fixed_local_port(const std::string& line) {
    for (const char* host : {"127.0.0.1:", "127.0.0.1,", "localhost:", "[::1]:"})
        for (size_t at = line.find(host); at != std::string::npos; at = line.find(host, at + 1)) {
            const size_t after = at + std::string(host).size();
            if (after < line.size() && std::isdigit(static_cast<unsigned char>(line[after])))
                return true;
        }
    return false;
}

// What keeps a document's steps from running as written anywhere, one line per problem.
std::vector<std::string> problems_of(const std::string& text) {
    std::vector<std::string> problems;
    if (text.find("socat") != std::string::npos)
        problems.push_back("socat, which scripts/setup.sh does not install");
    for (const Block& block : blocks_of(text)) {
        bool emulator = false;
        for (const std::string& line : commands_of(block))
            emulator = emulator || line.find("zkic-emu ") != std::string::npos;
        for (const std::string& line : commands_of(block)) {
            if (line.find("/tmp/") != std::string::npos)
                problems.push_back(block.heading + ": a fixed path in /tmp: " + line);
            if (emulator && has_fixed_local_port(line))
                problems.push_back(block.heading + ": a fixed TCP port on this machine: " + line);
        }
    }
    return problems;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The checks above see the faults they are for, and pass what is fine.
TEST(DocsTutorials, TheCheckFindsWhatKeepsStepsFromRunning) {
    struct Case {
        const char* name;
        std::string text;
        size_t problems;
    };
    const Case cases[] = {
        {"socat as a client", "## A\n```\n$ socat - UNIX-CONNECT:x\n```\n", 1},
        {"socat in the text", "Use socat to connect.\n", 1},
        {"a fixed directory in a transcript", "## A\n```\n$ zkic-emu --dir /tmp/readers\n```\n", 1},
        {"a fixed file in a shell block", "## A\n```sh\nprintf x > /tmp/zr.conf\n```\n", 1},
        {"a fixed port for the emulator",
         "## A\n```sh\nzkic-emu --dir d &\necho 'rfc2217://127.0.0.1:7003' > d/COM3\n```\n", 1},
        {"a fixed port in a here-document",
         "## A\n```sh\nzkic-emu --dir d &\n  accepter: telnet(rfc2217),tcp,127.0.0.1,7003\n```\n",
         1},
        // Fine: temporary directories, a remote machine's port, output lines, other blocks.
        {"a temporary directory", "## A\n```sh\ndir=$(mktemp -d)\nzkic-emu --dir \"$dir\" &\n```\n",
         0},
        {"a port chosen at run time",
         "## A\n```sh\nzkic-emu --dir d &\necho \"rfc2217://127.0.0.1:$port\" > d/COM3\n```\n", 0},
        {"a remote reader's port", "## A\n```sh\necho 'rfc2217://lane3.example:7003' > f\n```\n",
         0},
        {"a tunnel, no emulator", "## A\n```sh\necho 'rfc2217://127.0.0.1:7003' > f\n```\n", 0},
        {"what a program printed",
         "## A\n```\n$ zkic-emu --dir \"$d\"\nCOM1 /tmp/tmp.x/COM1\n```\n", 0},
        {"a server's configuration", "## A\n```yaml\n  accepter: tcp,7002\n```\n", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(problems_of(c.text).size(), c.problems) << c.name;
}

TEST(DocsTutorials, NoStepNeedsAnUninstalledProgramAFixedPathOrAFixedPort) {
    std::vector<fs::path> documents = {fs::path(ZKIC_SOURCE_DIR) / "README.md",
                                       fs::path(ZKIC_SOURCE_DIR) / "python" / "README.md"};
    for (const auto& entry : fs::directory_iterator(fs::path(ZKIC_SOURCE_DIR) / "docs"))
        if (entry.path().extension() == ".md") documents.push_back(entry.path());
    ASSERT_GE(documents.size(), 10u);
    for (const fs::path& document : documents)
        for (const std::string& problem : problems_of(read_file(document)))
            ADD_FAILURE() << document.filename().string() << ": " << problem;
}

// A tutorial of docs/: the first shell block of the section under `heading`.
struct Tutorial {
    const char* document;  // under docs/
    const char* heading;
    std::vector<const char*> shows;  // what the transcript must hold
};

void PrintTo(const Tutorial& tutorial, std::ostream* os) {
    *os << tutorial.document << ": " << tutorial.heading;
}

std::vector<std::string> tutorial_lines(const Tutorial& tutorial) {
    for (const Block& block :
         blocks_of(read_file(fs::path(ZKIC_SOURCE_DIR) / "docs" / tutorial.document)))
        if (block.heading == tutorial.heading && block.info == "sh") return block.lines;
    return {};
}

class DocsTutorialTest : public ::testing::TestWithParam<Tutorial> {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zkic-docs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        fs::create_directory(home_ / "elsewhere");
    }
    void TearDown() override {
        shell_.reset();
        for (pid_t pid : background_)
            if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

    fs::path home_;
    std::optional<InteractiveShell> shell_;
    std::vector<pid_t> background_;
};

TEST_P(DocsTutorialTest, RunsAsWrittenFromAnyDirectory) {
    const Tutorial& tutorial = GetParam();
    const std::vector<std::string> lines = tutorial_lines(tutorial);
    ASSERT_FALSE(lines.empty()) << "no sh block under " << tutorial.heading << " in docs/"
                                << tutorial.document;
    // A directory of its own that is not the source tree, with the tools on the PATH.
    shell_.emplace(home_);
    InteractiveShell& sh = *shell_;
    ASSERT_TRUE(sh.ready(milliseconds(5000))) << sh.transcript();
    const std::string bin = fs::path(ZKIC_EMU_BIN).parent_path().string();
    ASSERT_NO_FATAL_FAILURE(
        zkic::testing::type_lines(sh, {"cd elsewhere", "export PATH='" + bin + "':\"$PATH\""},
                                  milliseconds(5000), background_));
    ASSERT_NO_FATAL_FAILURE(zkic::testing::type_lines(sh, lines, milliseconds(15000), background_));
    for (const char* text : tutorial.shows)
        EXPECT_NE(sh.transcript().find(text), std::string::npos) << text << "\n" << sh.transcript();
    // The emulator stopped cleanly, never stopped by the terminal; nothing was left behind in
    // the directory the tutorial was typed in.
    EXPECT_EQ(sh.type("wait", milliseconds(5000)).status, 0) << sh.transcript();
    EXPECT_EQ(sh.transcript().find("Stopped"), std::string::npos) << sh.transcript();
    EXPECT_TRUE(fs::is_empty(home_ / "elsewhere"));
}

INSTANTIATE_TEST_SUITE_P(
    Docs, DocsTutorialTest,
    ::testing::Values(Tutorial{"emulator.md",
                               "## Control channel",
                               {"ok inserted sle4442", "ok fault on WrongStart=0",
                                "ok fault on Refuse=233,command=0xB9",
                                "ok faults WrongStart=0 Refuse=233,command=0xB9", "ok faults off"}},
                      Tutorial{"emulator.md",
                               "### Feeder",
                               {"0010  00 0F 42 41", "beeped for 50 ms", "0010  00 0F 42 42",
                                "COM1-1000001.img", "COM1-1000002.img"}},
                      Tutorial{"crypto-memory-cards.md",
                               "## Tool",
                               {"exit status 1: the zone needs",
                                "accepted: the AT88SC153 proved that it holds the secret"}},
                      Tutorial{"microprocessor-cards.md",
                               "## The emulated card",
                               {"3B 98 11 80 31 FE 45 5A 4B 49 43 2D 43 50 55 F3"}}),
    [](const ::testing::TestParamInfo<Tutorial>& info) {
        std::string name;
        for (const char* c = info.param.document; *c && *c != '.'; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
        name += "_";
        for (const char* c = info.param.heading; *c; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
        return name;
    });

}  // namespace
