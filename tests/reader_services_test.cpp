// The reader's own commands against the emulated reader on a pty, through the real serial code.
// Pauses run on the test clock (tests/test_clock.h): checked as asked for, not waited out.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "emu_fixture.h"
#include "link/serial.h"
#include "reader/services.h"
#include "tests/test_clock.h"
#include "zkic.h"

namespace emu = zkic::emu;
using Bytes = std::vector<uint8_t>;
using Kind = emu::Fault::Kind;
using std::chrono::milliseconds;
using zkic::testing::passes_in_child_process;
using zkic::testing::TestClock;

namespace {

// Fixture for the tests that need a live handle. open_reader() puts an emulated reader on a port
// and then opens it through the serial layer, so a test drives the public calls on icdev_ and
// inspects the other end through the returned port: its log of received frames, its faults and the
// reader's memory. The handle is kept in the fixture because TearDown closes it, also when an
// ASSERT has ended the test early.
class ReaderServicesTest : public EmulatorTest {
  protected:
    // A reader on COM1 at 115200 and an open handle to it.
    emu::PtyPort& open_reader(emu::ReaderConfig config = {}) {
        // The reader has to be added before open_port runs, since the port is what gets opened.
        // Port numbers differ by one between the two calls: add_reader(1) is COM1, open_port(0)
        // opens the same port.
        auto& port = add_reader(1, std::move(config));
        // The host rate is asked of the reader itself, so a config with another rate still gives a
        // matching pair.
        icdev_ = zkic::link::open_port(
            0, static_cast<int32_t>(port.with_reader([](emu::Reader& r) { return r.rate(); })));
        // EXPECT and not ASSERT: a gtest ASSERT returns without a value, which does not compile in
        // a function that returns a reference.
        EXPECT_GT(icdev_, 0);
        return port;
    }
    void TearDown() override {
        // The handle is closed while the emulated port still exists, so this comes before the base
        // TearDown. A test that never opened a reader leaves icdev_ at 0 and skips it.
        if (icdev_ > 0) ic_exit(icdev_);
        EmulatorTest::TearDown();
    }
    // Copies the request bytes out of the log in the order received, BCC included, so that a whole
    // exchange can be compared with one EXPECT_EQ.
    static std::vector<Bytes> frames(const emu::PtyPort& port) {
        std::vector<Bytes> out;
        for (const auto& entry : port.log())
            out.push_back(entry.frame.bytes);
        return out;
    }
    // The checks of VersionTextAndTheNewerReaderFlag.
    void version_checks();

    int32_t icdev_ = 0;
};

// Appends the XOR of the bytes before it, the 0xAA start byte included. For AA B9 00 05 80 00 00
// 00 00 the running value goes 13, 16, 96, so 0x96 is appended. The frame is taken by value, which
// leaves the caller's table entry as it was.
Bytes with_bcc(Bytes frame) {
    uint8_t bcc = 0;
    for (uint8_t b : frame)
        bcc ^= b;
    frame.push_back(bcc);
    return frame;
}

}  // namespace

