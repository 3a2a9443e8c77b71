// AT45D041 and SSF1101 flash-card functions against the emulated reader over a real pty: the
// argument checks, the segments and frames of each transfer, the retries with their pauses and
// counts (on the test clock: checked as asked for, not waited out), the presence checks, the
// widened port time-outs, and the emulated chips.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "emu/cards/flash.h"
#include "emu/cards/registry.h"
#include "emu_fixture.h"
#include "emu_test_card.h"
#include "link/serial.h"
#include "platform/channel.h"
#include "reader/services.h"
#include "tests/test_clock.h"
#include "zkic.h"

namespace {

namespace emu = zkic::emu;
using Bytes = std::vector<uint8_t>;
using Ms = std::vector<std::chrono::milliseconds>;
using emu::Fault;
using emu::testing::request;
using std::chrono::milliseconds;
using zkic::testing::TestClock;

constexpr char kNewerVersion[] = "VTQXA-2.0 EMU";
constexpr milliseconds k300{300};
constexpr int16_t kBusy = -0x94;

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + 7 * i + i / 251);
    return b;
}

Bytes cat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

uint8_t hi(int v) {
    return static_cast<uint8_t>(v >> 8);
}
uint8_t lo(int v) {
    return static_cast<uint8_t>(v);
}

// The frames of both cards, as the test side builds them.
Bytes at45_write(int page, int offset, const Bytes& data) {
    return request(0x60, cat({0x6E, hi(page), lo(page), hi(offset), lo(offset)}, data));
}
Bytes at45_read(int page, int offset, int n) {
    return request(0x61, {0x6E, hi(page), lo(page), hi(offset), lo(offset), hi(n), lo(n)});
}
const Bytes kAt45Status = request(0x77, {0x6E, 0, 0, 0, 0});
Bytes ssf_located(uint8_t command, int block, int offset, int n) {
    return request(command, {0x6F, hi(block), lo(block), hi(offset), lo(offset), hi(n), lo(n)});
}
Bytes ssf_data(const Bytes& data) {
    Bytes f = cat({0x66}, data);
    uint8_t x = 0;
    for (uint8_t b : f)
        x ^= b;
    f.push_back(x);
    return f;
}
const Bytes kSsfStatus = request(0x77, {0x6F, 0, 0, 0, 0});
const Bytes kSsfErase = request(0x78, {0x6F, 0, 0, 0, 0});

