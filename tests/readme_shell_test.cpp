// The README's shell steps, typed word for word into an interactive bash on a pseudo-terminal,
// as a new user types them: job control on, the emulator in the background, the terminal shared.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "interactive_shell.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using zkic::testing::InteractiveShell;

namespace {

// The lines of the first ```sh block after the line `heading` of README.md (empty when there is
// none, which fails the test).
std::vector<std::string> readme_block(const std::string& heading) {
    std::ifstream readme(fs::path(ZKIC_SOURCE_DIR) / "README.md");
    std::vector<std::string> lines;
    std::string line;
    bool under_heading = false, in_block = false;
    while (std::getline(readme, line)) {
        if (in_block) {
            if (line == "```") return lines;
            lines.push_back(line);
        } else if (line == heading) {
            under_heading = true;
        } else if (under_heading && line == "```sh") {
            in_block = true;
        }
    }
    return {};
}

class ReadmeShellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zkic-readme-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The README's paths are relative to the source tree: build/ is this test's build.
        fs::create_directory_symlink(fs::path(ZKIC_EMU_BIN).parent_path().parent_path(),
                                     dir_ / "build");
    }
    void TearDown() override {
        shell_.reset();
        // An emulator the shell started and that is still running (the test failed half way).
        for (pid_t pid : background_)
            if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Starts the shell in the temporary directory.
    InteractiveShell& shell() {
        shell_.emplace(dir_);
        return *shell_;
    }

    // Types every line (type_lines), the emulators it starts noted for TearDown.
    void type_all(InteractiveShell& sh, const std::vector<std::string>& lines, milliseconds each) {
        zkic::testing::type_lines(sh, lines, each, background_);
    }

    const fs::path& dir() const { return dir_; }

  private:
    fs::path dir_;
    std::optional<InteractiveShell> shell_;
    std::vector<pid_t> background_;
};

}  // namespace

TEST_F(ReadmeShellTest, TryingItWithoutHardware) {
    std::vector<std::string> lines = readme_block("### Trying it without hardware");
    ASSERT_FALSE(lines.empty()) << "no sh block under the heading in README.md";
    InteractiveShell& sh = shell();
    ASSERT_TRUE(sh.started());
    ASSERT_TRUE(sh.ready(milliseconds(5000))) << sh.transcript();

    // Everything up to the line that stops the emulator; then check it is running, not stopped.
    auto stop = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.rfind("kill ", 0) == 0; });
    ASSERT_NO_FATAL_FAILURE(
        type_all(sh, std::vector<std::string>(lines.begin(), stop), milliseconds(10000)));
    EXPECT_NE(sh.transcript().find("card present"), std::string::npos) << sh.transcript();
    InteractiveShell::Result jobs = sh.type("jobs", milliseconds(5000));
    EXPECT_NE(jobs.output.find("Running"), std::string::npos) << sh.transcript();

    ASSERT_NO_FATAL_FAILURE(
        type_all(sh, std::vector<std::string>(stop, lines.end()), milliseconds(10000)));
    // The emulator stops cleanly: status 0, its link gone.
    EXPECT_EQ(sh.type("wait", milliseconds(5000)).status, 0) << sh.transcript();
    EXPECT_EQ(sh.type("test ! -e \"$ZKIC_PORT_DIR/COM3\"", milliseconds(5000)).status, 0)
        << sh.transcript();
    EXPECT_EQ(sh.transcript().find("Stopped"), std::string::npos) << sh.transcript();
}

// The crypto-memory card steps: the example program and zkic auth against an emulated AT88SC1608.
TEST_F(ReadmeShellTest, AuthenticatingToACryptoMemoryCard) {
    std::vector<std::string> lines = readme_block("### Authenticating to a crypto-memory card");
    ASSERT_FALSE(lines.empty()) << "no sh block under the heading in README.md";
    InteractiveShell& sh = shell();
    ASSERT_TRUE(sh.ready(milliseconds(5000))) << sh.transcript();
    ASSERT_NO_FATAL_FAILURE(type_all(sh, lines, milliseconds(10000)));
    EXPECT_NE(sh.transcript().find("authentication: accepted"), std::string::npos)
        << sh.transcript();
    EXPECT_NE(sh.transcript().find("accepted: the AT88SC1608 proved"), std::string::npos)
        << sh.transcript();
    EXPECT_NE(sh.transcript().find("Hello from zone "), std::string::npos) << sh.transcript();
    EXPECT_EQ(sh.type("wait", milliseconds(5000)).status, 0) << sh.transcript();
}

// The quick start's demo (its test line would run this suite again). It builds into the source
// tree's build/, so it runs only when that is this test's own build (then nothing is rebuilt).
TEST_F(ReadmeShellTest, QuickStartDemo) {
    fs::path own_build = fs::path(ZKIC_EMU_BIN).parent_path().parent_path();
    std::error_code error;
    if (!fs::equivalent(own_build, fs::path(ZKIC_SOURCE_DIR) / "build", error))
        GTEST_SKIP() << "this build is not the source tree's build/";
    std::vector<std::string> lines;
    for (const std::string& line : readme_block("## Two commands"))
        if (line.find("demo.sh") != std::string::npos) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u) << "the demo line of README.md's quick start";
    InteractiveShell& sh = shell();
    ASSERT_TRUE(sh.ready(milliseconds(5000))) << sh.transcript();
    ASSERT_EQ(sh.type("cd '" + std::string(ZKIC_SOURCE_DIR) + "'", milliseconds(5000)).status, 0);
    ASSERT_NO_FATAL_FAILURE(type_all(sh, lines, milliseconds(60000)));
    EXPECT_NE(sh.transcript().find("card present"), std::string::npos) << sh.transcript();
    EXPECT_EQ(sh.transcript().find("Stopped"), std::string::npos) << sh.transcript();
}

