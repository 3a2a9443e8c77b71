// The frame transport and the serial channel, against the emulated reader on a real pty. The
// time limits run on the test clock's virtual time (tests/test_clock.h), except in the tests
// named RealTime.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "emu/pty_port.h"
#include "link/frame.h"
#include "link/serial.h"
#include "link/transport.h"
#include "platform/channel.h"
#include "platform/serial_port.h"
#include "reader/services.h"
#include "tests/emu_fixture.h"
#include "tests/test_clock.h"
#include "zkic.h"

namespace {

using namespace std::chrono_literals;
using zkic::emu::Fault;
using Kind = zkic::emu::Fault::Kind;
using zkic::link::Receive;

using Ms = std::chrono::milliseconds;

// The time since `t0` on the clock the library waits on.
Ms elapsed_since(zkic::platform::TimePoint t0) {
    return zkic::testing::ms_since(t0);
}

// A status request (0xB9) as the library sends it.
const std::vector<uint8_t> kStatusRequest = {0xAA, 0xB9, 0x00, 0x05, 0x80,
                                             0x00, 0x00, 0x00, 0x00, 0x96};

class LinkTest : public EmulatorTest {
  protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        port_ = &add_reader(1);
        icdev_ = zkic::link::open_port(0, 115200);
        ASSERT_GT(icdev_, 0);
    }
    void TearDown() override {
        if (icdev_ > 0) zkic::link::close_port(icdev_);
        EmulatorTest::TearDown();
    }

    // Sends `request` and receives into a buffer of `capacity` bytes followed by guard bytes.
    int16_t round_trip(const std::vector<uint8_t>& request, size_t capacity = 64,
                       zkic::link::Receive receive = zkic::link::Receive::Standard) {
        buffer_.assign(capacity + kGuard, kGuardByte);
        if (int16_t s = zkic::link::send_frame(icdev_, request); s != 0) return s;
        auto reply = std::span(buffer_).first(capacity);
        switch (receive) {
            case zkic::link::Receive::Long:
                return zkic::link::recv_frame_long(icdev_, reply);
            case zkic::link::Receive::Block:
                return zkic::link::recv_frame_block(icdev_, reply);
            default:
                return zkic::link::recv_frame(icdev_, reply);
        }
    }
    bool guard_intact(size_t capacity) const {
        for (size_t i = capacity; i < buffer_.size(); ++i)
            if (buffer_[i] != kGuardByte) return false;
        return true;
    }

    static constexpr size_t kGuard = 64;
    static constexpr uint8_t kGuardByte = 0xE7;
    zkic::emu::PtyPort* port_ = nullptr;
    int32_t icdev_ = 0;
    std::vector<uint8_t> buffer_;
};

TEST_F(LinkTest, StatusFrameGoesOutAsBuiltAndItsReplyIsChecked) {
    ASSERT_EQ(round_trip(kStatusRequest), 0);
    EXPECT_EQ(buffer_[0], 0x55);
    EXPECT_EQ(buffer_[1], 0x00);
    EXPECT_EQ(zkic::link::check_reply(std::span(buffer_).first(64)), 0);
    ASSERT_TRUE(port_->wait_for_frames(1, 1000ms));
    auto log = port_->log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].frame.bytes, kStatusRequest);
    EXPECT_TRUE(log[0].rate_matched);
}

TEST_F(LinkTest, ReplyWithoutDataIsAccepted) {
    // Power-on answers 0x55 0x00 0x00 0x00 0x55.
    ASSERT_EQ(zkic::reader::turn_on(icdev_), 0);
    ASSERT_EQ(round_trip({0xAA, 0xB2, 0x00, 0x05, 0x80, 0x00, 0x00, 0x00, 0x00, 0x9D}), 0);
    EXPECT_EQ(std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + 5),
              (std::vector<uint8_t>{0x55, 0x00, 0x00, 0x00, 0x55}));
}

TEST_F(LinkTest, ReplyOfMoreThan255DataBytesIsReadInFull) {
    // Read 300 bytes of reader memory from address 0.
    zkic::link::Request<7> req(0xB7, {0x80, 0x00, 0x00, 0x00, 0x00, 0x01, 0x2C});
    std::vector<uint8_t> request(req.view().begin(), req.view().end());
    ASSERT_EQ(round_trip(request, 305), 0);
    EXPECT_EQ(zkic::link::announced_length(buffer_), 300u);
    EXPECT_EQ(zkic::link::check_reply(std::span(buffer_).first(305)), 0);
    EXPECT_TRUE(guard_intact(305));
}

