// The same reader-level tests over the three lines a reader can sit on: a local port, a raw TCP
// port of ser2net and an RFC 2217 port of ser2net. Nothing above the port may tell them apart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "emu/cards/registry.h"
#include "link/frame.h"
#include "link/serial.h"
#include "link/transport.h"
#include "platform/channel.h"
#include "remote_fixture.h"
#include "tool_runner.h"
#include "zkic.h"

namespace {

using zkic::testing::Line;
using Kind = zkic::emu::Fault::Kind;

class RemoteLineTest : public zkic::testing::RemoteReaderTest,
                       public ::testing::WithParamInterface<Line> {
  protected:
    void SetUp() override {
        RemoteReaderTest::SetUp();
        if (!need_server(GetParam())) {
            if (zkic::testing::in_ci()) FAIL() << "ser2net is not installed (scripts/setup.sh)";
            GTEST_SKIP() << "ser2net is not installed";
        }
    }
    void TearDown() override {
        if (icdev_ > 0) ic_exit(icdev_);
        RemoteReaderTest::TearDown();
    }

    // The reader with a 24C16 card, opened at port index 2.
    zkic::emu::PtyPort& open_reader(zkic::emu::ReaderConfig config = {}) {
        zkic::emu::PtyPort& port = use(GetParam(), std::move(config));
        port.with_reader(
            [](zkic::emu::Reader& r) { r.insert_card(zkic::emu::make_card("24c16")); });
        icdev_ = zkic_open_port(kIndex, 115200);
        EXPECT_GT(icdev_, 0);
        return port;
    }

    int32_t icdev_ = -1;
};

// Bytes that a telnet stream must carry unchanged: 0xFF alone, doubled and in front of every
// command byte, CR NUL and CR LF, and every other value.
std::vector<uint8_t> hostile_pattern(size_t n) {
    static const uint8_t kPieces[] = {0xFF, 0xFF, 0xFF, 0xFA, 0x2C, 0x01, 0xFF, 0xF0, 0xFF, 0xFB,
                                      0x2C, 0xFF, 0xFD, 0x01, 0x0D, 0x00, 0x0D, 0x0A, 0xFF, 0x00};
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = (i % 3 == 2) ? static_cast<uint8_t>(i) : kPieces[i % sizeof kPieces];
    return out;
}

TEST_P(RemoteLineTest, StatusReadWriteCycle) {
    open_reader();
    ASSERT_GT(icdev_, 0);
    int16_t state = -1;
    ASSERT_EQ(get_status(icdev_, &state), 0);
    EXPECT_EQ(state, 1);
    const std::vector<uint8_t> text = {'r', 'e', 'm', 'o', 't', 'e'};
    ASSERT_EQ(swr_24c16(icdev_, 100, static_cast<int16_t>(text.size()), text.data()), 0);
    std::vector<uint8_t> back(text.size());
    ASSERT_EQ(srd_24c16(icdev_, 100, static_cast<int16_t>(back.size()), back.data()), 0);
    EXPECT_EQ(back, text);
    uint8_t version[32] = {};
    ASSERT_EQ(srd_ver(icdev_, 18, version), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(version)), "ZKIC-EMU V1.0");
    EXPECT_EQ(ic_exit(icdev_), 0);
    icdev_ = -1;
}

TEST_P(RemoteLineTest, FfHeavyDataPassesBothWays) {
    open_reader();
    ASSERT_GT(icdev_, 0);
    const std::vector<uint8_t> data = hostile_pattern(2048);
    ASSERT_EQ(swr_24c16(icdev_, 0, static_cast<int16_t>(data.size()), data.data()), 0);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(srd_24c16(icdev_, 0, static_cast<int16_t>(back.size()), back.data()), 0);
    EXPECT_EQ(back, data);
    // All 0xFF: every byte of the reply's data escaped on the way back.
    const std::vector<uint8_t> ones(256, 0xFF);
    ASSERT_EQ(swr_24c16(icdev_, 512, 256, ones.data()), 0);
    std::vector<uint8_t> ones_back(256);
    ASSERT_EQ(srd_24c16(icdev_, 512, 256, ones_back.data()), 0);
    EXPECT_EQ(ones_back, ones);
}

// The line goes away while the reply is on its way: the server is stopped (a local reader is
// unplugged). The receive fails at once with IC_ERR_READ, not after its time limit, and the next
// request fails at once too.
TEST_P(RemoteLineTest, LineDroppedMidReply) {
    zkic::emu::PtyPort& port = open_reader();
    ASSERT_GT(icdev_, 0);
    std::thread dropper;
    // The version request, with the port's read time-out for one byte (150 ms at 115200)
    // lengthened by 2500 ms for this exchange, so that a stop that comes late on a busy machine
    // is still in the middle of the reply, not after a time-out.
    const zkic::link::Request<7> version_request(0xB0, {0x80, 0, 0, 0, 0, 0, 18});
    const zkic::link::ReadTimeouts wide{2650, 2650};
    if (GetParam() == Line::Local) {
        port.set_fault({Kind::Unplug, 3, 1});
    } else {
        // The first reply byte comes, the rest 1.5 s later; the server stops in between.
        port.set_fault({Kind::DelayBetween, 1500, 1});
        dropper = std::thread([&] {
            if (port.wait_for_frames(1, std::chrono::seconds(2)))
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            server().stop(SIGKILL);
        });
    }
    port.clear_log();
    zkic::link::ReplyBuffer<32> version{};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zkic::link::exchange(icdev_, version_request.view(), version, wide), IC_ERR_READ);
    if (dropper.joinable()) dropper.join();
    // Well before a time limit would have ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    int16_t state = 0;
    const int16_t again = get_status(icdev_, &state);
    EXPECT_TRUE(again == IC_ERR_WRITE || again == IC_ERR_READ) << again;
}