// Runs each call once against a reader that answers normally and compares the full list of frames,
// so an extra or missing exchange fails as well as a wrong byte. Bytes 2 and 3 of a frame count
// what lies between them and the BCC: 5 for a bare command, 7 when two count bytes follow the
// address.
TEST_F(ReaderServicesTest, EachCommandSendsItsFrame) {
    auto& port = open_reader();
    struct Case {
        const char* name;
        std::function<int16_t(int32_t)> call;
        std::vector<Bytes> expected;  // without their BCC
    };
    // The lambdas in the table hold references to these two, so they must outlive it. The version
    // buffer has room for the longest request made here, 18 bytes.
    int16_t state = 0;
    uint8_t version[18] = {};
    // The order of the rows matters for the checks after the loop: setsc_md 0 must come after
    // setsc_md 5, as the last write decides what stays at 0x0181. Those rows also show that a
    // nonzero argument goes out as 0xFF, and that a one-byte read of the same address follows the
    // write.
    const Case cases[] = {
        {"get_status0",
         [&](int32_t h) { return get_status0(h, &state); },
         {{0xAA, 0xB9, 0x00, 0x05, 0x80, 0, 0, 0, 0}}},
        {"turn_on", turn_on, {{0xAA, 0xB2, 0x00, 0x05, 0x80, 0, 0, 0, 0}}},
        {"turn_off", turn_off, {{0xAA, 0xB3, 0x00, 0x05, 0x80, 0, 0, 0, 0}}},
        {"auto_pull", auto_pull, {{0xAA, 0xB8, 0x00, 0x05, 0x80, 0, 0, 0, 0}}},
        {"srd_ver 10",
         [&](int32_t h) { return srd_ver(h, 10, version); },
         {{0xAA, 0xB0, 0x00, 0x07, 0x80, 0, 0, 0, 0, 0, 10}}},
        {"srd_ver 18",
         [&](int32_t h) { return srd_ver(h, 18, version); },
         {{0xAA, 0xB0, 0x00, 0x07, 0x80, 0, 0, 0, 0, 0, 18}}},
        {"dv_beep 3",
         [](int32_t h) { return dv_beep(h, 3); },
         {{0xAA, 0xB4, 0x00, 0x07, 0x80, 0, 0, 0, 0, 0, 3}}},
        {"setsc_md 5",
         [](int32_t h) { return setsc_md(h, 5); },
         {{0xAA, 0xB6, 0x00, 0x06, 0x80, 0, 0, 0x01, 0x81, 0xFF},
          {0xAA, 0xB7, 0x00, 0x07, 0x80, 0, 0, 0x01, 0x81, 0x00, 0x01}}},
        {"setsc_md 0",
         [](int32_t h) { return setsc_md(h, 0); },
         {{0xAA, 0xB6, 0x00, 0x06, 0x80, 0, 0, 0x01, 0x81, 0x00},
          {0xAA, 0xB7, 0x00, 0x07, 0x80, 0, 0, 0x01, 0x81, 0x00, 0x01}}},
        {"set_reader_mode 1",
         [](int32_t h) { return zkic::reader::set_reader_mode(h, 1); },
         {{0xAA, 0xB1, 0x00, 0x06, 0x80, 0, 0, 0, 0, 0xF0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the log would still hold the frames of the earlier rows and the comparison
        // would fail from the second row on.
        port.clear_log();
        EXPECT_EQ(c.call(icdev_), 0);
        std::vector<Bytes> expected;
        for (const Bytes& f : c.expected)
            expected.push_back(with_bcc(f));
        EXPECT_EQ(frames(port), expected);
    }
    EXPECT_EQ(port.with_reader([](emu::Reader& r) { return r.memory()[0x0181]; }), 0x00);
    // One beep in the whole run, and its argument counts units of 10 ms: 3 gives 30.
    EXPECT_EQ(port.with_reader([](emu::Reader& r) { return r.beeps_ms(); }),
              std::vector<uint32_t>{30});
}

// Covers how the state byte and the reply status combine. Byte 7 is reported as 1, while 0, 2 and
// 3 come back as they are. Statuses 0x89 and 0x86 count as success with state 0, even though the
// reader's own state is forced to 1. Other statuses are returned negated, 0x83 as -131, and leave
// the caller's variable alone.
TEST_F(ReaderServicesTest, CardStateFromTheStatusReply) {
    auto& port = open_reader();
    struct Case {
        std::optional<uint8_t> state_byte;
        uint8_t forced_status;  // 0: none
        int16_t result;
        int16_t state;  // 99: left untouched
    };
    const Case cases[] = {
        {7, 0, 0, 1},    {2, 0, 0, 2},    {0, 0, 0, 0},        {3, 0, 0, 3},
        {1, 0x89, 0, 0}, {1, 0x86, 0, 0}, {1, 0x83, -131, 99}, {1, 0x40, -0x40, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << int(c.state_byte.value_or(0)) << " status "
                                        << int(c.forced_status));
        port.with_reader([&](emu::Reader& r) { r.set_forced_card_state(c.state_byte); });
        // The last number is how many replies the fault spoils. One is enough here, since
        // get_status0 makes a single exchange.
        if (c.forced_status) port.set_fault({Kind::ForceStatus, c.forced_status, 1});
        // 99 is a value that no row expects from a successful call, so an output left unwritten
        // can be told from one that was set.
        int16_t state = 99;
        EXPECT_EQ(get_status0(icdev_, &state), c.result);
        EXPECT_EQ(state, c.state);
        port.clear_faults();
    }
}

// Tells the retrying calls from the single one by counting requests. A fault spoiling two replies
// lets the third try succeed, and one spoiling three makes the last error come back. Statuses 0x86
// and 0x89 are answers and not failures, so they end the loop after one frame although the fault
// would last for three.
TEST_F(ReaderServicesTest, GetStatusTriesThreeTimesAndGetStatus0Once) {
    auto& port = open_reader();
    struct Case {
        const char* name;
        emu::Fault fault;
        std::function<int16_t(int16_t*)> call;
        int16_t result;
        size_t frames;
    };
    const Case cases[] = {
        {"get_status0 bad BCC",
         {Kind::FlipBcc, 0, 1},
         [&](int16_t* s) { return get_status0(icdev_, s); },
         IC_ERR_BCC,
         1},
        {"get_status0 status 0x83",
         {Kind::ForceStatus, 0x83, 1},
         [&](int16_t* s) { return get_status0(icdev_, s); },
         -131,
         1},
        {"get_status two bad, third good",
         {Kind::FlipBcc, 0, 2},
         [&](int16_t* s) { return get_status(icdev_, s); },
         0,
         3},
        {"get_status three bad BCCs",
         {Kind::FlipBcc, 0, 3},
         [&](int16_t* s) { return get_status(icdev_, s); },
         IC_ERR_BCC,
         3},
        {"get_status three cut replies",
         {Kind::CutAfter, 2, 3},
         [&](int16_t* s) { return get_status(icdev_, s); },
         IC_ERR_TIMEOUT,
         3},
        {"get_status three times 0x83",
         {Kind::ForceStatus, 0x83, 3},
         [&](int16_t* s) { return get_status(icdev_, s); },
         -131,
         3},
        {"get_status 0x86 ends at once",
         {Kind::ForceStatus, 0x86, 3},
         [&](int16_t* s) { return get_status(icdev_, s); },
         0,
         1},
        {"get_status_DPEx two bad",
         {Kind::FlipBcc, 0, 2},
         [&](int16_t* s) { return get_status_DPEx(icdev_, 0, s); },
         0,
         3},
        {"get_status_DPEx 0x89 ends at once",
         {Kind::ForceStatus, 0x89, 3},
         [&](int16_t* s) { return get_status_DPEx(icdev_, 0, s); },
         0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The forced state 1 makes a good reply give 1, so it cannot be confused with the 0 that
        // statuses 0x86 and 0x89 produce. For get_status_DPEx with slot 0 the same byte has bit 0
        // set, which gives 1 too.
        port.with_reader([](emu::Reader& r) { r.set_forced_card_state(1); });
        port.clear_log();
        port.set_fault(c.fault);
        int16_t state = 55;
        EXPECT_EQ(c.call(&state), c.result);
        if (c.result == 0) {
            // A successful row with a forced status is one of the 0x86 or 0x89 rows, hence 0. The
            // other successful rows got a clean third reply, hence 1. For failed rows the output
            // is not checked.
            EXPECT_EQ(state, c.fault.kind == Kind::ForceStatus ? 0 : 1);
        }
        EXPECT_EQ(port.log().size(), c.frames);
        // Needed because a row can finish with its fault partly unused: the 0x86 row spends one of
        // its three spoiled replies, and the other two would hit the next row.
        port.clear_faults();
    }
}

// The flag is the bit of the state byte whose number is the low byte of the slot. State 0x04 has
// bit 2 set, so slots 2 and 0x202 give 1 and slot 1 gives 0. Slot 4 and slot -1, whose low byte is
// 0xFF, give 0 even with all four low bits set, and the call still succeeds.
TEST_F(ReaderServicesTest, SlotFlagFromTheStateBits) {
    auto& port = open_reader();
    struct Case {
        uint8_t state_byte;
        int32_t slot;
        int16_t flag;
    };
    const Case cases[] = {{0x04, 2, 1},     {0x04, 1, 0},     {0x0F, 4, 0}, {0x08, 3, 1},
                          {0x01, 0x100, 1}, {0x04, 0x202, 1}, {0x0F, -1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << int(c.state_byte) << " slot " << c.slot);
        port.with_reader([&](emu::Reader& r) { r.set_forced_card_state(c.state_byte); });
        int16_t flag = 99;
        EXPECT_EQ(get_status_DPEx(icdev_, c.slot, &flag), 0);
        EXPECT_EQ(flag, c.flag);
    }
}

// The newer-reader flag holds for the rest of the process once a version reply sets it, so the
// checks run in a child process: the flag never reaches the tests after this one, nor a
// repetition of it.
TEST_F(ReaderServicesTest, VersionTextAndTheNewerReaderFlag) {
    EXPECT_FALSE(zkic::reader::newer_reader());
    // version_checks opens its readers inside the child, so icdev_ in this process stays 0 and
    // TearDown has no handle to close here.
    EXPECT_TRUE(passes_in_child_process([this] { version_checks(); }))
        << "the checks in the child process failed (its report is above)";
    EXPECT_FALSE(zkic::reader::newer_reader());  // it was set in the child only
}

// Walks the flag from clear to set in one process, so the steps depend on their order: the reader
// with the older text must be asked first, while the flag can still be seen as false.
void ReaderServicesTest::version_checks() {
    auto& port = open_reader({.version = "VTQX8-01"});
    std::array<uint8_t, 20> buf;
    buf.fill(0xEE);
    // 10 and 18 are accepted lengths elsewhere in these tests; 12 lies between them and is
    // refused, so the length is not merely checked against an upper bound.
    EXPECT_EQ(srd_ver(icdev_, 12, buf.data()), IC_ERR_LENGTH);
    EXPECT_TRUE(port.log().empty());  // nothing was sent

    ASSERT_EQ(srd_ver(icdev_, 18, buf.data()), 0);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 8), "VTQX8-01");
    EXPECT_EQ(buf[8], 0xEE);  // only the 8 bytes of the reply are copied
    EXPECT_FALSE(zkic::reader::newer_reader());

    // A second reader whose version text starts with "VTQXA" sets the flag for the process.
    add_reader(2, {.version = "VTQXA-2.0 EMU"});
    int32_t second = zkic::link::open_port(1, 115200);
    ASSERT_GT(second, 0);
    buf.fill(0xEE);
    ASSERT_EQ(srd_ver(second, 10, buf.data()), 0);
    // The text is longer than the 10 bytes asked for and is cut there, after the space and before
    // "EMU". No zero byte is added, as the next check shows.
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 10), "VTQXA-2.0 ");
    EXPECT_EQ(buf[10], 0xEE);
    EXPECT_TRUE(zkic::reader::newer_reader());
    // TearDown knows icdev_ alone, so this handle has to be closed here.
    ic_exit(second);
    // It stays set whatever the next reader says.
    ASSERT_EQ(srd_ver(icdev_, 10, buf.data()), 0);
    EXPECT_TRUE(zkic::reader::newer_reader());
}

