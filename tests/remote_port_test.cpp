// The network port on its own: entry files, the telnet codec against hostile input, bounded
// opens (refused, silent, refusing or lying servers), and the handle's life.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emu_fixture.h"
#include "link/frame.h"
#include "link/serial.h"
#include "link/transport.h"
#include "platform/net_port.h"
#include "platform/serial_port.h"
#include "platform/telnet.h"
#include "remote_fixture.h"
#include "test_clock.h"
#include "zkic.h"

namespace {

namespace telnet = zkic::platform::telnet;
using Bytes = std::vector<uint8_t>;
using zkic::platform::Endpoint;
using zkic::platform::NetMode;

// IAC (0xFF) introduces a telnet command, so a data byte 0xFF has to travel doubled. In the
// sequences below the byte after WILL, WONT, DO or DONT is the option number, and 44 is the
// ComPort option of RFC 2217.
constexpr uint8_t IAC = telnet::kIac, SB = telnet::kSb, SE = telnet::kSe, WILL = telnet::kWill,
                  WONT = telnet::kWont, DO = telnet::kDo, DONT = telnet::kDont;

// ---- entry lines ----

TEST(RemoteEndpointTest, ParsesTheLinesItTakes) {
    struct Case {
        const char* line;
        NetMode mode;
        const char* host;
        uint16_t port;
    };
    // These pin the tolerant side of the parser: blanks, tabs and a carriage return around the
    // line are dropped, an IPv6 host loses its brackets, an underscore is allowed in a name, and
    // ports 1 and 65535 are the ends of the range.
    const Case cases[] = {
        {"tcp://127.0.0.1:2000", NetMode::Raw, "127.0.0.1", 2000},
        {"rfc2217://lab-rack.example:7001", NetMode::Rfc2217, "lab-rack.example", 7001},
        {"  rfc2217://[::1]:65535 \r", NetMode::Rfc2217, "::1", 65535},
        {"tcp://kiosk_3:1\t", NetMode::Raw, "kiosk_3", 1},
    };
    for (const Case& c : cases) {
        Endpoint ep;
        ASSERT_TRUE(zkic::platform::parse_endpoint(c.line, ep)) << c.line;
        EXPECT_EQ(ep.mode, c.mode) << c.line;
        EXPECT_STREQ(ep.host, c.host) << c.line;
        EXPECT_EQ(ep.port, c.port) << c.line;
    }
}

TEST(RemoteEndpointTest, RefusesEverythingElse) {
    // Kept in a named string because the table below stores only its c_str() pointer, which must
    // stay valid through the loop.
    const std::string long_host = "tcp://" + std::string(300, 'a') + ":1";
    // Many of these are one step outside an accepted line: port 0 and 65536 lie just past the
    // range, the scheme is matched in lower case only, and a bracketed host needs both brackets,
    // something valid between them and a colon after them.
    const char* cases[] = {
        "",
        "tcp://",
        "tcp://host",
        "tcp://host:",
        "tcp://:2000",
        "tcp://host:0",
        "tcp://host:65536",
        "tcp://host:123456",
        "tcp://host:20x0",
        "tcp://host:+20",
        "tcp://host:2000 extra",
        "tcp://ho st:2000",
        "tcp://host:2000:3000",
        "tcp://[::1:2000",
        "tcp://[::1]2000",
        "tcp://[]:2000",
        "tcp://[::1;rm]:2000",
        "TCP://host:2000",
        "telnet://host:2000",
        "udp://host:2000",
        "/dev/ttyUSB0",
        long_host.c_str(),
    };
    for (const char* line : cases) {
        Endpoint ep;
        EXPECT_FALSE(zkic::platform::parse_endpoint(line, ep)) << line;
    }
}

// ---- the telnet codec ----

Bytes decode(telnet::Session& s, Bytes in) {
    // The session decodes in place: the data bytes are moved to the front of the buffer and their
    // count is returned, so the rest is cut off. Parser state stays in the session, which lets a
    // test feed one command over several calls.
    const size_t n = s.decode(in);
    in.resize(n);
    return in;
}

Bytes queued(telnet::Session& s) {
    // The bytes are copied out before they are consumed. Emptying the queue here means that the
    // next call shows only what the session has added since.
    const auto q = s.queued();
    Bytes out(q.begin(), q.end());
    s.consume_queued(q.size());
    return out;
}

TEST(RemoteTelnetTest, StartAsksForBinaryAndTheComPortOption) {
    telnet::Session s;
    s.start();
    // Nine bytes, three requests: we will send binary, please send binary, and we offer option 44.
    // An offer alone is not an agreement, so com_port_agreed() stays false until the server's DO
    // 44 arrives.
    EXPECT_EQ(queued(s), (Bytes{IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 44}));
    EXPECT_FALSE(s.com_port_agreed());
    // The server's answers to our requests get no answer back.
    EXPECT_TRUE(decode(s, {IAC, DO, 0, IAC, WILL, 0, IAC, DO, 44}).empty());
    // Answering an acknowledgement could make the two sides confirm each other without end.
    EXPECT_TRUE(queued(s).empty());
    EXPECT_TRUE(s.com_port_agreed());
    EXPECT_TRUE(s.sending_binary());
    EXPECT_TRUE(s.receiving_binary());
}

// A WILL is refused with DONT and a DO with WONT. After kMaxAnswersPerOption refusals of one
// option the session falls silent, so a server that keeps asking cannot keep it talking.
TEST(RemoteTelnetTest, RefusesEchoAndUnknownOptionsABoundedNumberOfTimes) {
    telnet::Session s;
    s.start();
    queued(s);
    Bytes flood;
    for (int i = 0; i < 100; ++i)
        flood.insert(flood.end(), {IAC, WILL, telnet::kOptEcho, IAC, DO, 99});
    EXPECT_TRUE(decode(s, flood).empty());
    Bytes expected;
    for (size_t i = 0; i < telnet::kMaxAnswersPerOption; ++i)
        expected.insert(expected.end(), {IAC, DONT, telnet::kOptEcho, IAC, WONT, 99});
    // The 100 rounds must yield just kMaxAnswersPerOption pairs, in the order in which the
    // requests came.
    EXPECT_EQ(queued(s), expected);
    // A server that never reads what we send cannot grow the queue.
    telnet::Session t;
    // A limit per option does not bound the total: 256 options with one three-byte answer each
    // would be 768 bytes. kAnswerRoom caps the answers as a whole and leaves the rest of the queue
    // to our own commands.
    Bytes every_option;
    for (int opt = 0; opt < 256; ++opt)
        every_option.insert(every_option.end(), {IAC, DO, static_cast<uint8_t>(opt)});
    decode(t, every_option);
    EXPECT_LE(t.queued().size(), telnet::kAnswerRoom);
    EXPECT_TRUE(t.queue_baud_rate(9600));  // our own commands still fit
}

TEST(RemoteTelnetTest, ComPortRefusalIsSeen) {
    telnet::Session s;
    s.start();
    queued(s);
    decode(s, {IAC, DONT, 44});
    // Refused is a state of its own: com_port_agreed() is false both before an answer and after a
    // refusal, and only this flag tells a caller to stop waiting.
    EXPECT_TRUE(s.com_port_refused());
    EXPECT_FALSE(s.com_port_agreed());
    EXPECT_TRUE(queued(s).empty());  // it answered our request: nothing to say
}

TEST(RemoteTelnetTest, DataKeepsEveryByteAndCommandsMayBeCutAnywhere) {
    // Data 55 01 FF 00 with a command, a rate report, an escaped 0xFF, a NOP and a purge report
    // between the bytes.
    const Bytes good = {0x55, IAC, WILL, 3,   IAC, SB,   44,  101, 0x00, 0x00, 0x25, 0x80, IAC, SE,
                        0x01, IAC, IAC,  IAC, 241, 0x00, IAC, SB,  44,   112,  1,    IAC,  SE};
    // The 27 bytes are split at each of the 28 possible places, both ends included, so a cut falls
    // inside every command, between the two bytes of the escaped 0xFF and inside the rate value.
    for (size_t cut = 0; cut <= good.size(); ++cut) {
        telnet::Session s;
        Bytes a(good.begin(), good.begin() + static_cast<long>(cut));
        Bytes b(good.begin() + static_cast<long>(cut), good.end());
        Bytes out = decode(s, a);
        const Bytes rest = decode(s, b);
        out.insert(out.end(), rest.begin(), rest.end());
        EXPECT_EQ(out, (Bytes{0x55, 0x01, 0xFF, 0x00})) << "cut at " << cut;
        EXPECT_EQ(s.baud_reports(), 1u);
        // The rate is four bytes, high byte first: 00 00 25 80 is 0x2580, which is 9600.
        EXPECT_EQ(s.reported_baud(), 9600u);
        EXPECT_EQ(s.purge_reports(), 1u);
    }
}

TEST(RemoteTelnetTest, SubnegotiationsAreBounded) {
    telnet::Session s;
    // Longer than kept: dropped whole, and what follows is data again.
    Bytes in = {IAC, SB, 44, 101};
    // The 200 filler bytes overflow the buffer for a sub-negotiation. The session must still look
    // for IAC SE while it discards them, or the 0x42 after it would be lost too.
    in.insert(in.end(), 200, 0x11);
    in.insert(in.end(), {IAC, SE, 0x42});
    EXPECT_EQ(decode(s, in), (Bytes{0x42}));
    EXPECT_EQ(s.baud_reports(), 0u);
    // A wrong-sized rate report is ignored.
    decode(s, {IAC, SB, 44, 101, 0x00, 0x25, 0x80, IAC, SE});
    // Only three rate bytes came where four are needed. Taking them anyway would give a wrong
    // rate, so the report count does not move.
    EXPECT_EQ(s.baud_reports(), 0u);
    // A sub-negotiation cut off by another command: that command is taken, the data goes on.
    EXPECT_EQ(decode(s, {IAC, SB, 44, 101, 1, IAC, telnet::kWill, 3, 0x43}), (Bytes{0x43}));
    // An escaped 0xFF inside a rate report.
    decode(s, {IAC, SB, 44, 101, 0x00, IAC, IAC, 0x00, 0x00, IAC, SE});
    // The doubled IAC counts as one byte, so the value is 00 FF 00 00 and has the right length of
    // four.
    EXPECT_EQ(s.reported_baud(), 0x00FF0000u);
}

// A sub-negotiation may run as long as the bound; one byte more and the server's stream is lost:
// nothing after it is data or gets an answer, whatever ends the sub-negotiation.
TEST(RemoteTelnetTest, ASubnegotiationPastItsLengthBreaksTheSession) {
    const struct {
        size_t length;
        bool breaks;
    } cases[] = {{telnet::kMaxSubnegotiationLength, false},
                 {telnet::kMaxSubnegotiationLength + 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        telnet::Session s;
        Bytes in = {0x41, IAC, SB};
        in.insert(in.end(), c.length, 0x11);
        in.insert(in.end(), {IAC, SE, 0x42, IAC, DO, 99});
        EXPECT_EQ(decode(s, in), c.breaks ? Bytes{0x41} : (Bytes{0x41, 0x42}));
        EXPECT_EQ(s.broken(), c.breaks);
        EXPECT_EQ(queued(s), c.breaks ? Bytes{} : (Bytes{IAC, WONT, 99}));
        EXPECT_EQ(decode(s, {0x43, IAC, IAC}), c.breaks ? Bytes{} : (Bytes{0x43, 0xFF}));
    }
}

TEST(RemoteTelnetTest, CrNulRuleOutsideBinaryMode) {
    telnet::Session s;  // nothing agreed: not binary either way
    // Outside binary mode a CR is sent as CR NUL, and the NUL is dropped on receipt. The last 0x00
    // follows a line feed, not a CR, and therefore stays as data.
    EXPECT_EQ(decode(s, {0x0D, 0x00, 0x0D, 0x0A, 0x00}), (Bytes{0x0D, 0x0D, 0x0A, 0x00}));
    EXPECT_EQ(decode(s, {0x0D}), (Bytes{0x0D}));
    // The session remembers across calls that the last byte was a CR, so a NUL that opens the next
    // block is still dropped.
    EXPECT_EQ(decode(s, {0x00, 0x07}), (Bytes{0x07}));  // the NUL of a CR cut off
    const Bytes data = {0x0D, 0xFF, 0x01};
    Bytes out(8);
    size_t written = 0;
    // The result counts input bytes taken and written counts output bytes. Here 3 bytes become 5:
    // CR gains a NUL, 0xFF is doubled and 0x01 stays single.
    EXPECT_EQ(s.encode(data, out, written), 3u);
    out.resize(written);
    EXPECT_EQ(out, (Bytes{0x0D, 0x00, 0xFF, 0xFF, 0x01}));
    // In binary mode both ways a CR NUL is two data bytes.
    telnet::Session b;
    b.start();
    // The server's DO 0 and WILL 0 settle the two directions separately; both are needed for the
    // decode and encode checks that follow.
    decode(b, {IAC, DO, 0, IAC, WILL, 0});
    EXPECT_EQ(decode(b, {0x0D, 0x00}), (Bytes{0x0D, 0x00}));
    Bytes out2(8);
    EXPECT_EQ(b.encode(data, out2, written), 3u);
    out2.resize(written);
    // Four bytes this time: in binary mode only the 0xFF is changed.
    EXPECT_EQ(out2, (Bytes{0x0D, 0xFF, 0xFF, 0x01}));
}

TEST(RemoteTelnetTest, EncodeTakesOnlyWholeBytes) {
    telnet::Session s;
    const Bytes data = {0x01, 0xFF, 0x02};
    Bytes out(2);
    size_t written = 0;
    // After 0x01 one place is left, and half of a doubled 0xFF must not be sent. The encoder stops
    // there, and the caller passes the remaining input again with fresh room.
    EXPECT_EQ(s.encode(data, out, written), 1u);  // the 0xFF needs two places
    EXPECT_EQ(written, 1u);
}

TEST(RemoteTelnetTest, RandomInputNeverGrowsAndKeepsBounds) {
    // A fixed seed makes the same 200 inputs on each run, so a failure can be repeated.
    uint32_t x = 12345;
    for (int round = 0; round < 200; ++round) {
        telnet::Session s;
        s.start();
        Bytes in(512);
        for (uint8_t& b : in) {
            // Unsigned arithmetic wraps modulo 2^32, which this generator relies on. The byte is
            // taken from bit 16 upwards because the lowest bits of such a generator repeat after a
            // short period.
            x = x * 1103515245u + 12345u;
            // Many IACs and command bytes.
            const uint8_t r = static_cast<uint8_t>(x >> 16);
            // A quarter of the values become IAC and another quarter land in the command range: r
            // = 69 has remainder 1 modulo 4 and 5 modulo 16, which gives 245. The rest pass
            // through unchanged.
            b = (r % 4 == 0) ? IAC : (r % 4 == 1) ? static_cast<uint8_t>(240 + r % 16) : r;
        }
        // Decoding in place is sound only while the output never gets ahead of the input, which is
        // what the first bound checks.
        const size_t n = s.decode(in);
        EXPECT_LE(n, in.size());
        EXPECT_LE(s.queued().size(), telnet::kQueueSize);
    }
}

// ---- opening ----

// A loopback server run by a test thread: accepts one connection and runs `script` on it.
class FakeServer {
  public:
    // With an empty script no thread is started: the kernel still completes connections up to the
    // backlog, but nobody accepts them. The tests use that with a backlog of 0 to build a host
    // that stays silent.
    explicit FakeServer(std::function<void(int)> script, int backlog = 1) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // Port 0 is left in the address, so the kernel picks a free port. getsockname then tells
        // which one, and parallel test runs do not collide.
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener_, backlog), 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (!script) return;  // listens, never accepts
        thread_ = std::thread([this, script] {
            pollfd p{listener_, POLLIN, 0};
            // The wait is bounded, so the thread ends and join() returns even when the library
            // never connects.
            if (::poll(&p, 1, 3000) != 1) return;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // The connection is closed as soon as the script returns, so a script that wants to
            // keep it open has to wait itself, for example with read_for.
            script(fd);
            ::close(fd);
        });
    }
    ~FakeServer() {
        // The thread uses the listener, so it has to end before the descriptor is closed.
        join();
        ::close(listener_);
    }
    // Waits until the script has ended.
    void join() {
        // A test may call join() early to read what the script recorded; the destructor then finds
        // nothing left to join.
        if (thread_.joinable()) thread_.join();
    }
    uint16_t port() const { return port_; }

