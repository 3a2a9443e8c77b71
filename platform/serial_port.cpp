#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "platform/channel.h"
#include "platform/descriptor.h"
#include "platform/net_port.h"
#include "platform/serial_speed.h"
#include "zkic.h"

namespace zkic::platform {
namespace {

// The terminal settings each open tty had before we took it, put back when it is closed. Used
// at the open and the close only.
struct SavedSettings {
    int fd = -1;
    termios settings{};
};
struct SavedTable {
    std::mutex lock;
    std::array<SavedSettings, kMaxOpenPorts> slots;
};

SavedTable& saved_table() {
    static SavedTable t;
    return t;
}

bool keep_settings(int fd, const termios& settings) {
    SavedTable& t = saved_table();
    std::lock_guard guard(t.lock);
    for (SavedSettings& s : t.slots) {
        if (s.fd < 0) {
            s = {fd, settings};
            return true;
        }
    }
    return false;
}

std::optional<termios> take_settings(int fd) {
    SavedTable& t = saved_table();
    std::lock_guard guard(t.lock);
    for (SavedSettings& s : t.slots)
        if (s.fd == fd) return std::exchange(s, SavedSettings{}).settings;
    return std::nullopt;
}

bool reserved_handle(int fd) {
    return fd == 0 || fd == ICDEV_LPT_NIBBLE || fd == ICDEV_LPT_BYTE;
}

void make_raw(termios& t) {
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    // CLOCAL: the reader drives no carrier line, and its absence must not end reads.
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

// What the thread's last serial_open met. Zero-initialised per thread: nothing is constructed
// or allocated when a thread first opens a port.
constinit thread_local OpenOutcome t_last_open{};

// "HOST:PORT", with brackets around an IPv6 address.
void endpoint_text(const Endpoint& ep, std::span<char> out) {
    const bool ipv6 = std::strchr(ep.host, ':') != nullptr;
    std::snprintf(out.data(), out.size(), ipv6 ? "[%s]:%u" : "%s:%u", ep.host,
                  static_cast<unsigned>(ep.port));
}

// A port whose path is a regular file is an entry file naming a network endpoint.
int32_t open_network(const char* path, uint32_t baud, const PortTimeouts& timeouts, int& cause) {
    Endpoint ep;
    const int32_t fd = net_open(path, baud, timeouts, &cause, &ep);
    if (ep.port != 0) endpoint_text(ep, t_last_open.endpoint);
    return fd;
}

// Waits for `events` on fd until `deadline`, on the clock seam as every time limit of the library.
// Returns 1 when ready, 0 on time-out, -1 on hang-up or error (also reported when data remain
// readable together with the hang-up: the caller reads first, see tty_read).
int wait_for(int fd, short events, TimePoint deadline, short& revents) {
    pollfd p{fd, events, 0};
    const int r = poll_until(&p, 1, deadline);
    if (r < 0) return -1;
    revents = p.revents;
    return r == 0 ? 0 : 1;
}

// The tty channel.

int16_t tty_write(const Channel& ch, std::span<const uint8_t> bytes) noexcept {
    if (bytes.empty()) return 0;
    const int fd = ch.handle;
    const TimePoint deadline = write_deadline(ch, bytes.size());
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return IC_ERR_WRITE;
        short revents = 0;
        if (wait_for(fd, POLLOUT, deadline, revents) <= 0) return IC_ERR_WRITE;
        if (revents & (POLLERR | POLLHUP | POLLNVAL)) return IC_ERR_WRITE;
    }
    // Wait until the bytes have left the port, sleeping for the time the rest needs on the wire.
    // Bounded: a line held by flow control must not hold the call.
    const TimePoint drained_by = after_ms(wire_ms(bytes.size(), ch.baud) + 200);
    int pending = 0;
    while (::ioctl(fd, TIOCOUTQ, &pending) == 0 && pending > 0 && now() < drained_by)
        sleep_ms(std::max<int64_t>(1, wire_ms(static_cast<size_t>(pending), ch.baud)));
    return 0;
}

ssize_t tty_read(const Channel& ch, std::span<uint8_t> dst, TimePoint deadline, bool) noexcept {
    if (dst.empty()) return 0;
    for (;;) {
        short revents = 0;
        int w = wait_for(ch.handle, POLLIN, deadline, revents);
        if (w < 0) return -1;
        if (w == 0) return 0;
        if (revents & POLLIN) {
            ssize_t n = ::read(ch.handle, dst.data(), dst.size());
            if (n > 0) return n;
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            return -1;  // EIO or end of file: the device went away
        }
        if (revents & (POLLHUP | POLLERR | POLLNVAL)) return -1;
    }
}

void tty_purge(const Channel& ch) noexcept {
    ::tcflush(ch.handle, TCIOFLUSH);
}

bool tty_set_rate(const Channel& ch, uint32_t baud) noexcept {
    return set_line_rate(ch.handle, baud);
}

std::optional<uint32_t> tty_rate(const Channel& ch) noexcept {
    return line_rate(ch.handle);
}

bool tty_close(const Channel& ch) noexcept {
    if (const std::optional<termios> saved = take_settings(ch.handle))
        ::tcsetattr(ch.handle, TCSANOW, &*saved);
    return ::close(ch.handle) == 0;
}

constexpr ChannelOps kTtyOps{
    .line = Line::Serial,
    .write = tty_write,
    .read = tty_read,
    .purge = tty_purge,
    .set_rate = tty_set_rate,
    .rate = tty_rate,
    .close = tty_close,
};

// serial_open without its bookkeeping: `cause` receives the errno of the call that failed.
int32_t open_port_at(const char* path, uint32_t baud, const PortTimeouts& timeouts, int& cause) {
    cause = 0;
    // Keeps the errno of the call that failed, read at once.
    auto failed = [&cause](int32_t status) {
        cause = errno;
        return status;
    };
    if (struct stat st{}; ::stat(path, &st) == 0 && S_ISREG(st.st_mode))
        return open_network(path, baud, timeouts, cause);
    Descriptor fd(::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    // EBUSY: another program holds the terminal in exclusive mode (TIOCEXCL).
    if (fd.get() < 0) return failed(errno == EBUSY ? IC_ERR_PORT_BUSY : IC_ERR_PORT);
    // Handles 0, 6666 and 8888 mean something else to callers: move the descriptor away.
    while (reserved_handle(fd.get())) {
        int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, fd.get() + 1);
        if (moved < 0) return failed(IC_ERR_PORT);
        fd.reset(moved);
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return failed(errno == EWOULDBLOCK ? IC_ERR_PORT_BUSY : IC_ERR_PORT);

    termios t{};
    if (::tcgetattr(fd.get(), &t) != 0) return failed(IC_ERR_PORT);
    const termios saved = t;
    make_raw(t);
    if (::tcsetattr(fd.get(), TCSANOW, &t) != 0) return failed(IC_ERR_PORT);
    errno = 0;
    if (!set_line_rate(fd.get(), baud)) {
        // A rate read back differently fails without an errno: the rate was not taken.
        if (errno == 0) errno = EINVAL;
        const int32_t status = failed(IC_ERR_PORT);
        ::tcsetattr(fd.get(), TCSANOW, &saved);
        return status;
    }
    ::tcflush(fd.get(), TCIOFLUSH);

    Channel ch;
    ch.handle = fd.get();
    ch.ops = &kTtyOps;
    ch.baud = baud;
    ch.timeouts = timeouts;
    if (!keep_settings(fd.get(), saved)) {
        ::tcsetattr(fd.get(), TCSANOW, &saved);
        cause = EMFILE;
        return IC_ERR_PORT;
    }
    if (!add_channel(ch)) {
        take_settings(fd.get());
        ::tcsetattr(fd.get(), TCSANOW, &saved);
        cause = EMFILE;
        return IC_ERR_PORT;
    }
    return fd.release();
}

}  // namespace

int32_t serial_open(const char* path, uint32_t baud, const PortTimeouts& timeouts,
                    int* error) noexcept {
    t_last_open = OpenOutcome{};
    const int32_t result = open_port_at(path, baud, timeouts, t_last_open.error);
    if (result > 0) t_last_open = OpenOutcome{};
    if (error) *error = t_last_open.error;
    return result;
}

const OpenOutcome& last_open() noexcept {
    return t_last_open;
}

void forget_last_open() noexcept {
    t_last_open = OpenOutcome{};
}

}  // namespace zkic::platform
