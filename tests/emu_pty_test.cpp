// The emulated reader behind its pseudo-terminal, driven through a raw host-side fd.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "emu/statuses.h"
#include "emu_fixture.h"
#include "platform/clock.h"

namespace emu = zkic::emu;
using emu::Fault;
using emu::testing::RawPort;
using emu::testing::reader_request;
using std::chrono::milliseconds;
using Kind = emu::Fault::Kind;

namespace {

const std::vector<uint8_t> kStatusRequest = reader_request(0xB9, 0);
constexpr milliseconds kSilence{300};  // how long a test waits to call a port silent
// Start byte 0x55, status 0, a two-byte length of 1 with the high byte first, one data byte of 0
// for an empty slot, then the exclusive OR of all before it: 0x55 ^ 0x01 = 0x54.
const std::vector<uint8_t> kStatusReply = {0x55, 0x00, 0x00, 0x01, 0x00, 0x54};

class EmuPtyTest : public EmulatorTest {};

// CPU time of the whole process, all threads together, so work done by the serving thread counts
// although the test thread calls this. A sleeping thread adds nothing.
double cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

TEST_F(EmuPtyTest, AnswersFramesAndLogsThem) {
    auto& port = add_reader();
    RawPort host(port_dir() / "COM1");
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(std::filesystem::read_symlink(port_dir() / "COM1"), port.slave_path());

    auto before = zkic::platform::now();  // arrival times are read on the library's clock
    EXPECT_EQ(host.exchange(kStatusRequest), kStatusReply);
    auto write = reader_request(0xB6, 0x0000, {0x42});
    EXPECT_EQ(host.exchange(write), (std::vector<uint8_t>{0x55, 0, 0, 0, 0x55}));
    EXPECT_EQ(port.with_reader([](emu::Reader& r) { return r.memory()[0]; }), 0x42);

    // The wait is bounded, and it is asserted because the entries are indexed below.
    ASSERT_TRUE(port.wait_for_frames(2, milliseconds(1000)));
    auto log = port.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].frame.bytes, kStatusRequest);
    EXPECT_EQ(log[1].frame.bytes, write);
    EXPECT_TRUE(log[0].rate_matched);
    EXPECT_TRUE(log[0].answered);
    EXPECT_EQ(log[0].host_rate, 115200u);
    EXPECT_GE(log[0].frame.arrival, before);
    EXPECT_LE(log[0].frame.arrival, log[1].frame.arrival);
    port.clear_log();
    EXPECT_TRUE(port.log().empty());
}

TEST_F(EmuPtyTest, NoiseBeforeAFrameIsSkipped) {
    auto& port = add_reader();
    RawPort host(port_dir() / "COM1");
    // The noise includes 0x55, which starts a reply but not a request, so it too has to be thrown
    // away: all three bytes count as discarded.
    std::vector<uint8_t> noisy = {0x00, 0x13, 0x55};
    noisy.insert(noisy.end(), kStatusRequest.begin(), kStatusRequest.end());
    EXPECT_EQ(host.exchange(noisy), kStatusReply);
    EXPECT_EQ(port.discarded_bytes(), 3u);
}

// A pseudo-terminal passes bytes on whatever speed is set, so the emulator has to compare the
// host's setting with its own rate. The frame therefore still arrives and is logged, but marked as
// unmatched and unanswered.
TEST_F(EmuPtyTest, NoAnswerWhenTheHostRateDiffers) {
    auto& port = add_reader(1, {.baud = 9600});
    RawPort host(port_dir() / "COM1", B115200);
    host.send(kStatusRequest);
    EXPECT_TRUE(host.read_frame(kSilence).empty());
    ASSERT_TRUE(port.wait_for_frames(1, milliseconds(1000)));
    auto log = port.log();
    EXPECT_FALSE(log[0].rate_matched);
    EXPECT_FALSE(log[0].answered);
    EXPECT_EQ(log[0].host_rate, 115200u);
    EXPECT_EQ(log[0].reader_rate, 9600u);

    // A host that never sets its speed is not answered either.
    RawPort untouched(port_dir() / "COM1", B50);
    EXPECT_TRUE(untouched.exchange(kStatusRequest, kSilence).empty());

    // The same open descriptor is used again: correcting the speed is enough, with no need to
    // reopen the port.
    host.set_speed(B9600);
    EXPECT_EQ(host.exchange(kStatusRequest), kStatusReply);
}

