#include "tools/zkic/cli.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "link/serial.h"
#include "link/status.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

struct Entry {
    Command command;
    // A copy of command.flags, whose initializer list may not outlive the registration: only
    // this copy is used.
    std::vector<std::string_view> flags;
    std::vector<std::string_view> options;
};

std::vector<Entry>& table() {
    static std::vector<Entry> commands;
    return commands;
}

const Entry* find_command(std::string_view name) {
    for (const Entry& e : table())
        if (name == e.command.name) return &e;
    return nullptr;
}

void print_overview() {
    std::printf(
        "usage: zkic <command> [options]\n"
        "\n"
        "Drives a contact smart-card reader on a serial, USB-serial or parallel port.\n"
        "Run 'zkic <command> --help' for the options of one command.\n"
        "\n"
        "Reader selection (every command that talks to a reader):\n"
        "  --port N     open port index N directly (0 = COM1, ...; see the README for the map)\n"
        "  --baud B     the rate (default 115200): of --port, or for COM1 during discovery\n"
        "  without --port the reader is found by discovery\n"
        "\n"
        "Environment:\n"
        "  ZKIC_PORT_DIR   directory whose files COM1 ... COM30 are the ports (emulator, tests)\n"
        "  ZKIC_STATE_DIR  directory of the shared port record\n"
        "\n"
        "Commands:\n");
    std::vector<const Command*> sorted;
    for (const Entry& e : table())
        sorted.push_back(&e.command);
    std::sort(sorted.begin(), sorted.end(),
              [](const Command* a, const Command* b) { return std::strcmp(a->name, b->name) < 0; });
    for (const Command* c : sorted)
        std::printf("  %-10s %s\n", c->name, c->summary);
}

bool parse_long(std::string_view text, long& out) {
    std::string s(text);
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 0);
    if (errno != 0 || end == s.c_str() || *end != '\0') return false;
    out = v;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Secrets are read into fixed storage, so no copy of one is left behind by a reallocation.
constexpr size_t kMaxSecretText = 4096;
struct SecretText {
    std::array<char, kMaxSecretText> chars{};
    size_t size = 0;
    ~SecretText() { std::fill(chars.begin(), chars.end(), '\0'); }
    std::string_view view() const { return {chars.data(), size}; }
};

// Reads one line from the terminal with echo switched off. False without a terminal.
bool prompt_without_echo(const char* prompt, SecretText& out) {
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    termios saved{};
    bool have_termios = tcgetattr(fd, &saved) == 0;
    if (have_termios) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    (void)!::write(fd, prompt, std::strlen(prompt));
    char c = 0;
    while (out.size < out.chars.size() && ::read(fd, &c, 1) == 1 && c != '\n')
        out.chars[out.size++] = c;
    c = 0;
    if (have_termios) tcsetattr(fd, TCSAFLUSH, &saved);
    (void)!::write(fd, "\n", 1);
    ::close(fd);
    return true;
}

// Reads a whole secret file of at most kMaxSecretText bytes. False when it cannot be read or is
// longer (a device such as /dev/zero never ends).
bool read_secret_file(const std::string& path, SecretText& out) {
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) return false;
    out.size = std::fread(out.chars.data(), 1, out.chars.size(), f);
    const bool whole = std::ferror(f) == 0 && std::fgetc(f) == EOF;
    std::fclose(f);
    return whole;
}

}  // namespace

Args::Args(std::span<char* const> argv, std::span<const std::string_view> flags) {
    for (size_t i = 0; i < argv.size(); ++i) {
        std::string_view a = argv[i];
        if (a.size() > 2 && a.substr(0, 2) == "--") {
            std::string name(a.substr(2));
            std::optional<std::string> value;
            if (auto eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.resize(eq);
            } else if (std::find(flags.begin(), flags.end(), name) == flags.end() &&
                       name != "help") {
                if (i + 1 >= argv.size()) {
                    error_ = "option --" + name + " needs a value";
                    continue;
                }
                value = argv[++i];
            }
            options_.emplace_back(std::move(name), std::move(value));
        } else {
            positional_.emplace_back(a);
        }
    }
}

std::optional<std::string> Args::unknown_option(std::span<const std::string_view> flags,
                                                std::span<const std::string_view> options) const {
    static constexpr std::string_view kEveryCommand[] = {"port", "baud", "help"};
    auto in = [](std::span<const std::string_view> list, const std::string& name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    for (const auto& o : options_)
        if (!in(flags, o.first) && !in(options, o.first) && !in(kEveryCommand, o.first))
            return o.first;
    return std::nullopt;
}

bool Args::has(std::string_view name) const {
    return std::any_of(options_.begin(), options_.end(),
                       [&](const auto& o) { return o.first == name; });
}

std::optional<std::string> Args::get(std::string_view name) const {
    for (auto it = options_.rbegin(); it != options_.rend(); ++it)
        if (it->first == name) return it->second;
    return std::nullopt;
}

long Args::number(std::string_view name, long fallback) const {
    auto v = get(name);
    if (!v) return fallback;
    long out = 0;
    if (!parse_long(*v, out)) {
        error_ = "option --" + std::string(name) + " needs a number, not '" + *v + "'";
        return fallback;
    }
    return out;
}

void register_command(const Command& command) {
    Entry e{command, std::vector<std::string_view>(command.flags.begin(), command.flags.end()),
            std::vector<std::string_view>(command.options.begin(), command.options.end())};
    table().push_back(std::move(e));
}

std::string status_name(int32_t status) {
    if (const char* name = link::status_name(status)) return name;
    if (status < 0 && status >= -255) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "reader status 0x%02X", static_cast<unsigned>(-status));
        return buf;
    }
    return "status " + std::to_string(status);
}

