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
#include <utility>

#include "platform/descriptor.h"
#include "platform/net_port.h"
#include "platform/serial_speed.h"
#include "zkic.h"

namespace zkic::platform {
namespace {

struct OpenPort {
    int fd = -1;
    termios saved{};
    bool have_saved = false;
    uint32_t baud = 9600;
    PortTimeouts timeouts;
    bool network = false;  // served over the network (platform/net_port.h)
};

// The open ports of this process. Lookups take the lock only for the copy of a few fields.
struct PortTable {
    std::mutex lock;
    std::array<OpenPort, kMaxOpenPorts> ports;

    OpenPort* find(int fd) {
        for (OpenPort& p : ports)
            if (p.fd == fd) return &p;
        return nullptr;
    }
};

PortTable& table() {
    static PortTable t;
    return t;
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

// Takes a free slot of the table for `fd`; false when every slot is taken.
bool add_entry(const OpenPort& entry) {
    PortTable& tab = table();
    std::lock_guard guard(tab.lock);
    OpenPort* slot = tab.find(-1);
    if (!slot) return false;
    *slot = entry;
    return true;
}

bool network_port(int fd) {
    PortTable& t = table();
    std::lock_guard guard(t.lock);
    const OpenPort* p = fd >= 0 ? t.find(fd) : nullptr;
    return p && p->network;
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
    const int32_t fd = net_open(path, baud, &cause, &ep);
    if (ep.port != 0) endpoint_text(ep, t_last_open.endpoint);
    if (fd < 0) return fd;
    OpenPort entry;
    entry.fd = fd;
    entry.baud = baud;
    entry.timeouts = timeouts;
    entry.network = true;
    if (add_entry(entry)) return fd;
    net_close(fd);
    cause = EMFILE;
    return IC_ERR_PORT;
}

bool copy_entry(int fd, OpenPort& out) {
    PortTable& t = table();
    std::lock_guard guard(t.lock);
    OpenPort* p = t.find(fd);
    if (!p) return false;
    out = *p;
    return true;
}

// Milliseconds for `bytes` bytes on the wire at `baud` (10 bits a byte), rounded up.
int64_t wire_ms(size_t bytes, uint32_t baud) {
    if (baud == 0) baud = 9600;
    return static_cast<int64_t>((bytes * 10 * 1000 + baud - 1) / baud);
}

// Waits for `events` on fd until `deadline`, on the clock seam as every time limit of the library.
// Returns 1 when ready, 0 on time-out, -1 on hang-up or error (also reported when data remain
// readable together with the hang-up: the caller reads first, see serial_read_some).
int wait_for(int fd, short events, TimePoint deadline, short& revents) {
    pollfd p{fd, events, 0};
    const int r = poll_until(&p, 1, deadline);
    if (r < 0) return -1;
    revents = p.revents;
    return r == 0 ? 0 : 1;
}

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
    termios saved = t;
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

    PortTable& tab = table();
    std::lock_guard guard(tab.lock);
    OpenPort* slot = tab.find(-1);
    if (!slot) {
        ::tcsetattr(fd.get(), TCSANOW, &saved);
        cause = EMFILE;
        return IC_ERR_PORT;
    }
    slot->saved = saved;
    slot->have_saved = true;
    slot->baud = baud;
    slot->timeouts = timeouts;
    slot->fd = fd.release();
    return slot->fd;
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

bool serial_close(int32_t fd) noexcept {
    OpenPort entry;
    {
        PortTable& t = table();
        std::lock_guard guard(t.lock);
        OpenPort* p = t.find(fd);
        if (!p || fd < 0) return false;
        entry = *p;
        *p = OpenPort{};
    }
    if (entry.network) return net_close(fd);
    if (entry.have_saved) ::tcsetattr(fd, TCSANOW, &entry.saved);
    return ::close(fd) == 0;
}

bool is_open_port(int32_t fd) noexcept {
    OpenPort entry;
    return fd >= 0 && copy_entry(fd, entry);
}

bool serial_set_rate(int32_t fd, uint32_t baud) noexcept {
    OpenPort entry;
    if (fd < 0 || !copy_entry(fd, entry)) return false;
    if (!(entry.network ? net_set_rate(fd, baud) : set_line_rate(fd, baud))) return false;
    PortTable& t = table();
    std::lock_guard guard(t.lock);
    if (OpenPort* p = t.find(fd)) p->baud = baud;
    return true;
}

std::optional<uint32_t> serial_rate(int32_t fd) noexcept {
    OpenPort entry;
    if (fd < 0 || !copy_entry(fd, entry)) return std::nullopt;
    return entry.network ? net_rate(fd) : line_rate(fd);
}

bool serial_get_timeouts(int32_t fd, PortTimeouts& out) noexcept {
    OpenPort entry;
    if (fd < 0 || !copy_entry(fd, entry)) return false;
    out = entry.timeouts;
    return true;
}

bool serial_set_timeouts(int32_t fd, const PortTimeouts& timeouts) noexcept {
    PortTable& t = table();
    std::lock_guard guard(t.lock);
    OpenPort* p = fd >= 0 ? t.find(fd) : nullptr;
    if (!p) return false;
    p->timeouts = timeouts;
    return true;
}

void serial_purge(int32_t fd) noexcept {
    if (network_port(fd)) return net_purge(fd);
    ::tcflush(fd, TCIOFLUSH);
}

bool serial_write(int32_t fd, std::span<const uint8_t> bytes) noexcept {
    OpenPort entry;
    if (fd < 0 || !copy_entry(fd, entry)) return false;
    const int64_t on_wire = wire_ms(bytes.size(), entry.baud);
    const TimePoint deadline = after_ms(
        entry.timeouts.write_total_constant_ms +
        static_cast<int64_t>(entry.timeouts.write_total_multiplier_ms) * bytes.size() + on_wire);
    if (entry.network) return net_write(fd, bytes, deadline);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        short revents = 0;
        if (wait_for(fd, POLLOUT, deadline, revents) <= 0) return false;
        if (revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    }
    // Wait until the bytes have left the port, sleeping for the time the rest needs on the wire.
    // Bounded: a line held by flow control must not hold the call.
    const TimePoint drained_by = after_ms(on_wire + 200);
    int pending = 0;
    while (::ioctl(fd, TIOCOUTQ, &pending) == 0 && pending > 0 && now() < drained_by)
        sleep_ms(std::max<int64_t>(1, wire_ms(static_cast<size_t>(pending), entry.baud)));
    return true;
}

ssize_t serial_read_some(int32_t fd, std::span<uint8_t> dst, TimePoint deadline) noexcept {
    if (dst.empty()) return 0;
    if (network_port(fd)) return net_read_some(fd, dst, deadline);
    for (;;) {
        short revents = 0;
        int w = wait_for(fd, POLLIN, deadline, revents);
        if (w < 0) return -1;
        if (w == 0) return 0;
        if (revents & POLLIN) {
            ssize_t n = ::read(fd, dst.data(), dst.size());
            if (n > 0) return n;
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            return -1;  // EIO or end of file: the device went away
        }
        if (revents & (POLLHUP | POLLERR | POLLNVAL)) return -1;
    }
}

ssize_t serial_read_timed(int32_t fd, std::span<uint8_t> dst) noexcept {
    PortTimeouts to;
    if (!serial_get_timeouts(fd, to)) return -1;
    const uint64_t total_ms =
        static_cast<uint64_t>(to.read_total_multiplier_ms) * dst.size() + to.read_total_constant_ms;
    // Without a total limit the read would wait for ever; a silent line ends it after a minute.
    const TimePoint total_deadline =
        after_ms(total_ms == 0 ? kUnboundedReadCapMs : static_cast<int64_t>(total_ms));
    size_t got = 0;
    while (got < dst.size()) {
        TimePoint deadline = total_deadline;
        if (got > 0 && to.read_interval_ms != 0)
            deadline = std::min(deadline, after_ms(to.read_interval_ms));
        ssize_t n = serial_read_some(fd, dst.subspan(got), deadline);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace zkic::platform