  private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Everything the peer sends within `ms`.
Bytes read_for(int fd, int ms) {
    Bytes out;
    // The deadline is fixed once and each poll gets only the time left, so a peer that sends in
    // small pieces cannot stretch the wait. It ends earlier when the peer closes or an error
    // occurs.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
        uint8_t buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// Reads until `tail` has arrived (or 2 s passed); returns everything read.
Bytes read_until(int fd, const Bytes& tail) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
        // The tail is searched for in all that has arrived, since one recv can bring it together
        // with later bytes. Those later bytes are returned as well.
        if (out.size() >= tail.size() &&
            std::search(out.begin(), out.end(), tail.begin(), tail.end()) != out.end())
            break;
        pollfd p{fd, POLLIN, 0};
        // Polling in steps of 50 ms brings the loop back to its deadline check when nothing
        // arrives.
        if (::poll(&p, 1, 50) != 1) continue;
        uint8_t buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

void send_bytes(int fd, const Bytes& b) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test program. A failed ASSERT leaves only this helper, not the script
    // that called it.
    ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}

bool contains(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// A server answers a ComPort command with the command's number plus 100, so 101 confirms command
// 1, the rate. 00 01 C2 00 is 0x1C200, which is 115200.
const Bytes kBaudReply115200 = {IAC, SB, 44, 101, 0x00, 0x01, 0xC2, 0x00, IAC, SE};

class RemoteOpenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "zkic-net-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the string itself, so pattern holds the real path only
        // after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // Each call writes a new file, COM1, COM2 and so on, so several entries in one test do not
    // overwrite each other.
    std::string entry(const std::string& text) {
        const std::filesystem::path p = dir_ / ("COM" + std::to_string(++count_));
        zkic::testing::write_file(p, text);
        return p.string();
    }
    // Returns a handle above zero or an IC_ERR_ code. The cause goes to error as an errno value,
    // which lets the tests tell apart failures that share IC_ERR_PORT.
    int32_t open(const std::string& path, int& error, uint32_t baud = 115200) {
        return zkic::platform::serial_open(path.c_str(), baud, timeouts_, &error);
    }

    std::filesystem::path dir_;
    int count_ = 0;
    zkic::platform::PortTimeouts timeouts_{200, 150, 0, 0, 200};
};

TEST_F(RemoteOpenTest, RegularFilesThatNameNoEndpointAreRefused) {
    // The last text has a good address on its second line: only the first line counts, and an
    // empty one is not skipped.
    const char* texts[] = {"", "hello\n", "tcp://127.0.0.1\n", "\ntcp://127.0.0.1:2000\n"};
    for (const char* text : texts) {
        int error = 0;
        EXPECT_EQ(open(entry(text), error), IC_ERR_PORT) << text;
        EXPECT_EQ(error, EINVAL) << text;
    }
    // A first line longer than the library reads.
    int error = 0;
    EXPECT_EQ(open(entry("tcp://" + std::string(2000, 'a') + ":1\n"), error), IC_ERR_PORT);
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(zkic_open(entry("nothing\n").c_str(), 115200), IC_ERR_PORT);
}

TEST_F(RemoteOpenTest, ARefusedPortFailsAtOnce) {
    // Nothing listens on this port, so the loopback kernel rejects the connection at once and no
    // time limit comes into play.
    const uint16_t port = zkic::testing::free_loopback_port();
    for (const char* scheme : {"tcp", "rfc2217"}) {
        int error = 0;
        const auto start = zkic::testing::clock_now();
        EXPECT_EQ(
            open(entry(std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "\n"), error),
            IC_ERR_PORT);
        EXPECT_EQ(error, ECONNREFUSED);
        EXPECT_LT(zkic::testing::ms_since(start).count(), 100);
    }
}

// A host that never answers the connection (its accept queue is full, so the kernel drops our
// SYNs) costs the connect limit, on the clock seam.
TEST_F(RemoteOpenTest, ASilentHostFailsAfterTheConnectLimit) {
    // A backlog of 0 still lets Linux queue one connection, so a single filler is enough to make
    // the queue full.
    FakeServer full(nullptr, 0);
    // Fills the queue of the listener that never accepts.
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(full.port());
    // This succeeds although nobody accepts, because the kernel finishes the handshake by itself.
    // The connection must stay open during the measurement to hold its place in the queue.
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int error = 0;
    const auto start = zkic::testing::clock_now();
    EXPECT_EQ(open(entry("tcp://127.0.0.1:" + std::to_string(full.port()) + "\n"), error),
              IC_ERR_PORT);
    const auto took = zkic::testing::ms_since(start).count();
    EXPECT_EQ(error, ETIMEDOUT);
    // The lower bound shows that the library really waited for the limit, the upper one that it
    // did not start a second full wait or add long pauses of its own.
    EXPECT_GE(took, zkic::platform::kConnectMs);
    EXPECT_LT(took, zkic::platform::kConnectMs + 500);
    ::close(filler);
}

TEST_F(RemoteOpenTest, AServerThatSaysNothingFailsAfterTheNegotiationLimit) {
    // The script reads without answering and holds the connection open meanwhile, so that the open
    // ends by its own limit and not because the peer closed.
    FakeServer server([](int fd) { read_for(fd, 300); });
    int error = 0;
    const auto start = zkic::testing::clock_now();
    EXPECT_EQ(open(entry("rfc2217://127.0.0.1:" + std::to_string(server.port())), error),
              IC_ERR_PORT);
    EXPECT_EQ(error, ETIMEDOUT);
    EXPECT_GE(zkic::testing::ms_since(start).count(), zkic::platform::kNegotiateMs);
}

TEST_F(RemoteOpenTest, AServerWithoutTheComPortOptionIsRefused) {
    // The script runs in another thread and needs real time to answer. RealTime makes the
    // library's waits last as long as they say, so they do not run out before the answer arrives.
    zkic::testing::RealTime real_time;
    FakeServer server([](int fd) {
        // Waits for the library's offer first, so that the DONT 44 is the answer to it.
        read_until(fd, {IAC, WILL, 44});
        send_bytes(fd, {IAC, DONT, 44, IAC, WONT, 0});
        read_for(fd, 200);
    });
    int error = 0;
    EXPECT_EQ(open(entry("rfc2217://127.0.0.1:" + std::to_string(server.port())), error),
              IC_ERR_PORT);
    EXPECT_EQ(error, EPROTONOSUPPORT);
}

TEST_F(RemoteOpenTest, AServerThatClosesWhileOpeningIsNoPort) {
    zkic::testing::RealTime real_time;
    FakeServer server([](int fd) {
        // The text is ordinary data, not a telnet answer, and the connection closes right after
        // it. The library must report the close and not wait out the negotiation limit.
        send_bytes(fd, {'P', 'o', 'r', 't', ' ', 'i', 'n', ' ', 'u', 's', 'e', '\r', '\n'});
    });
    int error = 0;
    EXPECT_EQ(open(entry("rfc2217://127.0.0.1:" + std::to_string(server.port())), error),
              IC_ERR_PORT);
    EXPECT_EQ(error, ECONNRESET);
}

TEST_F(RemoteOpenTest, AServerThatConfirmsAnotherRateIsRefused) {
    zkic::testing::RealTime real_time;
    FakeServer server([](int fd) {
        read_until(fd, {IAC, WILL, 44});
        send_bytes(fd, {IAC, DO, 44});
        // The purge command ends the line set-up, so by now the rate has been requested and the
        // report below counts as its confirmation.
        read_until(fd, {IAC, SB, 44, 12, 3, IAC, SE});
        send_bytes(fd, {IAC, SB, 44, 101, 0x00, 0x00, 0x25, 0x80, IAC, SE});
        read_for(fd, 200);
    });
    int error = 0;
    EXPECT_EQ(open(entry("rfc2217://127.0.0.1:" + std::to_string(server.port())), error),
              IC_ERR_PORT);
    // The server reported 0x2580, or 9600, where 115200 was asked for. A handle at the wrong rate
    // would only produce garbled replies later, so the open itself fails.
    EXPECT_EQ(error, ERANGE);
}

// The whole conversation with a server that throws every kind of command in between, and what
// the library sends: the line set-up, the purge before the request, the request with its 0xFF
// doubled, and the answers (Echo refused once, an unknown option refused a bounded number of
// times).
TEST_F(RemoteOpenTest, AHostileButWorkingServerGivesTheRightReply) {
    zkic::testing::RealTime real_time;
    Bytes setup, request;
    // A reply frame 55 00 00 02 FF 0D BCC, sent with commands between all its bytes.
    const Bytes data = {0x55, 0x00, 0x00, 0x02, 0xFF, 0x0D};
    uint8_t bcc = 0;
    for (uint8_t b : data)
        bcc ^= b;
    FakeServer server([&](int fd) {
        send_bytes(
            fd, {IAC, WILL, 3, IAC, WILL, telnet::kOptEcho, IAC, DO, 44, IAC, DO, 0, IAC, WILL, 0});
        setup = read_until(fd, {IAC, SB, 44, 12, 3, IAC, SE});
        send_bytes(fd, {IAC, SB, 44, 112, 3, IAC, SE});
        send_bytes(fd, kBaudReply115200);
        request = read_until(fd, {0x12, 0xFF, 0xFF, 0x34});
        Bytes reply;
        for (uint8_t b : data) {
            reply.insert(reply.end(), {IAC, DO, 99, IAC, 241, IAC, SB, 44, 107, 0, IAC, SE});
            reply.push_back(b);
            if (b == IAC) reply.push_back(IAC);
        }
        for (int i = 0; i < 20; ++i)
            reply.insert(reply.end(), {IAC, DO, 99});
        reply.push_back(bcc);
        send_bytes(fd, reply);
        Bytes more = read_for(fd, 300);
        request.insert(request.end(), more.begin(), more.end());
    });
    int error = 0;
    const int32_t h = open(entry("rfc2217://127.0.0.1:" + std::to_string(server.port())), error);
    ASSERT_GT(h, 0) << error;
    const Bytes frame = {0xAA, 0x01, 0x00, 0x02, 0x12, 0xFF, 0x34};
    Bytes framed = frame;
    uint8_t req_bcc = 0;
    for (uint8_t b : frame)
        req_bcc ^= b;
    framed.push_back(req_bcc);
    ASSERT_EQ(zkic::link::send_frame(h, framed), 0);
    std::array<uint8_t, 64> reply{};
    ASSERT_EQ(zkic::link::recv_frame(h, reply), 0);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6), data);
    EXPECT_EQ(reply[6], bcc);
    EXPECT_TRUE(zkic::platform::channel_close(h));
    server.join();
    // What the library said.
    EXPECT_TRUE(contains(setup, {IAC, DONT, telnet::kOptEcho}));
    EXPECT_TRUE(contains(setup, {IAC, DO, 3}));
    EXPECT_TRUE(contains(setup, {IAC, SB, 44, 1, 0x00, 0x01, 0xC2, 0x00, IAC, SE}));
    EXPECT_TRUE(contains(setup, {IAC, SB, 44, 2, 8, IAC, SE}));
    EXPECT_TRUE(contains(setup, {IAC, SB, 44, 3, 1, IAC, SE}));
    EXPECT_TRUE(contains(setup, {IAC, SB, 44, 4, 1, IAC, SE}));
    EXPECT_TRUE(contains(setup, {IAC, SB, 44, 5, 1, IAC, SE}));
    Bytes purge_then_frame = {IAC,  SB,   44,   12,   1,    IAC,  SE,   0xAA,
                              0x01, 0x00, 0x02, 0x12, 0xFF, 0xFF, 0x34, req_bcc};
    EXPECT_TRUE(contains(request, purge_then_frame));
    size_t refusals = 0;
    const Bytes wont99 = {IAC, WONT, 99};
    for (auto it = request.begin();
         (it = std::search(it, request.end(), wont99.begin(), wont99.end())) != request.end(); ++it)
        ++refusals;
    EXPECT_LE(refusals, telnet::kMaxAnswersPerOption);
    EXPECT_GE(refusals, 1u);
}