// A rate sets the low half of the mode byte and keeps the high half: 57600 on 0xF4 gives 0xF8.
// Unlisted rates such as 14400 or -1 get code 4, the same as 9600, so 230400 on 0x37 gives 0x34.
// The arguments 0 and 1 are no rates: they turn the high half into 0 or F, as in 0xF4 to 0x04 and
// back.
TEST(ModeByte, RateCodesAndParallelModes) {
    struct Case {
        int32_t baud;
        uint8_t cur;
        uint8_t expected;
    };
    const Case cases[] = {
        {57600, 0xF4, 0xF8}, {0, 0xF4, 0x04},      {1, 0x04, 0xF4},      {1200, 0x09, 0x01},
        {2400, 0xF0, 0xF2},  {4800, 0x00, 0x03},   {9600, 0xF9, 0xF4},   {19200, 0x04, 0x05},
        {28800, 0x04, 0x06}, {38400, 0x04, 0x07},  {115200, 0xF4, 0xF9}, {14400, 0xF9, 0xF4},
        {-1, 0x07, 0x04},    {230400, 0x37, 0x34},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zkic::reader::mode_byte_for_rate(c.baud, c.cur), c.expected)
            << "baud " << c.baud << " cur " << int(c.cur);
}

TEST_F(ReaderServicesTest, SetBaudRewritesTheModeByteAndWaits) {
    auto& port = open_reader();
    port.with_reader([](emu::Reader& r) { r.memory()[0x0180] = 0xF9; });
    // The write is the second exchange: a failing read changes nothing.
    port.set_fault({Kind::ForceStatus, 0x40, 1});
    // Had the call gone on after the refused read, the byte at 0x0180 would have become 0xF8 and
    // the log would hold a second frame.
    EXPECT_EQ(set_baud(icdev_, 57600), -0x40);
    EXPECT_EQ(port.log().size(), 1u);
    EXPECT_EQ(port.with_reader([](emu::Reader& r) { return r.memory()[0x0180]; }), 0xF9);

    port.clear_log();
    port.with_reader([](emu::Reader& r) { r.memory()[0x0180] = 0xF4; });
    // Drops the pauses recorded so far, so that the list checked below holds those of this
    // set_baud call.
    TestClock::get().clear_pauses();
    const auto start = zkic::platform::now();
    ASSERT_EQ(set_baud(icdev_, 57600), 0);
    EXPECT_GE(zkic::platform::now() - start, milliseconds(2000));
    // The reader's time to come back at its new rate, after the write was answered.
    EXPECT_EQ(TestClock::get().pauses(), std::vector<milliseconds>{milliseconds(2000)});
    EXPECT_EQ(frames(port),
              (std::vector<Bytes>{with_bcc({0xAA, 0xB7, 0x00, 0x07, 0x80, 0, 0, 0x01, 0x80, 0, 1}),
                                  with_bcc({0xAA, 0xB1, 0x00, 0x06, 0x80, 0, 0, 0, 0, 0xF8})}));
    // The reader now runs at 57600; the host follows it there.
    EXPECT_EQ(port.with_reader([](emu::Reader& r) { return r.rate(); }), 57600u);
    // The reader has changed speed, so the handle must be set to the same rate before the next
    // exchange. The status call after it proves that both sides agree again.
    ASSERT_TRUE(zkic::link::set_host_rate(icdev_, 57600));
    int16_t state = 0;
    EXPECT_EQ(get_status0(icdev_, &state), 0);
}

