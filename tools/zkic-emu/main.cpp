// zkic-emu: emulated readers on pseudo-terminals, for developing and testing without hardware.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "emu/emulator.h"
#include "tools/zkic-emu/channels.h"
#include "tools/zkic-emu/control.h"
#include "tools/zkic-emu/options.h"

namespace fs = std::filesystem;
using namespace zkic::emu_tool;

namespace {

constexpr size_t kMaxClients = 8;

// The port directory: the one given (created 0700 when missing) or a new temporary one.
struct PortDir {
    fs::path path;
    bool created = false;  // removed again on exit (when empty)
};

std::optional<PortDir> make_port_dir(const std::optional<fs::path>& given) {
    if (!given) {
        std::string pattern = (fs::temp_directory_path() / "zkic-emu-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("zkic-emu: cannot create a temporary directory");
            return std::nullopt;
        }
        return PortDir{pattern, true};
    }
    if (::mkdir(given->c_str(), 0700) == 0) return PortDir{*given, true};
    if (errno != EEXIST) {
        std::fprintf(stderr, "zkic-emu: cannot create the directory %s: %s\n", given->c_str(),
                     std::strerror(errno));
        return std::nullopt;
    }
    return PortDir{*given, false};  // the emulator says when it is not a directory
}

// Plays the lines of --script in order, between the other work of the control loop: each
// control command answered on standard output, "sleep MS" and "wait frames N [--com N]" as
// pauses that do not hold up the loop. The first command answered "error: ..." stops it.
class ScriptPlayer {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kLongestWait{60};

    ScriptPlayer(Controller& controller, std::vector<std::string> lines)
        : controller_(controller), lines_(std::move(lines)) {}

    bool failed() const { return failed_; }

    // Plays what is due now; returns the milliseconds until the next step is due (-1: done).
    int play() {
        while (!done_ && !controller_.quit_requested()) {
            const Clock::time_point now = Clock::now();
            if (until_ && now < *until_)
                return static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(*until_ - now).count() +
                    1);
            until_.reset();
            if (frames_) {
                try {
                    if (controller_.frames_handled(frames_com_) < *frames_) {
                        if (now < frames_deadline_) return 10;
                        return stop("wait frames: the port did not handle " +
                                    std::to_string(*frames_) + " frames within 60 s");
                    }
                } catch (const std::exception& e) {
                    return stop(std::string("wait frames: ") + e.what());
                }
                frames_.reset();
            }
            if (next_ >= lines_.size()) {
                done_ = true;
                break;
            }
            step(lines_[next_++]);
        }
        return -1;
    }

  private:
    int stop(const std::string& why) {
        std::fprintf(stderr, "zkic-emu: --script line %zu: %s; the script stops here\n", next_,
                     why.c_str());
        failed_ = done_ = true;
        return -1;
    }

    void step(std::string_view line) {
        std::vector<std::string_view> words;
        for (size_t at = 0; at < line.size();) {
            const size_t start = line.find_first_not_of(" \t\r", at);
            if (start == std::string_view::npos) break;
            size_t end = line.find_first_of(" \t\r", start);
            if (end == std::string_view::npos) end = line.size();
            words.push_back(line.substr(start, end - start));
            at = end;
        }
        if (!words.empty() && words[0] == "sleep") {
            auto ms = words.size() == 2 ? parse_number(words[1], 0, 60000) : std::nullopt;
            if (!ms) return (void)stop("usage: sleep MS (0 to 60000)");
            until_ = Clock::now() + std::chrono::milliseconds(*ms);
            return;
        }
        if (!words.empty() && words[0] == "wait") {
            const bool with_com = words.size() == 5 && words[3] == "--com";
            auto n = words.size() >= 3 && words[1] == "frames"
                         ? parse_number(words[2], 0, UINT32_MAX)
                         : std::nullopt;
            auto com = with_com ? parse_number(words[4], 1, kMaxCom) : std::nullopt;
            if (!n || (words.size() != 3 && !with_com) || (with_com && !com))
                return (void)stop("usage: wait frames N [--com N]");
            frames_ = *n;
            frames_com_ = com ? std::optional<int>(static_cast<int>(*com)) : std::nullopt;
            frames_deadline_ = Clock::now() + kLongestWait;
            return;
        }
        const std::optional<std::string> reply = controller_.handle(line);
        if (!reply) return;
        if (!write_all(STDOUT_FILENO, *reply + "\n")) return (void)stop("standard output failed");
        if (reply->starts_with("error:")) stop(*reply);
    }

