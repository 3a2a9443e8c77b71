// An interactive bash on a pseudo-terminal, for the tests that type documented shell steps word
// for word, as a new user types them: job control on, background jobs sharing the terminal.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace zkic::testing {

// `bash -i` on a pty. Its prompt shows the last command's exit status, so typing a line and
// waiting for the next prompt gives the command's output and status.
class InteractiveShell {
  public:
    static constexpr const char* kPrompt = "<zkic-readme rc=";

    explicit InteractiveShell(const std::filesystem::path& dir) {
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
    bool ready(std::chrono::milliseconds timeout) { return next_prompt(0, timeout).status >= 0; }

    // Types `line` and waits for the prompt after it.
    Result type(const std::string& line, std::chrono::milliseconds timeout) {
        size_t from = transcript_.size();
        std::string text = line + "\n";
        if (::write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return {};
        return next_prompt(from, timeout);
    }

    // Waits until `text` shows after position `from` of the transcript.
    bool wait_for(const std::string& text, size_t from, std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (transcript_.find(text, from) == std::string::npos)
            if (!read_some(end)) return false;
        return true;
    }

  private:
    Result next_prompt(size_t from, std::chrono::milliseconds timeout) {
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
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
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

// Types every line; a line that starts a background job waits for the job's "ready" too (a user
// reads it before typing on), and the job's process id goes into `background`. Every line must
// end with status 0.
inline void type_lines(InteractiveShell& sh, const std::vector<std::string>& lines,
                       std::chrono::milliseconds each, std::vector<pid_t>& background) {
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
                background.push_back(std::atoi(result.output.c_str() + job + 2));
            ASSERT_TRUE(sh.wait_for("ready", from, each)) << sh.transcript();
        }
    }
}

}  // namespace zkic::testing
