// Secrets typed at the tool's prompt, through a pseudo-terminal that is the tool's controlling
// terminal: the prompt appears, echo is off while the secret is typed, and nothing that comes
// back on the terminal carries it, with the global options before the command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "emu/cards/registry.h"
#include "emu_fixture.h"
#include "fixture_codes.h"
#include "tool_runner.h"

namespace {

using zkic::testing::shows;

// The tool on a pty of its own (standard input, output and error, and /dev/tty).
class PtySession {
  public:
    explicit PtySession(std::vector<std::string> args) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        const std::string slave = ::ptsname(master_);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            const int fd = ::open(slave.c_str(), O_RDWR);  // the controlling terminal
            if (fd < 0) ::_exit(126);
            ::dup2(fd, STDIN_FILENO);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::unsetenv("ZKIC_CARD_SECRET");
            ::unsetenv("ZKIC_CARD_CODE");
            std::vector<char*> argv{const_cast<char*>(ZKIC_TOOL_BIN)};
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(ZKIC_TOOL_BIN, argv.data());
            ::_exit(127);
        }
    }
    ~PtySession() {
        if (pid_ > 0 && status_ < -1) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }

    // Reads what the terminal shows until `text` appears (true) or 10 s pass.
    bool wait_for(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (shown_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) return false;
            shown_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    bool type(const std::string& text) {
        return ::write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Waits for the exit and returns its status; what the terminal showed is in shown().
    int finish() {
        wait_for("\x04never");  // reads until the terminal closes
        int ws = 0;
        ::waitpid(pid_, &ws, 0);
        status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        return status_;
    }
    const std::string& shown() const { return shown_; }

  private:
    int master_ = -1;
    pid_t pid_ = -1;
    int status_ = -2;
    std::string shown_;
};

class ToolPromptTest : public EmulatorTest {};

TEST_F(ToolPromptTest, SecretGcTypedAtThePromptIsNotEchoed) {
    add_reader(1).with_reader(
        [](zkic::emu::Reader& r) { r.insert_card(zkic::emu::make_card("at88sc1608")); });
    PtySession session(
        {"--device", (port_dir() / "COM1").string(), "--json", "auth", "at88sc1608"});
    ASSERT_TRUE(session.wait_for("(hex, 8 bytes): ")) << session.shown();
    // The development secret of a fresh emulated card.
    const auto& secret = zkic::testing::kDevelopmentSecret;
    ASSERT_TRUE(session.type(zkic::testing::lower_case(zkic::testing::hex_text(secret)) + "\n"));
    EXPECT_EQ(session.finish(), 0) << session.shown();
    EXPECT_NE(session.shown().find("{\"command\": \"auth\", \"status\": 0"), std::string::npos)
        << session.shown();
    EXPECT_NE(session.shown().find("\"accepted\": true"), std::string::npos) << session.shown();
    EXPECT_FALSE(zkic::testing::shows_bytes(session.shown(), secret)) << session.shown();
    for (const auto part : {std::span(secret).first(3), std::span(secret).last(4)})
        EXPECT_FALSE(zkic::testing::shows_bytes(session.shown(), part)) << session.shown();
}

TEST_F(ToolPromptTest, CardCodeTypedAtThePromptIsNotEchoed) {
    add_reader(1).with_reader(
        [](zkic::emu::Reader& r) { r.insert_card(zkic::emu::make_card("sle4442")); });
    PtySession session(
        {"--port", "1", "write", "sle4442", "--addr", "32", "--hex", "4F4B", "--unlock"});
    ASSERT_TRUE(session.wait_for("code of the 4442 card (hex): ")) << session.shown();
    ASSERT_TRUE(session.type("ffffff\n"));
    EXPECT_EQ(session.finish(), 0) << session.shown();
    EXPECT_NE(session.shown().find("wrote 2 bytes at 32"), std::string::npos) << session.shown();
    EXPECT_FALSE(shows(session.shown(), {"ffffff", "FFFFFF", "ff ff ff"})) << session.shown();
}

}  // namespace
