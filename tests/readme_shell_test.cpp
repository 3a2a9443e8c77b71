// The README's shell steps, typed word for word into an interactive bash on a pseudo-terminal,
// as a new user types them: job control on, the emulator in the background, the terminal shared.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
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

namespace fs = std::filesystem;
using std::chrono::milliseconds;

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

// `bash -i` on a pty. Its prompt shows the last command's exit status, so typing a line and
// waiting for the next prompt gives the command's output and status.
class InteractiveShell {
  public:
    static constexpr const char* kPrompt = "<zkic-readme rc=";

    explicit InteractiveShell(const fs::path& dir) {
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            if (::chdir(dir.c_str()) != 0) ::_exit(127);
            ::setenv("PS1", "<zkic-readme rc=$?> ", 1);
            ::setenv("TERM", "dumb", 1);
            ::setenv("HOME", dir.c_str(), 1);    // the tool's state goes under it
            ::setenv("TMPDIR", dir.c_str(), 1);  // and so does mktemp's directory
            for (const char* name : {"ZKIC_PORT_DIR", "ZKIC_STATE_DIR", "XDG_STATE_HOME",
                                     "PROMPT_COMMAND", "BASH_ENV", "ENV", "HISTFILE"})
                ::unsetenv(name);
            ::execl("/bin/bash", "bash", "--norc", "--noprofile", "--noediting", "-i", nullptr);
            ::_exit(127);
        }
    }
    ~InteractiveShell() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }

    bool started() const { return pid_ > 0; }
    const std::string& transcript() const { return transcript_; }

    struct Result {
        std::string output;  // the echoed line, then what the command printed
        int status = -1;     // -1: no prompt came back in time
    };

    // Waits for the first prompt.
    bool ready(milliseconds timeout) { return next_prompt(0, timeout).status >= 0; }

    // Types `line` and waits for the prompt after it.
    Result type(const std::string& line, milliseconds timeout) {
        size_t from = transcript_.size();
        std::string text = line + "\n";
        if (::write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return {};
        return next_prompt(from, timeout);
    }

    // Waits until `text` shows after position `from` of the transcript.
    bool wait_for(const std::string& text, size_t from, milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (transcript_.find(text, from) == std::string::npos)
            if (!read_some(end)) return false;
        return true;
    }

  private:
    Result next_prompt(size_t from, milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            size_t prompt = transcript_.find(kPrompt, from);
            size_t close = prompt == std::string::npos ? prompt : transcript_.find("> ", prompt);
            if (close != std::string::npos) {
                Result result;
                result.output = transcript_.substr(from, prompt - from);
                size_t number = prompt + std::char_traits<char>::length(kPrompt);
                result.status = std::atoi(transcript_.substr(number, close - number).c_str());
                return result;
            }
            if (!read_some(end)) return {};
        }
    }

    bool read_some(std::chrono::steady_clock::time_point end) {
        auto left =
            std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{master_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[4096];
        ssize_t n = ::read(master_, chunk, sizeof chunk);
        if (n <= 0) return false;  // EIO: the shell has gone
        transcript_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    std::string transcript_;
};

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

    // Types every line; a line that starts a background job waits for the job's "ready" too (a
    // user reads it before typing on). Every line must end with status 0.
    void type_all(InteractiveShell& sh, const std::vector<std::string>& lines, milliseconds each) {
        for (const std::string& line : lines) {
            SCOPED_TRACE(line);
            size_t from = sh.transcript().size();
            InteractiveShell::Result result = sh.type(line, each);
            ASSERT_EQ(result.status, 0) << sh.transcript();
            std::string code = line.substr(0, line.find('#'));
            if (code.find_last_not_of(' ') != std::string::npos &&
                code[code.find_last_not_of(' ')] == '&') {
                size_t job = result.output.find("] ");
                if (job != std::string::npos)
                    background_.push_back(std::atoi(result.output.c_str() + job + 2));
                ASSERT_TRUE(sh.wait_for("ready", from, each)) << sh.transcript();
            }
        }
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
        Tutorial{"### Drive the emulator from a script", {"card present", "zkic family 24c02"}}),
    [](const ::testing::TestParamInfo<Tutorial>& info) {
        std::string name;
        for (const char* c = info.param.heading + 4; *c && *c != ':'; ++c)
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