    Controller& controller_;
    std::vector<std::string> lines_;
    size_t next_ = 0;
    bool done_ = false, failed_ = false;
    std::optional<Clock::time_point> until_;
    std::optional<uint64_t> frames_;
    std::optional<int> frames_com_;
    Clock::time_point frames_deadline_{};
};

// Control lines from standard input, answered on standard output, and from socket clients,
// answered to the client, and the lines of a script. Returns when a stop signal arrives or
// "quit" is given.
class ControlLoop {
  public:
    ControlLoop(Controller& controller, int signals, bool read_stdin, ControlSocket* socket,
                ScriptPlayer* script)
        : controller_(controller),
          signals_(signals),
          stdin_open_(read_stdin),
          socket_(socket),
          script_(script) {}

    void run() {
        while (!controller_.quit_requested()) {
            const int script_wait = script_ ? script_->play() : -1;
            if (controller_.quit_requested()) return;
            // The feeders' due work, and the time of the next: a wait that ends then, or on the
            // port's word that the host beeped or pulled a card.
            const int timeout = earliest(script_wait, until(controller_.run_feeders()));
            std::vector<pollfd> fds{{signals_, POLLIN, 0}, {controller_.wake_fd(), POLLIN, 0}};
            if (stdin_open_) fds.push_back({STDIN_FILENO, POLLIN, 0});
            if (socket_) fds.push_back({socket_->fd(), POLLIN, 0});
            for (const ControlClient& client : clients_)
                fds.push_back({client.fd.get(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), timeout) < 0) {
                if (errno == EINTR) continue;
                std::perror("zkic-emu: poll");
                return;
            }
            if (fds[0].revents & POLLIN) return;
            if (fds[1].revents & POLLIN) {
                uint64_t count = 0;
                [[maybe_unused]] ssize_t n = ::read(controller_.wake_fd(), &count, sizeof count);
            }
            size_t next = 2;
            if (stdin_open_ && fds[next++].revents) read_stdin();
            if (socket_ && fds[next++].revents) accept_client();
            // Clients accepted just now have no entry yet; they are polled next time round.
            for (auto client = clients_.begin(); next < fds.size() && !controller_.quit_requested();
                 ++next) {
                if (fds[next].revents && !serve(*client))
                    client = clients_.erase(client);
                else
                    ++client;
            }
        }
    }

  private:
    // Milliseconds from now until `due` (rounded up, so the wait never ends before it), or -1.
    static int until(std::optional<Controller::TimePoint> due) {
        if (!due) return -1;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*due - zkic::emu::PtyPort::now());
        return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }
    // The shorter of two poll timeouts (-1: none).
    static int earliest(int a, int b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

    void read_stdin() {
        char buffer[4096];
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n < 0) {
            // EIO: a background job reading its terminal (SIGTTIN is ignored).
            std::fprintf(stderr, "zkic-emu: standard input: %s; no more commands from it\n",
                         std::strerror(errno));
        }
        if (n <= 0) {
            stdin_open_ = false;  // end of input: keep serving
            return;
        }
        stdin_lines_.feed(std::string_view(buffer, static_cast<size_t>(n)),
                          [&](std::string_view line, bool too_long) {
                              auto reply = answer(line, too_long);
                              if (reply && !write_all(STDOUT_FILENO, *reply + "\n")) {
                                  std::fprintf(stderr,
                                               "zkic-emu: standard output: %s; no more "
                                               "commands from standard input\n",
                                               std::strerror(errno));
                                  stdin_open_ = false;
                                  return false;
                              }
                              return !controller_.quit_requested();
                          });
    }

    void accept_client() {
        FileDescriptor fd = socket_->accept();
        if (fd.get() < 0) return;
        ControlClient client{std::move(fd), {}};
        if (clients_.size() >= kMaxClients) {
            send_reply(client, "error: too many control clients (at most " +
                                   std::to_string(kMaxClients) + ")");
            return;
        }
        clients_.push_back(std::move(client));
    }

    // Reads what one client sent and answers it; false when the client is gone or dropped.
    bool serve(ControlClient& client) {
        char buffer[4096];
        ssize_t n = ::read(client.fd.get(), buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        if (n <= 0) return false;
        bool keep = true;
        client.lines.feed(std::string_view(buffer, static_cast<size_t>(n)),
                          [&](std::string_view line, bool too_long) {
                              auto reply = answer(line, too_long);
                              if (reply && !send_reply(client, *reply)) keep = false;
                              return keep && !controller_.quit_requested();
                          });
        return keep;
    }

    std::optional<std::string> answer(std::string_view line, bool too_long) {
        if (too_long)
            return "error: line too long (at most " + std::to_string(LineBuffer::kMaxLine) +
                   " bytes)";
        return controller_.handle(line);
    }

    Controller& controller_;
    int signals_;
    bool stdin_open_;
    ControlSocket* socket_;
    ScriptPlayer* script_;
    LineBuffer stdin_lines_;
    std::list<ControlClient> clients_;
};

