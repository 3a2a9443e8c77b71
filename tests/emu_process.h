// zkic-emu as a program of its own, for the tests that run it beside the library, the zkic tool
// or the PC/SC driver: its standard output on a pipe read line by line, its standard error kept
// in memory, its standard input on a pipe (or on a descriptor given, a pty's slave to be a
// terminal); and a client of its control socket.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace zkic::testing {

// The next line from `fd` (without the newline; `buffered` keeps what came after it), or ""
// when none is complete within `timeout` or the peer closed.
inline std::string read_line(int fd, std::string& buffered, std::chrono::milliseconds timeout) {
    using std::chrono::milliseconds;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const size_t newline = buffered.find('\n');
        if (newline != std::string::npos) {
            std::string text = buffered.substr(0, newline);
            buffered.erase(0, newline + 1);
            return text;
        }
        const auto left =
            std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
        char chunk[512];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return "";
        buffered.append(chunk, static_cast<size_t>(n));
    }
}

class EmuProcess {
  public:
    static constexpr std::chrono::milliseconds kLineWait{5000};

    // Starts build/bin/zkic-emu with `args`; standard input from `stdin_fd` when one is given.
    explicit EmuProcess(std::vector<std::string> args, int stdin_fd = -1) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        // A file in memory, not a pipe: an emulator that writes much to standard error never
        // blocks on a test that reads it only at the end.
        errors_ = ::memfd_create("zkic-emu-stderr", MFD_CLOEXEC);
        pid_ = errors_ < 0 ? -1 : ::fork();
        if (pid_ == 0) {
            ::dup2(stdin_fd >= 0 ? stdin_fd : in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(errors_, STDERR_FILENO);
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
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        close_input();
        if (output_ >= 0) ::close(output_);
        if (errors_ >= 0) ::close(errors_);
    }
    EmuProcess(const EmuProcess&) = delete;
    EmuProcess& operator=(const EmuProcess&) = delete;

    // The next line of its standard output, or "" after `timeout` or at its end.
    std::string line(std::chrono::milliseconds timeout = kLineWait) {
        return read_line(output_, buffered_, timeout);
    }

    // The start-up lines up to "ready"; false when "ready" did not come.
    bool wait_ready() {
        for (std::string text = line(); !text.empty(); text = line())
            if (text == "ready") return true;
        return false;
    }

    // A control command on its standard input; the line it answered.
    std::string command(const std::string& text) { return send_input(text + "\n") ? line() : ""; }

    bool send_input(const std::string& text) {
        return ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    void close_input() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }

    // Sends `signal` (0: none) and returns the exit status; -1 unless it exited normally within
    // 5 s (then it still runs, and is killed with the object).
    int stop(int signal) {
        if (pid_ <= 0) return -1;
        if (signal != 0) ::kill(pid_, signal);
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // What it wrote to standard error so far.
    std::string errors() const {
        std::string text;
        char chunk[4096];
        ssize_t n;
        for (off_t at = 0; (n = ::pread(errors_, chunk, sizeof chunk, at)) > 0; at += n)
            text.append(chunk, static_cast<size_t>(n));
        return text;
    }

    // The rest of its standard output up to its end; call after it exited.
    std::string rest_of_output() {
        std::string text = buffered_;
        buffered_.clear();
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(output_, chunk, sizeof chunk)) > 0)
            text.append(chunk, static_cast<size_t>(n));
        return text;
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1, errors_ = -1;
    bool exited_ = false;
    std::string buffered_;
};

// A client of the emulator's control socket (--control-socket PATH).
class ControlClient {
  public:
    explicit ControlClient(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
    }
    ~ControlClient() { close(); }
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool ok() const { return fd_ >= 0; }

    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    std::string line(std::chrono::milliseconds timeout = EmuProcess::kLineWait) {
        return read_line(fd_, buffered_, timeout);
    }
    // One command; the line it answered ("" when none came).
    std::string command(const std::string& text) { return send(text + "\n") ? line() : ""; }

  private:
    int fd_ = -1;
    std::string buffered_;
};

}  // namespace zkic::testing