int report_failure(const char* what, int32_t status) {
    const char* message = link::status_message(status);
    std::fprintf(stderr, "zkic: %s failed: %s (%d)%s%s\n", what, status_name(status).c_str(),
                 static_cast<int>(status), message ? ": " : "", message ? message : "");
    return 1;
}

int32_t open_reader(const Args& args) {
    const long baud = args.number("baud", 115200);
    const long port = args.number("port", 0);
    if (!args.error().empty()) {
        std::fprintf(stderr, "zkic: %s\n", args.error().c_str());
        return IC_ERR_PORT;
    }
    int32_t handle = 0;
    if (args.has("port")) {
        handle = link::open_port(static_cast<int32_t>(port), static_cast<int32_t>(baud));
    } else {
        // Discovery: the recorded port first, then COM3 to COM30, then COM1 / COM2 (COM1 also
        // at --baud).
        handle = ic_init(0, static_cast<int32_t>(baud));
    }
    if (handle <= 0) report_failure("opening the reader", handle);
    return handle;
}

void close_reader(int32_t icdev) {
    if (icdev > 0) link::close_port(icdev);
}

std::optional<std::vector<uint8_t>> parse_hex(std::string_view text) {
    std::vector<uint8_t> out;
    // Reserved once: a reallocation would leave a freed copy of what may be a secret.
    out.reserve(text.size() / 2);
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (high >= 0) return std::nullopt;  // a byte split by white space
            continue;
        }
        int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return out;
}

std::optional<std::vector<uint8_t>> read_secret(const Args& args, std::string_view file_option,
                                                const char* env_name, const char* prompt) {
    SecretText text;
    if (auto path = args.get(file_option)) {
        if (!read_secret_file(*path, text)) {
            std::fprintf(stderr,
                         "zkic: cannot read the file given with --%.*s (or it is over %zu "
                         "bytes)\n",
                         static_cast<int>(file_option.size()), file_option.data(), kMaxSecretText);
            return std::nullopt;
        }
    } else if (const char* env = std::getenv(env_name)) {
        text.size = std::min(std::strlen(env), text.chars.size());
        std::memcpy(text.chars.data(), env, text.size);
    } else if (!prompt_without_echo(prompt, text)) {
        std::fprintf(stderr, "zkic: no secret given (use --%.*s FILE or %s)\n",
                     static_cast<int>(file_option.size()), file_option.data(), env_name);
        return std::nullopt;
    }
    auto bytes = parse_hex(text.view());
    if (!bytes) std::fprintf(stderr, "zkic: the secret is not hexadecimal text\n");
    return bytes;
}

void hexdump(std::span<const uint8_t> bytes, uint32_t base_address) {
    for (size_t line = 0; line < bytes.size(); line += 16) {
        std::printf("%04X ", static_cast<unsigned>(base_address + line));
        std::string ascii;
        for (size_t i = 0; i < 16; ++i) {
            if (line + i < bytes.size()) {
                uint8_t b = bytes[line + i];
                std::printf(" %02X", b);
                ascii.push_back(b >= 0x20 && b < 0x7f ? static_cast<char>(b) : '.');
            } else {
                std::printf("   ");
            }
        }
        std::printf("  %s\n", ascii.c_str());
    }
}

}  // namespace zkic::cli

int main(int argc, char** argv) {
    using namespace zkic::cli;
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
        std::strcmp(argv[1], "help") == 0) {
        print_overview();
        return argc < 2 ? 2 : 0;
    }
    const Entry* entry = find_command(argv[1]);
    if (!entry) {
        std::fprintf(stderr, "zkic: unknown command '%s' (see 'zkic --help')\n", argv[1]);
        return 2;
    }
    const Command* command = &entry->command;
    Args args(std::span<char* const>(argv + 2, static_cast<size_t>(argc - 2)), entry->flags);
    if (args.has("help")) {
        std::printf("%s", command->usage);
        return 0;
    }
    if (!args.error().empty()) {
        std::fprintf(stderr, "zkic %s: %s\n", command->name, args.error().c_str());
        return 2;
    }
    // Refused rather than ignored: a mistyped option (or a secret put where none belongs) must
    // not be dropped silently. Only the name is printed, never its value.
    if (auto unknown = args.unknown_option(entry->flags, entry->options)) {
        std::fprintf(stderr, "zkic %s: unknown option --%s (see 'zkic %s --help')\n", command->name,
                     unknown->c_str(), command->name);
        return 2;
    }
    return command->run(args);
}