std::vector<Bytes> repeated(const Bytes& frame, size_t n) {
    return std::vector<Bytes>(n, frame);
}
std::vector<Bytes> operator+(std::vector<Bytes> a, const std::vector<Bytes>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class FlashTest : public EmulatorTest {
  protected:
    void TearDown() override {
        if (icdev_ > 0) zkic::link::close_port(icdev_);
        EmulatorTest::TearDown();
    }

    // A reader (older model unless told otherwise) with a card of `kind` and an open handle.
    void start(std::string_view kind, emu::ReaderConfig config = {}) {
        port_ = &add_reader(1, std::move(config));
        if (!kind.empty()) {
            auto card = emu::make_card(kind);
            ASSERT_NE(card, nullptr) << kind;
            port_->with_reader([&](emu::Reader& r) { r.insert_card(std::move(card)); });
        }
        icdev_ = zkic::link::open_port(0, 115200);
        ASSERT_GT(icdev_, 0);
    }
    emu::testing::TestCard& insert_test_card(emu::CardReply reply) {
        return emu::testing::insert_test_card(*port_, std::move(reply));
    }
    // The frames the reader received, and the pauses asked for, since the last clear().
    void clear() {
        port_->clear_log();
        TestClock::get().clear_pauses();
    }
    std::vector<Bytes> frames() const {
        std::vector<Bytes> out;
        for (const auto& f : port_->log())
            out.push_back(f.frame.bytes);
        return out;
    }
    Bytes image() const {
        return port_->with_reader([](emu::Reader& r) { return r.card()->save_image(); });
    }
    void set_image(const Bytes& bytes) {
        port_->with_reader([&](emu::Reader& r) { ASSERT_TRUE(r.card()->load_image(bytes)); });
    }
    void set_busy(unsigned writes) {
        port_->with_reader([&](emu::Reader& r) {
            auto* flash = dynamic_cast<emu::BusyOnDemand*>(r.card());
            ASSERT_NE(flash, nullptr);
            flash->set_busy(writes);
        });
    }
    void fault(Fault::Kind kind, uint32_t value, int count, uint8_t command) {
        ASSERT_TRUE(port_->set_fault(Fault{kind, value, count, command}));
    }

    emu::PtyPort* port_ = nullptr;
    int32_t icdev_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Argument checks: refused before anything is sent

using Transfer = std::function<int16_t(int32_t, int16_t, int16_t, int32_t)>;

struct CheckCase {
    int16_t page;
    int16_t offset;
    int32_t len;
    int16_t result;
};

TEST_F(FlashTest, At45ArgumentsAreCheckedBeforeAnythingIsSent) {
    start("at45d041");
    static uint8_t buf[600];
    const std::pair<const char*, Transfer> functions[] = {
        {"srd_45d041",
         [](int32_t h, int16_t p, int16_t o, int32_t n) { return srd_45d041(h, p, o, n, buf); }},
        {"swr_45d041",
         [](int32_t h, int16_t p, int16_t o, int32_t n) { return swr_45d041(h, p, o, n, buf); }},
        {"Read_45",
         [](int32_t h, int16_t p, int16_t o, int32_t n) { return Read_45(h, p, o, n, buf); }},
        {"Write_45",
         [](int32_t h, int16_t p, int16_t o, int32_t n) { return Write_45(h, p, o, n, buf); }},
    };
    const CheckCase refused[] = {
        {2047, 263, 2, IC_ERR_LENGTH},
        {2048, 0, 1, IC_ERR_ADDRESS},
        {0, 264, 1, IC_ERR_ADDRESS},
        {0, -1, 1, IC_ERR_ADDRESS},
        {-1, 0, 1, IC_ERR_ADDRESS},
        {0, 0, 0, IC_ERR_LENGTH},
        {0, 0, -5, IC_ERR_LENGTH},
        {0, 0, 540673, IC_ERR_LENGTH},
        {2048, 0, 0, IC_ERR_LENGTH},  // the length is looked at first
        {1, 263, 540672 - 264 - 263 + 1, IC_ERR_LENGTH},
    };
    for (const auto& [name, call] : functions) {
        SCOPED_TRACE(name);
        for (const CheckCase& c : refused) {
            SCOPED_TRACE(testing::Message() << c.page << ", " << c.offset << ", " << c.len);
            clear();
            EXPECT_EQ(call(icdev_, c.page, c.offset, c.len), c.result);
            EXPECT_TRUE(frames().empty());
        }
    }
    // The last byte of the card.
    clear();
    ASSERT_EQ(srd_45d041(icdev_, 2047, 263, 1, buf), 0);
    EXPECT_EQ(frames().back(), at45_read(2047, 263, 1));
}

TEST_F(FlashTest, SsfArgumentsAreCheckedBeforeAnythingIsSent) {
    start("ssf1101");
    static uint8_t buf[1100];
    const CheckCase read_refused[] = {
        {511, 1023, 2, IC_ERR_LENGTH}, {0, 1024, 1, IC_ERR_ADDRESS}, {512, 0, 1, IC_ERR_ADDRESS},
        {-1, 0, 1, IC_ERR_ADDRESS},    {0, -1, 1, IC_ERR_ADDRESS},   {0, 0, 0, IC_ERR_LENGTH},
        {512, 0, 0, IC_ERR_LENGTH},  // a length below 1 is looked at first
        {0, 0, 524289, IC_ERR_LENGTH},
    };
    for (const CheckCase& c : read_refused) {
        SCOPED_TRACE(testing::Message() << c.page << ", " << c.offset << ", " << c.len);
        clear();
        EXPECT_EQ(srd_ssf1101(icdev_, c.page, c.offset, c.len, buf), c.result);
        EXPECT_TRUE(frames().empty());
    }
    const CheckCase write_cases[] = {
        {511, 1023, 2, IC_ERR_LENGTH},
        {0, 1024, 1, IC_ERR_ADDRESS},
        {512, 0, 1, IC_ERR_ADDRESS},
        {-1, 0, 1, IC_ERR_ADDRESS},
        {512, 0, 0, IC_ERR_ADDRESS},
        {0, 0, 524289, IC_ERR_LENGTH},
        {0, 0, 0, 0},
        {5, 7, -3, 0},  // nothing to write: 0, nothing sent
    };
    for (const CheckCase& c : write_cases) {
        SCOPED_TRACE(testing::Message() << c.page << ", " << c.offset << ", " << c.len);
        clear();
        EXPECT_EQ(swr_ssf1101(icdev_, c.page, c.offset, c.len, buf), c.result);
        EXPECT_TRUE(frames().empty());
    }
    ASSERT_EQ(srd_ssf1101(icdev_, 511, 1023, 1, buf), 0);
    EXPECT_EQ(frames().back(), ssf_located(0x61, 511, 1023, 1));
}

// ---------------------------------------------------------------------------------------------
// Segments and frames

TEST_F(FlashTest, At45OlderReaderWritesAndReadsIn144ByteSegments) {
    start("at45d041");
    const Bytes data = pattern(300, 3);
    clear();
    ASSERT_EQ(swr_45d041(icdev_, 0, 100, 300, data.data()), 0);
    // The presence check (one status-register read: 4 exchanges), then 144 + 20 + 136.
    const Bytes a(data.begin(), data.begin() + 144), b(data.begin() + 144, data.begin() + 164),
        c(data.begin() + 164, data.end());
    EXPECT_EQ(frames(), (repeated(kAt45Status, 4) + std::vector<Bytes>{at45_write(0, 100, a),
                                                                       at45_write(0, 244, b),
                                                                       at45_write(1, 0, c)}));
    EXPECT_TRUE(TestClock::get().pauses().empty());
    const Bytes card = image();
    EXPECT_EQ(Bytes(card.begin() + 100, card.begin() + 400), data);
    EXPECT_EQ(card[99], 0xFF);
    EXPECT_EQ(card[400], 0xFF);

    clear();
    Bytes back(300, 0);
    ASSERT_EQ(srd_45d041(icdev_, 0, 100, 300, back.data()), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(frames(), (repeated(kAt45Status, 4) + std::vector<Bytes>{at45_read(0, 100, 144),
                                                                       at45_read(0, 244, 20),
                                                                       at45_read(1, 0, 136)}));

    // A segment that fits in its page is cut at 144 all the same: 144 + 120 for a whole page.
    clear();
    back.assign(264, 0);
    ASSERT_EQ(srd_45d041(icdev_, 0, 0, 264, back.data()), 0);
    EXPECT_EQ(frames(), (repeated(kAt45Status, 4) +
                         std::vector<Bytes>{at45_read(0, 0, 144), at45_read(0, 144, 120)}));
}

TEST_F(FlashTest, At45NewerReaderMovesWholePagesAndReadsEachTwice) {
    start("at45d041", {.version = kNewerVersion});
    const Bytes data = pattern(300, 9);
    clear();
    ASSERT_EQ(Write_45(icdev_, 0, 100, 300, data.data()), 0);
    // No presence check; one frame to each page end.
    EXPECT_EQ(frames(),
              (std::vector<Bytes>{at45_write(0, 100, Bytes(data.begin(), data.begin() + 164)),
                                  at45_write(1, 0, Bytes(data.begin() + 164, data.end()))}));
    const Bytes card = image();
    EXPECT_EQ(Bytes(card.begin() + 100, card.begin() + 400), data);

    clear();
    Bytes back(600, 0xEE);
    ASSERT_EQ(Read_45(icdev_, 0, 100, 600, back.data()), 0);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 300), data);
    EXPECT_EQ(Bytes(back.begin() + 300, back.end()), Bytes(300, 0xFF));
    EXPECT_EQ(frames(), (std::vector<Bytes>{at45_read(0, 100, 164), at45_read(0, 100, 164),
                                            at45_read(1, 0, 264), at45_read(1, 0, 264),
                                            at45_read(2, 0, 172), at45_read(2, 0, 172)}));
}

// The older reader takes at most 144 of the flash card's bytes per frame: the newer reader's
// functions fail on it (each frame tried 4 times), and nothing is written.
TEST_F(FlashTest, At45OlderReaderRefusesWholePageFrames) {
    start("at45d041");
    const Bytes data = pattern(264, 1);
    clear();
    EXPECT_EQ(Write_45(icdev_, 3, 0, 264, data.data()), -emu::kStatusTooLong);
    EXPECT_EQ(frames(), repeated(at45_write(3, 0, data), 4));
    EXPECT_TRUE(TestClock::get().pauses().empty());  // the newer reader's tries do not pause
    EXPECT_EQ(image(), Bytes(540672, 0xFF));
    // 144 bytes are taken.
    EXPECT_EQ(Write_45(icdev_, 3, 120, 144, data.data()), 0);
}

TEST_F(FlashTest, SsfWritesAnnounceEachBlockPieceAndReadsWithTheBlockReceive) {
    start("ssf1101");
    const Bytes data = pattern(100, 5);
    clear();
    ASSERT_EQ(swr_ssf1101(icdev_, 0, 1000, 100, data.data()), 0);
    const Bytes a(data.begin(), data.begin() + 24), b(data.begin() + 24, data.end());
    EXPECT_EQ(frames(), (std::vector<Bytes>{ssf_located(0x60, 0, 1000, 24), ssf_data(a),
                                            ssf_located(0x60, 1, 0, 76), ssf_data(b)}));
    const Bytes card = image();
    EXPECT_EQ(Bytes(card.begin() + 1000, card.begin() + 1100), data);

    clear();
    Bytes back(2100, 0);
    ASSERT_EQ(srd_ssf1101(icdev_, 0, 1000, 2100, back.data()), 0);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 100), data);
    EXPECT_EQ(frames(),
              (std::vector<Bytes>{ssf_located(0x61, 0, 1000, 24), ssf_located(0x61, 1, 0, 1024),
                                  ssf_located(0x61, 2, 0, 1024), ssf_located(0x61, 3, 0, 28)}));
    // A whole block in one frame, at the card's end.
    const Bytes block = pattern(1024, 77);
    ASSERT_EQ(swr_ssf1101(icdev_, 511, 0, 1024, block.data()), 0);
    back.assign(1024, 0);
    ASSERT_EQ(srd_ssf1101(icdev_, 511, 0, 1024, back.data()), 0);
    EXPECT_EQ(back, block);
}

