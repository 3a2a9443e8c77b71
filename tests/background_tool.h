// The zkic tool running in the background, as an operator leaves `zkic batch run` running: in
// `dir` with ZKIC_PORT_DIR=dir, its standard output and error in files there; signalled or
// killed by the test, and waited for with a limit.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zkic::testing {

class BackgroundTool {
  public:
    // Starts build/bin/zkic with `args`; its output goes to dir/NAME.out and dir/NAME.err.
    BackgroundTool(const std::filesystem::path& dir, std::vector<std::string> args,
                   const std::string& name)
        : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(125);
            ::setenv("ZKIC_PORT_DIR", dir.c_str(), 1);
            if (::chdir(dir.c_str()) != 0) ::_exit(125);
            std::vector<char*> argv{const_cast<char*>(ZKIC_TOOL_BIN)};
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(ZKIC_TOOL_BIN, argv.data());
            ::_exit(127);
        }
    }
    ~BackgroundTool() { kill(); }
    BackgroundTool(const BackgroundTool&) = delete;
    BackgroundTool& operator=(const BackgroundTool&) = delete;

    void signal(int number) {
        if (pid_ > 0 && !ended_) ::kill(pid_, number);
    }
    // SIGKILL, as a crash or a pulled plug ends it, and the end reaped.
    void kill() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            ended_ = true;
        }
    }
    // The exit status (128 + the signal for a signal) once it ended within `limit`; -1 otherwise.
    int wait(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        do {
            int status = 0;
            if (pid_ > 0 && !ended_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (ended_) return status_;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < end);
        return -1;
    }
    // Waits until its standard output or error holds `text`; false after `limit`.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (output().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Its standard output, then its standard error, so far.
    std::string output() const { return read(out_) + read(err_); }
    std::string errors() const { return read(err_); }
    // The lines of its standard output that hold `text`.
    int lines_with(const std::string& text) const {
        std::ifstream in(out_);
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }

  private:
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = -1;
    std::filesystem::path out_, err_;
};

}  // namespace zkic::testing