// The server's side of an RFC 2217 set-up: agrees to the option and binary mode, then confirms
// 115200 once the line set-up (ending with the purge of both buffers) has come.
void agree_to_the_line(int fd) {
    read_until(fd, {IAC, WILL, 44});
    send_bytes(fd, {IAC, DO, 44, IAC, DO, 0, IAC, WILL, 0});
    read_until(fd, {IAC, SB, 44, 12, 3, IAC, SE});
    send_bytes(fd, kBaudReply115200);
}

// Sends `head`, then `body` again and again as fast as the peer takes it, until the peer goes
// away or `cap` has passed (a library that never ends its wait is seen by the cap).
void flood(int fd, const Bytes& head, const Bytes& body, std::chrono::milliseconds cap) {
    send_bytes(fd, head);
    Bytes chunk;
    while (chunk.size() < 16384)
        chunk.insert(chunk.end(), body.begin(), body.end());
    const auto end = std::chrono::steady_clock::now() + cap;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        if (p.revents & (POLLERR | POLLHUP)) return;
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return;
    }
}

int64_t real_ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

int64_t thread_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A server that sends telnet commands without end, while the port is opened and while a reply
// is awaited: each wait ends by its own limit with the time-out status, asleep for most of it
// (poll reports a socket with data at once, deadline or not, so a loop that looks at the clock
// only inside poll never ends while the server sends).
struct Flood {
    const char* name;
    Bytes head, body;
};
const Flood kFloods[] = {
    {"NopAfterNop", {}, {IAC, 241}},
    {"SubnegotiationWithoutItsEnd", {IAC, SB, 44, 101}, {0x11, 0x22, 0x33, 0x44}},
};
// Where the flood meets the library: the open's negotiation, a reply awaited, a rate change
// awaiting its confirmation. One case each, so that each waits out one limit.
enum class FloodPhase { Opening, ReplyAwaited, RateChange };