TEST_F(ReaderServicesTest, SetscMdReturnsARefusedReadBack) {
    auto& port = open_reader();
    // The write succeeds but the read-back is refused: its status is returned.
    port.clear_log();
    ASSERT_EQ(setsc_md(icdev_, 1), 0);
    port.set_fault({Kind::ForceStatus, 0x41, 1});
    port.with_reader([](emu::Reader& r) { r.memory()[0x0181] = 0x00; });
    EXPECT_EQ(setsc_md(icdev_, 0), -0x41);
    EXPECT_EQ(port.with_reader([](emu::Reader& r) { return r.memory()[0x0181]; }), 0x00);
}

// The length counts tens of milliseconds and is held between 2 and 255: -1 becomes 20 ms and 300
// becomes 2550 ms. Clamping matters at the top, since the frame has one byte for it and 300 would
// be cut to 44.
TEST_F(ReaderServicesTest, BeepLengthIsClampedAndWaitedFor) {
    auto& port = open_reader();
    ASSERT_EQ(dv_beep(icdev_, -1), 0);
    const auto start = zkic::platform::now();
    ASSERT_EQ(dv_beep(icdev_, 300), 0);
    EXPECT_GE(zkic::platform::now() - start, milliseconds(2550));
    // The beep's length is waited for between the request and the reply.
    EXPECT_EQ(TestClock::get().pauses(),
              (std::vector<milliseconds>{milliseconds(20), milliseconds(2550)}));
    EXPECT_EQ(port.with_reader([](emu::Reader& r) { return r.beeps_ms(); }),
              (std::vector<uint32_t>{20, 2550}));
    // Entry 1 is the second beep. Byte 10 is the last one before the BCC and carries the clamped
    // length.
    EXPECT_EQ(port.log()[1].frame.bytes[10], 255);
}

