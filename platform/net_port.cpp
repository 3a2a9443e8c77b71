#include "platform/net_port.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "platform/channel.h"
#include "platform/descriptor.h"
#include "platform/telnet.h"
#include "zkic.h"

namespace zkic::platform {
namespace {

struct Connection {
    Descriptor socket;
    Descriptor entry;  // the entry file, flock held while open
    NetMode mode = NetMode::Raw;
    uint32_t baud = 0;
    // The server's stream ended (closed, reset or half-closed) or the socket failed: no reply
    // can come any more, so nothing more is read or sent.
    bool closed = false;
    telnet::Session telnet;
};

bool reserved_handle(int fd) {
    return fd == 0 || fd == ICDEV_LPT_NIBBLE || fd == ICDEV_LPT_BYTE;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

bool is_ipv6_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
           c == '.' || c == '%';
}

// Tries every address of the endpoint until one connects, all within `deadline`.
int connect_endpoint(const Endpoint& ep, TimePoint deadline, int& cause) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(ep.port));
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(ep.host, service, &hints, &found); rc != 0) {
        cause = (rc == EAI_SYSTEM && errno != 0) ? errno : EHOSTUNREACH;
        return -1;
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    cause = EHOSTUNREACH;
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        Descriptor s(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (s.get() < 0) {
            cause = errno;
            continue;
        }
        if (::connect(s.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                cause = errno;
                continue;
            }
            pollfd p{s.get(), POLLOUT, 0};
            const int r = poll_until(&p, 1, deadline);
            if (r == 0) {
                cause = ETIMEDOUT;  // the time for connecting is used up
                return -1;
            }
            int so_error = 0;
            socklen_t len = sizeof so_error;
            if (r < 0 || ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
                cause = errno;
                continue;
            }
            if (so_error != 0) {
                cause = so_error;
                continue;
            }
        }
        // Frames are small and every one waits for its answer: no coalescing delay. A host
        // that vanishes without closing is noticed by keepalive probes and unacknowledged data.
        const int on = 1, idle_s = 5, interval_s = 2, probes = 2, user_timeout_ms = 5000;
        ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(s.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        ::setsockopt(s.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
        ::setsockopt(s.get(), IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
        ::setsockopt(s.get(), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
        ::setsockopt(s.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms,
                     sizeof user_timeout_ms);
        cause = 0;
        return s.release();
    }
    return -1;
}

bool send_all(Connection& c, std::span<const uint8_t> bytes, TimePoint deadline) {
    size_t done = 0;
    while (done < bytes.size()) {
        if (c.closed) return false;
        const ssize_t n = ::send(c.socket.get(), bytes.data() + done, bytes.size() - done,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            c.closed = true;  // EPIPE, ECONNRESET, ...
            return false;
        }
        pollfd p{c.socket.get(), POLLOUT, 0};
        if (poll_until(&p, 1, deadline) <= 0) return false;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            c.closed = true;
            return false;
        }
    }
    return true;
}

// Sends everything queued by `deadline`; false (with `cause`) when it could not.
bool flush_queue(Connection& c, TimePoint deadline, int& cause) {
    const std::span<const uint8_t> q = c.telnet.queued();
    const bool ok = send_all(c, q, deadline);
    c.telnet.consume_queued(q.size());
    if (!ok) cause = c.closed ? ECONNRESET : ETIMEDOUT;
    return ok;
}

// Sends what of the answers the socket takes now; the rest waits for the next write.
void flush_queue_now(Connection& c) {
    const std::span<const uint8_t> q = c.telnet.queued();
    if (q.empty() || c.closed) return;
    const ssize_t n = ::send(c.socket.get(), q.data(), q.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) c.telnet.consume_queued(static_cast<size_t>(n));
}

// A server that coalesces small writes (Nagle) holds its next piece of a reply until we
// acknowledge the last; a delayed acknowledgement would cost up to 40 ms per exchange. Quick
// acknowledgements are not kept by the kernel, so this is asked again after every read.
void acknowledge_now(Connection& c) {
    const int on = 1;
    ::setsockopt(c.socket.get(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// Raw bytes from the socket: the count, 0 when the deadline passed first, -1 when the connection
// failed or the server closed it, if only for sending (remembered: every later call fails at
// once).
ssize_t receive(Connection& c, std::span<uint8_t> dst, TimePoint deadline) {
    if (dst.empty()) return 0;
    for (;;) {
        if (c.closed) return -1;
        pollfd p{c.socket.get(), POLLIN, 0};
        const int r = poll_until(&p, 1, deadline);
        if (r < 0) return -1;
        if (r == 0) return 0;
        if (p.revents & POLLNVAL) return -1;
        // Readable, or hung up / failed: the read tells which (data left before a close first).
        const ssize_t n = ::recv(c.socket.get(), dst.data(), dst.size(), MSG_DONTWAIT);
        if (n > 0) {
            acknowledge_now(c);
            return n;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        c.closed = true;
        return -1;
    }
}

// One wait for something from the server (a reply's data, an answer to our commands) until its
// deadline. poll reports a socket with bytes at once, deadline or not, so a server that never
// stops sending what the wait does not want (telnet commands, a sub-negotiation without end,
// stale data while the line is set up) would hold a wait that looked at the clock only inside
// poll for as long as it sends, at full speed. So the clock is looked at after every read, and a
// wait reads at most kMaxBytesPerWait bytes that do not end it: past those, or on a session whose
// stream is lost (telnet::Session::broken), it reads no more and sleeps out the rest of its limit.
// Such a flood ends the call with the time-out status, and the thread sleeps meanwhile.
class Wait {
  public:
    static constexpr size_t kMaxBytesPerWait = 4096;

    explicit Wait(TimePoint deadline) : deadline_(deadline) {}

    // After a read of `n` bytes that did not end the wait: whether to read again.
    bool read_on(const Connection& c, size_t n) {
        taken_ += n;
        if (taken_ > kMaxBytesPerWait || c.telnet.broken()) sleep_for(deadline_ - now());
        return now() < deadline_;
    }

  private:
    TimePoint deadline_;
    size_t taken_ = 0;
};

// Reads and decodes what the server sends until `done()` holds; data bytes that arrive
// meanwhile are stale and dropped. False (with `cause`) when the connection failed or the
// deadline passed first.
template <class Done>
bool pump_until(Connection& c, Done done, TimePoint deadline, int& cause) {
    std::array<uint8_t, 256> buf;
    Wait wait(deadline);
    while (!done()) {
        const ssize_t n = receive(c, buf, deadline);
        if (n <= 0) {
            cause = n == 0 ? ETIMEDOUT : ECONNRESET;
            return false;
        }
        c.telnet.decode(std::span<uint8_t>(buf.data(), static_cast<size_t>(n)));
        flush_queue_now(c);
        if (!done() && !wait.read_on(c, static_cast<size_t>(n))) {
            cause = ETIMEDOUT;
            return false;
        }
    }
    return true;
}

bool wait_for_rate(Connection& c, uint32_t baud, TimePoint deadline, int& cause) {
    const uint32_t before = c.telnet.baud_reports();
    if (!flush_queue(c, deadline, cause)) return false;
    if (!pump_until(
            c, [&] { return c.telnet.baud_reports() != before; }, deadline, cause))
        return false;
    c.baud = c.telnet.reported_baud();
    if (c.baud != baud) {
        cause = ERANGE;
        return false;
    }
    return true;
}

// The COM-PORT-OPTION agreed, then the line set up: rate, 8N1, no flow control, both buffers
// purged, and the rate confirmed.
bool negotiate(Connection& c, uint32_t baud, int& cause) {
    const TimePoint deadline = after_ms(kNegotiateMs);
    c.telnet.start();
    if (!flush_queue(c, deadline, cause)) return false;
    auto decided = [&] { return c.telnet.com_port_agreed() || c.telnet.com_port_refused(); };
    if (!pump_until(c, decided, deadline, cause)) return false;
    if (!c.telnet.com_port_agreed()) {
        cause = EPROTONOSUPPORT;
        return false;
    }
    const uint8_t data_bits[] = {8}, parity[] = {telnet::kParityNone},
                  stop[] = {telnet::kStopBitsOne}, control[] = {telnet::kNoFlowControl},
                  purge[] = {telnet::kPurgeBoth};
    c.telnet.queue_baud_rate(baud);
    c.telnet.queue_com_port(telnet::kSetDataSize, data_bits);
    c.telnet.queue_com_port(telnet::kSetParity, parity);
    c.telnet.queue_com_port(telnet::kSetStopSize, stop);
    c.telnet.queue_com_port(telnet::kSetControl, control);
    c.telnet.queue_com_port(telnet::kPurgeData, purge);
    return wait_for_rate(c, baud, deadline, cause);
}

bool read_endpoint(int fd, Endpoint& out) {
    char text[kMaxEntryLine];
    const ssize_t n = ::pread(fd, text, sizeof text, 0);
    if (n < 0) return false;
    std::string_view line(text, static_cast<size_t>(n));
    const size_t newline = line.find('\n');
    // A first line longer than we read is no endpoint.
    if (newline == std::string_view::npos && line.size() == sizeof text) return false;
    return parse_endpoint(line.substr(0, newline), out);
}

Connection& connection(const Channel& ch) {
    return *static_cast<Connection*>(ch.state.get());
}

// The network channel.

int16_t net_write(const Channel& ch, std::span<const uint8_t> bytes) noexcept {
    if (bytes.empty()) return 0;
    Connection& c = connection(ch);
    if (c.closed) return IC_ERR_WRITE;
    const TimePoint deadline = write_deadline(ch, bytes.size());
    if (c.mode == NetMode::Raw) return send_all(c, bytes, deadline) ? 0 : IC_ERR_WRITE;
    // Our queued commands (a purge, answers to the server) go first, in the same segment.
    std::array<uint8_t, 1024> buf;
    const std::span<const uint8_t> queued = c.telnet.queued();
    size_t used = queued.size();
    std::copy(queued.begin(), queued.end(), buf.begin());
    c.telnet.consume_queued(used);
    do {
        size_t written = 0;
        const size_t taken = c.telnet.encode(bytes, std::span<uint8_t>(buf).subspan(used), written);
        used += written;
        if (!send_all(c, std::span<const uint8_t>(buf.data(), used), deadline)) return IC_ERR_WRITE;
        used = 0;
        bytes = bytes.subspan(taken);
    } while (!bytes.empty());
    return 0;
}

ssize_t net_read(const Channel& ch, std::span<uint8_t> dst, TimePoint deadline, bool) noexcept {
    Connection& c = connection(ch);
    Wait wait(deadline);
    for (;;) {
        const ssize_t n = receive(c, dst, deadline);
        if (n <= 0 || c.mode == NetMode::Raw) return n;
        const size_t data = c.telnet.decode(dst.first(static_cast<size_t>(n)));
        flush_queue_now(c);
        if (data > 0) return static_cast<ssize_t>(data);
        // Only commands arrived: wait on for data, within the limits of a wait.
        if (!wait.read_on(c, static_cast<size_t>(n))) return 0;
    }
}

void net_purge(const Channel& ch) noexcept {
    Connection& c = connection(ch);
    // What has arrived is stale; bounded, for a server that keeps sending.
    std::array<uint8_t, 512> buf;
    for (int reads = 0; reads < 128 && !c.closed; ++reads) {
        const ssize_t n = ::recv(c.socket.get(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
            acknowledge_now(c);
            if (c.mode == NetMode::Rfc2217)
                c.telnet.decode(std::span<uint8_t>(buf.data(), static_cast<size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) c.closed = true;
        break;
    }
    if (c.mode == NetMode::Rfc2217) {
        const uint8_t what[] = {telnet::kPurgeReceive};
        c.telnet.queue_com_port(telnet::kPurgeData, what);
    }
}

bool net_set_rate(const Channel& ch, uint32_t baud) noexcept {
    Connection& c = connection(ch);
    if (c.closed) return false;
    if (c.mode == NetMode::Raw) return baud == c.baud;
    int cause = 0;
    if (!c.telnet.queue_baud_rate(baud)) return false;
    return wait_for_rate(c, baud, after_ms(kNegotiateMs), cause);
}

std::optional<uint32_t> net_rate(const Channel& ch) noexcept {
    return connection(ch).baud;
}

// The connection, and with it the socket, goes with its last user: the table's entry, taken
// out by the close, or a call still under way in another thread.
bool net_close(const Channel&) noexcept {
    return true;
}

constexpr ChannelOps kNetworkOps{
    .line = Line::Serial,
    .write = net_write,
    .read = net_read,
    .purge = net_purge,
    .set_rate = net_set_rate,
    .rate = net_rate,
    .close = net_close,
};

}  // namespace

bool parse_endpoint(std::string_view line, Endpoint& out) noexcept {
    while (!line.empty() && is_blank(line.front()))
        line.remove_prefix(1);
    while (!line.empty() && is_blank(line.back()))
        line.remove_suffix(1);
    constexpr std::string_view kTcp = "tcp://", kRfc2217 = "rfc2217://";
    NetMode mode;
    if (line.starts_with(kTcp)) {
        mode = NetMode::Raw;
        line.remove_prefix(kTcp.size());
    } else if (line.starts_with(kRfc2217)) {
        mode = NetMode::Rfc2217;
        line.remove_prefix(kRfc2217.size());
    } else {
        return false;
    }
    std::string_view host, port;
    if (line.starts_with('[')) {
        const size_t close = line.find(']');
        if (close == std::string_view::npos || close + 1 >= line.size() || line[close + 1] != ':')
            return false;
        host = line.substr(1, close - 1);
        port = line.substr(close + 2);
        for (char c : host)
            if (!is_ipv6_char(c)) return false;
    } else {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        host = line.substr(0, colon);
        port = line.substr(colon + 1);
        for (char c : host)
            if (!is_host_char(c)) return false;
    }
    if (host.empty() || host.size() >= sizeof out.host) return false;
    if (port.empty() || port.size() > 5) return false;
    uint32_t number = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<uint32_t>(c - '0');
    }
    if (number == 0 || number > 65535) return false;
    out = Endpoint{};
    out.mode = mode;
    std::memcpy(out.host, host.data(), host.size());
    out.port = static_cast<uint16_t>(number);
    return true;
}

int32_t net_open(const char* path, uint32_t baud, const PortTimeouts& timeouts, int* error,
                 Endpoint* endpoint) noexcept {
    int ignored = 0;
    int& cause = error ? *error : ignored;
    cause = 0;
    Descriptor entry(::open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (entry.get() < 0) {
        cause = errno;
        return IC_ERR_PORT;
    }
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        cause = EINVAL;
        return IC_ERR_PORT;
    }
    if (::flock(entry.get(), LOCK_EX | LOCK_NB) != 0) {
        cause = errno;
        return errno == EWOULDBLOCK ? IC_ERR_PORT_BUSY : IC_ERR_PORT;
    }
    Endpoint ep;
    if (!read_endpoint(entry.get(), ep)) {
        cause = EINVAL;
        return IC_ERR_PORT;
    }
    if (endpoint) *endpoint = ep;

    std::shared_ptr<Connection> c;
    try {
        c = std::make_shared<Connection>();
    } catch (const std::bad_alloc&) {
        cause = ENOMEM;
        return IC_ERR_PORT;
    }
    c->socket.reset(connect_endpoint(ep, after_ms(kConnectMs), cause));
    if (c->socket.get() < 0) return IC_ERR_PORT;
    // Handles 0, 6666 and 8888 mean something else to callers: move the descriptor away.
    while (reserved_handle(c->socket.get())) {
        const int moved = ::fcntl(c->socket.get(), F_DUPFD_CLOEXEC, c->socket.get() + 1);
        if (moved < 0) {
            cause = errno;
            return IC_ERR_PORT;
        }
        c->socket.reset(moved);
    }
    c->entry.reset(entry.release());
    c->mode = ep.mode;
    c->baud = baud;
    if (ep.mode == NetMode::Rfc2217 && !negotiate(*c, baud, cause)) return IC_ERR_PORT;

    Channel ch;
    ch.handle = c->socket.get();
    ch.ops = &kNetworkOps;
    ch.baud = baud;
    ch.timeouts = timeouts;
    ch.state = c;
    if (!add_channel(ch)) {
        cause = EMFILE;
        return IC_ERR_PORT;
    }
    return ch.handle;
}

}  // namespace zkic::platform