TEST_F(FlashTest, SsfEraseAllEmptiesTheCard) {
    start("ssf1101");
    const Bytes data = pattern(300, 2);
    ASSERT_EQ(swr_ssf1101(icdev_, 100, 900, 300, data.data()), 0);
    ASSERT_NE(image(), Bytes(524288, 0xFF));
    clear();
    EXPECT_EQ(eral_ssf1101(icdev_), 0);
    EXPECT_EQ(frames(), std::vector<Bytes>{kSsfErase});
    EXPECT_EQ(image(), Bytes(524288, 0xFF));
    // A refusal comes back as -s.
    port_->with_reader([](emu::Reader& r) { r.remove_card(); });
    EXPECT_EQ(eral_ssf1101(icdev_), IC_ERR_STATUS_83);
}

// ---------------------------------------------------------------------------------------------
// Presence checks

TEST_F(FlashTest, At45StatusRegisterAndPresenceCheck) {
    start("at45d041");
    clear();
    uint8_t status = 0;
    ASSERT_EQ(rdstrg_45d041(icdev_, &status), 0);
    EXPECT_EQ(status, 0x9C);
    EXPECT_EQ(frames(), repeated(kAt45Status, 4));
    set_busy(1);
    ASSERT_EQ(rdstrg_45d041(icdev_, &status), 0);
    EXPECT_EQ(status, 0x1C);  // RDY clear while the chip is busy
    clear();
    EXPECT_EQ(chk_45d041(icdev_), 0);  // busy is present all the same
    EXPECT_EQ(frames(), repeated(kAt45Status, 4));

    // A bus that reads all ones or all zeros has no chip: three readings, twelve frames.
    for (uint8_t empty : {uint8_t{0xFF}, uint8_t{0x00}}) {
        SCOPED_TRACE(int(empty));
        auto& card = insert_test_card({emu::kStatusOk, {empty}, 0});
        clear();
        EXPECT_EQ(chk_45d041(icdev_), IC_ERR_CARD_TYPE);
        EXPECT_EQ(frames(), repeated(kAt45Status, 12));
        EXPECT_EQ(card.commands.size(), 12u);
        // And the transfers refuse to start, with their own codes.
        clear();
        uint8_t buf[4] = {};
        EXPECT_EQ(srd_45d041(icdev_, 0, 0, 4, buf), IC_ERR_READ);
        EXPECT_EQ(swr_45d041(icdev_, 0, 0, 4, buf), IC_ERR_WRITE);
        EXPECT_EQ(frames().size(), 24u);  // status frames only
    }

    // A failed exchange is returned at once, with the output untouched.
    insert_test_card({0x42, {}, 0});
    clear();
    status = 0x5A;
    EXPECT_EQ(rdstrg_45d041(icdev_, &status), -0x42);
    EXPECT_EQ(status, 0x5A);
    EXPECT_EQ(chk_45d041(icdev_), -0x42);
    EXPECT_EQ(frames().size(), 2u);
    // A reply without data holds no status register.
    insert_test_card({emu::kStatusOk, {}, 0});
    EXPECT_EQ(rdstrg_45d041(icdev_, &status), IC_ERR_LENGTH);
    EXPECT_EQ(status, 0x5A);
    port_->with_reader([](emu::Reader& r) { r.remove_card(); });
    EXPECT_EQ(chk_45d041(icdev_), IC_ERR_STATUS_83);
}