struct FaultCase {
    const char* name;
    Fault fault;
    int16_t expected;
    Ms at_least;
    Ms at_most;
    zkic::link::Receive receive = zkic::link::Receive::Standard;
};
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class LinkFaultTest : public LinkTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(LinkFaultTest, FaultGivesItsCodeInTime) {
    const FaultCase& c = GetParam();
    port_->set_fault(c.fault);
    auto t0 = zkic::platform::now();
    EXPECT_EQ(round_trip(kStatusRequest, 64, c.receive), c.expected);
    Ms took = elapsed_since(t0);
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
    EXPECT_TRUE(guard_intact(64));
}

// The 200 ms limit for each byte after the first on the real clock (the first-byte limits of
// 2000 and 8000 ms are waited out in real time by the benchmarks BM_FirstByteTimeoutIdleCpu and
// BM_LongFirstByteTimeout).
TEST_F(LinkTest, RealTimeNextByteLimit) {
    zkic::testing::RealTime real_time;
    port_->set_fault({Kind::CutAfter, 2});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(round_trip(kStatusRequest), IC_ERR_TIMEOUT);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 700ms);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LinkFaultTest,
    ::testing::Values(
        // Anything but 0x55 first ends the receive at once, even when 0x55 follows.
        FaultCase{"WrongStart", {Kind::WrongStart, 0x54}, IC_ERR_FRAME, 0ms, 150ms},
        FaultCase{"FlippedBit", {Kind::FlipBcc, 0x10}, IC_ERR_BCC, 0ms, 150ms},
        // A reader that stops after byte 2 is given 200 ms for the next byte.
        FaultCase{"StopsAfterTwoBytes", {Kind::CutAfter, 2}, IC_ERR_TIMEOUT, 190ms, 600ms},
        // Unplugged in the middle of the reply: the hang-up ends the receive at once.
        FaultCase{"UnpluggedMidReply", {Kind::Unplug, 3}, IC_ERR_READ, 0ms, 150ms},
        // A header announcing more than the buffer holds ends the receive before any data.
        FaultCase{"AnnouncesTooMuch", {Kind::OverLong, 65535}, IC_ERR_LENGTH, 0ms, 150ms},
        FaultCase{"SlowButWithinLimit", {Kind::DelayBetween, 120}, 0, 400ms, 1500ms},
        FaultCase{"TooSlowBetweenBytes", {Kind::DelayBetween, 320}, IC_ERR_TIMEOUT, 190ms, 1000ms},
        FaultCase{"FirstByteLateButInTime", {Kind::DelayFirst, 1500}, 0, 1400ms, 1900ms},
        FaultCase{"NoReply", {Kind::NoReply, 0}, IC_ERR_TIMEOUT, 1990ms, 2400ms},
        // The long receive waits 8000 ms for the first byte.
        FaultCase{"LongFirstByteAfterThreeSeconds",
                  {Kind::DelayFirst, 3000},
                  0,
                  2900ms,
                  3500ms,
                  Receive::Long},
        // The block receive is bounded by the port's read time-outs alone (115200 baud: 150 ms
        // a byte in total, 200 ms between bytes).
        FaultCase{"BlockWholeReply", {Kind::None, 0}, 0, 0ms, 150ms, Receive::Block},
        FaultCase{"BlockNoReply", {Kind::NoReply, 0}, IC_ERR_TIMEOUT, 590ms, 900ms, Receive::Block},
        FaultCase{"BlockStopsAfterTwoBytes",
                  {Kind::CutAfter, 2},
                  IC_ERR_TIMEOUT,
                  190ms,
                  500ms,
                  Receive::Block},
        FaultCase{
            "BlockWrongStart", {Kind::WrongStart, 0x54}, IC_ERR_FRAME, 0ms, 150ms, Receive::Block},
        FaultCase{"BlockFlippedBit", {Kind::FlipBcc, 0x10}, IC_ERR_BCC, 0ms, 150ms, Receive::Block},
        FaultCase{"BlockAnnouncesTooMuch",
                  {Kind::OverLong, 65535},
                  IC_ERR_LENGTH,
                  0ms,
                  150ms,
                  Receive::Block},
        FaultCase{"BlockUnplugged", {Kind::Unplug, 3}, IC_ERR_READ, 0ms, 150ms, Receive::Block}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, FlippedBitLeavesTheReceivedBytesInTheBuffer) {
    port_->set_fault({Kind::FlipBcc, 0x01});
    ASSERT_EQ(round_trip(kStatusRequest), IC_ERR_BCC);
    EXPECT_EQ(buffer_[0], 0x55);
    EXPECT_EQ(zkic::link::announced_length(buffer_), 1u);
}

