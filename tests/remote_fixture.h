// Remote readers for the tests: ser2net, the serial-to-network server, run on a loopback port in
// front of an emulated reader's pty, and the port directory whose COM3 names it.
//
//   RemoteReaderTest::SetUp: a temporary directory with devices/ (the emulator's ports) and
//   ports/ (ZKIC_PORT_DIR). use(Line::Rfc2217) adds the reader, starts ser2net on it and writes
//   ports/COM3 as the entry file "rfc2217://127.0.0.1:PORT"; Line::Local makes ports/COM3 a link
//   to the pty instead. Either way port index 2 opens the reader.
//
// ser2net runs as a child process with a configuration written into the temporary directory
// (never the system's) and UUCP locking off; it is stopped in TearDown. Without ser2net the tests
// of the network lines skip, except in CI (CI=true), where they fail.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "emu/emulator.h"
#include "test_clock.h"

namespace zkic::testing {

enum class Line { Local, Raw, Rfc2217 };

inline const char* line_name(Line line) {
    switch (line) {
        case Line::Local:
            return "Local";
        case Line::Raw:
            return "Raw";
        case Line::Rfc2217:
            return "Rfc2217";
    }
    return "?";
}

// The ser2net program, or an empty path.
inline std::filesystem::path ser2net_program() {
    for (const char* dir :
         {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin", "/sbin"}) {
        std::filesystem::path p = std::filesystem::path(dir) / "ser2net";
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

inline bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// A loopback TCP port that nothing listens on right now.
inline uint16_t free_loopback_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0) ::close(s);
    return port;
}

// Whether some socket listens on 127.0.0.1:port (from /proc/net/tcp, so no connection is made).
inline bool loopback_listening(uint16_t port) {
    std::ifstream tcp("/proc/net/tcp");
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::string line;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") return true;
    }
    return false;
}

// One ser2net process serving one device on one loopback port.
class Ser2net {
  public:
    Ser2net() = default;
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;
    ~Ser2net() { stop(); }

    // Starts it; false (with the reason in `why`) when it does not come up listening.
    bool start(const std::filesystem::path& dir, const std::filesystem::path& device, Line line,
               std::string& why) {
        const std::filesystem::path program = ser2net_program();
        if (program.empty()) {
            why = "ser2net is not installed";
            return false;
        }
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = free_loopback_port();
            const std::filesystem::path config = dir / "ser2net.yaml";
            {
                std::ofstream out(config);
                out << "connection: &zkic\n"
                    << "  accepter: " << (line == Line::Rfc2217 ? "telnet(rfc2217)," : "")
                    << "tcp,127.0.0.1," << port_ << "\n"
                    << "  connector: serialdev," << device.string()
                    << ",115200n81,local\n"
                    // Bytes from the reader go on at once instead of being gathered.
                    << "  options:\n"
                    << "    chardelay: false\n";
            }
            const std::filesystem::path log = dir / "ser2net.log";
            const std::filesystem::path pidfile = dir / "ser2net.pid";
            const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            pid_ = ::fork();
            if (pid_ == 0) {
                if (log_fd >= 0) {
                    ::dup2(log_fd, 1);
                    ::dup2(log_fd, 2);
                }
                ::execl(program.c_str(), "ser2net", "-n", "-u", "-c", config.c_str(), "-P",
                        pidfile.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            if (log_fd >= 0) ::close(log_fd);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (std::chrono::steady_clock::now() < until) {
                if (loopback_listening(port_)) return true;
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;  // it ended: the port may have been taken meanwhile, try another
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            stop();
        }
        why = "ser2net did not start listening (see its log in the test directory)";
        return false;
    }

    // Stops it: SIGKILL, like a server that goes away at once, or SIGTERM.
    void stop(int signal = SIGTERM) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    bool running() const { return pid_ > 0; }
    uint16_t port() const { return port_; }

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

inline std::string endpoint_url(Line line, uint16_t port) {
    return std::string(line == Line::Rfc2217 ? "rfc2217" : "tcp") +
           "://127.0.0.1:" + std::to_string(port);
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// An emulated reader reached over one of the lines at port index 2 (COM3).
class RemoteReaderTest : public ::testing::Test {
  protected:
    static constexpr int kIndex = 2;  // COM3

    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zkic-remote-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::filesystem::create_directory(devices());
        std::filesystem::create_directory(ports());
        ::setenv("ZKIC_PORT_DIR", ports().c_str(), 1);
        ::setenv("ZKIC_STATE_DIR", (dir_ / "state").c_str(), 1);
        emulator_ = std::make_unique<emu::Emulator>(devices());
        // ser2net is another process, which takes real time.
        real_time_ = std::make_unique<RealTime>();
    }

    void TearDown() override {
        server_.stop();
        emulator_.reset();
        real_time_.reset();
        ::unsetenv("ZKIC_PORT_DIR");
        ::unsetenv("ZKIC_STATE_DIR");
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    // Skips (or, in CI, fails) the test when the line needs ser2net and it is missing.
    bool need_server(Line line) {
        if (line == Line::Local || !ser2net_program().empty()) return true;
        if (in_ci()) {
            ADD_FAILURE() << "ser2net is not installed (scripts/setup.sh installs it)";
            return false;
        }
        return false;
    }

    // The reader (on the emulator's COM1), reached at port index 2 over `line`.
    emu::PtyPort& use(Line line, emu::ReaderConfig config = {}) {
        emu::PtyPort& port = emulator_->add_port(1, std::move(config));
        line_ = line;
        if (line == Line::Local) {
            std::filesystem::create_symlink(port.link_path(), entry());
        } else {
            std::string why;
            if (!server_.start(dir_, port.link_path(), line, why)) ADD_FAILURE() << why;
            write_file(entry(), endpoint_url(line, server_.port()) + "\n");
        }
        return port;
    }

    std::filesystem::path devices() const { return dir_ / "devices"; }
    std::filesystem::path ports() const { return dir_ / "ports"; }
    std::filesystem::path entry() const { return ports() / "COM3"; }
    const std::filesystem::path& dir() const { return dir_; }
    emu::Emulator& emulator() { return *emulator_; }
    Ser2net& server() { return server_; }
    Line line() const { return line_; }

  private:
    std::filesystem::path dir_;
    std::unique_ptr<emu::Emulator> emulator_;
    std::unique_ptr<RealTime> real_time_;
    Ser2net server_;
    Line line_ = Line::Local;
};

}  // namespace zkic::testing