class RemoteFloodTest : public RemoteOpenTest,
                        public ::testing::WithParamInterface<std::tuple<int, FloodPhase>> {};

TEST_P(RemoteFloodTest, EndsTheWaitByItsLimitAsleep) {
    zkic::testing::RealTime real_time;
    const Flood& f = kFloods[std::get<0>(GetParam())];
    const FloodPhase phase = std::get<1>(GetParam());
    constexpr auto kCap = std::chrono::seconds(6);
    // Real time on a busy machine may run a little over a limit; a flood held for its whole
    // length would take kCap.
    constexpr int64_t kMarginMs = 1500, kCpuMs = 300;
    FakeServer server([&](int fd) {
        if (phase != FloodPhase::Opening) agree_to_the_line(fd);
        if (phase == FloodPhase::ReplyAwaited) read_until(fd, {0xAA, 0x00, 0x00, 0x00, 0xAA});
        flood(fd, f.head, f.body, kCap);
    });
    int error = 0;
    const std::string path = entry("rfc2217://127.0.0.1:" + std::to_string(server.port()));
    if (phase == FloodPhase::Opening) {
        const auto start = std::chrono::steady_clock::now();
        const int64_t cpu = thread_cpu_ms();
        EXPECT_EQ(open(path, error), IC_ERR_PORT);
        EXPECT_EQ(error, ETIMEDOUT);
        EXPECT_LT(real_ms_since(start), zkic::platform::kNegotiateMs + kMarginMs);
        EXPECT_LT(thread_cpu_ms() - cpu, kCpuMs);
        return;
    }
    const int32_t h = open(path, error);
    ASSERT_GT(h, 0) << error;
    const auto start = std::chrono::steady_clock::now();
    const int64_t cpu = thread_cpu_ms();
    if (phase == FloodPhase::ReplyAwaited) {
        ASSERT_EQ(zkic::link::send_frame(h, Bytes{0xAA, 0x00, 0x00, 0x00, 0xAA}), 0);
        std::array<uint8_t, 16> reply{};
        EXPECT_EQ(zkic::link::recv_frame(h, reply), IC_ERR_TIMEOUT);
        EXPECT_LT(real_ms_since(start), zkic::link::kFirstByteMs + kMarginMs);
    } else {
        // A rate change waits for its confirmation in vain.
        EXPECT_FALSE(zkic::link::set_host_rate(h, 19200));
        EXPECT_LT(real_ms_since(start), zkic::platform::kNegotiateMs + kMarginMs);
    }
    EXPECT_LT(thread_cpu_ms() - cpu, kCpuMs);
    EXPECT_TRUE(zkic::platform::channel_close(h));
}