TEST_F(EmuPtyTest, RateChangeTakesEffectFromTheNextFrame) {
    add_reader();
    RawPort host(port_dir() / "COM1", B115200);
    // Mode byte 0xF8: 57600. Its own reply still comes at 115200.
    EXPECT_EQ(host.exchange(reader_request(0xB1, 0, {0xF8})),
              (std::vector<uint8_t>{0x55, 0, 0, 0, 0x55}));
    // The reader is now at 57600 while the host is still at 115200, so this request meets silence
    // until the host follows.
    EXPECT_TRUE(host.exchange(kStatusRequest, kSilence).empty());
    host.set_speed(B57600);
    EXPECT_EQ(host.exchange(kStatusRequest), kStatusReply);
}

TEST_F(EmuPtyTest, FaultsChangeTheNextReply) {
    auto& port = add_reader();
    RawPort host(port_dir() / "COM1");
    auto bad_bcc = kStatusReply;
    // A FlipBcc argument of 0 still flips the lowest bit, so the check byte goes from 0x54 to
    // 0x55.
    bad_bcc.back() ^= 0x01;
    auto forced = std::vector<uint8_t>{0x55, 0x83, 0x00, 0x01, 0x00, 0x55 ^ 0x83 ^ 0x01};

    struct Case {
        const char* name;
        Fault fault;
        std::vector<uint8_t> expected;
    };
    // A forced status gets a check byte computed anew (0x55 ^ 0x83 ^ 0x01 = 0xD7), so that frame
    // is valid. A wrong start byte leaves the check at 0x54, and its argument 0 selects 0xA5.
    // CutAfter counts the bytes let through, so 0 looks the same to the host as no reply.
    const Case cases[] = {
        {"no reply", {Kind::NoReply, 0}, {}},
        {"cut after 3", {Kind::CutAfter, 3}, {0x55, 0x00, 0x00}},
        {"cut after 0", {Kind::CutAfter, 0}, {}},
        {"wrong start", {Kind::WrongStart, 0}, {0xA5, 0x00, 0x00, 0x01, 0x00, 0x54}},
        {"wrong start 0x12", {Kind::WrongStart, 0x12}, {0x12, 0x00, 0x00, 0x01, 0x00, 0x54}},
        {"flip bcc", {Kind::FlipBcc, 0}, bad_bcc},
        {"force status", {Kind::ForceStatus, 0x83}, forced},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No count is given, so the fault applies to one reply. The second exchange in each round
        // proves that, and leaves the port clean for the next case.
        port.set_fault(c.fault);
        host.send(kStatusRequest);
        EXPECT_EQ(host.read_frame(milliseconds(300), milliseconds(150)), c.expected);
        // The fault is used up: the next reply is whole again.
        EXPECT_EQ(host.exchange(kStatusRequest), kStatusReply);
    }
}

TEST_F(EmuPtyTest, FaultCountsAndCombinations) {
    auto& port = add_reader();
    RawPort host(port_dir() / "COM1");
    // The third value is how many replies the fault spoils: two are lost and the third comes
    // through.
    port.set_fault({Kind::NoReply, 0, 2});
    EXPECT_TRUE(host.exchange(kStatusRequest, kSilence).empty());
    EXPECT_TRUE(host.exchange(kStatusRequest, kSilence).empty());
    EXPECT_EQ(host.exchange(kStatusRequest), kStatusReply);

    // A count of -1 keeps a fault until clear_faults(). Setting a second kind adds to the first
    // instead of replacing it.
    port.set_fault({Kind::FlipBcc, 0x80, -1});
    port.set_fault({Kind::ForceStatus, 0x01, -1});
    for (int i = 0; i < 3; ++i) {
        auto reply = host.exchange(kStatusRequest);
        ASSERT_EQ(reply.size(), 6u);
        EXPECT_EQ(reply[1], 0x01);
        // The check is first computed over the forced status and the length, 0x55 ^ 0x01 ^ 0x01 =
        // 0x55, and then flipped with 0x80, giving 0xD5. The flip thus works on the status as
        // sent.
        EXPECT_EQ(reply[5], 0x55 ^ 0x01 ^ 0x01 ^ 0x80);
    }
    port.clear_faults();
    EXPECT_EQ(host.exchange(kStatusRequest), kStatusReply);
}