TEST_F(FlashTest, SsfPresenceCheckSendsTwelveStatusFramesBeforeGivingUp) {
    start("ssf1101");
    clear();
    EXPECT_EQ(chk_ssf1101(icdev_), 0);
    EXPECT_EQ(frames(), repeated(kSsfStatus, 4));

    auto& card = insert_test_card({emu::kStatusOk, {0x0E}, 0});
    clear();
    EXPECT_EQ(chk_ssf1101(icdev_), IC_ERR_CARD_TYPE);
    EXPECT_EQ(frames(), repeated(kSsfStatus, 12));
    EXPECT_EQ(card.commands.size(), 12u);

    insert_test_card({0x42, {}, 0});
    clear();
    EXPECT_EQ(chk_ssf1101(icdev_), -0x42);
    EXPECT_EQ(frames().size(), 1u);
    insert_test_card({emu::kStatusOk, {}, 0});
    EXPECT_EQ(chk_ssf1101(icdev_), IC_ERR_LENGTH);
}

// The status and erase exchanges give the reader longer for their one exchange: a reply whose
// bytes come 500 ms apart, or whose first byte comes after 2500 ms, is taken, where any other
// exchange gives up. The port's own time-outs are never touched, also when the request could not
// be sent.
TEST_F(FlashTest, SsfSlowExchangesWidenThePortTimeoutsForThemselvesOnly) {
    start("ssf1101");
    const zkic::platform::PortTimeouts before = zkic::platform::find_channel(icdev_).timeouts;
    auto expect_untouched = [&] {
        const zkic::platform::PortTimeouts after = zkic::platform::find_channel(icdev_).timeouts;
        EXPECT_EQ(after.read_interval_ms, before.read_interval_ms);
        EXPECT_EQ(after.read_total_multiplier_ms, before.read_total_multiplier_ms);
        EXPECT_EQ(after.read_total_constant_ms, before.read_total_constant_ms);
        EXPECT_EQ(after.write_total_constant_ms, before.write_total_constant_ms);
    };

    ASSERT_TRUE(port_->set_fault(Fault{Fault::Kind::DelayBetween, 500, -1}));
    EXPECT_EQ(chk_ssf1101(icdev_), 0);
    uint8_t b = 0;
    EXPECT_EQ(srd_ssf1101(icdev_, 0, 0, 1, &b), IC_ERR_TIMEOUT);  // 11 tries, all too slow
    port_->clear_faults();

    ASSERT_TRUE(port_->set_fault(Fault{Fault::Kind::DelayFirst, 2500, -1}));
    EXPECT_EQ(eral_ssf1101(icdev_), 0);
    EXPECT_EQ(chk_ssf1101(icdev_), IC_ERR_TIMEOUT);  // 2000 ms for a status reply
    port_->clear_faults();
    expect_untouched();

    // The request cannot be sent: the link is gone.
    port_->unplug();
    EXPECT_EQ(eral_ssf1101(icdev_), IC_ERR_WRITE);
    EXPECT_EQ(chk_ssf1101(icdev_), IC_ERR_WRITE);
    expect_untouched();
}

