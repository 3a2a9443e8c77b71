// zkic-emu: emulated readers on pseudo-terminals, for developing and testing without hardware.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu/cards/registry.h"
#include "emu/emulator.h"
#include "emu/statuses.h"

namespace emu = zkic::emu;
namespace fs = std::filesystem;

namespace {

constexpr char kHelp[] = R"(usage: zkic-emu [options]

Emulated card readers on pseudo-terminals. Each port appears as the symlink DIR/COM<n>;
point the library at it with ZKIC_PORT_DIR=DIR (port index n-1 opens COM<n>).

options:
  --dir DIR             directory for the COM<n> links (default: a new temporary directory,
                        removed again on exit)
  --port N[:BAUD]       add a reader on COM<N> (1..255) answering at BAUD (1200, 2400, 4800,
                        9600, 19200, 28800, 38400, 57600, 115200; default 115200); repeatable.
                        Without any --port: COM1 at 115200.
  --card KIND[:IMAGE]   put a card of KIND into the reader of the last --port given (or the first
                        port); IMAGE is loaded when it exists and saved on exit and on "save"
  --reader-image FILE   the reader memory image (416 bytes) of the last --port given (or the
                        first port); loaded when it exists, saved on exit and on "save"
  --version TEXT        the reader version text (at most 18 bytes) of every port
  --pace                send reply bytes paced at the reader's rate (10 bits per byte)
  --help                this text

On start it prints one line per port, "COM<n> <link path> <baud> baud", then "ready".
It serves until SIGINT, SIGTERM or "quit", then saves the images given and removes its links.

control commands, one per line on standard input (for COM1, or for COM<N> with the prefix
"--com N"); each is answered by a line "ok ..." or "error: ...":
  insert KIND[:IMAGE]   put a card into the slot (replacing the one there)
  remove                take the card out (its image is saved first, if it has one)
  save                  save the reader image and the card image now
  status                "COM<n> <baud> baud card=<kind|none> powered=<yes|no> frames=<n>
                        plugged=<yes|no>"
  unplug, replug        pull and reconnect the port (the link disappears meanwhile)
  quit                  save and stop
End of input does not stop the emulator.
)";

struct PortOption {
    int com = 1;
    uint32_t baud = 115200;
    std::optional<std::string> card_kind;
    std::optional<fs::path> card_image;
    std::optional<fs::path> reader_image;
};

struct PortState {
    std::optional<fs::path> card_image;
    std::optional<fs::path> reader_image;
};

[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "zkic-emu: %s (see --help)\n", message.c_str());
    std::exit(2);
}

long parse_number(const std::string& text, const char* what) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0)
        usage_error(std::string("bad ") + what + ": " + text);
    return value;
}

// "KIND[:IMAGE]" -> kind, image.
std::pair<std::string, std::optional<fs::path>> split_card(const std::string& text) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) return {text, std::nullopt};
    return {text.substr(0, colon), fs::path(text.substr(colon + 1))};
}

std::string known_kinds() {
    std::string list;
    for (const std::string& kind : emu::card_kinds())
        list += (list.empty() ? "" : ", ") + kind;
    return list.empty() ? "none yet" : list;
}

std::unique_ptr<emu::CardModel> new_card(const std::string& kind,
                                         const std::optional<fs::path>& image) {
    if (image && fs::exists(*image)) return emu::load_card(kind, *image);
    auto card = emu::make_card(kind);
    if (!card)
        throw std::runtime_error("unknown card kind '" + kind + "' (known: " + known_kinds() + ")");
    return card;
}

class Server {
  public:
    Server(emu::Emulator& emulator) : emulator_(emulator) {}

