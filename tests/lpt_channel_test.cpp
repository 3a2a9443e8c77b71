// The parallel-port channel against the emulated parallel reader, installed in-process as the
// register backend every parallel open reaches. The handshake limits (800 ms, 3000 ms, 8000 ms)
// and the pauses of the mode search run on the test clock's virtual time; the tests named
// RealTime wait a limit out on the real clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "emu/cards/registry.h"
#include "emu/lpt_reader.h"
#include "emu_fixture.h"
#include "link/frame.h"
#include "link/parallel.h"
#include "link/serial.h"
#include "link/transport.h"
#include "platform/lpt_channel.h"
#include "platform/lpt_port.h"
#include "reader/services.h"
#include "session/discovery.h"
#include "session/port_record.h"
#include "tests/test_clock.h"
#include "zkic.h"

namespace {

using zkic::emu::LptFault;
using zkic::emu::LptReader;
using zkic::emu::LptReaderConfig;
using zkic::emu::RecordingPort;
using zkic::testing::ms_since;
using zkic::testing::TestClock;
namespace link = zkic::link;
namespace reader = zkic::reader;
using Ms = std::chrono::milliseconds;

constexpr uint16_t kBase = 888;  // 0x378

// The accesses of a recording as short text: "W2:0D" writes 0x0D at base + 2, "R1" reads
// base + 1. Accesses at other addresses show the absolute address.
std::vector<std::string> accesses(const RecordingPort& rec) {
    std::vector<std::string> out;
    for (const auto& a : rec.log()) {
        char text[16];
        int offset = a.address - kBase;
        if (offset < 0 || offset > 2) offset = a.address;
        if (a.write)
            std::snprintf(text, sizeof text, "W%d:%02X", offset, a.value);
        else
            std::snprintf(text, sizeof text, "R%d", offset);
        out.emplace_back(text);
    }
    return out;
}

// `times` copies of each access in `steps`, in order.
std::vector<std::string> repeated(std::initializer_list<const char*> steps, int times) {
    std::vector<std::string> out;
    for (const char* s : steps)
        for (int i = 0; i < times; ++i)
            out.emplace_back(s);
    return out;
}

// Every later parallel open, whatever its address, reaches `port`; nullptr: the real backends.
void serve_every_address(std::shared_ptr<zkic::platform::LptPort> port) {
    if (port)
        zkic::platform::lpt_install_opener([port](uint16_t) { return port; });
    else
        zkic::platform::lpt_install_opener({});
}

class LptTest : public EmulatorTest {
  protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        install({});
    }
    void TearDown() override {
        serve_every_address(nullptr);
        EmulatorTest::TearDown();
    }

    // A new emulated reader behind a recorder; the opener that hands out the old one goes first.
    void install(LptReaderConfig config) {
        auto sim = std::make_shared<LptReader>(std::move(config));
        auto rec = std::make_shared<RecordingPort>(*sim);
        serve_every_address(rec);
        sim_ = std::move(sim);
        rec_ = std::move(rec);
    }

    int32_t open(bool byte_mode) {
        sim_->set_byte_mode(byte_mode);
        return link::lpt_open(kBase, byte_mode ? 1 : 0);
    }

    LptReader& sim() { return *sim_; }
    RecordingPort& rec() { return *rec_; }

    std::shared_ptr<LptReader> sim_;
    std::shared_ptr<RecordingPort> rec_;
};

// --- opening ---------------------------------------------------------------------------------