// ---------------------------------------------------------------------------------------------
// Retries

TEST_F(FlashTest, At45OlderWritesRetryBusyThreeTimesAndTransportTenTimes) {
    start("at45d041");
    const Bytes data = pattern(10, 4);
    const Bytes write = at45_write(7, 5, data);

    // Busy for three tries: the fourth is written, each retry after 300 ms.
    set_busy(3);
    clear();
    ASSERT_EQ(swr_45d041(icdev_, 7, 5, 10, data.data()), 0);
    EXPECT_EQ(frames(), repeated(kAt45Status, 4) + repeated(write, 4));
    EXPECT_EQ(TestClock::get().pauses(), Ms(3, k300));
    const Bytes written = image();
    EXPECT_EQ(Bytes(written.begin() + 7 * 264 + 5, written.begin() + 7 * 264 + 15), data);

    // Busy four times: -148, nothing written.
    set_image(Bytes(540672, 0xFF));
    set_busy(4);
    clear();
    EXPECT_EQ(swr_45d041(icdev_, 7, 5, 10, data.data()), kBusy);
    EXPECT_EQ(frames(), repeated(kAt45Status, 4) + repeated(write, 4));
    EXPECT_EQ(TestClock::get().pauses(), Ms(3, k300));
    EXPECT_EQ(image(), Bytes(540672, 0xFF));

    // Ten unanswered tries, then the eleventh answers.
    fault(Fault::Kind::NoReply, 0, 10, 0x60);
    clear();
    ASSERT_EQ(swr_45d041(icdev_, 7, 5, 10, data.data()), 0);
    EXPECT_EQ(frames(), repeated(kAt45Status, 4) + repeated(write, 11));
    EXPECT_EQ(TestClock::get().pauses(), Ms(10, k300));

    // Eleven: the eleventh failure is returned.
    fault(Fault::Kind::NoReply, 0, 11, 0x60);
    clear();
    EXPECT_EQ(swr_45d041(icdev_, 7, 5, 10, data.data()), IC_ERR_TIMEOUT);
    EXPECT_EQ(frames().size(), 4u + 11u);
    EXPECT_EQ(TestClock::get().pauses(), Ms(10, k300));

    // Any other status ends the write at once.
    fault(Fault::Kind::ForceStatus, 0x42, 1, 0x60);
    clear();
    EXPECT_EQ(swr_45d041(icdev_, 7, 5, 10, data.data()), -0x42);
    EXPECT_EQ(frames().size(), 4u + 1u);
    EXPECT_TRUE(TestClock::get().pauses().empty());
}

TEST_F(FlashTest, At45OlderReadsRetryTransportFailuresOnly) {
    start("at45d041");
    const Bytes read = at45_read(9, 0, 8);
    Bytes buf(8, 0);
    fault(Fault::Kind::FlipBcc, 0, 10, 0x61);
    clear();
    ASSERT_EQ(srd_45d041(icdev_, 9, 0, 8, buf.data()), 0);
    EXPECT_EQ(frames(), repeated(kAt45Status, 4) + repeated(read, 11));
    EXPECT_EQ(TestClock::get().pauses(), Ms(10, k300));

    fault(Fault::Kind::FlipBcc, 0, 11, 0x61);
    clear();
    EXPECT_EQ(srd_45d041(icdev_, 9, 0, 8, buf.data()), IC_ERR_BCC);
    EXPECT_EQ(frames().size(), 4u + 11u);

    // A reply status, busy or not, is returned at once.
    fault(Fault::Kind::ForceStatus, 0x94, 1, 0x61);
    clear();
    EXPECT_EQ(srd_45d041(icdev_, 9, 0, 8, buf.data()), kBusy);
    EXPECT_EQ(frames().size(), 4u + 1u);
    EXPECT_TRUE(TestClock::get().pauses().empty());
}

