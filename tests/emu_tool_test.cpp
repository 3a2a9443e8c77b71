// zkic-emu as a program: start-up lines, serving, control commands, images, stopping.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "emu/cards/registry.h"
#include "emu_fixture.h"

using emu_raw = zkic::emu::testing::RawPort;
using std::chrono::milliseconds;
using zkic::emu::testing::reader_request;

namespace {

// zkic-emu with its standard input and output on pipes.
class EmuProcess {
  public:
    explicit EmuProcess(std::vector<std::string> args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            std::vector<char*> argv{const_cast<char*>(ZKIC_EMU_BIN)};
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(ZKIC_EMU_BIN, argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~EmuProcess() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        close_input();
        if (output_ >= 0) ::close(output_);
    }

    // The next line of output (without the newline), or "" after `timeout`.
    std::string line(milliseconds timeout = milliseconds(3000)) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (true) {
            size_t newline = buffered_.find('\n');
            if (newline != std::string::npos) {
                std::string text = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                return text;
            }
            auto left =
                std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{output_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char chunk[256];
            ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffered_.append(chunk, static_cast<size_t>(n));
        }
    }

    std::string command(const std::string& text) {
        std::string with_newline = text + "\n";
        if (::write(input_, with_newline.data(), with_newline.size()) < 0) return "";
        return line();
    }

    void close_input() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }

    // Sends `signal` and returns the exit status (-1 if it did not exit normally in time).
    int stop(int signal) {
        ::kill(pid_, signal);
        for (int i = 0; i < 300; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                waited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    bool waited_ = false;
    std::string buffered_;
};

class EmuToolTest : public EmulatorTest {};

}  // namespace

TEST_F(EmuToolTest, ServesPortsTakesCommandsAndSavesOnSignal) {
    auto image = port_dir() / "reader.img";
    EmuProcess emu({"--dir", port_dir().string(), "--port", "2:9600", "--reader-image",
                    image.string(), "--port", "1", "--version", "TOOL TEST"});
    EXPECT_EQ(emu.line(), "COM2 " + (port_dir() / "COM2").string() + " 9600 baud");
    EXPECT_EQ(emu.line(), "COM1 " + (port_dir() / "COM1").string() + " 115200 baud");
    ASSERT_EQ(emu.line(), "ready");

    {
        emu_raw com2(port_dir() / "COM2", B9600);
        EXPECT_EQ(com2.exchange(reader_request(0xB6, 0x0010, {0xAB})).at(1), 0x00);
        emu_raw com1(port_dir() / "COM1", B115200);
        auto version = com1.exchange(reader_request(0xB0, 0, {0, 18}));
        EXPECT_EQ(std::string(version.begin() + 4, version.end() - 1), "TOOL TEST");
    }
    EXPECT_EQ(emu.command("--com 2 status"),
              "ok COM2 9600 baud card=none powered=no frames=1 plugged=yes");
    EXPECT_EQ(emu.command("insert no-such-card").rfind("error: unknown card kind", 0), 0u);
    EXPECT_EQ(emu.command("--com 7 status").rfind("error:", 0), 0u);
    EXPECT_EQ(emu.command("frobnicate").rfind("error:", 0), 0u);

    // End of input does not stop it.
    emu.close_input();
    {
        emu_raw com1(port_dir() / "COM1", B115200);
        EXPECT_EQ(com1.exchange(reader_request(0xB9, 0)).size(), 6u);
    }
    EXPECT_EQ(emu.stop(SIGTERM), 0);
    EXPECT_FALSE(std::filesystem::exists(port_dir() / "COM1"));
    EXPECT_FALSE(std::filesystem::exists(port_dir() / "COM2"));
    auto saved = zkic::emu::read_image_file(image, 1024);
    ASSERT_EQ(saved.size(), 416u);
    EXPECT_EQ(saved[0x10], 0xAB);
}

TEST_F(EmuToolTest, DefaultPortAndQuit) {
    EmuProcess emu({});
    std::string first = emu.line();
    ASSERT_EQ(first.rfind("COM1 ", 0), 0u);
    EXPECT_EQ(first.substr(first.size() - 12), " 115200 baud");
    std::string link = first.substr(5, first.size() - 17);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    ASSERT_EQ(emu.line(), "ready");
    emu.command("quit");
    EXPECT_EQ(emu.stop(0), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(link).parent_path()));
}

TEST_F(EmuToolTest, RejectsBadOptions) {
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"--port", "1:14400"},
                                               {"--port", "0"},
                                               {"--port", "1", "--port", "1"},
                                               {"--version", std::string(19, 'v')},
                                               {"--bogus"}}) {
        EmuProcess emu(args);
        EXPECT_EQ(emu.line(milliseconds(2000)), "");
        EXPECT_EQ(emu.stop(0), 2) << args[0];
    }
}