    void add(const PortOption& option, const emu::ReaderConfig& base, bool pace) {
        emu::ReaderConfig config = base;
        config.baud = option.baud;
        emu::PtyPort& port = emulator_.add_port(option.com, config);
        port.set_pacing(pace);
        PortState& state = states_[option.com];
        state.reader_image = option.reader_image;
        if (option.reader_image && fs::exists(*option.reader_image))
            port.with_reader([&](emu::Reader& r) { r.load_image_file(*option.reader_image); });
        if (option.card_kind) {
            state.card_image = option.card_image;
            auto card = new_card(*option.card_kind, option.card_image);
            port.with_reader([&](emu::Reader& r) { r.insert_card(std::move(card)); });
        }
    }

    // Saves every image of one port; throws on failure.
    void save(int com) {
        emu::PtyPort& port = emulator_.port(com);
        PortState& state = states_[com];
        port.with_reader([&](emu::Reader& r) {
            if (state.reader_image) r.save_image_file(*state.reader_image);
            if (state.card_image && r.card()) emu::save_card(*r.card(), *state.card_image);
        });
    }

    bool save_all() {
        bool ok = true;
        for (int com : emulator_.port_numbers()) {
            try {
                save(com);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "zkic-emu: COM%d: %s\n", com, e.what());
                ok = false;
            }
        }
        return ok;
    }

    // One control line; returns false for "quit".
    bool control(const std::string& line) {
        std::istringstream words(line);
        std::string word;
        int com = 1;
        if (!(words >> word)) return true;
        try {
            if (word == "--com") {
                std::string number;
                if (!(words >> number) || !(words >> word))
                    throw std::runtime_error("usage: --com N COMMAND");
                com = std::stoi(number);
            }
            std::string argument, extra;
            words >> argument;
            if (words >> extra) throw std::runtime_error("too many words");
            if (word == "quit") return false;
            emu::PtyPort& port = emulator_.port(com);
            PortState& state = states_[com];
            if (word == "insert") {
                if (argument.empty()) throw std::runtime_error("usage: insert KIND[:IMAGE]");
                auto [kind, image] = split_card(argument);
                auto card = new_card(kind, image);
                port.with_reader([&](emu::Reader& r) { r.insert_card(std::move(card)); });
                state.card_image = image;
                reply("ok inserted " + kind);
            } else if (word == "remove") {
                port.with_reader([&](emu::Reader& r) {
                    if (state.card_image && r.card()) emu::save_card(*r.card(), *state.card_image);
                    r.remove_card();
                });
                state.card_image.reset();
                reply("ok removed");
            } else if (word == "save") {
                save(com);
                reply("ok saved");
            } else if (word == "status") {
                std::string text = port.with_reader([&](emu::Reader& r) {
                    return "ok COM" + std::to_string(com) + " " + std::to_string(r.rate()) +
                           " baud card=" + (r.card() ? std::string(r.card()->kind()) : "none") +
                           " powered=" + (r.card_powered() ? "yes" : "no") +
                           " frames=" + std::to_string(r.frames_handled());
                });
                reply(text + " plugged=" + (port.plugged() ? "yes" : "no"));
            } else if (word == "unplug") {
                port.unplug();
                reply("ok unplugged");
            } else if (word == "replug") {
                port.replug();
                reply("ok replugged " + port.link_path().string());
            } else {
                throw std::runtime_error("unknown command '" + word + "'");
            }
        } catch (const std::exception& e) {
            reply(std::string("error: ") + e.what());
        }
        return true;
    }

  private:
    static void reply(const std::string& text) {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }

    emu::Emulator& emulator_;
    std::map<int, PortState> states_;
};

}  // namespace