// The newer reader's frames get four tries each, without a pause, whatever failed (here a lost
// reply and then busy statuses, which the card counts down); the last failure is returned.
TEST_F(FlashTest, At45NewerFramesGetFourTriesOfAnyKind) {
    start("at45d041", {.version = kNewerVersion});
    const Bytes data = pattern(20, 6);
    set_busy(3);
    fault(Fault::Kind::NoReply, 0, 1, 0x60);
    clear();
    ASSERT_EQ(Write_45(icdev_, 0, 0, 20, data.data()), 0);
    EXPECT_EQ(frames(), repeated(at45_write(0, 0, data), 4));
    EXPECT_TRUE(TestClock::get().pauses().empty());

    set_busy(4);
    fault(Fault::Kind::NoReply, 0, 1, 0x60);
    clear();
    EXPECT_EQ(Write_45(icdev_, 0, 0, 20, data.data()), kBusy);
    EXPECT_EQ(frames().size(), 4u);
    fault(Fault::Kind::NoReply, 0, 4, 0x60);
    EXPECT_EQ(Write_45(icdev_, 0, 0, 20, data.data()), IC_ERR_TIMEOUT);

    Bytes buf(20, 0);
    fault(Fault::Kind::NoReply, 0, 3, 0x61);
    clear();
    ASSERT_EQ(Read_45(icdev_, 0, 0, 20, buf.data()), 0);
    EXPECT_EQ(buf, data);
    EXPECT_EQ(frames(), repeated(at45_read(0, 0, 20), 5));
}

// A card that answers with the replies of a list in turn, the last one for ever after.
class ScriptedCard : public emu::CardModel {
  public:
    explicit ScriptedCard(std::vector<emu::CardReply> replies) : replies_(std::move(replies)) {}
    std::string_view kind() const override { return "scripted"; }
    emu::CardReply command(uint8_t, std::span<const uint8_t>) override {
        const emu::CardReply r = replies_[std::min(next_, replies_.size() - 1)];
        ++next_;
        return r;
    }
    std::vector<uint8_t> save_image() const override { return {}; }
    bool load_image(std::span<const uint8_t>) override { return false; }

  private:
    std::vector<emu::CardReply> replies_;
    size_t next_ = 0;
};

// Each of the two reads of a newer reader's segment has its own four tries, and a failing
// second read fails the call although the first one brought the data.
TEST_F(FlashTest, At45NewerSecondReadMustSucceedToo) {
    start("", {.version = kNewerVersion});
    const Bytes data = pattern(20, 6);
    port_->with_reader([&](emu::Reader& r) {
        r.insert_card(std::make_unique<ScriptedCard>(
            std::vector<emu::CardReply>{{emu::kStatusOk, data, 0}, {0x42, {}, 0}}));
    });
    Bytes buf(20, 0);
    clear();
    EXPECT_EQ(Read_45(icdev_, 0, 0, 20, buf.data()), -0x42);
    EXPECT_EQ(frames(), repeated(at45_read(0, 0, 20), 5));
    EXPECT_EQ(buf, data);  // the first reply's data are the caller's already
}

// A 0x94 to a data frame restarts the segment with its announcement after 300 ms; at most three
// times.
TEST_F(FlashTest, SsfBusyDataFrameRestartsWithTheAnnouncement) {
    start("ssf1101");
    const Bytes data = pattern(40, 8);
    const std::vector<Bytes> pair = {ssf_located(0x60, 3, 10, 40), ssf_data(data)};
    set_busy(1);
    clear();
    ASSERT_EQ(swr_ssf1101(icdev_, 3, 10, 40, data.data()), 0);
    EXPECT_EQ(frames(), pair + pair);
    EXPECT_EQ(TestClock::get().pauses(), Ms{k300});
    const Bytes written = image();
    EXPECT_EQ(Bytes(written.begin() + 3 * 1024 + 10, written.begin() + 3 * 1024 + 50), data);

    set_image(Bytes(524288, 0xFF));
    set_busy(4);
    clear();
    EXPECT_EQ(swr_ssf1101(icdev_, 3, 10, 40, data.data()), kBusy);
    EXPECT_EQ(frames(), pair + pair + pair + pair);
    EXPECT_EQ(TestClock::get().pauses(), Ms(3, k300));
    EXPECT_EQ(image(), Bytes(524288, 0xFF));

    // A busy announcement does the same; so does a transport failure of either frame, up to
    // five tries.
    fault(Fault::Kind::ForceStatus, 0x94, 1, 0x60);
    fault(Fault::Kind::NoReply, 0, 1, 0x66);
    clear();
    ASSERT_EQ(swr_ssf1101(icdev_, 3, 10, 40, data.data()), 0);
    EXPECT_EQ(frames(), std::vector<Bytes>{pair[0]} + pair + pair);
    EXPECT_EQ(TestClock::get().pauses(), Ms(2, k300));

    fault(Fault::Kind::NoReply, 0, 5, 0x66);
    clear();
    EXPECT_EQ(swr_ssf1101(icdev_, 3, 10, 40, data.data()), IC_ERR_TIMEOUT);
    EXPECT_EQ(frames().size(), 10u);
    EXPECT_EQ(TestClock::get().pauses(), Ms(4, k300));

    // Any other status ends the write at once.
    fault(Fault::Kind::ForceStatus, 0x42, 1, 0x66);
    clear();
    EXPECT_EQ(swr_ssf1101(icdev_, 3, 10, 40, data.data()), -0x42);
    EXPECT_EQ(frames(), pair);
}