TEST_F(LinkTest, GarbageAndEndlessBytesNeverOverrunTheBuffer) {
    // An over-long reply into a buffer that is large enough to take the header only.
    port_->set_fault({Kind::OverLong, 300});
    EXPECT_EQ(round_trip(kStatusRequest, 8), IC_ERR_LENGTH);
    EXPECT_TRUE(guard_intact(8));
    // The next exchange purges what is left and works.
    port_->clear_faults();
    EXPECT_EQ(round_trip(kStatusRequest), 0);
}

// A port whose far end is the test itself: whatever bytes a case writes are the reply.
class HostileReplyTest : public EmulatorTest {
  protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        int slave = -1;
        char name[64];
        ASSERT_EQ(::openpty(&master_, &slave, name, nullptr, nullptr), 0);
        slave_ = slave;  // kept open: the host closing its end must not hang the pty up
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        std::filesystem::create_symlink(name, port_dir() / "COM1");
        icdev_ = zkic::link::open_port(0, 115200);
        ASSERT_GT(icdev_, 0);
    }
    void TearDown() override {
        if (icdev_ > 0) zkic::link::close_port(icdev_);
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
        EmulatorTest::TearDown();
    }

    // Sends a request, then writes `reply` to the port (`endless`: repeated until the pty takes
    // no more) and receives into `capacity` bytes followed by guard bytes.
    int16_t answer(const std::vector<uint8_t>& reply, bool endless, size_t capacity) {
        buffer_.assign(capacity + 64, 0xE7);
        if (int16_t s = zkic::link::send_frame(icdev_, kStatusRequest); s != 0) return s;
        uint8_t request[16];
        while (::read(master_, request, sizeof request) > 0) {
        }
        size_t written = 0;
        do {
            ssize_t n = ::write(master_, reply.data(), reply.size());
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        } while (endless && written < (1u << 20));
        return zkic::link::recv_frame(icdev_, std::span(buffer_).first(capacity));
    }
    bool guard_intact(size_t capacity) const {
        return std::all_of(buffer_.begin() + static_cast<std::ptrdiff_t>(capacity), buffer_.end(),
                           [](uint8_t b) { return b == 0xE7; });
    }

    int master_ = -1;
    int slave_ = -1;
    int32_t icdev_ = 0;
    std::vector<uint8_t> buffer_;
};

TEST_F(HostileReplyTest, BadRepliesNeverWritePastTheBuffer) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool endless;
        int16_t expected;
    };
    std::vector<Case> cases = {
        {"announces 65535", {0x55, 0x00, 0xFF, 0xFF}, true, IC_ERR_LENGTH},
        {"endless 0x55", {0x55}, true, IC_ERR_LENGTH},  // announces 0x5555
        {"endless data after a fitting header", {0x55, 0x00, 0x00, 0x3B, 0x00}, true, IC_ERR_BCC},
        {"endless noise", {0x00, 0x55, 0xAA}, true, IC_ERR_FRAME},
        {"header only", {0x55, 0x00}, false, IC_ERR_TIMEOUT},
    };
    // Garbage behind a valid start byte, from a fixed seed.
    std::mt19937 random(2024);
    for (int i = 0; i < 8; ++i) {
        std::vector<uint8_t> garbage(512);
        for (uint8_t& b : garbage)
            b = static_cast<uint8_t>(random());
        garbage[0] = 0x55;
        cases.push_back({"garbage", garbage, true, 1});  // any status
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The garbage also meets a buffer that holds no more than an empty reply.
        for (size_t capacity : {size_t{64}, size_t{5}}) {
            auto t0 = zkic::platform::now();
            int16_t s = answer(c.bytes, c.endless, capacity);
            if (c.expected != 1)
                EXPECT_EQ(s, c.expected);
            else
                EXPECT_TRUE(s == 0 || s == IC_ERR_BCC || s == IC_ERR_LENGTH) << s;
            EXPECT_LT(elapsed_since(t0), 500ms);
            EXPECT_TRUE(guard_intact(capacity)) << capacity;
            if (c.expected != 1) break;
        }
    }
}