int main(int argc, char** argv) {
    std::optional<fs::path> dir;
    std::vector<PortOption> port_options;
    PortOption first;  // --card / --reader-image given before any --port
    bool first_used = false;
    emu::ReaderConfig base;
    bool pace = false;

    auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) usage_error(std::string(argv[i]) + " needs a value");
        return argv[++i];
    };
    auto target = [&]() -> PortOption& {
        if (port_options.empty()) {
            first_used = true;
            return first;
        }
        return port_options.back();
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            std::printf("\ncard kinds: %s\n", known_kinds().c_str());
            return 0;
        } else if (arg == "--dir") {
            dir = value(i);
        } else if (arg == "--port") {
            std::string text = value(i);
            PortOption option;
            size_t colon = text.find(':');
            option.com = static_cast<int>(parse_number(text.substr(0, colon), "port number"));
            if (colon != std::string::npos)
                option.baud =
                    static_cast<uint32_t>(parse_number(text.substr(colon + 1), "baud rate"));
            if (option.com < 1 || option.com > 255)
                usage_error("port number out of range: " + text);
            if (emu::code_of_rate(option.baud) == 0) usage_error("unsupported baud rate: " + text);
            for (const PortOption& other : port_options)
                if (other.com == option.com) usage_error("port given twice: " + text);
            port_options.push_back(option);
        } else if (arg == "--card") {
            auto [kind, image] = split_card(value(i));
            target().card_kind = kind;
            target().card_image = image;
        } else if (arg == "--reader-image") {
            target().reader_image = fs::path(value(i));
        } else if (arg == "--version") {
            base.version = value(i);
            if (base.version.size() > emu::kMaxVersionLength)
                usage_error("version text longer than 18 bytes");
        } else if (arg == "--pace") {
            pace = true;
        } else {
            usage_error("unknown option " + arg);
        }
    }
    if (port_options.empty()) port_options.push_back(PortOption{});
    if (first_used) {
        if (first.card_kind)
            port_options.front().card_kind = first.card_kind,
            port_options.front().card_image = first.card_image;
        if (first.reader_image && !port_options.front().reader_image)
            port_options.front().reader_image = first.reader_image;
    }

    bool own_dir = false;
    if (!dir) {
        std::string pattern = (fs::temp_directory_path() / "zkic-emu-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("zkic-emu: mkdtemp");
            return 1;
        }
        dir = pattern;
        own_dir = true;
    }

    // Block the stop signals in every thread (the serving threads inherit the mask) and take
    // them through a signalfd in the main loop.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    int signals = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (signals < 0) {
        std::perror("zkic-emu: signalfd");
        return 1;
    }

    int result = 0;
    {
        std::optional<emu::Emulator> emulator;
        std::optional<Server> server;
        try {
            emulator.emplace(*dir);
            server.emplace(*emulator);
            for (const PortOption& option : port_options)
                server->add(option, base, pace);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zkic-emu: %s\n", e.what());
            server.reset();
            emulator.reset();
            if (own_dir) fs::remove(*dir);
            return 1;
        }
        for (const PortOption& option : port_options)
            std::printf("COM%d %s %u baud\n", option.com,
                        emulator->port(option.com).link_path().c_str(), option.baud);
        std::printf("ready\n");
        std::fflush(stdout);

        bool input_open = true;
        std::string pending;
        for (bool running = true; running;) {
            pollfd fds[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
            if (::poll(fds, input_open ? 2 : 1, -1) < 0) {
                if (errno == EINTR) continue;
                std::perror("zkic-emu: poll");
                break;
            }
            if (fds[0].revents & POLLIN) break;
            if (input_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[4096];
                ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
                if (n <= 0) {
                    if (n < 0 && errno == EINTR) continue;
                    input_open = false;  // keep serving until a signal
                    continue;
                }
                pending.append(buffer, static_cast<size_t>(n));
                size_t newline;
                while (running && (newline = pending.find('\n')) != std::string::npos) {
                    running = server->control(pending.substr(0, newline));
                    pending.erase(0, newline + 1);
                }
                if (pending.size() > 4096) {
                    std::printf("error: line too long\n");
                    std::fflush(stdout);
                    pending.clear();
                }
            }
        }
        if (!server->save_all()) result = 1;
        server.reset();
        emulator.reset();  // stops the ports and removes their links
    }
    if (own_dir) {
        std::error_code ignored;
        fs::remove(*dir, ignored);
    }
    ::close(signals);
    return result;
}
