#include "link/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "link/frame.h"
#include "link/status.h"
#include "platform/descriptor.h"
#include "platform/file_owner.h"
#include "zkic.h"

namespace zkic::link {

// Only a quick hint for trace_frame, so relaxed order is enough: a thread that still reads true
// after a close is stopped by the fd check in write_frame.
std::atomic<bool> g_trace_on{false};

namespace {

// The frame offset from which this thread's requests are secret (kNotSecret: none).
thread_local size_t t_secret_from = kNotSecret;
// Every byte past the header of this thread's frames is secret (zkic_trace_secret).
thread_local bool t_all_secret = false;

// The fields after the mutex are used only while it is held. An fd of -1 means off; owns_fd stays
// false for standard error, so closing the trace leaves that descriptor open.
struct Sink {
    std::mutex mutex;
    int fd = -1;
    bool owns_fd = false;
    bool started = false;
    bool write_failed = false;  // since the last open
    std::chrono::steady_clock::time_point first{};
};

Sink& sink() noexcept {
    // Built on first use, so the load-time initialiser below finds it constructed.
    static Sink s;
    return s;
}

// The caller holds the mutex. write_failed is left alone, so trace_status can still report the
// failure that closed the sink; clearing started makes the next trace count its seconds from zero.
void close_locked(Sink& s) noexcept {
    g_trace_on.store(false, std::memory_order_relaxed);
    if (s.owns_fd && s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.owns_fd = false;
    s.started = false;
}

bool open_locked(Sink& s, const char* path) noexcept {
    close_locked(s);
    s.write_failed = false;
    if (!*path) return false;
    if (std::strcmp(path, "-") == 0) {
        s.fd = STDERR_FILENO;
    } else {
        s.fd = open_trace_file(path);
        if (s.fd < 0) return false;
        s.owns_fd = true;
    }
    g_trace_on.store(true, std::memory_order_relaxed);
    return true;
}

// The environment is read once, when the library is loaded; the program's errno is left as it
// was.
const bool kFromEnvironment = [] {
    if (const char* path = std::getenv("ZKIC_TRACE"); path && *path) {
        const int saved_errno = errno;
        Sink& s = sink();
        std::lock_guard lock(s.mutex);
        open_locked(s, path);
        errno = saved_errno;
    }
    return true;
}();

// The handles and slots whose next I-block continues a chain that carries reference data.
struct SecretChains {
    struct Open {
        int32_t icdev;
        uint8_t slot;
    };
    std::mutex mutex;
    std::array<Open, kMaxSecretChains> open{};
    size_t count = 0;
    bool overflowed = false;  // a chain found no room: every chain counts as secret
};

SecretChains& secret_chains() noexcept {
    static SecretChains c;
    return c;
}

const char* command_name(uint8_t command) noexcept {
    switch (command) {
        case 0x60:
            return "write";
        case 0x61:
            return "read";
        case 0x76:
            return "erase";
        case 0xB0:
            return "version";
        case 0xB1:
            return "write-mode";
        case 0xB2:
            return "power-on";
        case 0xB3:
            return "power-off";
        case 0xB4:
            return "beep";
        case 0xB5:
            return "compare-device-code";
        case 0xB6:
            return "write-reader-memory";
        case 0xB7:
            return "read-reader-memory";
        case 0xB8:
            return "card-pull";
        case 0xB9:
            return "status";
        default:
            return nullptr;
    }
}

// Appends printf-style text to a bounded buffer; past its end, text is dropped.
class Line {
  public:
    explicit Line(std::span<char> out) noexcept : out_(out) {}

    __attribute__((format(printf, 2, 3))) void add(const char* format, ...) noexcept {
        // One place is kept for vsnprintf's terminating zero; an empty span also returns here.
        if (used_ + 1 >= out_.size()) return;
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(out_.data() + used_, out_.size() - used_, format, args);
        va_end(args);
        // vsnprintf returns the length the text would have needed, so the sum is capped. With 10
        // bytes and 7 used, adding 5 characters stores 2 and sets used_ to 9, not 12, and later
        // calls add nothing.
        if (n > 0) used_ = std::min(used_ + static_cast<size_t>(n), out_.size() - 1);
    }

    size_t finish() noexcept {
        if (out_.empty()) return 0;
        // In a full 10-byte buffer used_ goes from 9 to 8, the newline replaces the last character
        // and the result is 9. Otherwise the newline overwrites the terminating zero, so callers
        // must go by the returned length.
        if (used_ + 1 >= out_.size()) used_ = out_.size() - 2;  // room for the newline
        out_[used_++] = '\n';
        return used_;
    }

  private:
    std::span<char> out_;
    size_t used_ = 0;
};

// "1 data byte", "2 data bytes".
const char* plural(size_t n) noexcept {
    return n == 1 ? "" : "s";
}

// Nothing here is taken from bytes at or past `redact_from`: the decoding must not tell them.
void decode_request(Line& line, std::span<const uint8_t> f, size_t redact_from) noexcept {
    if (f.size() < 2) return;
    if (f[0] == 0x66) {
        const size_t n = f.size() - 2;
        line.add(" | raw data, %zu byte%s", n, plural(n));
        return;
    }
    const char* name = command_name(f[1]);
    if (name)
        line.add(" | %s", name);
    else
        line.add(" | command 0x%02X", f[1]);
    if (f.size() >= 10 && f[2] == 0x80) {  // card command: flag, length, slot, four zero bytes
        if (redact_from > 4)
            line.add(", card command, slot 0x%02X, %zu block byte%s", f[4], f.size() - 10,
                     plural(f.size() - 10));
        else
            line.add(", card command, %zu block byte%s", f.size() - 10, plural(f.size() - 10));
        return;
    }
    if (f.size() < 4) return;
    const size_t payload = (static_cast<size_t>(f[2]) << 8) | f[3];
    // Type, zone and address stand in bytes 4 to 8.
    if (payload >= 5 && f.size() >= 9 && redact_from >= 9) {
        const unsigned address = (static_cast<unsigned>(f[7]) << 8) | f[8];
        if (f[4] == 0x80)  // the reader's own commands: no card type, no zone
            line.add(", reader, address 0x%04X", address);
        else
            line.add(", type 0x%02X, zone %u, address 0x%04X", f[4], f[6], address);
        const bool counted = f[1] == 0x61 || f[1] == 0x76;  // read and erase carry a count
        if (counted && payload == 7 && f.size() >= 11 && redact_from > 10)
            line.add(", count %u", (static_cast<unsigned>(f[9]) << 8) | f[10]);
        else
            line.add(", %zu data byte%s", payload - 5, plural(payload - 5));
    } else {
        line.add(", %zu payload byte%s", payload, plural(payload));
    }
}

void decode_reply(Line& line, std::span<const uint8_t> f) noexcept {
    if (f.size() < 4) return;
    const uint8_t status = f[1];
    const size_t length = (static_cast<size_t>(f[2]) << 8) | f[3];
    if (status == 0) {
        line.add(" | ok, %zu data byte%s", length, plural(length));
        return;
    }
    // The reader sends its status as a positive byte while the table holds negative codes: 0x84 is
    // looked up as -132.
    const char* message = status_message(-static_cast<int32_t>(status));
    if (message)
        line.add(" | status 0x%02X: %s, %zu data byte%s", status, message, length, plural(length));
    else
        line.add(" | status 0x%02X, %zu data byte%s", status, length, plural(length));
}

}  // namespace

// Keeps the enclosing scope's offset for the destructor to restore. The offset is thread-local, so
// a scope must end on the thread that began it, inner scopes first.
SecretFrames::SecretFrames(size_t request_from) noexcept : saved_(t_secret_from) {
    t_secret_from = request_from;
}

SecretFrames::~SecretFrames() {
    t_secret_from = saved_;
}

void set_thread_secret(bool on) noexcept {
    t_all_secret = on;
}

int16_t trace_status() noexcept {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    // Checked before fd, because a failed write also closes the sink and would otherwise read as
    // plain off.
    if (s.write_failed) return IC_ERR_WRITE;
    return s.fd >= 0 ? 0 : 1;
}

int open_trace_file(const char* path, const char** problem) noexcept {
    const char* why = nullptr;
    auto refuse = [&](int error, const char* text) {
        errno = error;
        why = text;
        return -1;
    };
    auto result = [&](int fd) {
        if (problem) *problem = fd < 0 ? (why ? why : std::strerror(errno)) : nullptr;
        return fd;
    };
    constexpr const char* kNotRegular = "it is no regular file (a FIFO, a device or a directory)";
    if (!path || !*path) return result(refuse(ENOENT, "no file name"));
    platform::Descriptor fd(
        ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
               0600));
    // ENXIO: a FIFO no one reads, a socket, a device with nothing behind it.
    if (fd.get() < 0) return result(errno == ENXIO ? refuse(EINVAL, kNotRegular) : -1);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return result(-1);
    if (!S_ISREG(st.st_mode)) return result(refuse(EINVAL, kNotRegular));
    if (!platform::owned_by_caller(st)) return result(refuse(EACCES, "it belongs to another user"));
    if (platform::writable_by_others(st))
        return result(refuse(EACCES, "group or others may write it"));
    // Only the open had to be non-blocking; the lines are written as to any file.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return result(-1);
    // Opened at load time, the file could take a closed standard descriptor (0 to 2) and
    // receive what the program writes there: keep it above them.
    if (fd.get() <= STDERR_FILENO) {
        fd.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (fd.get() < 0) return result(-1);
    }
    return result(fd.release());
}

size_t card_block_secret_from(int32_t icdev, uint8_t slot,
                              std::span<const uint8_t> block) noexcept {
    SecretChains& c = secret_chains();
    std::lock_guard lock(c.mutex);
    const auto begin = c.open.begin(), end = c.open.begin() + c.count;
    const auto found = std::find_if(begin, end, [&](const SecretChains::Open& o) {
        return o.icdev == icdev && o.slot == slot;
    });
    bool secret_chain = found != end || c.overflowed;
    const size_t from = card_block_secret_from(block, secret_chain);
    if (secret_chain && found == end) {
        if (c.count < c.open.size())
            c.open[c.count++] = {icdev, slot};
        else
            c.overflowed = true;
    } else if (!secret_chain && found != end) {
        *found = c.open[--c.count];
    }
    return from;
}

bool trace_open(const char* path) noexcept {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (!path) {
        close_locked(s);
        return true;
    }
    return open_locked(s, path);
}

size_t format_line(std::span<char> out, double seconds, int32_t icdev, Direction direction,
                   std::span<const uint8_t> frame, size_t redact_from, int16_t status) noexcept {
    Line line(out);
    line.add("%.6f %d %s", seconds, static_cast<int>(icdev),
             direction == Direction::HostToReader ? "host>reader" : "reader>host");
    if (frame.empty()) {
        const char* name = status_name(status);
        const char* message = status_message(status);
        if (name && message)
            line.add(" - | %s: %s", name, message);
        else
            line.add(" - | status %d", static_cast<int>(status));
        return line.finish();
    }
    const size_t shown = std::min(frame.size(), kShownBytes);
    for (size_t i = 0; i < shown; ++i) {
        // A hidden byte takes the same three characters as a shown one, so the line size holds and
        // the frame's length can still be seen.
        if (i >= redact_from)
            line.add(" **");
        else
            line.add(" %02X", frame[i]);
    }
    if (shown < frame.size()) line.add(" ... (%zu bytes)", frame.size());
    if (direction == Direction::HostToReader)
        decode_request(line, frame, redact_from);
    else
        decode_reply(line, frame);
    if (redact_from < frame.size()) line.add(", code bytes hidden");
    if (status != 0) {
        const char* name = status_name(status);
        if (name) line.add(" (%s)", name);
    }
    return line.finish();
}

bool write_line(int fd, std::span<const char> line) noexcept {
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t w = ::write(fd, line.data() + done, line.size() - done);
        if (w < 0 && errno == EINTR) continue;
        // A result of 0 counts as failure too, as retrying without progress could loop forever.
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

void write_frame(int32_t icdev, Direction direction, std::span<const uint8_t> frame,
                 int16_t status) noexcept {
    size_t redact_from = kNotSecret;
    if (t_secret_from != kNotSecret)
        redact_from = direction == Direction::HostToReader ? t_secret_from : kHeaderSize;
    if (t_all_secret) redact_from = std::min(redact_from, kHeaderSize);
    std::array<char, kTraceLineSize> text;
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.fd < 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (!s.started) {
        s.first = now;
        s.started = true;
    }
    const double seconds = std::chrono::duration<double>(now - s.first).count();
    const size_t n = format_line(text, seconds, icdev, direction, frame, redact_from, status);
    if (!write_line(s.fd, std::span<const char>(text).first(n))) {
        close_locked(s);
        s.write_failed = true;
    }
}

}  // namespace zkic::link

// C entry points, declared and documented in include/zkic.h.
extern "C" {

int16_t zkic_trace_open(const char* path) {
    // Stopping with nullptr gives 0 as well.
    return zkic::link::trace_open(path) ? 0 : IC_ERR_WRITE;
}

int16_t zkic_trace_status(void) {
    return zkic::link::trace_status();
}

int16_t zkic_trace_secret(int32_t on) {
    zkic::link::set_thread_secret(on != 0);
    return 0;
}

}  // extern "C"