TEST_F(FlashTest, SsfReadsRetryStatusesThreeTimesAndTransportTenTimes) {
    start("ssf1101");
    const Bytes read = ssf_located(0x61, 2, 0, 16);
    Bytes buf(16, 0);
    fault(Fault::Kind::ForceStatus, 0x42, 3, 0x61);
    clear();
    ASSERT_EQ(srd_ssf1101(icdev_, 2, 0, 16, buf.data()), 0);
    EXPECT_EQ(frames(), repeated(read, 4));
    EXPECT_EQ(TestClock::get().pauses(), Ms(3, k300));

    fault(Fault::Kind::ForceStatus, 0x42, 4, 0x61);
    clear();
    EXPECT_EQ(srd_ssf1101(icdev_, 2, 0, 16, buf.data()), -0x42);
    EXPECT_EQ(frames().size(), 4u);

    fault(Fault::Kind::CutAfter, 2, 10, 0x61);
    clear();
    ASSERT_EQ(srd_ssf1101(icdev_, 2, 0, 16, buf.data()), 0);
    EXPECT_EQ(frames(), repeated(read, 11));
    EXPECT_EQ(TestClock::get().pauses(), Ms(10, k300));

    fault(Fault::Kind::CutAfter, 2, 11, 0x61);
    clear();
    EXPECT_EQ(srd_ssf1101(icdev_, 2, 0, 16, buf.data()), IC_ERR_TIMEOUT);
    EXPECT_EQ(frames().size(), 11u);
}

// A reply with another data count than asked is a failed try, and never reaches the caller's
// buffer beyond what was asked for.
TEST_F(FlashTest, AShortOrLongReplyIsAFailedTry) {
    start("");
    Bytes buf(8, 0xEE);
    insert_test_card({emu::kStatusOk, Bytes(9, 0x11), 0});
    clear();
    EXPECT_EQ(Read_45(icdev_, 0, 0, 8, buf.data()), IC_ERR_LENGTH);
    EXPECT_EQ(port_->log().size(), 4u);
    EXPECT_EQ(buf, Bytes(8, 0xEE));
    insert_test_card({emu::kStatusOk, Bytes(7, 0x11), 0});
    clear();
    EXPECT_EQ(srd_ssf1101(icdev_, 0, 0, 8, buf.data()), IC_ERR_LENGTH);
    EXPECT_EQ(frames().size(), 11u);
    EXPECT_EQ(buf, Bytes(8, 0xEE));
}

// ---------------------------------------------------------------------------------------------
// The newer-reader flag

// Once a version reply starting with "VTQXA" has set the flag, swr_45d041 and srd_45d041 are the
// newer reader's functions. The flag holds for the process, so this runs in a child process.
TEST_F(FlashTest, TheNewerReaderFlagHandsTheTransfersToTheWholePageFunctions) {
    EXPECT_FALSE(zkic::reader::newer_reader());
    EXPECT_TRUE(zkic::testing::passes_in_child_process([this] {
        start("at45d041", {.version = kNewerVersion});
        uint8_t version[18] = {};
        ASSERT_EQ(srd_ver(icdev_, 18, version), 0);
        ASSERT_TRUE(zkic::reader::newer_reader());
        const Bytes data = pattern(300, 12);
        clear();
        ASSERT_EQ(swr_45d041(icdev_, 0, 100, 300, data.data()), 0);
        EXPECT_EQ(frames(),
                  (std::vector<Bytes>{at45_write(0, 100, Bytes(data.begin(), data.begin() + 164)),
                                      at45_write(1, 0, Bytes(data.begin() + 164, data.end()))}));
        clear();
        Bytes back(300, 0);
        ASSERT_EQ(srd_45d041(icdev_, 0, 100, 300, back.data()), 0);
        EXPECT_EQ(back, data);
        EXPECT_EQ(frames(), (std::vector<Bytes>{at45_read(0, 100, 164), at45_read(0, 100, 164),
                                                at45_read(1, 0, 136), at45_read(1, 0, 136)}));
        // The argument checks are the newer functions' own.
        EXPECT_EQ(srd_45d041(icdev_, 2048, 0, 1, back.data()), IC_ERR_ADDRESS);
    })) << "the checks in the child process failed (its report is above)";
    EXPECT_FALSE(zkic::reader::newer_reader());
}

// ---------------------------------------------------------------------------------------------
// The emulated chips