TEST_F(LptTest, OpenSetsIdleLinesAndChoosesTheHandleByMode) {
    struct Case {
        int32_t mode;
        int32_t handle;
    };
    for (Case c : {Case{1, ICDEV_LPT_BYTE}, Case{0, ICDEV_LPT_NIBBLE}, Case{2, ICDEV_LPT_NIBBLE}}) {
        rec().clear();
        EXPECT_EQ(link::open_port(kBase, c.mode), c.handle) << c.mode;
        EXPECT_EQ(link::lpt_base(), kBase);
        // Control (890) first, then the data lines (888); nothing is sent to the reader.
        EXPECT_EQ(accesses(rec()), (std::vector<std::string>{"W2:24", "W0:FF"}));
    }
    EXPECT_EQ(link::open_port_quick(kBase, 1), ICDEV_LPT_BYTE);
    EXPECT_EQ(link::lpt_backend_kind(), "simulated");
    EXPECT_TRUE(sim().requests().empty());
    EXPECT_EQ(link::close_port(ICDEV_LPT_BYTE), 0);
    EXPECT_EQ(link::lpt_base(), kBase);
}

TEST_F(LptTest, PortArgumentsAbove100AreParallelAddresses) {
    EXPECT_EQ(link::open_port(101, 0), ICDEV_LPT_NIBBLE);
    EXPECT_EQ(link::lpt_base(), 101);
    // 100 is a COM port index (COM1, which does not exist in the test's port directory).
    EXPECT_EQ(link::open_port(100, 0), IC_ERR_PORT);
    EXPECT_EQ(link::lpt_base(), 101);
}

// --- whole exchanges -------------------------------------------------------------------------

class LptModeTest : public LptTest, public ::testing::WithParamInterface<bool> {};

// A 300-byte write into the reader's memory, then a 300-byte read of it: frames of more than 256
// bytes both ways, with the 16-bit lengths and the BCC over the whole frame.
TEST_P(LptModeTest, LongRequestAndLongReplyPass) {
    const int32_t icdev = open(GetParam());
    std::vector<uint8_t> data(300);
    std::iota(data.begin(), data.end(), uint8_t{7});

    link::Request<320> write(reader::kWriteMemory, {0x80, 0x00, 0x00, 0x00, 0x10}, data);
    link::ReplyBuffer<8> ack{};
    ASSERT_EQ(link::exchange(icdev, write.view(), ack), 0);
    EXPECT_EQ(sim().requests().back().size(), 4u + 5u + 300u + 1u);
    auto memory = sim().reader().memory();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), memory.begin() + 0x10));

    link::Request<8> read(reader::kReadMemory, {0x80, 0x00, 0x00, 0x00, 0x10, 0x01, 0x2C});
    link::ReplyBuffer<300> reply{};
    ASSERT_EQ(link::exchange(icdev, read.view(), reply), 0);
    auto got = link::reply_data(reply);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), data);
}

// A reply announcing more than the buffer holds stops after its header; the reader drops the
// rest when the next request starts, and that request is answered normally.
TEST_P(LptModeTest, OverLongReplyStopsAtItsHeader) {
    const int32_t icdev = open(GetParam());
    link::Request<8> read(reader::kReadMemory, {0x80, 0x00, 0x00, 0x00, 0x00, 0x01, 0x2C});
    link::ReplyBuffer<256> small{};
    small.fill(0xEE);
    EXPECT_EQ(link::exchange(icdev, read.view(), small), IC_ERR_LENGTH);
    EXPECT_TRUE(std::all_of(small.begin() + 4, small.end(), [](uint8_t b) { return b == 0xEE; }));

    int16_t state = -1;
    EXPECT_EQ(reader::get_status0(icdev, &state), 0);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(sim().dropped_replies(), 1u);
}

