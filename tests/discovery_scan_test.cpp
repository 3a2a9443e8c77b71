// Finding readers: the scan order, the port record, the usb_ functions, the rate search and the
// automatic rate change, against emulated readers on several ptys. Pauses and time limits run on
// the test clock (tests/test_clock.h): the pauses are checked as asked for, not waited out.
#include <gtest/gtest.h>

#include <chrono>

#include "discovery_fixture.h"
#include "link/serial.h"
#include "reader/services.h"
#include "tests/test_clock.h"
#include "zkic.h"

namespace emu = zkic::emu;
using Kind = emu::Fault::Kind;
using std::chrono::milliseconds;
using zkic::testing::TestClock;
using Ms = std::vector<milliseconds>;

namespace {

// Whether `icdev` talks to the reader behind `port`: a status frame sent on it shows up there.
bool handle_reaches(int32_t icdev, emu::PtyPort& port) {
    port.clear_log();
    int16_t state = 0;
    return get_status0(icdev, &state) == 0 && port.log().size() == 1;
}

}  // namespace

TEST_F(DiscoveryTest, FirstCallScansAndRecordsThenOneProbeSuffices) {
    auto& com5 = add_reader(5);
    int32_t h = keep(ic_init(0, 115200));
    ASSERT_GT(h, 0);
    EXPECT_TRUE(handle_reaches(h, com5));
    auto rec = record();
    ASSERT_EQ(rec.size(), 500u);
    EXPECT_EQ(rec[1], 4);
    struct stat st {};
    ASSERT_EQ(::stat(record_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(state_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ic_exit(h);

    // A reader that the scan would meet first must not be asked: the record leads to COM5.
    auto& com3 = add_reader(3);
    com5.clear_log();
    TestClock::get().clear_pauses();
    const auto start = zkic::platform::now();
    h = keep(ic_init(0, 115200));
    const auto took = zkic::platform::now() - start;
    ASSERT_GT(h, 0);
    EXPECT_EQ(com5.log().size(), 1u);
    EXPECT_TRUE(com3.log().empty());
    EXPECT_GE(took, milliseconds(100));  // the pause before the record probe is kept
    EXPECT_EQ(TestClock::get().pauses(), Ms{milliseconds(100)});
    EXPECT_EQ(record()[1], 4);
    EXPECT_TRUE(handle_reaches(h, com5));
}

TEST_F(DiscoveryTest, CallersPortFirstWhenItIsAUsbPortAt115200) {
    add_reader(3);
    auto& com8 = add_reader(8);
    write_record(2);
    int32_t h = keep(ic_init(7, 115200));
    ASSERT_GT(h, 0);
    EXPECT_TRUE(handle_reaches(h, com8));
    EXPECT_EQ(record()[1], 7);
}

TEST_F(DiscoveryTest, ARecordedPortThatFailsCostsBothPauses) {
    // The recorded COM4 holds a device that refuses; the scan then finds the reader on COM5.
    auto& com4 = add_reader(4);
    com4.set_fault({Kind::ForceStatus, 0x42, -1});
    auto& com5 = add_reader(5);
    write_record(3);
    const auto start = zkic::platform::now();
    int32_t h = keep(ic_init(0, 115200));
    ASSERT_GT(h, 0);
    EXPECT_TRUE(handle_reaches(h, com5));
    EXPECT_EQ(record()[1], 4);
    // COM4 was asked twice: by the record probe after the first pause, and by the scan after
    // the second.
    const auto log = com4.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_GE(log[0].frame.arrival - start, milliseconds(100));
    EXPECT_GE(log[1].frame.arrival - log[0].frame.arrival, milliseconds(100));
    EXPECT_EQ(TestClock::get().pauses(), (Ms{milliseconds(100), milliseconds(100)}));
}

TEST_F(DiscoveryTest, RecordedPortsOf30AndAboveAreIgnored) {
    auto& com4 = add_reader(4);
    for (uint8_t recorded : {30, 120, 255, 9 /* a port without a reader */}) {
        SCOPED_TRACE(int(recorded));
        write_record(recorded);
        int32_t h = ic_init(0, 115200);
        ASSERT_GT(h, 0);
        EXPECT_TRUE(handle_reaches(h, com4));
        EXPECT_EQ(record()[1], 3);
        ic_exit(h);
    }
}

TEST_F(DiscoveryTest, PortsAboveCom2AreOnlyTriedAt115200) {
    auto& com6 = add_reader(6, {.baud = 115200});
    int32_t h = keep(ic_init(5, 9600));
    ASSERT_GT(h, 0);
    EXPECT_TRUE(handle_reaches(h, com6));
    EXPECT_EQ(record()[1], 5);
}

TEST_F(DiscoveryTest, AReaderAt9600AboveCom2IsNotFound) {
    auto& com6 = add_reader(6, {.baud = 9600});
    EXPECT_EQ(ic_init(5, 9600), IC_ERR_TIMEOUT);  // the status of the last probe
    EXPECT_EQ(com6.log().size(), 1u);
    EXPECT_EQ(record()[1], 0);  // nothing was recorded
    EXPECT_TRUE(port_free(5));
}

TEST_F(DiscoveryTest, Com1AtTheCallersRateComesLast) {
    auto& com1 = add_reader(1, {.baud = 9600});
    const auto start = zkic::platform::now();
    int32_t h = keep(ic_init(0, 9600));
    ASSERT_GT(h, 0);
    EXPECT_GE(zkic::platform::now() - start, milliseconds(500));
    EXPECT_EQ(TestClock::get().pauses(), Ms{milliseconds(500)});
    auto log = com1.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].host_rate, 9600u);
    EXPECT_EQ(record()[1], 0);
}

TEST_F(DiscoveryTest, OutcomesWithoutAnAnsweringReader) {
    // No port at all: -1, and a parallel address is never probed by ic_init.
    EXPECT_EQ(ic_init(0, 115200), -1);
    EXPECT_EQ(ic_init(888, 1), -1);
    EXPECT_EQ(usb_ic_init(), -1);
    // A reader reporting status 0x83 counts as found.
    auto& com3 = add_reader(3);
    com3.set_fault({Kind::ForceStatus, 0x83, -1});
    int32_t h = keep(ic_init(0, 115200));
    EXPECT_GT(h, 0);
    // Any other status is returned when nothing else answers.
    ic_exit(h);
    com3.clear_faults();
    com3.set_fault({Kind::ForceStatus, 0x42, -1});
    EXPECT_EQ(ic_init(0, 115200), -0x42);
    EXPECT_TRUE(port_free(2));
}

TEST_F(DiscoveryTest, UsbInitFindsTheReaderAndRecordsIt) {
    auto& com2 = add_reader(2);
    int32_t h = keep(usb_ic_init());
    ASSERT_GT(h, 0);
    EXPECT_TRUE(handle_reaches(h, com2));
    EXPECT_EQ(record()[1], 1);
    ic_exit(h);
    com2.clear_log();
    h = keep(usb_auto_init());
    ASSERT_GT(h, 0);
    EXPECT_EQ(com2.log().size(), 1u);  // the recorded port, one probe
}

TEST_F(DiscoveryTest, ReaderListAndSelection) {
    add_reader(1);
    auto& com5 = add_reader(5);
    uint8_t list[30];
    std::fill(std::begin(list), std::end(list), 0xEE);
    uint8_t count = 99;
    EXPECT_EQ(usb_get_reader_list(list, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(list[0], 0x15);
    EXPECT_EQ(list[1], 0x11);
    EXPECT_EQ(list[2], 0xEE);
    EXPECT_FALSE(std::filesystem::exists(record_path()));  // the list uses no record
    EXPECT_TRUE(port_free(0));
    EXPECT_TRUE(port_free(4));
    EXPECT_EQ(report_lines(discovery_report()).back(), "readers answering: 2; returns 0");

    for (int32_t id : {0x10, 0x30, 0x00, 0xFF})
        EXPECT_EQ(usb_select_reader(id), IC_ERR_PORT) << id;
    EXPECT_FALSE(std::filesystem::exists(record_path()));

    int32_t h = keep(usb_select_reader(0x15));
    ASSERT_GT(h, 0);
    EXPECT_TRUE(handle_reaches(h, com5));
    EXPECT_EQ(record()[1], 4);
    EXPECT_EQ(usb_select_reader(0x13), IC_ERR_PORT);        // COM3 does not exist
    EXPECT_EQ(usb_select_reader(0x115), IC_ERR_PORT_BUSY);  // low byte 0x15: COM5, held by us
    int32_t com1 = keep(usb_select_reader(0x2F));           // index 30 opens COM1
    EXPECT_GT(com1, 0);
    EXPECT_EQ(record()[1], 30);
}

TEST_F(DiscoveryTest, RateSearchOnAComPort) {
    add_reader(1, {.baud = 9600});
    add_reader(2, {.baud = 115200});
    auto& com3 = add_reader(3, {.baud = 115200});
    com3.set_fault({Kind::ForceStatus, 0x83, -1});
    EXPECT_EQ(chk_baud(0), 9600);
    EXPECT_EQ(chk_baud(2), -131);
    EXPECT_EQ(chk_baud(7), IC_ERR_PORT);  // no such port: at once
    for (int32_t i : {0, 1, 2})
        EXPECT_TRUE(port_free(i)) << i;
}

TEST_F(DiscoveryTest, RateSearchFindsAReaderAt38400) {
    auto& com4 = add_reader(4, {.baud = 38400});
    const auto start = zkic::platform::now();
    EXPECT_EQ(chk_baud(3), 38400);
    EXPECT_GE(zkic::platform::now() - start, milliseconds(500));
    // The pause after the failed probe at 115200.
    EXPECT_EQ(TestClock::get().pauses(), Ms{milliseconds(500)});
    std::vector<uint32_t> rates;
    for (const auto& e : com4.log())
        rates.push_back(e.host_rate);
    EXPECT_EQ(rates, (std::vector<uint32_t>{9600, 115200, 38400}));
    EXPECT_TRUE(port_free(3));
}

TEST_F(DiscoveryTest, AutoInitMovesAReaderToTheCallersRate) {
    auto& com6 = add_reader(6, {.baud = 38400});
    int32_t h = keep(auto_init(5, 9600));
    ASSERT_GT(h, 0);
    EXPECT_EQ(com6.with_reader([](emu::Reader& r) { return r.rate(); }), 9600u);

    // What the reader saw: the scan's probe at 115200, the probe at the caller's rate, the rates
    // 9600, 115200, 19200, 38400 in turn until it answered, the mode byte read and rewritten at
    // its old rate, and then the probe at the new rate once the host followed.
    struct Seen {
        uint8_t command;
        uint32_t host_rate;
        bool operator==(const Seen&) const = default;
    };
    const auto log = com6.log();
    std::vector<Seen> seen;
    for (const auto& e : log)
        seen.push_back({e.frame.command, e.host_rate});
    const std::vector<Seen> expected = {{0xB9, 115200}, {0xB9, 9600},  {0xB9, 9600},
                                        {0xB9, 115200}, {0xB9, 19200}, {0xB9, 38400},
                                        {0xB7, 38400},  {0xB1, 38400}, {0xB9, 9600}};
    ASSERT_EQ(seen, expected);
    EXPECT_EQ(log[7].frame.bytes[9] & 0x0F, 4);  // the rate code of 9600
    // 100 ms before every probe of the rate change; after the new mode byte the reader's 2 s
    // switch, the 5 ms before the host follows and 100 ms more.
    for (size_t i = 2; i <= 5; ++i)
        EXPECT_GE(log[i].frame.arrival - log[i - 1].frame.arrival, milliseconds(100)) << i;
    EXPECT_GE(log[8].frame.arrival - log[7].frame.arrival, milliseconds(2105));
    // The pauses in the order asked: before the classic ports, before each probe of the rate
    // change, the reader's switch, the 5 ms and the 100 ms after the host followed.
    const milliseconds p100(100);
    EXPECT_EQ(TestClock::get().pauses(), (Ms{milliseconds(500), p100, p100, p100, p100, p100,
                                             milliseconds(2000), milliseconds(5), p100}));

    EXPECT_TRUE(handle_reaches(h, com6));
    EXPECT_EQ(com6.log()[0].host_rate, 9600u);
    EXPECT_EQ(record()[1], 5);
    const auto lines = report_lines(discovery_report());
    EXPECT_EQ(lines.back(),
              "reader found on COM6 and switched to 9600; returns handle " + std::to_string(h));
    EXPECT_EQ(lines[lines.size() - 2], "COM6 (" + (port_dir() / "COM6").string() +
                                           ") at 9600 (after set_baud): reader answered");
}

TEST_F(DiscoveryTest, AnUnknownRateMovesReaderAndHostTo9600) {
    // The reader takes a rate it does not know as 9600; the host side must follow it there, or
    // the reader would be left at a rate nobody asks at.
    auto& com1 = add_reader(1, {.baud = 115200});
    int32_t h = keep(zkic::session::change_reader_rate(0, 14400));
    ASSERT_GT(h, 0);
    EXPECT_EQ(com1.with_reader([](emu::Reader& r) { return r.rate(); }), 9600u);
    EXPECT_TRUE(handle_reaches(h, com1));
    EXPECT_EQ(com1.log()[0].host_rate, 9600u);
}

TEST_F(DiscoveryTest, AutomaticRateChangeFailures) {
    // No port: the open error.
    EXPECT_EQ(zkic::session::change_reader_rate(9, 9600), IC_ERR_PORT);
    // auto_init returns the status of its own probes, not that of the rate change.
    EXPECT_EQ(auto_init(9, 9600), -1);
}