TEST_P(RemoteLineTest, DiscoveryFindsTheReaderAndRecordsItsPort) {
    use(GetParam());
    const int32_t h = ic_init(kIndex, 115200);
    ASSERT_GT(h, 0);
    int16_t state = -1;
    EXPECT_EQ(get_status(h, &state), 0);
    EXPECT_EQ(ic_exit(h), 0);
    std::ifstream record(dir() / "state" / "ZkUdpConfig.dat", std::ios::binary);
    char bytes[2] = {};
    ASSERT_TRUE(record.read(bytes, 2));
    EXPECT_EQ(bytes[1], kIndex);
    char report[4096] = {};
    ASSERT_GT(zkic_discovery_report(report, sizeof report), 0);
    EXPECT_NE(std::strstr(report, "COM3"), nullptr) << report;
    // Again, now through the record: the same port, and its handle works.
    const int32_t again = ic_init(kIndex, 115200);
    ASSERT_GT(again, 0);
    EXPECT_EQ(get_status(again, &state), 0);
    EXPECT_EQ(ic_exit(again), 0);
}

// A reader at 19200 is answered only once the line runs at 19200: the host's rate goes to the
// reader's side of the line (the pty) locally and over RFC 2217; a raw port keeps the server's.
TEST_P(RemoteLineTest, RateChangeReachesTheReadersLine) {
    zkic::emu::ReaderConfig config;
    config.baud = 19200;
    zkic::emu::PtyPort& port = open_reader(config);
    ASSERT_GT(icdev_, 0);
    int16_t state = 0;
    if (GetParam() == Line::Raw) {
        EXPECT_FALSE(zkic::link::set_host_rate(icdev_, 19200));
        EXPECT_EQ(zkic::platform::channel_rate(icdev_), 115200u);
        return;
    }
    ASSERT_TRUE(zkic::link::set_host_rate(icdev_, 19200));
    EXPECT_EQ(zkic::platform::channel_rate(icdev_), 19200u);
    port.clear_log();
    EXPECT_EQ(get_status(icdev_, &state), 0);
    const auto log = port.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().host_rate, 19200u);
    EXPECT_TRUE(log.back().rate_matched);
}

// The reader's own answers, status codes and limits come through unchanged.
TEST_P(RemoteLineTest, ReaderFaultsGiveTheSameCodes) {
    zkic::emu::PtyPort& port = open_reader();
    ASSERT_GT(icdev_, 0);
    struct Case {
        zkic::emu::Fault fault;
        int16_t expected;
    };
    const Case cases[] = {
        {{Kind::FlipBcc, 0, 1}, IC_ERR_BCC},
        {{Kind::WrongStart, 0, 1}, IC_ERR_FRAME},
        {{Kind::ForceStatus, 0x83, 1}, IC_ERR_STATUS_83},
        {{Kind::CutAfter, 3, 1}, IC_ERR_TIMEOUT},
        {{Kind::OverLong, 4000, 1}, IC_ERR_LENGTH},
    };
    for (const Case& c : cases) {
        port.clear_faults();
        ASSERT_TRUE(port.set_fault(c.fault));
        uint8_t version[32] = {};
        EXPECT_EQ(srd_ver(icdev_, 18, version), c.expected) << static_cast<int>(c.fault.kind);
    }
    port.clear_faults();
    int16_t state = 0;
    EXPECT_EQ(get_status(icdev_, &state), 0);
}

// The tool, a client of the C interface like any application, on the same port index.
TEST_P(RemoteLineTest, TheToolReadsAndListsTheReader) {
    open_reader();
    ASSERT_GT(icdev_, 0);
    const std::vector<uint8_t> text = {'t', 'o', 'o', 'l'};
    ASSERT_EQ(swr_24c16(icdev_, 0, 4, text.data()), 0);
    ASSERT_EQ(ic_exit(icdev_), 0);
    icdev_ = -1;
    const zkic::testing::ToolRun read =
        zkic::testing::run_tool({"read", "24c16", "--port", "3", "--len", "4"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.out.find("74 6F 6F 6C"), std::string::npos) << read.out;
    const zkic::testing::ToolRun list = zkic::testing::run_tool({"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("COM3"), std::string::npos) << list.out;
}

INSTANTIATE_TEST_SUITE_P(Lines, RemoteLineTest,
                         ::testing::Values(Line::Local, Line::Raw, Line::Rfc2217),
                         [](const ::testing::TestParamInfo<Line>& info) {
                             return zkic::testing::line_name(info.param);
                         });

}  // namespace
