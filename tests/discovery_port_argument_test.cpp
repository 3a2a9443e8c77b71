// Port arguments are 16-bit signed values passed in 32 bits: only the low 16 bits decide, read
// as int16_t. 65539 is COM4; a value whose low 16 bits are 0x8000 or more is a negative index
// (COM1), never a parallel address; 0x10378 is 888, above 100, so the parallel address 0x378.
// Checked through the exports, against emulated serial readers and the emulated parallel reader
// behind the simulated register backend (so no real I/O port is ever touched).
#include <gtest/gtest.h>

#include "discovery_fixture.h"
#include "link/parallel.h"
#include "zkic.h"

namespace emu = zkic::emu;

namespace {

using PortArgumentTest = ParallelDiscoveryTest;

// Whether `icdev` talks to the reader behind `port`: a status frame sent on it shows up there.
bool reaches(int32_t icdev, emu::PtyPort& port) {
    port.clear_log();
    int16_t state = 0;
    return get_status0(icdev, &state) == 0 && port.log().size() == 1;
}

}  // namespace

TEST_F(PortArgumentTest, OnlyTheLow16BitsDecideWhichPortOpens) {
    struct Case {
        int32_t argument;
        int com;               // the COM port it names, or 0 for a parallel address
        uint16_t address = 0;  // the parallel address
    };
    const Case cases[] = {
        {3, 4},
        {65539, 4},  // 0x00010003
        {static_cast<int32_t>(0xFFFF0003), 4},
        {0x8000, 1},  // -32768: a negative index
        {0xFFFF, 1},  // -1
        {0x18000, 1},
        {-1, 1},
        {static_cast<int32_t>(0x80000000), 1},  // low 16 bits 0: index 0
        {0x10064, 1},                           // 100 names COM1: only above 100 is parallel
        {0x10065, 0, 0x0065},
        {888, 0, 0x0378},
        {0x10378, 0, 0x0378},  // 888 > 100: the parallel address 0x378
        {0x7FFF, 0, 0x7FFF},
    };
    auto& com1 = add_reader(1);
    auto& com4 = add_reader(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        // Rate 1 asks a parallel port for byte mode.
        const int32_t h = zkic_open_port(c.argument, c.com == 0 ? 1 : 115200);
        if (c.com == 0) {
            EXPECT_EQ(h, ICDEV_LPT_BYTE);
            EXPECT_EQ(zkic::link::lpt_base(), c.address);
            continue;
        }
        ASSERT_GT(h, 0);
        EXPECT_NE(h, ICDEV_LPT_BYTE);
        EXPECT_TRUE(reaches(h, c.com == 1 ? com1 : com4));
        ic_exit(h);
    }
}

TEST_F(PortArgumentTest, RateSearchAndDiscoveryNarrowTheirPortToo) {
    add_reader(1, {.baud = 9600});
    auto& com4 = add_reader(4, {.baud = 9600});
    // chk_baud: 65539 is COM4 (the whole value would be a parallel address), 0x8000 is COM1.
    EXPECT_EQ(chk_baud(65539), 9600);
    EXPECT_EQ(com4.log().size(), 1u);
    EXPECT_EQ(chk_baud(0x8000), 9600);
    EXPECT_EQ(chk_baud(0x18000), 9600);
    // 0x10378 is the parallel reader, which answers in nibble mode.
    lpt_.set_byte_mode(false);
    EXPECT_EQ(chk_baud(0x10378), 0);
    EXPECT_EQ(zkic::link::lpt_base(), 0x378);
}

TEST_F(PortArgumentTest, Com1AtTheCallersRateForANarrowedPort0) {
    auto& com1 = add_reader(1, {.baud = 9600});
    // 0x10000 is port 0: COM1 is tried at the caller's 9600 (not only at 115200) and found.
    const int32_t h = keep(ic_init(0x10000, 9600));
    ASSERT_GT(h, 0);
    EXPECT_TRUE(reaches(h, com1));
    EXPECT_EQ(record()[1], 0);
}

TEST_F(PortArgumentTest, TheCallersPortFirstAfterNarrowing) {
    add_reader(3);
    auto& com4 = add_reader(4);
    write_record(30);  // a record with data, naming no port
    // 65539 is port 3, a USB port at 115200: tried before the scan, which would meet COM3 first.
    const int32_t h = keep(ic_init(65539, 115200));
    ASSERT_GT(h, 0);
    EXPECT_TRUE(reaches(h, com4));
    EXPECT_EQ(record()[1], 3);
    EXPECT_EQ(report_lines(discovery_report())[0], "ic_init(port 3, baud 115200)");
}

// A reader on a device the COM table does not name opens by its path; a missing path, an empty
// one and a device another handle holds are refused with the port codes.
TEST_F(PortArgumentTest, ADevicePathOpensLikeAPort) {
    auto& com2 = add_reader(2);
    const std::string path = (port_dir() / "COM2").string();
    const int32_t h = zkic_open(path.c_str(), 115200);
    ASSERT_GT(h, 0);
    com2.clear_log();
    int16_t state = 0;
    EXPECT_EQ(get_status0(h, &state), 0);
    EXPECT_EQ(com2.log().size(), 1u);
    EXPECT_EQ(zkic_open(path.c_str(), 115200), IC_ERR_PORT_BUSY);
    EXPECT_EQ(ic_exit(h), 0);
    EXPECT_EQ(zkic_open((port_dir() / "COM9").c_str(), 115200), IC_ERR_PORT);
    EXPECT_EQ(zkic_open("", 115200), IC_ERR_PORT);
    EXPECT_EQ(zkic_open(nullptr, 115200), IC_ERR_PORT);
}