std::string flood_case_name(const ::testing::TestParamInfo<std::tuple<int, FloodPhase>>& info) {
    static const char* const phases[] = {"Opening", "ReplyAwaited", "RateChange"};
    return std::string(kFloods[std::get<0>(info.param)].name) + "_" +
           phases[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Floods, RemoteFloodTest,
                         ::testing::Combine(::testing::Values(0, 1),
                                            ::testing::Values(FloodPhase::Opening,
                                                              FloodPhase::ReplyAwaited,
                                                              FloodPhase::RateChange)),
                         flood_case_name);

TEST_F(RemoteOpenTest, AClosedConnectionFailsReadsAndWritesAtOnce) {
    zkic::testing::RealTime real_time;
    std::atomic<bool> close_now{false};
    FakeServer server([&](int fd) {
        while (!close_now)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::shutdown(fd, SHUT_RDWR);
    });
    int error = 0;
    const int32_t h = open(entry("tcp://127.0.0.1:" + std::to_string(server.port())), error);
    ASSERT_GT(h, 0);
    close_now = true;
    std::array<uint8_t, 16> reply{};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zkic::link::recv_frame(h, reply), IC_ERR_READ);
    EXPECT_EQ(zkic::link::send_frame(h, Bytes{0xAA, 0x00, 0x00, 0x00, 0xAA}), IC_ERR_WRITE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_TRUE(zkic::platform::channel_close(h));
    EXPECT_FALSE(zkic::platform::find_channel(h));
}

// A server that shuts only its sending side and reads on (a half-close) has ended the line for
// us as surely as one that closes: no reply can come any more. A receive under way ends at once
// with IC_ERR_READ; once the end is seen nothing more is sent, so the next exchange fails at its
// send with IC_ERR_WRITE and the server gets no request whose reply could never come back (a
// local reader unplugged between two exchanges fails the next write the same way).
TEST_F(RemoteOpenTest, AHalfClosedServerEndsTheLineLikeAClosedOne) {
    zkic::testing::RealTime real_time;
    const Bytes request = {0xAA, 0x00, 0x00, 0x00, 0xAA};
    for (const char* scheme : {"tcp", "rfc2217"}) {
        for (const bool mid_reply : {false, true}) {
            SCOPED_TRACE(std::string(scheme) + (mid_reply ? ", mid-reply" : ", between exchanges"));
            std::atomic<bool> shut{false}, done{false};
            Bytes after_shut;
            FakeServer server([&](int fd) {
                if (std::string(scheme) == "rfc2217") agree_to_the_line(fd);
                // Between exchanges: at once. Mid-reply: after the request and a reply's start.
                if (mid_reply) {
                    read_until(fd, request);
                    send_bytes(fd, {0x55, 0x00});
                }
                ::shutdown(fd, SHUT_WR);
                shut = true;
                while (!done) {
                    const Bytes b = read_for(fd, 20);
                    after_shut.insert(after_shut.end(), b.begin(), b.end());
                }
            });
            int error = 0;
            const int32_t h =
                open(entry(std::string(scheme) + "://127.0.0.1:" + std::to_string(server.port())),
                     error);
            if (h <= 0) {
                ADD_FAILURE() << "no port: " << error;
                done = true;
                continue;
            }
            std::array<uint8_t, 16> reply{};
            const auto start = std::chrono::steady_clock::now();
            if (mid_reply) {
                EXPECT_EQ(zkic::link::send_frame(h, request), 0);
                EXPECT_EQ(zkic::link::recv_frame(h, reply), IC_ERR_READ);
            } else {
                while (!shut)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the FIN's way
            }
            EXPECT_EQ(zkic::link::send_frame(h, request), IC_ERR_WRITE);
            EXPECT_EQ(zkic::link::recv_frame(h, reply), IC_ERR_READ);
            EXPECT_LT(real_ms_since(start), 500);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            done = true;
            server.join();
            EXPECT_TRUE(after_shut.empty()) << after_shut.size() << " bytes sent after the end";
            EXPECT_TRUE(zkic::platform::channel_close(h));
        }
    }
}

TEST_F(RemoteOpenTest, AnEntryIsHeldWhileOpen) {
    zkic::testing::RealTime real_time;
    FakeServer server([](int fd) { read_for(fd, 300); });
    const std::string path = entry("tcp://127.0.0.1:" + std::to_string(server.port()) + "\n");
    int error = 0;
    const int32_t h = open(path, error);
    ASSERT_GT(h, 0);
    // These two constants are reserved handle values, so a network port must not be given either
    // of them.
    EXPECT_NE(h, ICDEV_LPT_NIBBLE);
    EXPECT_NE(h, ICDEV_LPT_BYTE);
    // The entry file's path is what is held: a second open is turned away as busy, through the
    // internal call and the public one alike.
    EXPECT_EQ(open(path, error), IC_ERR_PORT_BUSY);
    EXPECT_EQ(zkic_open(path.c_str(), 115200), IC_ERR_PORT_BUSY);
    EXPECT_EQ(ic_exit(h), 0);
    // The first ic_exit gave the handle back, so a second one finds no port behind it and reports
    // that.
    EXPECT_EQ(ic_exit(h), IC_ERR_PORT);
}

// A name goes through the resolver, and every address it gives is tried: "localhost" may give
// ::1 first, where nothing listens, then 127.0.0.1.
TEST_F(RemoteOpenTest, AHostNameIsResolvedAndEachAddressTried) {
    zkic::testing::RealTime real_time;
    FakeServer server([](int fd) { read_for(fd, 300); });
    int error = 0;
    const int32_t h = open(entry("tcp://localhost:" + std::to_string(server.port())), error);
    ASSERT_GT(h, 0) << error;
    EXPECT_TRUE(zkic::platform::channel_close(h));
}

// Sockets of this process that listen, from /proc.
std::vector<std::string> listening_sockets() {
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // The first line of each table holds the column titles.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            // The columns before the inode are read only to get past them; the inode is the tenth
            // field.
            f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
                inode;
            // State 0A is LISTEN. The inode is put into the form that the links in /proc/self/fd
            // have, so that the two can be compared as text.
            if (state == "0A") inodes.push_back("socket:[" + inode + "]");
        }
    }
    std::vector<std::string> ours;
    // The tables cover the whole network namespace, so they are matched with this process's own
    // descriptors to leave other programs out.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        // A descriptor can be gone by the time its link is read, the one used for the directory
        // walk for example; such an entry is passed over.
        if (!ec && std::find(inodes.begin(), inodes.end(), target) != inodes.end())
            ours.push_back(target);
    }
    return ours;
}