TEST_F(EmuPtyTest, DelaysHoldBackTheReply) {
    auto& port = add_reader();
    RawPort host(port_dir() / "COM1");

    port.set_fault({Kind::DelayFirst, 400});
    host.send(kStatusRequest);
    // This read gives up well inside the 400 ms delay; the next one then receives the whole reply,
    // so the bytes were late and not lost.
    EXPECT_TRUE(host.read_frame(milliseconds(150)).empty());
    EXPECT_EQ(host.read_frame(milliseconds(1000)), kStatusReply);

    port.set_fault({Kind::DelayBetween, 150});
    host.send(kStatusRequest);
    // The 50 ms gap limit is shorter than the 150 ms between bytes, so the read ends after the
    // start byte. The other five need about 750 ms, which fits into the 1200 ms window below.
    EXPECT_EQ(host.read_frame(milliseconds(300), milliseconds(50)).size(), 1u);
    auto rest = host.read_for(milliseconds(1200));
    EXPECT_EQ(rest, std::vector<uint8_t>(kStatusReply.begin() + 1, kStatusReply.end()));
}

TEST_F(EmuPtyTest, OverLongReplyTricklesUntilTheNextRequest) {
    auto& port = add_reader();
    RawPort host(port_dir() / "COM1");
    port.set_fault({Kind::OverLong, 0x1234});
    host.send(kStatusRequest);
    auto header = host.read_for(milliseconds(300));
    // The header and a few slow fillers.
    ASSERT_GE(header.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(header.begin(), header.begin() + 4),
              (std::vector<uint8_t>{0x55, 0x00, 0x12, 0x34}));
    // The header declares 0x1234 = 4660 data bytes, so a complete frame would have 4665. Staying
    // below that shows the reply is still running.
    EXPECT_LT(header.size(), 4u + 0x1234 + 1);
    auto more = host.read_for(milliseconds(200));
    EXPECT_FALSE(more.empty());
    // Fewer than 20 bytes in 200 ms keeps the fillers slow, while the check before it shows that
    // they have not stopped.
    EXPECT_LT(more.size(), 20u);

    // A new request ends the trickle; at most a filler already on its way precedes the reply.
    host.send(kStatusRequest);
    auto after = host.read_for(milliseconds(400));
    ASSERT_GE(after.size(), kStatusReply.size());
    EXPECT_LE(after.size(), kStatusReply.size() + 1);
    // Compared from the back, so one stray filler in front of the reply does not matter.
    EXPECT_TRUE(std::equal(kStatusReply.rbegin(), kStatusReply.rend(), after.rbegin()));
}

TEST_F(EmuPtyTest, UnplugHangsUpTheHostAndReplugRestoresThePort) {
    auto& port = add_reader();
    // This value is set before the unplug and read back at the end, to show that the reader's
    // memory outlives the lost connection.
    port.with_reader([](emu::Reader& r) { r.memory()[5] = 0x77; });
    {
        RawPort host(port_dir() / "COM1");
        port.unplug();
        EXPECT_FALSE(port.plugged());
        EXPECT_TRUE(host.wait_events(milliseconds(500)) & POLLHUP);
        // is_symlink() looks at the link itself; exists() follows it and would also be false for a
        // link left dangling.
        EXPECT_FALSE(std::filesystem::is_symlink(port_dir() / "COM1"));
    }
    port.replug();
    EXPECT_TRUE(port.plugged());
    RawPort host(port_dir() / "COM1");
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(host.exchange(reader_request(0xB7, 5, {0, 1})),
              (std::vector<uint8_t>{0x55, 0, 0, 1, 0x77, 0x55 ^ 1 ^ 0x77}));
}