// The flash cards on the parallel reader: whole AT45D041 pages of the newer reader both ways (a
// 270-byte request, 269-byte replies) and its status register, and the SSF1101's blocks.
TEST_P(LptModeTest, FlashCardsGoBothWays) {
    LptReaderConfig config;
    config.reader.version = "VTQXA-2.0 EMU";
    install(config);
    sim().reader().insert_card(zkic::emu::make_card("at45d041"));
    const int32_t icdev = open(GetParam());
    std::vector<uint8_t> page(264);
    std::iota(page.begin(), page.end(), uint8_t{3});
    ASSERT_EQ(Write_45(icdev, 2047, 0, 264, page.data()), 0);
    std::vector<uint8_t> back(264, 0);
    ASSERT_EQ(Read_45(icdev, 2047, 0, 264, back.data()), 0);
    EXPECT_EQ(back, page);
    EXPECT_EQ(chk_45d041(icdev), 0);
    EXPECT_EQ(sim().requests().front().size(), 4u + 5u + 264u + 1u);

    // The SSF1101's slow exchanges leave a parallel handle's limits as they are, and its block
    // read is the parallel receive.
    sim().reader().insert_card(zkic::emu::make_card("ssf1101"));
    EXPECT_EQ(chk_ssf1101(icdev), 0);
    std::vector<uint8_t> block(1024);
    std::iota(block.begin(), block.end(), uint8_t{9});
    ASSERT_EQ(swr_ssf1101(icdev, 511, 0, 1024, block.data()), 0);
    std::vector<uint8_t> again(1024, 0);
    ASSERT_EQ(srd_ssf1101(icdev, 511, 0, 1024, again.data()), 0);
    EXPECT_EQ(again, block);
    EXPECT_EQ(eral_ssf1101(icdev), 0);
}

