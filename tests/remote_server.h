// ser2net, the serial-to-network server, as a child process on a free loopback port in front of
// one device, for the tests and the benchmarks. Its configuration is written into a directory of
// the caller's (never the system's), UUCP locking is off, and it is stopped with the object.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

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

// For gtest's messages about parameters.
inline void PrintTo(Line line, std::ostream* os) {
    *os << line_name(line);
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

}  // namespace zkic::testing