TEST_F(RemoteOpenTest, TheLibraryListensOnNothing) {
    zkic::testing::RealTime real_time;
    std::atomic<bool> done{false};
    std::atomic<int> peer{-1};
    // The fake server's listener is closed before we look: only the library's sockets remain.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread acceptor([&] {
        peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        done = true;
    });
    int error = 0;
    const int32_t h = open(entry("tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port))), error);
    acceptor.join();
    ASSERT_GT(h, 0);
    EXPECT_TRUE(listening_sockets().empty());
    EXPECT_TRUE(zkic::platform::channel_close(h));
    if (peer >= 0) ::close(peer);
}

}  // namespace

namespace {

// Discovery over a table with dead remote entries: a refused one costs nothing, a silent one
// the connect limit, and the reader behind them is found.
class RemoteDiscoveryTest : public EmulatorTest {};

TEST_F(RemoteDiscoveryTest, DeadRemoteEntriesKeepTheScanShort) {
    FakeServer silent(nullptr, 0);
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(silent.port());
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const uint16_t refused = zkic::testing::free_loopback_port();
    zkic::testing::write_file(port_dir() / "COM3",
                              "rfc2217://127.0.0.1:" + std::to_string(refused) + "\n");
    zkic::testing::write_file(port_dir() / "COM4",
                              "tcp://127.0.0.1:" + std::to_string(silent.port()) + "\n");
    add_reader(5);
    const auto start = zkic::testing::clock_now();
    const int32_t h = ic_init(2, 115200);
    const auto took = zkic::testing::ms_since(start).count();
    ASSERT_GT(h, 0);
    EXPECT_LT(took, zkic::platform::kConnectMs + 500);
    char report[8192] = {};
    ASSERT_GT(zkic_discovery_report(report, sizeof report), 0);
    const std::string text = report;
    EXPECT_NE(text.find("connection refused by 127.0.0.1:" + std::to_string(refused)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("timed out"), std::string::npos) << text;
    EXPECT_EQ(ic_exit(h), 0);
    ::close(filler);
}

}  // namespace
