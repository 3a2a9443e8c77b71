// Runs the zkic tool as a separate program for the tool tests.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace zkic::testing {

struct ToolRun {
    int status = -1;  // the exit status; -1 when the tool was killed (by the time limit, say)
    std::string out, err;
};

// Where the tool's standard streams go besides the defaults (pipes read into ToolRun, and an
// empty standard input).
struct ToolIo {
    const char* code = nullptr;  // put into ZKIC_CARD_CODE (unset otherwise)
    std::string stdin_path;      // standard input from this file
    std::string stdout_path;     // standard output into this file (/dev/full, say)
    std::string stderr_path;     // standard error into this file (a pty's slave, say)
    bool close_stdout = false;   // start the tool without a standard output
    // Run in the child just before the program starts (to drop root, unset a variable, ...);
    // when it returns false the child exits with kChildSetupFailed instead.
    std::function<bool()> before_exec;
};

// The exit status of a child whose ToolIo::before_exec failed.
inline constexpr int kChildSetupFailed = 125;

// Runs the program `path` with `args` in a session of its own (no terminal to prompt on). A
// program that hangs is killed after 30 s, so a test that would block reports a failure instead.
inline ToolRun run_program(const char* path, std::vector<std::string> args, const ToolIo& io) {
    ToolRun r;
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return r;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::alarm(30);
        const int in =
            ::open(io.stdin_path.empty() ? "/dev/null" : io.stdin_path.c_str(), O_RDONLY);
        if (in < 0) ::_exit(126);
        ::dup2(in, STDIN_FILENO);
        if (io.stdout_path.empty()) {
            ::dup2(out[1], STDOUT_FILENO);
        } else {
            const int fd = ::open(io.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) ::_exit(126);
            ::dup2(fd, STDOUT_FILENO);
        }
        if (io.stderr_path.empty()) {
            ::dup2(err[1], STDERR_FILENO);
        } else {
            const int fd = ::open(io.stderr_path.c_str(), O_WRONLY | O_NOCTTY);
            if (fd < 0) ::_exit(126);
            ::dup2(fd, STDERR_FILENO);
        }
        ::close(out[0]);
        ::close(err[0]);
        ::close(out[1]);
        ::close(err[1]);
        if (io.close_stdout) ::close(STDOUT_FILENO);
        if (io.code)
            ::setenv("ZKIC_CARD_CODE", io.code, 1);
        else
            ::unsetenv("ZKIC_CARD_CODE");
        if (io.before_exec && !io.before_exec()) ::_exit(kChildSetupFailed);
        std::vector<char*> argv{const_cast<char*>(path)};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(path, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    auto drain = [](int fd, std::string& into) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            into.append(buf, static_cast<size_t>(n));
        ::close(fd);
    };
    drain(out[0], r.out);  // the outputs are small: one pipe at a time does not block
    drain(err[0], r.err);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return r;
}

// Runs build/bin/zkic with `args`, as run_program does.
inline ToolRun run_tool(std::vector<std::string> args, const ToolIo& io) {
    return run_program(ZKIC_TOOL_BIN, std::move(args), io);
}

// Runs build/bin/zkic with `args`, and `code` (when given) in ZKIC_CARD_CODE.
inline ToolRun run_tool(std::vector<std::string> args, const char* code = nullptr) {
    ToolIo io;
    io.code = code;
    return run_tool(std::move(args), io);
}

// Whether the code's bytes show in `text` in any usual spelling.
// The words of a command line with one blank between them, for messages.
inline std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words)
        text += (text.empty() ? "" : " ") + w;
    return text;
}

inline bool shows(const std::string& text, std::initializer_list<const char*> spellings) {
    for (const char* s : spellings)
        if (text.find(s) != std::string::npos) return true;
    return false;
}

}  // namespace zkic::testing