bool should_read_stdin(StdinControl mode) {
    switch (mode) {
        case StdinControl::On:
            return true;
        case StdinControl::Off:
            return false;
        case StdinControl::Auto:
            break;
    }
    // A terminal is left alone: a background job that read it would be stopped by SIGTTIN.
    return ::isatty(STDIN_FILENO) == 0 && ::fcntl(STDIN_FILENO, F_GETFD) != -1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse_options(argc, argv);

    // Output to the terminal from a background job and a reader that went away never stop or
    // kill the emulator; the stop signals come through a signalfd in the main loop, blocked in
    // every thread (the serving threads inherit the mask).
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGTTOU, SIG_IGN);
    ::signal(SIGTTIN, SIG_IGN);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    int signals = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (signals < 0) {
        std::perror("zkic-emu: signalfd");
        return 1;
    }

    std::optional<PortDir> dir = make_port_dir(options.dir);
    if (!dir) return 1;

    int result = 0;
    {
        std::optional<zkic::emu::FrameTrace> trace;  // outlives the ports that write to it
        std::optional<zkic::emu::Emulator> emulator;
        std::optional<Controller> controller;
        std::optional<ControlSocket> socket;
        bool started = false;
        try {
            if (options.trace) trace.emplace(*options.trace);
            emulator.emplace(dir->path);
            controller.emplace(*emulator);
            for (const PortOption& option : options.ports)
                controller->add_port(option, options.reader, options.pace, options.feed);
            if (trace)
                for (const PortOption& option : options.ports)
                    emulator->port(option.com).set_trace(&*trace, option.com);
            if (options.control_socket) socket.emplace(*options.control_socket);
            started = true;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zkic-emu: %s\n", e.what());
            result = 1;
        }
        if (started) {
            std::string lines;
            for (const PortOption& option : options.ports)
                lines += "COM" + std::to_string(option.com) + " " +
                         emulator->port(option.com).link_path().string() + " " +
                         std::to_string(option.baud) + " baud\n";
            lines += "ready\n";
            if (!write_all(STDOUT_FILENO, lines)) {
                std::perror("zkic-emu: standard output");
                result = 1;
            } else {
                std::optional<ScriptPlayer> script;
                if (!options.script.empty()) script.emplace(*controller, options.script);
                ControlLoop(*controller, signals, should_read_stdin(options.stdin_control),
                            socket ? &*socket : nullptr, script ? &*script : nullptr)
                    .run();
                if (script && script->failed()) result = 1;
                if (!controller->save_all()) result = 1;
            }
        }
        socket.reset();
        controller.reset();
        emulator.reset();  // stops the ports and removes their links
    }
    if (dir->created) ::rmdir(dir->path.c_str());  // left alone when something else is in it
    ::close(signals);
    if (::close(STDOUT_FILENO) != 0 && errno != EBADF) {
        std::perror("zkic-emu: standard output");
        result = 1;
    }
    return result;
}