// The user's guide: each tutorial's block typed as written, with the tools on the PATH as the
// guide says. The quick start's build line is left out: this test runs on that build.
namespace {

// The lines of the ```sh block of the section under `heading`, up to the next heading (empty
// when the section has none).
std::vector<std::string> section_block(const std::string& heading) {
    std::ifstream readme(fs::path(ZKIC_SOURCE_DIR) / "README.md");
    std::vector<std::string> lines;
    std::string line;
    bool in_section = false, in_block = false;
    while (std::getline(readme, line)) {
        if (in_block) {
            if (line == "```") return lines;
            lines.push_back(line);
        } else if (line == heading) {
            in_section = true;
        } else if (in_section && line.starts_with("#")) {
            return {};
        } else if (in_section && line == "```sh") {
            in_block = true;
        }
    }
    return {};
}

struct Tutorial {
    const char* heading;
    std::vector<const char*> shows;  // what the transcript must hold
};

void PrintTo(const Tutorial& tutorial, std::ostream* os) {
    *os << tutorial.heading;
}

class ReadmeTutorialTest : public ReadmeShellTest,
                           public ::testing::WithParamInterface<Tutorial> {};

}  // namespace

TEST_P(ReadmeTutorialTest, RunsAsWritten) {
    const Tutorial& tutorial = GetParam();
    std::vector<std::string> lines;
    for (const std::string& line : section_block(tutorial.heading))
        if (!line.starts_with("cmake ")) lines.push_back(line);
    ASSERT_FALSE(lines.empty()) << "no sh block under " << tutorial.heading << " in README.md";
    InteractiveShell& sh = shell();
    ASSERT_TRUE(sh.ready(milliseconds(5000))) << sh.transcript();
    ASSERT_NO_FATAL_FAILURE(
        type_all(sh, section_block("## User's guide"), milliseconds(5000)));  // the PATH
    ASSERT_NO_FATAL_FAILURE(type_all(sh, lines, milliseconds(15000)));
    for (const char* text : tutorial.shows)
        EXPECT_NE(sh.transcript().find(text), std::string::npos) << text << "\n" << sh.transcript();
    // The emulator stopped cleanly: status 0, its links gone, never stopped by the terminal.
    EXPECT_EQ(sh.type("wait", milliseconds(5000)).status, 0) << sh.transcript();
    EXPECT_EQ(sh.type("test ! -e \"$ZKIC_PORT_DIR/COM3\"", milliseconds(5000)).status, 0)
        << sh.transcript();
    EXPECT_EQ(sh.transcript().find("Stopped"), std::string::npos) << sh.transcript();
}

INSTANTIATE_TEST_SUITE_P(
    UsersGuide, ReadmeTutorialTest,
    ::testing::Values(
        Tutorial{"### Quick start: from a fresh checkout to reading an emulated card",
                 {"card present", "0000  A2 13 10 91"}},
        Tutorial{"### Find the reader",
                 {"COM3   index 2", "COM5   index 4   id 0x15    9600 baud", "\n9600 baud",
                  "version:       ZKIC-EMU"}},
        Tutorial{"### Detect a card", {"zkic family 24c16", "\"family\": \"24c16\""}},
        Tutorial{"### Dump and restore a card",
                 {"0010 > DE AD BE EF", "exit status 1", "the files are the same (2048 bytes)"}},
        Tutorial{"### Unlock and personalise an SLE4442",
                 {"3 attempts left of the card's code\r\n", "unlocked", "protected 4 bytes at 16",
                  "0010  5A 4B 49 43", "HELLO"}},
        Tutorial{"### Read a crypto-memory card after authentication",
                 {"accepted: the AT88SC1608 proved", "Hello from zone "}},
        Tutorial{"### Send an APDU",
                 {"protocols:   T=0, T=1", "status:  90 00: success", "\"sw\": \"9000\""}},
        Tutorial{"### Drive the emulator from a script", {"card present", "zkic family 24c02"}},
        Tutorial{"### Personalise a batch",
                 {"4 done, 0 failed this run",
                  "4 rows: 0 pending, 0 in progress (0 interrupted), 4 done",
                  "row,line,label,state,reader,card", "1,2,A-0001,done,COM"}},
        // Outside the guide, with the build's paths: the PATH the test sets changes nothing.
        Tutorial{"## Tracing frames",
                 {"reader>host 55 00 00 10 A2 13 10 91", "unlocked",
                  "host.trace <==", "reader.trace <==", "reader>host 55 00 00 04 ** ** ** **"}}),
    [](const ::testing::TestParamInfo<Tutorial>& info) {
        std::string name;
        for (const char* c = info.param.heading; *c && *c != ':'; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
        return name;
    });

// "zkic run": the tutorial runs once the command and the tutorial's block are there.
TEST_F(ReadmeShellTest, RunAScript) {
    const std::vector<std::string> lines = section_block("### Run a script");
    if (lines.empty()) GTEST_SKIP() << "the README's 'Run a script' has no sh block yet";
    char tool[] = ZKIC_EMU_BIN;
    const fs::path zkic = fs::path(tool).parent_path() / "zkic";
    if (std::system((zkic.string() + " help run >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "zkic run is not built";
    InteractiveShell& sh = shell();
    ASSERT_TRUE(sh.ready(milliseconds(5000))) << sh.transcript();
    ASSERT_NO_FATAL_FAILURE(type_all(sh, section_block("## User's guide"), milliseconds(5000)));
    ASSERT_NO_FATAL_FAILURE(type_all(sh, lines, milliseconds(15000)));
    EXPECT_EQ(sh.type("wait", milliseconds(5000)).status, 0) << sh.transcript();
}