TEST_F(LinkTest, ReplyStatusRuleTurnsStatusIntoNegativeResult) {
    port_->set_fault({Kind::ForceStatus, 0x83});
    std::array<uint8_t, 16> reply{};
    EXPECT_EQ(zkic::link::exchange(icdev_, kStatusRequest, reply), -131);
    port_->set_fault({Kind::ForceStatus, 0xFF});
    EXPECT_EQ(zkic::link::exchange(icdev_, kStatusRequest, reply), -255);
}

TEST_F(LinkTest, EmptySendWritesNothing) {
    EXPECT_EQ(zkic::link::send_frame(icdev_, {}), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(port_->log().empty());
}

// An exchange's own read time-outs let a slow reader answer that one exchange; the next one has
// the port's limits again.
TEST_F(LinkTest, WidenedReadTimeoutsLetASlowReaderAnswer) {
    const zkic::link::ReadTimeouts wide{2500, 2500};
    // Over the 2000 ms first-byte and 200 ms per-byte limits, within the exchange's time-outs.
    port_->set_fault({Kind::DelayFirst, 2200});
    port_->set_fault({Kind::DelayBetween, 250});
    std::array<uint8_t, 16> reply{};
    EXPECT_EQ(zkic::link::exchange(icdev_, kStatusRequest, reply, wide), 0);
    port_->set_fault({Kind::DelayBetween, 250});
    EXPECT_EQ(round_trip(kStatusRequest), IC_ERR_TIMEOUT);
}

TEST_F(LinkTest, HandlesThatAreNoOpenPortAreNeverReadOrWritten) {
    // A closed handle, and a descriptor the library did not open with a reply waiting in it.
    ASSERT_EQ(zkic::link::close_port(icdev_), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
    const uint8_t waiting[] = {0x55, 0x00, 0x00, 0x00, 0x55};
    ASSERT_EQ(::write(pipe_fds[1], waiting, sizeof waiting), 5);
    std::array<uint8_t, 16> reply{};
    for (int32_t handle : {icdev_, pipe_fds[0]}) {
        EXPECT_EQ(zkic::link::recv_frame(handle, reply), IC_ERR_READ) << handle;
        EXPECT_EQ(zkic::link::recv_frame_block(handle, reply), IC_ERR_READ) << handle;
        EXPECT_EQ(zkic::link::send_frame(handle, kStatusRequest), IC_ERR_WRITE) << handle;
        EXPECT_EQ(zkic::link::send_frame(handle, {}), 0) << handle;
    }
    uint8_t left[8];
    EXPECT_EQ(::read(pipe_fds[0], left, sizeof left), 5);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    icdev_ = 0;
}

TEST_F(LinkTest, CloseRestoresTheTerminalSettings) {
    ASSERT_EQ(zkic::link::close_port(icdev_), 0);
    icdev_ = 0;
    // Another program's settings on the same port: 2400 baud, canonical input with echo.
    zkic::emu::testing::RawPort other(port_dir() / "COM1", B2400);
    ASSERT_TRUE(other.ok());
    termios before{};
    ASSERT_EQ(::tcgetattr(other.fd(), &before), 0);
    before.c_lflag |= ICANON | ECHO;
    before.c_iflag |= ICRNL;
    ASSERT_EQ(::tcsetattr(other.fd(), TCSANOW, &before), 0);
    ASSERT_EQ(::tcgetattr(other.fd(), &before), 0);

    int32_t h = zkic::link::open_port(0, 115200);
    ASSERT_GT(h, 0);
    termios during{};
    ASSERT_EQ(::tcgetattr(other.fd(), &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(zkic::platform::channel_rate(h), 115200u);
    ASSERT_EQ(zkic::link::close_port(h), 0);

    termios after{};
    ASSERT_EQ(::tcgetattr(other.fd(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(::cfgetospeed(&after), static_cast<speed_t>(B2400));
}

TEST_F(LinkTest, UnpluggedPortFailsWritesAndReads) {
    port_->unplug();
    std::array<uint8_t, 16> reply{};
    auto t0 = zkic::platform::now();
    int16_t s = zkic::link::exchange(icdev_, kStatusRequest, reply);
    EXPECT_TRUE(s == IC_ERR_WRITE || s == IC_ERR_READ) << s;
    EXPECT_LT(elapsed_since(t0), 300ms);
}

TEST_F(LinkTest, SecondOpenOfTheSamePortIsBusyInThisAndAnotherProcess) {
    EXPECT_EQ(zkic::link::open_port(0, 115200), IC_ERR_PORT_BUSY);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(zkic::link::open_port(0, 115200) == IC_ERR_PORT_BUSY ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Closed, the port opens again.
    ASSERT_EQ(zkic::link::close_port(icdev_), 0);
    icdev_ = zkic::link::open_port(0, 115200);
    EXPECT_GT(icdev_, 0);
}

TEST_F(EmulatorTest, PortInExclusiveUseByAnotherProgramIsBusy) {
    auto& port = add_reader(1);
    const std::string slave = port.slave_path();
    // Another program holds the terminal with TIOCEXCL (which does not stop root, so the child
    // that tries the open runs as an ordinary user).
    zkic::emu::testing::RawPort other(port_dir() / "COM1");
    ASSERT_TRUE(other.ok());
    ASSERT_EQ(::ioctl(other.fd(), TIOCEXCL), 0);
    ASSERT_EQ(::chmod(slave.c_str(), 0666), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
        int32_t h = zkic::platform::serial_open(slave.c_str(), 115200, {});
        _exit(h == IC_ERR_PORT_BUSY ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ::ioctl(other.fd(), TIOCNXCL);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot run the open as an ordinary user";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LinkTest, HandleIsNeverZeroNorAParallelHandle) {
    ASSERT_EQ(zkic::link::close_port(icdev_), 0);
    icdev_ = 0;
    for (int reserved : {0, ICDEV_LPT_NIBBLE, ICDEV_LPT_BYTE}) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Make `reserved` the lowest free descriptor, the one the kernel hands out next.
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= ICDEV_LPT_BYTE + 2) _exit(3);
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            for (int fd = 0; fd < reserved; ++fd)
                if (::fcntl(fd, F_GETFD) < 0) ::dup2(STDERR_FILENO, fd);
            ::close(reserved);
            int32_t h = zkic::link::open_port(0, 115200);
            _exit(h > 0 && h != reserved && zkic::link::close_port(h) == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "descriptor limit too low";
        EXPECT_EQ(WEXITSTATUS(status), 0) << reserved;
    }
}

TEST_F(LinkTest, CloseReportsHandlesThatAreNotOpenPorts) {
    EXPECT_EQ(ic_exit(ICDEV_LPT_NIBBLE), 0);
    EXPECT_EQ(usb_ic_exit(ICDEV_LPT_BYTE), 0);
    EXPECT_EQ(ic_exit(icdev_), 0);
    EXPECT_EQ(ic_exit(icdev_), IC_ERR_PORT);
    icdev_ = 0;
    // A descriptor the library did not open is left alone.
    EXPECT_EQ(ic_exit(STDERR_FILENO), IC_ERR_PORT);
    EXPECT_NE(fcntl(STDERR_FILENO, F_GETFD), -1);
}

TEST_F(LinkTest, MissingPortFailsAtOnce) {
    EXPECT_EQ(zkic::link::open_port(7, 115200), IC_ERR_PORT);
}

struct RateCase {
    int32_t requested;
    uint32_t opened_at;
    uint32_t multiplier;
    uint32_t quick_multiplier;
};

class PortRateTest : public EmulatorTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(PortRateTest, RateAndReadTimeoutsFollowTheRequest) {
    add_reader(1);
    const RateCase& c = GetParam();
    for (bool quick : {false, true}) {
        int32_t h = quick ? zkic::link::open_port_quick(0, c.requested)
                          : zkic::link::open_port(0, c.requested);
        ASSERT_GT(h, 0);
        EXPECT_EQ(zkic::platform::channel_rate(h), c.opened_at);
        const zkic::platform::Channel ch = zkic::platform::find_channel(h);
        ASSERT_TRUE(ch);
        const zkic::platform::PortTimeouts& t = ch.timeouts;
        EXPECT_EQ(t.read_interval_ms, 200u);
        EXPECT_EQ(t.read_total_multiplier_ms, quick ? c.quick_multiplier : c.multiplier);
        EXPECT_EQ(t.read_total_constant_ms, 0u);
        EXPECT_EQ(t.write_total_constant_ms, 200u);
        zkic::link::close_port(h);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, PortRateTest,
    ::testing::Values(RateCase{28800, 28800, 150, 200}, RateCase{4800, 4800, 600, 200},
                      RateCase{9600, 9600, 300, 200}, RateCase{14400, 9600, 200, 200},
                      RateCase{230400, 9600, 150, 200}, RateCase{-1, 9600, 150, 200},
                      RateCase{1200, 1200, 200, 200}, RateCase{115200, 115200, 150, 200}));

TEST_F(EmulatorTest, ReaderAnswersOnlyAtItsOwnRate) {
    auto& port = add_reader(1, zkic::emu::ReaderConfig{.baud = 28800});
    int32_t h = zkic::link::open_port(0, 28800);
    ASSERT_GT(h, 0);
    int16_t state = -1;
    EXPECT_EQ(zkic::reader::get_status0(h, &state), 0);
    ASSERT_TRUE(zkic::link::set_host_rate(h, 38400));
    auto t0 = zkic::platform::now();
    EXPECT_EQ(zkic::reader::get_status0(h, &state), IC_ERR_TIMEOUT);
    EXPECT_GE(elapsed_since(t0), 1990ms);
    auto log = port.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].host_rate, 38400u);
    EXPECT_FALSE(log[1].rate_matched);
    zkic::link::close_port(h);
}

TEST(PortNames, IndexesMapToComNamesInThePortDirectory) {
    setenv("ZKIC_PORT_DIR", "/tmp/ports", 1);
    struct Case {
        int32_t index;
        const char* path;
    };
    for (Case c :
         {Case{0, "/tmp/ports/COM1"}, Case{8, "/tmp/ports/COM9"}, Case{9, "/tmp/ports/COM10"},
          Case{29, "/tmp/ports/COM30"}, Case{30, "/tmp/ports/COM1"}, Case{100, "/tmp/ports/COM1"},
          Case{-1, "/tmp/ports/COM1"}})
        EXPECT_EQ(zkic::link::port_path(c.index).view(), c.path) << c.index;
    unsetenv("ZKIC_PORT_DIR");
    for (Case c : {Case{0, "/dev/ttyS0"}, Case{1, "/dev/ttyS1"}, Case{2, "/dev/ttyUSB0"},
                   Case{11, "/dev/ttyUSB9"}, Case{12, "/dev/ttyACM0"}, Case{21, "/dev/ttyACM9"},
                   Case{22, "/dev/ttyS2"}, Case{29, "/dev/ttyS9"}, Case{-7, "/dev/ttyS0"}})
        EXPECT_EQ(zkic::link::port_path(c.index).view(), c.path) << c.index;
}

TEST(Checksums, BccOfFramesAndDegenerateLengths) {
    const uint8_t frame[] = {0x55, 0x00, 0x00, 0x01, 0x01, 0x55};
    EXPECT_EQ(cr_bcc(5, frame), 0x55);
    EXPECT_EQ(ck_bcc(6, frame), 0);
    uint8_t broken[sizeof frame];
    std::memcpy(broken, frame, sizeof frame);
    broken[5] ^= 0x01;
    EXPECT_EQ(ck_bcc(6, broken), 118);
    EXPECT_EQ(ck_bcc(0, broken), 0);
    EXPECT_EQ(cr_bcc(0, frame), 0);
    EXPECT_EQ(cr_bcc(-5, frame), 0);
    EXPECT_EQ(ck_bcc(-5, broken), 0);
}

// delay_ms asks the clock seam for its pause: on the test clock it is recorded and costs no
// real time, on the system's clock it really sleeps.
TEST(Delay, IsAPauseOfTheClockSeam) {
    auto& clock = zkic::testing::TestClock::get();
    auto t0 = zkic::platform::now();
    const auto real0 = std::chrono::steady_clock::now();
    zkic::link::delay_ms(2000);
    zkic::link::delay_ms(0);
    zkic::link::delay_ms(-5);
    EXPECT_GE(elapsed_since(t0), 2000ms);
    EXPECT_LT(std::chrono::steady_clock::now() - real0, 500ms);
    EXPECT_EQ(clock.pauses(), std::vector<Ms>{2000ms});
}

TEST(Delay, RealTimeSleepsAtLeastTheGivenTime) {
    zkic::testing::RealTime real_time;
    auto t0 = std::chrono::steady_clock::now();
    zkic::link::delay_ms(30);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
    // The system's clock, with nothing installed, as in a program using the library.
    zkic::platform::TimeBase* test = zkic::platform::install_time_base(nullptr);
    t0 = std::chrono::steady_clock::now();
    zkic::link::delay_ms(30);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
    zkic::platform::install_time_base(test);
}

}  // namespace
