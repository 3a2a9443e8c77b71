#include "data_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "script/output_file.h"
#include "zkic.h"

namespace zkic::cli {
namespace {

// errno of the first failed write to standard output; 0 while every write succeeded.
int g_stdout_error = 0;
// Whether that failure was told already (by write_output, for --out -).
bool g_stdout_error_told = false;

bool note_stdout(bool ok) {
    if (!ok && g_stdout_error == 0) g_stdout_error = errno != 0 ? errno : EIO;
    return ok;
}

const char* file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// "--in FILE" for a file given with an option, "FILE" for one given as a word (option "").
std::string named(const char* option, const std::string& path) {
    return *option ? "--" + std::string(option) + " " + path : path;
}

// A descriptor that closes itself.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens `path` for reading when it is a regular file; -1 after a message otherwise. The path is
// looked at before it is opened, so a FIFO or a device is never opened (opening either can block
// or act on the device), and the descriptor is looked at again in case the path changed between.
int open_regular(const Args& args, const std::string& path, const char* option) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "zkic %s: %s: %s\n", args.command(), named(option, path).c_str(),
                     std::strerror(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "zkic %s: %s: %s; give a regular file\n", args.command(),
                     named(option, path).c_str(), file_kind(st.st_mode));
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::fprintf(stderr, "zkic %s: %s: %s\n", args.command(), named(option, path).c_str(),
                     std::strerror(errno));
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "zkic %s: %s: not a regular file; give a regular file\n",
                     args.command(), named(option, path).c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until `into` is full or the end of the file; the count, or -1 with errno set.
ssize_t read_fully(int fd, std::span<uint8_t> into) {
    size_t got = 0;
    while (got < into.size()) {
        const ssize_t n = ::read(fd, into.data() + got, into.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Whether the file has no byte left to read.
bool at_end(int fd) {
    uint8_t extra = 0;
    return read_fully(fd, {&extra, 1}) == 0;
}

// Reads the regular file into `into`; refuses it (naming `limit`) when more is left after that.
std::optional<size_t> read_regular(const Args& args, const std::string& path, const char* option,
                                   std::span<uint8_t> into, size_t limit) {
    Fd file{open_regular(args, path, option)};
    if (file.fd < 0) return std::nullopt;
    const ssize_t n = read_fully(file.fd, into);
    if (n < 0) {
        std::fprintf(stderr, "zkic %s: %s: %s\n", args.command(), named(option, path).c_str(),
                     std::strerror(errno));
        return std::nullopt;
    }
    if (static_cast<size_t>(n) == into.size() && !at_end(file.fd)) {
        if (into.size() < limit)
            std::fprintf(stderr, "zkic %s: %s: the file grew while it was read\n", args.command(),
                         named(option, path).c_str());
        else
            std::fprintf(stderr, "zkic %s: %s: holds over %zu bytes\n", args.command(),
                         named(option, path).c_str(), limit);
        return std::nullopt;
    }
    return static_cast<size_t>(n);
}

// Reads the stream `fd` to its end into a vector, at most `limit` bytes; nothing after a message
// naming `what` when it holds more or cannot be read.
std::optional<std::vector<uint8_t>> read_stream(const Args& args, int fd, const std::string& what,
                                                size_t limit) {
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            std::fprintf(stderr, "zkic %s: reading %s: %s\n", args.command(), what.c_str(),
                         std::strerror(errno));
            return std::nullopt;
        }
        if (got == 0) return data;
        if (static_cast<size_t>(got) > limit - data.size()) {
            std::fprintf(stderr, "zkic %s: %s holds over %zu bytes\n", args.command(), what.c_str(),
                         limit);
            return std::nullopt;
        }
        data.insert(data.end(), chunk, chunk + got);
    }
}

// Reads the pipe or FIFO `path` (--in <(command) names one) to its end. It is opened without
// waiting for a writer (a FIFO that none opens reads as empty), then read as a pipe is.
std::optional<std::vector<uint8_t>> read_pipe(const Args& args, const std::string& path,
                                              size_t limit) {
    const std::string what = named("in", path);
    Fd pipe{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    struct stat st {};
    if (pipe.fd < 0 || ::fstat(pipe.fd, &st) != 0) {
        std::fprintf(stderr, "zkic %s: %s: %s\n", args.command(), what.c_str(),
                     std::strerror(errno));
        return std::nullopt;
    }
    if (!S_ISFIFO(st.st_mode)) {  // the name changed since it was looked at
        std::fprintf(stderr, "zkic %s: %s: %s; give a regular file or a pipe\n", args.command(),
                     what.c_str(), file_kind(st.st_mode));
        return std::nullopt;
    }
    const int flags = ::fcntl(pipe.fd, F_GETFL);
    if (flags < 0 || ::fcntl(pipe.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        std::fprintf(stderr, "zkic %s: %s: %s\n", args.command(), what.c_str(),
                     std::strerror(errno));
        return std::nullopt;
    }
    return read_stream(args, pipe.fd, what, limit);
}

}  // namespace

void guard_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // Held by /dev/null, so that no descriptor the tool opens later (a reader's port) gets
        // this number and receives what is meant for the stream.
        const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
        if (fd == STDOUT_FILENO) g_stdout_error = EBADF;
    }
}

bool out(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = std::vfprintf(stdout, format, ap);
    va_end(ap);
    return note_stdout(n >= 0);
}

bool out_bytes(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return true;
    return note_stdout(std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size());
}

int finish_stdout(int exit_code) {
    note_stdout(std::fflush(stdout) == 0);
    note_stdout(std::ferror(stdout) == 0);
    // Closed here rather than at exit, where a failure could not change the exit status.
    note_stdout(std::fclose(stdout) == 0);
    if (g_stdout_error == 0) return exit_code;
    if (!g_stdout_error_told)
        std::fprintf(stderr, "zkic: writing standard output: %s\n", std::strerror(g_stdout_error));
    return exit_code == kExitOk ? kExitFailed : exit_code;
}

std::optional<size_t> read_regular_file(const Args& args, const std::string& path,
                                        const char* option, std::span<uint8_t> into) {
    return read_regular(args, path, option, into, into.size());
}

std::optional<std::vector<uint8_t>> read_regular_file(const Args& args, const std::string& path,
                                                      const char* option, size_t limit) {
    // Sized by the file as it is now, with room to see that it grew past the limit since.
    struct stat st {};
    const bool sized = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const size_t now = sized ? static_cast<size_t>(st.st_size) : 0;
    if (now > limit) {
        std::fprintf(stderr, "zkic %s: %s: holds over %zu bytes\n", args.command(),
                     named(option, path).c_str(), limit);
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(std::min(limit, now + 4096));
    auto n = read_regular(args, path, option, bytes, limit);
    if (!n) return std::nullopt;
    bytes.resize(*n);
    return bytes;
}

std::optional<std::vector<uint8_t>> read_input(const Args& args, size_t limit) {
    const auto path = args.get("in");
    if (!path || *path == "-") return read_stream(args, STDIN_FILENO, "standard input", limit);
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
        return read_pipe(args, *path, limit);
    if (::stat(path->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        std::fprintf(stderr,
                     "zkic %s: --in %s: %s; give a regular file, a pipe or - (standard "
                     "input)\n",
                     args.command(), path->c_str(), file_kind(st.st_mode));
        return std::nullopt;
    }
    return read_regular_file(args, *path, "in", limit);
}

bool write_output(const Args& args, std::span<const uint8_t> bytes) {
    const auto path = args.get("out");
    if (!path) return out_bytes(bytes);
    if (*path == "-") {
        if (args.json()) {
            std::fprintf(stderr,
                         "zkic %s: --out - and --json would both write to standard output; give "
                         "--out a file\n",
                         args.command());
            return false;
        }
        // Flushed here, so that a failed write is told as this option's.
        if (out_bytes(bytes) && note_stdout(std::fflush(stdout) == 0)) return true;
        std::fprintf(stderr, "zkic %s: --out - (standard output) cannot be written: %s\n",
                     args.command(), std::strerror(g_stdout_error));
        g_stdout_error_told = true;
        return false;
    }
    std::string problem;
    if (script::write_whole_file(*path, bytes, problem)) return true;
    std::fprintf(stderr, "zkic %s: --out %s %s\n", args.command(), path->c_str(), problem.c_str());
    return false;
}

std::string hex_lines(std::span<const uint8_t> bytes) {
    constexpr size_t kPerLine = 32;
    std::string text;
    uint8_t line[2 * kPerLine + 1];
    for (size_t at = 0; at < bytes.size(); at += kPerLine) {
        const size_t n = std::min(kPerLine, bytes.size() - at);
        hex_asc(bytes.data() + at, line, static_cast<int32_t>(n));
        text.append(reinterpret_cast<const char*>(line), 2 * n);
        text.push_back('\n');
    }
    return text;
}

void hexdump(std::span<const uint8_t> bytes, uint32_t base_address) {
    for (size_t line = 0; line < bytes.size(); line += 16) {
        char text[96];
        int at =
            std::snprintf(text, sizeof text, "%04X ", static_cast<unsigned>(base_address + line));
        char ascii[17] = {};
        for (size_t i = 0; i < 16; ++i) {
            if (line + i < bytes.size()) {
                const uint8_t b = bytes[line + i];
                at += std::snprintf(text + at, sizeof text - static_cast<size_t>(at), " %02X", b);
                ascii[i] = b >= 0x20 && b < 0x7f ? static_cast<char>(b) : '.';
            } else {
                at += std::snprintf(text + at, sizeof text - static_cast<size_t>(at), "   ");
            }
        }
        if (!out("%s  %s\n", text, ascii)) return;
    }
}

}  // namespace zkic::cli