TEST(FlashCards, At45WritesWrapInsideTheirPageAndImagesRoundTrip) {
    auto card = emu::make_card("at45d041");
    ASSERT_NE(card, nullptr);
    // 4 bytes at page 1 offset 262: two at its end, two at its start.
    const emu::CardReply w = card->command(0x60, Bytes{0x6E, 0, 1, 0x01, 0x06, 1, 2, 3, 4});
    EXPECT_EQ(w.status, emu::kStatusOk);
    Bytes img = card->save_image();
    ASSERT_EQ(img.size(), 540672u);
    EXPECT_EQ(Bytes(img.begin() + 264 + 262, img.begin() + 264 + 264), (Bytes{1, 2}));
    EXPECT_EQ(Bytes(img.begin() + 264, img.begin() + 266), (Bytes{3, 4}));
    EXPECT_EQ(img[528], 0xFF);  // page 2 untouched
    // More than a page in one write is refused.
    EXPECT_EQ(card->command(0x60, cat({0x6E, 0, 1, 0, 0}, Bytes(265, 0))).status,
              emu::kStatusCardAddress);

    img[12345] = 0x5A;
    auto other = emu::make_card("at45d041");
    ASSERT_TRUE(other->load_image(img));
    EXPECT_EQ(other->save_image(), img);
    EXPECT_FALSE(other->load_image(Bytes(img.begin(), img.end() - 1)));
    EXPECT_FALSE(other->load_image(Bytes(524288, 0xFF)));

    // Busy on demand: the status register shows it, writes are refused until it is used up, and
    // a power loss ends it.
    auto* flash = dynamic_cast<emu::BusyOnDemand*>(other.get());
    ASSERT_NE(flash, nullptr);
    flash->set_busy(2);
    EXPECT_EQ(other->command(0x77, Bytes{0x6E, 0, 0, 0, 0}).data, Bytes{0x1C});
    EXPECT_EQ(other->command(0x60, Bytes{0x6E, 0, 0, 0, 0, 0x00}).status, emu::kStatusBusy);
    EXPECT_EQ(other->command(0x61, Bytes{0x6E, 0, 0, 0, 0, 0, 1}).data, Bytes{img[0]});  // reads go
    EXPECT_EQ(flash->busy(), 1u);
    other->power_off();
    EXPECT_EQ(flash->busy(), 0u);
    EXPECT_EQ(other->command(0x77, Bytes{0x6E, 0, 0, 0, 0}).data, Bytes{0x9C});
    EXPECT_EQ(other->save_image(), img);
}

TEST(FlashCards, SsfTakesOnlyTheAnnouncedDataFrame) {
    auto card = emu::make_card("ssf1101");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->save_image().size(), 524288u);
    // A data frame nobody announced, or of another length, writes nothing.
    EXPECT_EQ(card->raw_data(Bytes{1, 2}).status, emu::kStatusUnsupported);
    const emu::CardReply a = card->command(0x60, Bytes{0x6F, 0, 2, 0, 5, 0, 3});
    EXPECT_EQ(a.status, emu::kStatusOk);
    EXPECT_EQ(a.expect_raw_data, 3u);
    EXPECT_EQ(card->raw_data(Bytes{1, 2}).status, emu::kStatusUnsupported);
    EXPECT_EQ(card->raw_data(Bytes{1, 2, 3}).status, emu::kStatusUnsupported);  // withdrawn
    // Another request in between ends the announcement.
    ASSERT_EQ(card->command(0x60, Bytes{0x6F, 0, 2, 0, 5, 0, 3}).expect_raw_data, 3u);
    EXPECT_EQ(card->command(0x77, Bytes{0x6F, 0, 0, 0, 0}).data, Bytes{0x0F});
    EXPECT_EQ(card->raw_data(Bytes{1, 2, 3}).status, emu::kStatusUnsupported);
    EXPECT_EQ(card->save_image(), Bytes(524288, 0xFF));
    // Announcements of nothing, of more than a block, or past the end are refused.
    EXPECT_EQ(card->command(0x60, Bytes{0x6F, 0, 2, 0, 5, 0, 0}).status, emu::kStatusCardAddress);
    EXPECT_EQ(card->command(0x60, Bytes{0x6F, 0, 2, 0, 0, 0x04, 0x01}).status,
              emu::kStatusCardAddress);
    EXPECT_EQ(card->command(0x60, Bytes{0x6F, 0x01, 0xFF, 0x03, 0xFF, 0, 2}).status,
              emu::kStatusCardAddress);
    // The announced frame is written.
    ASSERT_EQ(card->command(0x60, Bytes{0x6F, 0, 2, 0, 5, 0, 3}).expect_raw_data, 3u);
    EXPECT_EQ(card->raw_data(Bytes{7, 8, 9}).status, emu::kStatusOk);
    const Bytes img = card->save_image();
    EXPECT_EQ(Bytes(img.begin() + 2053, img.begin() + 2056), (Bytes{7, 8, 9}));
    EXPECT_EQ(card->command(0x78, Bytes{0x6F, 0, 0, 0, 0}).status, emu::kStatusOk);
    EXPECT_EQ(card->save_image(), Bytes(524288, 0xFF));
}

}  // namespace