TEST_F(EmuPtyTest, UnplugFaultCutsTheReplyAndHangsUp) {
    auto& port = add_reader();
    RawPort host(port_dir() / "COM1");
    port.set_fault({Kind::Unplug, 2});
    host.send(kStatusRequest);
    // The argument 2 lets two bytes out before the hang-up, and the host can still read them.
    EXPECT_EQ(host.read_frame(milliseconds(500), milliseconds(200)),
              (std::vector<uint8_t>{0x55, 0x00}));
    EXPECT_TRUE(host.wait_events(milliseconds(500)) & POLLHUP);
    EXPECT_FALSE(port.plugged());
    port.replug();
    RawPort again(port_dir() / "COM1");
    EXPECT_EQ(again.exchange(kStatusRequest), kStatusReply);
}

// On Linux, poll on the master side reports a hang-up for as long as no slave is open, so a loop
// that simply polled again would never sleep.
TEST_F(EmuPtyTest, HostClosingThePortNeitherHangsUpNorSpins) {
    add_reader();
    for (int i = 0; i < 3; ++i) {
        RawPort host(port_dir() / "COM1");
        EXPECT_EQ(host.exchange(kStatusRequest), kStatusReply);
    }
    // With no host attached the serving thread sleeps in poll.
    double before = cpu_seconds();
    std::this_thread::sleep_for(milliseconds(300));
    // A spinning thread would use close to 0.3 s of CPU during the 300 ms sleep, well over this
    // limit.
    EXPECT_LT(cpu_seconds() - before, 0.1);
    RawPort host(port_dir() / "COM1");
    EXPECT_EQ(host.exchange(kStatusRequest), kStatusReply);
}

TEST_F(EmuPtyTest, PacedRepliesTakeTheirTimeOnTheWire) {
    auto& port = add_reader(1, {.baud = 1200});
    port.set_pacing(true);
    RawPort host(port_dir() / "COM1", B1200);
    // The 12-byte request comes in and the 25-byte reply (20 data bytes + 5) goes out at 10 bits
    // a byte at 1200 baud, with the reader's turnaround between: about 309 ms.
    auto start = std::chrono::steady_clock::now();
    auto reply = host.exchange(reader_request(0xB7, 0, {0, 20}));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply.size(), 25u);
    // The 37 bytes alone take 308 ms. There is only a lower bound, since a busy machine can make
    // the exchange longer but not shorter.
    EXPECT_GE(elapsed, milliseconds(300));
    EXPECT_EQ(port.turnaround(), zkic::emu::PtyPort::kPacedTurnaround);
    ASSERT_EQ(port.log().size(), 1u);
    EXPECT_EQ(port.log()[0].reply_bytes, 25u);
    port.set_pacing(false);
    // The turnaround belongs to pacing: switching pacing off brings it back to zero.
    EXPECT_EQ(port.turnaround(), zkic::emu::PtyPort::Clock::duration::zero());
}

TEST_F(EmuPtyTest, SeveralPortsAreIndependent) {
    auto& first = add_reader(1);
    auto& second = add_reader(3, {.baud = 9600});
    EXPECT_EQ(&emulator().port(3), &second);
    EXPECT_THROW(emulator().port(2), std::out_of_range);
    // A port number already in use is refused, while asking for one that was never added throws
    // out_of_range.
    EXPECT_THROW(add_reader(1), std::invalid_argument);

    RawPort one(port_dir() / "COM1", B115200);
    RawPort three(port_dir() / "COM3", B9600);
    // at() throws on a missing or short reply, so silence fails the test instead of reading past
    // the end.
    EXPECT_EQ(three.exchange(reader_request(0xB6, 0, {0x33})).at(1), 0x00);
    // Port 3 has just stored 0x33 at address 0; the fresh 0xFF here shows that the two readers
    // share no memory.
    EXPECT_EQ(one.exchange(reader_request(0xB7, 0, {0, 1})).at(4), 0xFF);
    EXPECT_EQ(first.with_reader([](emu::Reader& r) { return r.memory()[0]; }), 0xFF);

    emulator().remove_port(3);
    EXPECT_FALSE(std::filesystem::exists(port_dir() / "COM3"));
    EXPECT_EQ(emulator().port_numbers(), std::vector<int>{1});
}