INSTANTIATE_TEST_SUITE_P(BothReplyModes, LptModeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Byte" : "Nibble"; });

// --- register sequences ----------------------------------------------------------------------

TEST_F(LptTest, RequestByteFollowsTheHandshake) {
    open(true);
    rec().clear();
    const uint8_t frame[] = {0xAA};
    ASSERT_EQ(link::send_frame(ICDEV_LPT_BYTE, frame), 0);
    EXPECT_EQ(accesses(rec()),
              (std::vector<std::string>{"W2:0D", "W0:FF",  // idle before a request
                                        "W2:0D", "R1",     // reader ready
                                        "W0:AA", "W2:0F", "R1", "W2:0D"}));  // byte taken
    EXPECT_EQ(sim().control(), 0x0D);
}

TEST_F(LptTest, ReplyBytesFollowTheHandshakeInEachMode) {
    struct Case {
        bool byte_mode;
        std::vector<std::string> next;  // any later byte: one write, one read each
        uint8_t control_after;
    };
    const Case cases[] = {
        {false, {"W2:26", "R1", "R1", "W2:24", "R1", "W2:26", "R1", "R1", "W2:24", "R1"}, 0x24},
        {true, {"W2:27", "R1", "R0", "W2:25", "R1"}, 0x25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.byte_mode ? "byte mode" : "nibble mode");
        const int32_t icdev = open(c.byte_mode);
        // The first byte: three writes of each control value, three reads per wait and value.
        std::vector<std::string> first;
        auto add = [&](std::initializer_list<const char*> s) {
            auto r = repeated(s, 3);
            first.insert(first.end(), r.begin(), r.end());
        };
        if (c.byte_mode) {
            add({"W2:27"}), add({"R1"}), add({"R0"}), add({"W2:25"}), add({"R1"});
        } else {
            for (int half = 0; half < 2; ++half)
                add({"W2:26"}), add({"R1"}), add({"R1"}), add({"W2:24"}), add({"R1"});
        }
        link::Request<8> status(reader::kStatus, {0x80, 0x00, 0x00, 0x00, 0x00});
        ASSERT_EQ(link::send_frame(ICDEV_LPT_BYTE, status.view()), 0);
        rec().clear();
        uint8_t b = 0;
        ASSERT_EQ(zkic::platform::lpt_read_first_byte(icdev, b, link::kLptFirstByteMs), 0);
        EXPECT_EQ(b, 0x55);
        EXPECT_EQ(accesses(rec()), first);
        rec().clear();
        ASSERT_EQ(zkic::platform::lpt_read_byte(icdev, b), 0);
        EXPECT_EQ(b, 0x00);  // the reply status
        EXPECT_EQ(accesses(rec()), c.next);
        EXPECT_EQ(sim().control(), c.control_after);
    }
}

// Only 6666 reads nibbles; every other handle value takes the byte-mode path.
TEST_F(LptTest, EveryHandleButTheNibbleOneReadsWholeBytes) {
    open(true);
    link::Request<8> status(reader::kStatus, {0x80, 0x00, 0x00, 0x00, 0x00});
    ASSERT_EQ(link::send_frame(ICDEV_LPT_BYTE, status.view()), 0);
    const uint8_t expected[] = {0x55, 0x00, 0x00, 0x01};  // the reply's header
    const int32_t handles[] = {ICDEV_LPT_BYTE, 1234, 0, -1};
    for (size_t i = 0; i < 4; ++i) {
        rec().clear();
        uint8_t b = 0;
        ASSERT_EQ(zkic::platform::lpt_read_byte(handles[i], b), 0) << handles[i];
        EXPECT_EQ(b, expected[i]) << handles[i];
        EXPECT_EQ(accesses(rec()).front(), "W2:27") << handles[i];
    }
}

// A port whose status register plays a script (the last value repeats), for the decoding of
// nibbles and the agreeing reads of the first byte.
class ScriptedPort final : public zkic::platform::LptPort {
  public:
    explicit ScriptedPort(std::vector<uint8_t> status) : status_(std::move(status)) {}
    uint8_t in(uint16_t address) noexcept override {
        if (address != kBase + 1) return 0xFF;
        ++status_reads;
        uint8_t v = status_[next_];
        if (next_ + 1 < status_.size()) ++next_;
        return v;
    }
    void out(uint16_t, uint8_t) noexcept override {}
    std::string_view kind() const noexcept override { return "simulated"; }
    int status_reads = 0;

  private:
    std::vector<uint8_t> status_;
    size_t next_ = 0;
};

TEST(LptNibbles, StatusLinesThreeToSixCarryTheNibbles) {
    // wait high, value, wait low; twice. 0xD0 carries 0xA, 0xA8 carries 0x5: the byte is 0x5A.
    auto port =
        std::make_shared<ScriptedPort>(std::vector<uint8_t>{0xD0, 0xD0, 0x50, 0xA8, 0xA8, 0x28});
    serve_every_address(port);
    link::lpt_open(kBase, 0);
    uint8_t b = 0;
    EXPECT_EQ(zkic::platform::lpt_read_byte(ICDEV_LPT_NIBBLE, b), 0);
    EXPECT_EQ(b, 0x5A);
    serve_every_address(nullptr);
}

TEST(LptNibbles, FirstByteWaitsForThreeAgreeingReads) {
    // A glitch (0x50) after the first high read starts the count again: 5 reads for the first
    // wait, then 3 per value and wait.
    auto port = std::make_shared<ScriptedPort>(
        std::vector<uint8_t>{0xD0, 0x50, 0xD0, 0xD0, 0xD0,  // wait high
                             0xD0, 0xD0, 0xD0,              // value
                             0x50, 0x50, 0x50,              // wait low
                             0xA8, 0xA8, 0xA8, 0xA8, 0xA8, 0xA8, 0x28, 0x28, 0x28});
    serve_every_address(port);
    link::lpt_open(kBase, 0);
    uint8_t b = 0;
    EXPECT_EQ(zkic::platform::lpt_read_first_byte(ICDEV_LPT_NIBBLE, b, 100), 0);
    EXPECT_EQ(b, 0x5A);
    EXPECT_EQ(port->status_reads, 20);
    serve_every_address(nullptr);
}

// --- faults ----------------------------------------------------------------------------------

// A dead reader: the request's first step fails after 800 ms, the reply's first step after
// 3000 ms (8000 ms for the long receive), never much later.
TEST_F(LptTest, DeadReaderTimesOutEachStepAndLeavesControlIdle) {
    const int32_t icdev = open(true);
    sim().set_fault({LptFault::Silent});

    auto start = zkic::platform::now();
    link::Request<8> status(reader::kStatus, {0x80, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(link::send_frame(icdev, status.view()), IC_ERR_TIMEOUT);
    EXPECT_GE(ms_since(start), Ms(link::kLptStepMs));
    EXPECT_LT(ms_since(start), Ms(link::kLptStepMs + 50));
    EXPECT_EQ(sim().control(), 0x24);
    EXPECT_TRUE(rec().log().back().write);

    struct Case {
        link::Receive kind;
        int limit_ms;
    };
    for (Case c : {Case{link::Receive::Standard, link::kLptFirstByteMs},
                   Case{link::Receive::Block, link::kLptFirstByteMs},
                   Case{link::Receive::Long, link::kFirstByteLongMs}}) {
        SCOPED_TRACE(c.limit_ms);
        start = zkic::platform::now();
        link::ReplyBuffer<8> reply{};
        const int16_t s = c.kind == link::Receive::Long    ? link::recv_frame_long(icdev, reply)
                          : c.kind == link::Receive::Block ? link::recv_frame_block(icdev, reply)
                                                           : link::recv_frame(icdev, reply);
        EXPECT_EQ(s, IC_ERR_TIMEOUT);
        EXPECT_GE(ms_since(start), Ms(c.limit_ms));
        EXPECT_LT(ms_since(start), Ms(c.limit_ms + 50));
        EXPECT_EQ(sim().control(), 0x24);
    }
}

// The 800 ms step limit on the real clock: the handshake polling really waits it out (and
// sleeps meanwhile, see the lpt_idle_wait benchmark).
TEST_F(LptTest, RealTimeStepLimitOfADeadReader) {
    zkic::testing::RealTime real_time;
    const int32_t icdev = open(true);
    sim().set_fault({LptFault::Silent});
    const auto start = std::chrono::steady_clock::now();
    link::Request<8> status(reader::kStatus, {0x80, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(link::send_frame(icdev, status.view()), IC_ERR_TIMEOUT);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, Ms(link::kLptStepMs));
    EXPECT_LT(took, Ms(link::kLptStepMs + 500));
    EXPECT_EQ(sim().control(), 0x24);
}

// A handshake dropped in the middle of a request byte or a reply byte fails after one 800 ms
// step; the next exchange after the fault is gone is answered.
TEST_F(LptTest, DroppedHandshakeFailsTheByteAndTheReaderRecovers) {
    struct Case {
        const char* name;
        bool byte_mode;
        zkic::emu::LptFaultSetting fault;
    };
    const Case cases[] = {
        {"request byte 3", true, {LptFault::DropRequestByte, 3}},
        {"nibble reply byte 2", false, {LptFault::DropReplyByte, 2}},
        {"byte reply byte 4", true, {LptFault::DropReplyByte, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t icdev = open(c.byte_mode);
        sim().set_fault(c.fault);
        int16_t state = -1;
        auto start = zkic::platform::now();
        EXPECT_EQ(reader::get_status0(icdev, &state), IC_ERR_TIMEOUT);
        EXPECT_GE(ms_since(start), Ms(link::kLptStepMs));
        EXPECT_EQ(sim().control(), 0x24);
        sim().clear_fault();
        EXPECT_EQ(reader::get_status0(icdev, &state), 0);
    }
}

// The first handshake step of a reply may take 3000 ms (recv_frame, recv_frame_block) or
// 8000 ms (recv_frame_long): a reader that needs 4 s to start its reply is lost by the first and
// waited for by the second.
TEST_F(LptTest, LongReceiveWaitsLongerForTheFirstStep) {
    const int32_t icdev = open(false);
    sim().set_fault({LptFault::LateReply, 0, std::chrono::milliseconds(4000)});
    link::Request<8> status(reader::kStatus, {0x80, 0x00, 0x00, 0x00, 0x00});
    link::ReplyBuffer<8> reply{};
    ASSERT_EQ(link::send_frame(icdev, status.view()), 0);
    EXPECT_EQ(link::recv_frame(icdev, reply), IC_ERR_TIMEOUT);
    EXPECT_EQ(sim().control(), 0x24);

    ASSERT_EQ(link::send_frame(icdev, status.view()), 0);
    EXPECT_EQ(link::recv_frame_long(icdev, reply), 0);
    EXPECT_EQ(reply[0], 0x55);
    EXPECT_EQ(sim().control(), 0x24);
}

// An exchange's own read time-outs are a serial line's: the parallel handshake keeps its limits
// whatever an exchange passes, so a reply byte 1000 ms after the one before is lost (800 ms a
// step), and so is a first byte after 3500 ms (3000 ms), as without them.
TEST_F(LptTest, AnExchangesReadTimeoutsLeaveTheHandshakeLimits) {
    const int32_t icdev = open(true);
    link::Request<8> status(reader::kStatus, {0x80, 0x00, 0x00, 0x00, 0x00});
    link::ReplyBuffer<8> reply{};
    const link::ReadTimeouts wide{5000, 5000};
    ASSERT_TRUE(sim().set_fault(zkic::emu::Fault{zkic::emu::Fault::Kind::DelayBetween, 1000, 1}));
    auto start = zkic::platform::now();
    EXPECT_EQ(link::exchange(icdev, status.view(), reply, wide), IC_ERR_TIMEOUT);
    EXPECT_LT(ms_since(start), Ms(link::kLptStepMs + 50));
    sim().set_fault({LptFault::LateReply, 0, Ms(3500)});
    start = zkic::platform::now();
    EXPECT_EQ(link::exchange(icdev, status.view(), reply, wide), IC_ERR_TIMEOUT);
    EXPECT_LT(ms_since(start), Ms(link::kLptFirstByteMs + 50));
    sim().clear_faults();
    EXPECT_EQ(link::exchange(icdev, status.view(), reply, wide), 0);
}

TEST(LptNoBackend, TransfersFailAtOnceWithoutAPort) {
    serve_every_address(nullptr);
    // 0x10 is no parallel port: neither ppdev nor direct port I/O is offered for it.
    EXPECT_EQ(link::lpt_open(0x10, 1), ICDEV_LPT_BYTE);
    EXPECT_EQ(link::lpt_backend_kind(), "none");
    const uint8_t frame[] = {0xAA, 0xB9, 0x00, 0x00, 0x13};
    EXPECT_EQ(link::send_frame(ICDEV_LPT_BYTE, frame), IC_ERR_TIMEOUT);
    link::ReplyBuffer<8> reply{};
    EXPECT_EQ(link::recv_frame(ICDEV_LPT_NIBBLE, reply), IC_ERR_TIMEOUT);
    EXPECT_EQ(link::lpt_base(), 0x10);
}

// A port that takes every request byte at once and notices any use after the attachment (and
// every transfer) let go of it; "freeing" one only marks it. The first status read through it
// can be held until the test says go, so that the test acts in the middle of a transfer.
class HandshakePort final : public zkic::platform::LptPort {
  public:
    uint8_t in(uint16_t address) noexcept override {
        note_use();
        if (hold_first_read.exchange(false)) {
            in_transfer = true;
            while (!go)
                std::this_thread::yield();
        }
        return address == kBase + 1 && control_ == 0x0D ? 0x80 : 0x00;
    }
    void out(uint16_t address, uint8_t value) noexcept override {
        note_use();
        if (address == kBase + 2) control_ = value;
    }
    std::string_view kind() const noexcept override { return "simulated"; }

    std::atomic<bool> hold_first_read{false}, in_transfer{false}, go{false};
    std::atomic<bool> freed{false};
    std::atomic<int> uses_after_free{0};

  private:
    void note_use() {
        if (freed) ++uses_after_free;
    }
    std::atomic<uint8_t> control_{0x24};
};

// An open at another address, from another thread, in the middle of a send: it replaces the
// process's port, but the send goes on with the port it started on, which is freed only when the
// send lets go of it.
TEST(LptThreads, AnOpenElsewhereNeverFreesThePortOfARunningTransfer) {
    std::deque<HandshakePort> ports(2);
    size_t next = 0;
    zkic::platform::lpt_install_opener([&](uint16_t) {
        return std::shared_ptr<zkic::platform::LptPort>(
            &ports.at(next++),
            [](zkic::platform::LptPort* p) { static_cast<HandshakePort*>(p)->freed = true; });
    });
    link::lpt_open(kBase, 1);
    HandshakePort& first = ports[0];
    first.hold_first_read = true;
    int16_t sent = -1;
    std::thread sender([&] {
        const uint8_t frame[] = {0xAA, 0xB9, 0x00, 0x05, 0x80, 0x00, 0x00, 0x00, 0x00, 0x96};
        sent = link::send_frame(ICDEV_LPT_BYTE, frame);
    });
    while (!first.in_transfer)
        std::this_thread::yield();
    link::lpt_open(kBase + 0x100, 1);  // another port for another address
    EXPECT_EQ(next, 2u);
    EXPECT_FALSE(first.freed);  // the send still holds it
    first.go = true;
    sender.join();
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(first.uses_after_free, 0);
    EXPECT_TRUE(first.freed);  // let go with the end of the send
    EXPECT_FALSE(ports[1].freed);
    serve_every_address(nullptr);
    EXPECT_TRUE(ports[1].freed);
}

// --- opening with the mode search, and discovery ---------------------------------------------

TEST_F(LptTest, Init45FindsTheReplyMode) {
    // A byte-mode reader answers the first byte-mode request.
    open(true);
    EXPECT_EQ(Init_45(kBase), ICDEV_LPT_BYTE);
    EXPECT_EQ(sim().requests().size(), 1u);
    EXPECT_EQ(sim().reader().memory()[0x180], 0xF0);
}

TEST_F(LptTest, Init45NibbleReaderSwitchesOnTheSecondRequest) {
    // It answers the first mode change still in nibble mode, the second in byte mode, after the
    // 800 ms pause.
    open(false);
    EXPECT_EQ(Init_45(kBase), ICDEV_LPT_BYTE);
    EXPECT_EQ(sim().requests().size(), 2u);
    EXPECT_EQ(TestClock::get().pauses(), (std::vector<Ms>{Ms(800)}));
}

// The gap between request i and i + 1 as the reader saw them, in milliseconds.
int64_t gap_ms(const LptReader& sim, size_t i) {
    const auto& t = sim.request_times();
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.at(i + 1) - t.at(i)).count();
}

TEST_F(LptTest, Init45NibbleOnlyReaderGivesTheNibbleHandle) {
    LptReaderConfig nibble_only;
    nibble_only.byte_mode = false;
    install(nibble_only);
    EXPECT_EQ(Init_45(kBase), ICDEV_LPT_NIBBLE);
    // Two byte-mode requests (0xF0) that went unanswered, then the nibble-mode one (0x0F).
    ASSERT_EQ(sim().requests().size(), 3u);
    EXPECT_EQ(sim().requests()[0][9], 0xF0);
    EXPECT_EQ(sim().requests()[1][9], 0xF0);
    EXPECT_EQ(sim().requests()[2][9], 0x0F);
    // Each unanswered byte-mode request costs its first-byte wait, then the 800 ms pause.
    EXPECT_GE(gap_ms(sim(), 0), link::kLptFirstByteMs + 800);
    EXPECT_GE(gap_ms(sim(), 1), link::kLptFirstByteMs + 800);
    EXPECT_EQ(TestClock::get().pauses(), (std::vector<Ms>{Ms(800), Ms(800)}));
    EXPECT_EQ(link::lpt_base(), kBase);
}

// A nibble-only reader that refuses the mode change: both byte-mode requests time out, both
// nibble-mode requests are refused (800 ms apart), and the status request over the nibble handle
// decides: an answer of 0 or 0x83 proves the reader, any other status gives IC_ERR_PORT.
struct StatusFallbackCase {
    const char* name;
    std::optional<uint8_t> refused;  // the command refused (std::nullopt: every command)
    uint8_t status;
    int32_t result;
};

void PrintTo(const StatusFallbackCase& c, std::ostream* os) {
    *os << c.name;
}

class LptInit45FallbackTest : public LptTest,
                              public ::testing::WithParamInterface<StatusFallbackCase> {};

TEST_P(LptInit45FallbackTest, StatusDecidesAfterFourRefusedModeRequests) {
    LptReaderConfig nibble_only;
    nibble_only.byte_mode = false;
    install(nibble_only);
    sim().refuse(GetParam().refused, GetParam().status);
    EXPECT_EQ(Init_45(kBase), GetParam().result);
    const auto& requests = sim().requests();
    ASSERT_EQ(requests.size(), 5u);
    const uint8_t modes[] = {0xF0, 0xF0, 0x0F, 0x0F};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(requests[i][1], reader::kWriteMode) << i;
        EXPECT_EQ(requests[i][9], modes[i]) << i;
    }
    EXPECT_EQ(requests[4][1], reader::kStatus);
    EXPECT_GE(gap_ms(sim(), 1), link::kLptFirstByteMs + 800);  // the pause before nibble mode
    EXPECT_GE(gap_ms(sim(), 2), 800);                          // between the nibble requests
    EXPECT_EQ(TestClock::get().pauses(), (std::vector<Ms>{Ms(800), Ms(800), Ms(800)}));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, LptInit45FallbackTest,
    ::testing::Values(StatusFallbackCase{"StatusAnswered", reader::kWriteMode, 0x84,
                                         ICDEV_LPT_NIBBLE},
                      StatusFallbackCase{"Status83", std::nullopt, 0x83, ICDEV_LPT_NIBBLE},
                      StatusFallbackCase{"EverythingRefused", std::nullopt, 0x84, IC_ERR_PORT}),
    [](const auto& info) { return info.param.name; });

TEST_F(LptTest, Init45WithoutAnswerGivesPortError) {
    sim().set_fault({LptFault::Silent});
    EXPECT_EQ(Init_45(kBase), IC_ERR_PORT);
    EXPECT_EQ(sim().control(), 0x24);
}

TEST_F(LptTest, ChkBaudReportsNibbleModeReader) {
    open(false);
    EXPECT_EQ(chk_baud(kBase), 0);
}

TEST_F(LptTest, ChkBaudReportsByteModeReaderAfterTheNibbleProbe) {
    open(true);
    auto start = zkic::platform::now();
    EXPECT_EQ(chk_baud(kBase), 1);
    // The failed nibble probe's first-byte wait, then the pause before the byte-mode probe.
    EXPECT_GE(ms_since(start), Ms(link::kLptFirstByteMs + 2000));
    EXPECT_EQ(TestClock::get().pauses(), (std::vector<Ms>{Ms(2000)}));
}

TEST_F(LptTest, AutoInitReachesTheParallelReaderAfterEveryComPortFailed) {
    open(false);
    EXPECT_EQ(auto_init(kBase, 0), ICDEV_LPT_NIBBLE);
    zkic::session::PortRecord record = zkic::session::PortRecord::open();
    ASSERT_TRUE(record.held());
    EXPECT_EQ(record.recorded_port(), 120);  // the low byte of 888
    // The status probe was the only frame the parallel reader saw.
    ASSERT_EQ(sim().requests().size(), 1u);
    EXPECT_EQ(sim().requests()[0][1], reader::kStatus);
}

}  // namespace