// The text has 19 characters, so comparing 20 bytes covers its terminating zero as well. The 0xEE
// fill shows that nothing is written after it. A null buffer is accepted and also returns 0.
TEST(LibVer, WritesTheVersionAndItsZeroByteOnly) {
    std::array<uint8_t, 32> buf;
    buf.fill(0xEE);
    EXPECT_EQ(lib_ver(buf.data()), 0);
    EXPECT_EQ(std::memcmp(buf.data(), "VKTQ###DRVSFT-V1.20", 20), 0);
    for (size_t i = 20; i < buf.size(); ++i)
        EXPECT_EQ(buf[i], 0xEE) << i;
    EXPECT_EQ(lib_ver(nullptr), 0);
}

TEST_F(ReaderServicesTest, TransportFailuresComeBackUnchanged) {
    auto& port = open_reader();
    struct Case {
        emu::Fault fault;
        int16_t result;
    };
    const Case cases[] = {{{Kind::WrongStart, 0, 1}, IC_ERR_FRAME},
                          {{Kind::FlipBcc, 0, 1}, IC_ERR_BCC},
                          {{Kind::CutAfter, 3, 1}, IC_ERR_TIMEOUT},
                          {{Kind::OverLong, 300, 1}, IC_ERR_LENGTH}};
    // These three share one signature, so a plain list of function pointers does. The fault spoils
    // a single reply and its error still comes back, which shows that they do not try again: a
    // second request would have been answered properly and returned 0.
    for (auto call : {turn_on, turn_off, auto_pull}) {
        for (const Case& c : cases) {
            port.set_fault(c.fault);
            EXPECT_EQ(call(icdev_), c.result);
            port.clear_faults();
        }
    }
}
