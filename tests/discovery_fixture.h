// Helpers of the discovery tests: the record file of the fixture's state directory, the
// discovery report as a string, and child processes (whose death by a signal is a result, not
// the end of the test run).
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emu/lpt_reader.h"
#include "emu_fixture.h"
#include "link/serial.h"
#include "platform/lpt_port.h"
#include "session/discovery.h"
#include "session/port_record.h"
#include "zkic.h"

// A child process that runs `body` and exits with its result; the parent gets its pid.
template <class F>
pid_t spawn(F body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}

// The child's wait status.
inline int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The child's exit code, or -1 when a signal ended it.
inline int wait_exit(pid_t pid) {
    const int status = wait_status(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "exit 0", "killed by signal 7 (Bus error)".
inline std::string how_it_ended(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
               ::strsignal(WTERMSIG(status)) + ")";
    return "status " + std::to_string(status);
}

// A pipe between the test and its children.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fd), 0); }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void signal() { (void)!::write(fd[1], "x", 1); }
    bool wait() {
        char c;
        return ::read(fd[0], &c, 1) == 1;
    }
    void close_write() {
        ::close(fd[1]);
        fd[1] = -1;
    }
    void write_all(const std::string& text) {
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fd[1], text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // Everything until every writer closed its end.
    std::string read_all() {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd[0], buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
        return text;
    }
};

// The calling thread's discovery report.
inline std::string discovery_report() {
    const int32_t n = zkic_discovery_report(nullptr, 0);
    std::string text(static_cast<size_t>(n) + 1, '\0');
    zkic_discovery_report(text.data(), static_cast<int32_t>(text.size()));
    text.resize(static_cast<size_t>(n));
    return text;
}

// The report's lines.
inline std::vector<std::string> report_lines(const std::string& report) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < report.size()) {
        size_t end = report.find('\n', start);
        if (end == std::string::npos) end = report.size();
        lines.push_back(report.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

class DiscoveryTest : public EmulatorTest {
  protected:
    void TearDown() override {
        for (int32_t h : handles_)
            ic_exit(h);
        EmulatorTest::TearDown();
    }
    // Keeps a handle to close at the end of the test; returns it.
    int32_t keep(int32_t handle) {
        if (handle > 0) handles_.push_back(handle);
        return handle;
    }
    std::filesystem::path record_path() const { return state_dir() / "ZkUdpConfig.dat"; }
    std::vector<uint8_t> record() const {
        std::ifstream in(record_path(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // A record left by an earlier call: 500 bytes, byte 1 = port.
    void write_record(uint8_t port) const {
        std::filesystem::create_directories(state_dir());
        std::vector<uint8_t> bytes(zkic::session::kPortRecordSize, 0);
        bytes[1] = port;
        std::ofstream(record_path(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    // Whether port index `index` can be opened, that is: no handle to it is left open.
    static bool port_free(int32_t index) {
        int32_t h = zkic::link::open_port(index, 115200);
        if (h > 0) ic_exit(h);
        return h > 0;
    }

  private:
    std::vector<int32_t> handles_;
};

// Discovery with the emulated parallel reader behind the simulated register backend as well (so
// no real I/O port is ever touched).
class ParallelDiscoveryTest : public DiscoveryTest {
  protected:
    void SetUp() override {
        DiscoveryTest::SetUp();
        // The test owns the reader: the library only borrows it.
        zkic::platform::lpt_install_opener([this](uint16_t) {
            return std::shared_ptr<zkic::platform::LptPort>(&lpt_, [](zkic::platform::LptPort*) {});
        });
    }
    void TearDown() override {
        zkic::platform::lpt_install_opener({});
        DiscoveryTest::TearDown();
    }
    zkic::emu::LptReader lpt_;
};
