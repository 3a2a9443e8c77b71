// The emulator's fault layer: the FaultSet rules alone, then the same faults on both transports:
// the parallel reader at its registers and through the library's parallel channel, and the kinds
// the pty port gained with the shared layer (refusals, faults for one command only).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "emu/faults.h"
#include "emu/lpt_reader.h"
#include "emu/reader.h"
#include "emu_fixture.h"
#include "link/parallel.h"
#include "link/transport.h"
#include "platform/lpt_port.h"
#include "zkic.h"

namespace emu = zkic::emu;
using emu::Fault;
using emu::testing::reader_request;
using Kind = emu::Fault::Kind;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

namespace {

const Bytes kStatusRequest = reader_request(0xB9, 0);
// Reply frames run 0x55, status, length high, length low, data, BCC, where the BCC is the XOR of
// every byte before it. Here 0x55 ^ 0x01 = 0x54, as the zero bytes change nothing.
const Bytes kStatusReply = {0x55, 0x00, 0x00, 0x01, 0x00, 0x54};
// The same reply with status 0x83. The BCC has to follow the status, giving 0xD7, because a forced
// status is expected to arrive in a frame that still checks out.
const Bytes kStatusReply83 = {0x55, 0x83, 0x00, 0x01, 0x00, 0x55 ^ 0x83 ^ 0x01};
const Bytes kReadRequest = reader_request(0xB7, 0x0000, {0x00, 0x02});  // two 0xFF bytes
// The two 0xFF data bytes cancel in the XOR, so only the start byte and the length remain in the
// BCC: 0x55 ^ 0x02 = 0x57.
const Bytes kReadReply = {0x55, 0x00, 0x00, 0x02, 0xFF, 0xFF, 0x55 ^ 0x02};

}  // namespace

// --- FaultSet --------------------------------------------------------------------------------

TEST(EmuFaultSet, EveryKindHasOneNameAndSaysWhereItActs) {
    std::set<std::string_view> names;
    // Walks the enum by number, so the kinds must stay contiguous from NoReply to DropReplyByte.
    // The size check after the loop ties this range to kFaultKinds: a table row for a kind outside
    // it makes the two counts differ.
    for (int k = static_cast<int>(Kind::NoReply); k <= static_cast<int>(Kind::DropReplyByte); ++k) {
        const auto kind = static_cast<Kind>(k);
        const emu::FaultKindInfo* row = emu::fault_kind_info(kind);
        ASSERT_NE(row, nullptr) << k;
        EXPECT_TRUE(names.insert(row->name).second) << row->name;
        // Compares pointers, not contents: lookup by name and lookup by kind must lead to the same
        // table row.
        EXPECT_EQ(emu::fault_kind_named(row->name), row);
        EXPECT_TRUE(row->on_parallel) << row->name;  // the parallel reader has every kind
    }
    EXPECT_EQ(names.size(), std::size(emu::kFaultKinds));
    EXPECT_EQ(emu::fault_kind_info(Kind::None), nullptr);
    EXPECT_EQ(emu::fault_kind_named("no such fault"), nullptr);
    EXPECT_FALSE(emu::fault_kind_named("silent")->on_pty);
}

// A kind is named as the enum names it, in any letter case, with or without one hyphen between
// its words; nothing looser.
TEST(EmuFaultSet, KindNamesTakeEitherSpelling) {
    const struct {
        const char* word;
        std::optional<Kind> kind;
    } cases[] = {
        {"NoReply", Kind::NoReply},
        {"noreply", Kind::NoReply},
        {"no-reply", Kind::NoReply},
        {"NO-REPLY", Kind::NoReply},
        {"drop-request-byte", Kind::DropRequestByte},
        {"DropRequest-Byte", Kind::DropRequestByte},
        {"refuse", Kind::Refuse},
        {"no--reply", std::nullopt},
        {"-noreply", std::nullopt},
        {"noreply-", std::nullopt},
        {"nor-eply", std::nullopt},
        {"no_reply", std::nullopt},
        {"NoReplyX", std::nullopt},
        {"NoRepl", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        const emu::FaultKindInfo* row = emu::fault_kind_named(c.word);
        // An empty optional marks a spelling that must be rejected. For the others the row is
        // asserted non-null first, since the next check dereferences it.
        if (c.kind) {
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(row->kind, *c.kind);
        } else {
            EXPECT_EQ(row, nullptr);
        }
    }
    // The three usage forms: a kind without a parameter, one with a required parameter, and one
    // whose parameter may be left out, shown in brackets.
    EXPECT_EQ(emu::fault_kind_usage(*emu::fault_kind_info(Kind::NoReply)), "NoReply");
    EXPECT_EQ(emu::fault_kind_usage(*emu::fault_kind_info(Kind::CutAfter)), "CutAfter BYTES");
    EXPECT_EQ(emu::fault_kind_usage(*emu::fault_kind_info(Kind::WrongStart)), "WrongStart [BYTE]");
}

TEST(EmuFaultSet, AddIsBoundedAndClearGoesByKind) {
    emu::FaultSet set;
    // A fault is written as kind, parameter, count, command. Kind None and a count of 0 are both
    // refused, as neither could ever act.
    EXPECT_FALSE(set.add({Kind::None}));
    EXPECT_FALSE(set.add({Kind::NoReply, 0, 0}));
    // Fills the set with alternating kinds, DelayFirst at even and FlipBcc at odd positions. The
    // check for exactly half after clearing one kind relies on kMaxFaults being even; with 5
    // slots, 3 would remain and not 2.
    for (size_t i = 0; i < emu::FaultSet::kMaxFaults; ++i)
        ASSERT_TRUE(set.add({i % 2 ? Kind::FlipBcc : Kind::DelayFirst, 1, -1}));
    // A full set refuses a further fault and keeps what it holds; nothing is pushed out to make
    // room.
    EXPECT_FALSE(set.add({Kind::NoReply}));
    EXPECT_EQ(set.active().size(), emu::FaultSet::kMaxFaults);
    set.clear(Kind::FlipBcc);
    EXPECT_EQ(set.active().size(), emu::FaultSet::kMaxFaults / 2);
    for (const Fault& f : set.active())
        EXPECT_EQ(f.kind, Kind::DelayFirst);
    set.clear();
    EXPECT_TRUE(set.active().empty());
}

TEST(EmuFaultSet, CommandFilterCountsAndRefusals) {
    emu::FaultSet set;
    // One forced status for 0xB9 and two refusals for 0xB7. The 0xB7 reply planned first matches
    // the refusal's command but must not spend it: plan() leaves refusals to refusal(), which
    // still gives both below.
    ASSERT_TRUE(set.add({Kind::ForceStatus, 0x83, 1, 0xB9}));
    ASSERT_TRUE(set.add({Kind::Refuse, 0x44, 2, 0xB7}));

    // A reply to another command passes and uses nothing up.
    EXPECT_EQ(set.plan(kReadReply, 0xB7).bytes, kReadReply);
    EXPECT_EQ(set.plan(kStatusReply, 0xB9).bytes, kStatusReply83);
    EXPECT_EQ(set.plan(kStatusReply, 0xB9).bytes, kStatusReply);  // used up

    // A query for a command the refusal does not name returns nothing and leaves its count at 2.
    EXPECT_FALSE(set.refusal(0xB9).has_value());
    for (int i = 0; i < 2; ++i) {
        auto refused = set.refusal(0xB7);
        ASSERT_TRUE(refused.has_value());
        // A refusal is a complete reply frame with the given status and no data, so the host can
        // parse it like any other.
        EXPECT_EQ(*refused, emu::make_reply(0x44, {}));
    }
    EXPECT_FALSE(set.refusal(0xB7).has_value());
    EXPECT_TRUE(set.active().empty());
}

// Each case puts its faults into a fresh set and plans one status reply, so combinations show how
// faults act together. The defaults in Case describe an ordinary reply: sent, not unplugged,
// nothing trickled.
TEST(EmuFaultSet, PlansOfTheReplyFaults) {
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        Bytes bytes;
        bool send = true;
        std::optional<size_t> unplug_after = std::nullopt;
        size_t trickle = 0;
    };
    // OverLong replaces the reply by a four-byte header and leaves the rest to the trickle,
    // counted as the announced data plus one byte for the BCC: 0x0102 announced gives 0x0103. The
    // parameter is capped at 0xFFFF, so 0x12345 gives a trickle of 0x10000. An unplug position
    // past the end is cut back to the bytes in the plan: 6 for the plain reply, 4 for an over-long
    // header.
    const Case cases[] = {
        {"none", {}, kStatusReply},
        {"no reply uses up the others too", {{Kind::NoReply}, {Kind::FlipBcc}}, {}, false},
        {"over-long announces and trickles",
         {{Kind::OverLong, 0x0102}},
         {0x55, 0x00, 0x01, 0x02},
         true,
         std::nullopt,
         0x0103},
        {"over-long is bounded by 16 bits",
         {{Kind::OverLong, 0x12345}},
         {0x55, 0x00, 0xFF, 0xFF},
         true,
         std::nullopt,
         0x10000},
        {"a cut ends the trickle", {{Kind::OverLong, 9}, {Kind::CutAfter, 2}}, {0x55, 0x00}},
        {"unplug after 2", {{Kind::Unplug, 2}}, kStatusReply, true, 2},
        {"unplug past the end is at the end", {{Kind::Unplug, 99}}, kStatusReply, true, 6},
        {"unplug ends the trickle",
         {{Kind::OverLong, 9}, {Kind::Unplug, 99}},
         {0x55, 0x00, 0x00, 0x09},
         true,
         4},
        {"forced status keeps the BCC right", {{Kind::ForceStatus, 0x83}}, kStatusReply83},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu::FaultSet set;
        for (const Fault& f : c.faults)
            ASSERT_TRUE(set.add(f));
        emu::ReplyPlan plan = set.plan(kStatusReply, 0xB9);
        EXPECT_EQ(plan.send, c.send);
        // When nothing is to be sent the plan's bytes carry no meaning, so they are not compared.
        if (c.send) {
            EXPECT_EQ(plan.bytes, c.bytes);
        }
        EXPECT_EQ(plan.unplug_after, c.unplug_after);
        EXPECT_EQ(plan.trickle, c.trickle);
        EXPECT_TRUE(set.active().empty());  // each fault acted once
    }
    // With a count of -1 a fault is not used up: all three plans carry both delays. The two kinds
    // fill separate fields, so neither overrides the other.
    emu::FaultSet set;
    set.add({Kind::DelayFirst, 40, -1});
    set.add({Kind::DelayBetween, 7, -1});
    for (int i = 0; i < 3; ++i) {
        emu::ReplyPlan plan = set.plan(kStatusReply, 0xB9);
        EXPECT_EQ(plan.first_delay, milliseconds(40));
        EXPECT_EQ(plan.between, milliseconds(7));
    }
}

TEST(EmuFaultSet, RegisterFaultsMatchTheirByteIndex) {
    emu::FaultSet set;
    // For these kinds the parameter is a byte index counted from 0. A query for another index, or
    // for another command when one is named, returns false and leaves the count alone; only a
    // match spends it.
    set.add({Kind::DropRequestByte, 3, 2});
    set.add({Kind::DropReplyByte, 1, 1, 0xB7});
    EXPECT_FALSE(set.silent());
    EXPECT_FALSE(set.drop_request_byte(2));
    EXPECT_TRUE(set.drop_request_byte(3));
    EXPECT_TRUE(set.drop_request_byte(3));
    EXPECT_FALSE(set.drop_request_byte(3));  // used up
    EXPECT_FALSE(set.drop_reply_byte(1, 0xB9));
    EXPECT_TRUE(set.drop_reply_byte(1, 0xB7));
    EXPECT_TRUE(set.active().empty());
    // Silent has a count of 1 here, yet asking twice gives true twice: silent() reports a state
    // and does not count down.
    set.add({Kind::Silent, 0, 1});
    EXPECT_TRUE(set.silent());
    EXPECT_TRUE(set.silent());  // holds while set
}

// --- the parallel reader at its registers ----------------------------------------------------

namespace {

// The host side of the handshake, in byte mode, written from the reader's documentation (not
// the library's channel code).
class LptHost {
  public:
    // Keeps a reference, so the reader must outlive the host.
    explicit LptHost(emu::LptReader& reader) : r_(reader) {}

    // Sends byte by byte: raise the request with 0x0D, wait for the status line to go high, put
    // the byte on the data register, write 0x0F, wait for the line to fall. False means the line
    // did not move within 50 ms, which is how the tests notice an unplugged reader.
    bool send(const Bytes& frame) {
        for (uint8_t b : frame) {
            control(0x0D);
            if (!wait_line(true, milliseconds(50))) return false;
            r_.out(base(0), b);
            control(0x0F);
            if (!wait_line(false, milliseconds(50))) return false;
        }
        // Each pass starts by writing 0x0D, but the last byte has no next pass, so the control
        // register would be left at 0x0F without this write.
        control(0x0D);
        return true;
    }

    // One reply byte, or std::nullopt when the reader does not present one within `limit`.
    std::optional<uint8_t> read_byte(milliseconds limit = milliseconds(300)) {
        // The data register is read only after the line has gone high, and 0x25 is written only
        // after the read. On a timeout 0x24 ends the attempt, and a later call can start again and
        // still get the byte, which the delay tests depend on.
        control(0x27);
        if (!wait_line(true, limit)) {
            control(0x24);
            return std::nullopt;
        }
        const uint8_t b = r_.in(base(0));
        control(0x25);
        // If the line does not fall again, the byte already read is discarded and the caller sees
        // the same result as for a byte that was not presented.
        if (!wait_line(false, milliseconds(50))) return std::nullopt;
        return b;
    }

    // A whole reply frame as far as it arrives.
    Bytes read_frame(milliseconds first = milliseconds(300),
                     milliseconds each = milliseconds(300)) {
        Bytes bytes;
        // Five bytes is the shortest frame: start, status, two length bytes and BCC. Once four
        // bytes are in, the length field sets the real total; 0x00 0x01 makes it 6. A reply that
        // stops early ends the loop by timeout, and the bytes so far are returned.
        size_t total = 5;
        while (bytes.size() < total) {
            auto b = read_byte(bytes.empty() ? first : each);
            if (!b) break;
            bytes.push_back(*b);
            if (bytes.size() == 4) total = 5 + ((size_t{bytes[2]} << 8) | bytes[3]);
        }
        control(0x24);
        return bytes;
    }

    // An empty result means either that the request was not taken or that no reply byte came; call
    // send() and read_frame() separately to tell them apart.
    Bytes exchange(const Bytes& frame) {
        if (!send(frame)) return {};
        return read_frame();
    }

  private:
    uint16_t base(uint16_t offset) const { return static_cast<uint16_t>(r_.base() + offset); }
    void control(uint8_t value) { r_.out(base(2), value); }
    // Polls bit 0x80 of the status register at base + 1, at least once even with a limit of zero.
    // It measures real time, whatever clock the reader has been given.
    bool wait_line(bool high, milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        do {
            if (((r_.in(base(1)) & 0x80) != 0) == high) return true;
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    emu::LptReader& r_;
};

// reader_ must stay declared before host_: members are built in order and destroyed in reverse,
// and host_ refers to reader_.
class LptFaultTest : public ::testing::Test {
  protected:
    // LptHost reads each reply byte whole from the data register, so the reader has to be in byte
    // mode before the first exchange.
    void SetUp() override { reader_.set_byte_mode(true); }
    unsigned handled() const { return reader_.reader().frames_handled(); }

    emu::LptReader reader_;
    LptHost host_{reader_};
};

}  // namespace

TEST_F(LptFaultTest, ReplyFaultsChangeTheNextReplyOnly) {
    ASSERT_EQ(host_.exchange(kStatusRequest), kStatusReply);
    auto bad_bcc = kStatusReply;
    // FlipBcc without a parameter is expected to flip the lowest bit, so the BCC 0x54 arrives as
    // 0x55.
    bad_bcc.back() ^= 0x01;
    struct Case {
        const char* name;
        Fault fault;
        Bytes expected;
    };
    const Case cases[] = {
        {"no reply", {Kind::NoReply}, {}},
        {"cut after 3", {Kind::CutAfter, 3}, {0x55, 0x00, 0x00}},
        {"wrong start", {Kind::WrongStart, 0x12}, {0x12, 0x00, 0x00, 0x01, 0x00, 0x54}},
        {"flip bcc", {Kind::FlipBcc}, bad_bcc},
        {"force status", {Kind::ForceStatus, 0x83}, kStatusReply83},
        {"refuse", {Kind::Refuse, 0x83}, {0x55, 0x83, 0x00, 0x00, 0x55 ^ 0x83}},
    };
    // Each case makes two exchanges, one with the fault and one clean. With the opening exchange
    // that is 1 + 2 * 6 = 13 requests, of which one is refused, so the core has handled 12. A
    // request whose reply is suppressed still counts as handled.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(reader_.set_fault(c.fault));
        EXPECT_EQ(host_.exchange(kStatusRequest), c.expected);
        EXPECT_EQ(host_.exchange(kStatusRequest), kStatusReply);
        EXPECT_TRUE(reader_.faults().empty());
    }
    // The refused request never reached the reader core; the others did.
    EXPECT_EQ(handled(), 1u + 2 * std::size(cases) - 1);
}

TEST_F(LptFaultTest, FaultForOneCommandLeavesTheOthersAlone) {
    // A count of -1 keeps the fault set until it is cleared, so both rounds see it on 0xB7 while
    // the 0xB9 replies in between stay untouched.
    ASSERT_TRUE(reader_.set_fault({Kind::ForceStatus, 0x83, -1, 0xB7}));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(host_.exchange(kStatusRequest), kStatusReply);
        EXPECT_EQ(host_.exchange(kReadRequest),
                  (Bytes{0x55, 0x83, 0x00, 0x02, 0xFF, 0xFF, 0x55 ^ 0x83 ^ 0x02}));
    }
    reader_.clear_fault(Kind::ForceStatus);
    EXPECT_EQ(host_.exchange(kReadRequest), kReadReply);
}

TEST_F(LptFaultTest, DelayBetweenHoldsBackEachLaterByte) {
    ASSERT_TRUE(reader_.set_fault({Kind::DelayBetween, 150}));
    ASSERT_TRUE(host_.send(kStatusRequest));
    EXPECT_EQ(host_.read_byte(), 0x55);
    // The next byte is not presented at once, but after the pause.
    EXPECT_EQ(host_.read_byte(milliseconds(40)), std::nullopt);
    Bytes rest;
    // The attempt that timed out must not have cost a byte, so bytes 1 to 5 of the reply are still
    // due, in order. Stopping at five avoids waiting out a timeout at the end.
    while (rest.size() < kStatusReply.size() - 1) {
        auto b = host_.read_byte(milliseconds(1000));
        if (!b) break;
        rest.push_back(*b);
    }
    EXPECT_EQ(rest, Bytes(kStatusReply.begin() + 1, kStatusReply.end()));
}

TEST_F(LptFaultTest, OverLongReplyTricklesFillersUntilTheNextRequest) {
    ASSERT_TRUE(reader_.set_fault({Kind::OverLong, 0x1234}));
    // The header is read byte by byte because read_frame() would believe the announced length and
    // try to collect 5 + 0x1234 = 4665 bytes. A missing byte becomes 0xEE, which shows up in the
    // comparison.
    ASSERT_TRUE(host_.send(kStatusRequest));
    Bytes header;
    for (int i = 0; i < 4; ++i)
        header.push_back(host_.read_byte().value_or(0xEE));
    EXPECT_EQ(header, (Bytes{0x55, 0x00, 0x12, 0x34}));
    // Fillers come, slowly: one per trickle interval.
    EXPECT_EQ(host_.read_byte(milliseconds(5)), std::nullopt);
    EXPECT_EQ(host_.read_byte(milliseconds(500)), 0x00);
    EXPECT_EQ(host_.read_byte(milliseconds(500)), 0x00);
    // A new request drops the rest and is answered whole.
    EXPECT_EQ(host_.exchange(kStatusRequest), kStatusReply);
    // The unfinished over-long reply counts as one dropped reply, however many fillers were still
    // to come.
    EXPECT_EQ(reader_.dropped_replies(), 1u);
}

TEST_F(LptFaultTest, UnplugLeavesTheLinesUndrivenUntilReplug) {
    // Marks one byte of reader memory, so the read after replug() can show that unplugging did not
    // reset it.
    reader_.reader().memory()[5] = 0x77;
    ASSERT_TRUE(reader_.set_fault({Kind::Unplug, 2}));
    ASSERT_TRUE(host_.send(kStatusRequest));
    // The frame ends after two bytes because the third read times out: the fault takes effect in
    // the middle of the reply, not after it.
    EXPECT_EQ(host_.read_frame(), (Bytes{0x55, 0x00}));
    EXPECT_FALSE(reader_.plugged());
    // Nothing takes a request byte now.
    EXPECT_FALSE(host_.send(kStatusRequest));
    EXPECT_TRUE(host_.read_frame(milliseconds(50)).empty());

    // After replug() a request for one byte at address 5 returns the mark 0x77, with BCC 0x55 ^
    // 0x01 ^ 0x77 = 0x23.
    reader_.replug();
    EXPECT_EQ(host_.exchange(reader_request(0xB7, 5, {0, 1})),
              (Bytes{0x55, 0, 0, 1, 0x77, 0x55 ^ 1 ^ 0x77}));

    // unplug() by hand does the same; the reader keeps its memory.
    reader_.unplug();
    EXPECT_FALSE(host_.send(kStatusRequest));
    reader_.replug();
    EXPECT_EQ(host_.exchange(kStatusRequest), kStatusReply);
}

TEST_F(LptFaultTest, TheEarlierOneFaultInterfaceStillReplacesAndClearsItsOwn) {
    // Two ways of setting faults share one list. refuse() adds its own entry, while set_fault()
    // with an LptFaultSetting holds a single fault, so the second call replaces the first. The
    // list therefore has two entries, not three, with the refusal first.
    reader_.refuse(0xB7, 0x84);
    reader_.set_fault(emu::LptFaultSetting{emu::LptFault::LateReply, 0, milliseconds(100)});
    reader_.set_fault(emu::LptFaultSetting{emu::LptFault::DropReplyByte, 1});  // replaces it
    ASSERT_EQ(reader_.faults().size(), 2u);
    EXPECT_EQ(reader_.faults()[1].kind, Kind::DropReplyByte);
    ASSERT_TRUE(host_.send(kStatusRequest));
    EXPECT_EQ(host_.read_byte(), 0x55);          // not late
    EXPECT_EQ(host_.read_byte(), std::nullopt);  // byte 1 withheld
    // Without an argument, clear_fault() takes away only the fault set through LptFaultSetting.
    reader_.clear_fault();
    EXPECT_EQ(host_.exchange(kStatusRequest), kStatusReply);
    // The refusal, set the other way, stays.
    EXPECT_EQ(host_.exchange(kReadRequest), (Bytes{0x55, 0x84, 0x00, 0x00, 0x55 ^ 0x84}));
}

// The reader keeps its delays on the clock it is given, so a host on a simulated clock needs
// no real waits.
TEST(LptReaderClock, DelaysFollowTheGivenClock) {
    using Clock = std::chrono::steady_clock;
    // The lambda captures the pointer by value, so the reader's clock and the test share one time
    // point, which starts at the clock's epoch and moves only when the test moves it.
    auto time = std::make_shared<Clock::time_point>();
    emu::LptReaderConfig config;
    config.clock = [time] { return *time; };
    emu::LptReader reader(config);
    reader.set_byte_mode(true);
    LptHost host(reader);
    ASSERT_TRUE(reader.set_fault({Kind::DelayFirst, 60000}));
    ASSERT_TRUE(host.send(kStatusRequest));
    // The host waits 20 ms of real time, but the reader's clock stands still, so its 60000 ms
    // delay has not begun to run down.
    EXPECT_EQ(host.read_byte(milliseconds(20)), std::nullopt);
    *time += milliseconds(60000);
    EXPECT_EQ(host.read_frame(), kStatusReply);
    ASSERT_EQ(reader.request_times().size(), 1u);
    // The request is stamped with the given clock as it arrives, before the test moved the time
    // on, so it still reads as the epoch.
    EXPECT_EQ(reader.request_times()[0], Clock::time_point{});
}

// --- the parallel reader through the library -------------------------------------------------

namespace {

class LptLibraryFaultTest : public LptFaultTest {
  protected:
    void SetUp() override {
        LptFaultTest::SetUp();
        // The test owns the reader: the library only borrows it.
        zkic::platform::lpt_install_opener([this](uint16_t) {
            // The empty deleter keeps the library from deleting reader_, which is a member of the
            // fixture, when it lets go of its pointer.
            return std::shared_ptr<zkic::platform::LptPort>(&reader_,
                                                            [](zkic::platform::LptPort*) {});
        });
        // Opening comes last: byte mode must be set and the opener installed first, or the library
        // would not reach this reader in the mode the test expects.
        icdev_ = zkic::link::lpt_open(reader_.base(), 1);
    }
    // The installed opener captures this fixture, so it has to be removed before the fixture is
    // destroyed.
    void TearDown() override { zkic::platform::lpt_install_opener({}); }

    int16_t status_exchange() {
        // Clears what an earlier exchange left in the buffer, so bytes seen afterwards come from
        // this one.
        reply_.fill(0);
        return zkic::link::exchange(icdev_, kStatusRequest, reply_);
    }

    int32_t icdev_ = 0;
    std::array<uint8_t, 16> reply_{};
};

}  // namespace

// Faults the parallel reader did not have before the shared layer, as the library reports them.
TEST_F(LptLibraryFaultTest, TheLibraryReportsEachFaultAndTheNextExchangeSucceeds) {
    ASSERT_EQ(icdev_, ICDEV_LPT_BYTE);
    ASSERT_EQ(status_exchange(), 0);
    struct Case {
        const char* name;
        Fault fault;
        int16_t result;
    };
    // A damaged frame gives one of the library's own error codes, while an intact frame with a
    // non-zero status gives that status negated: 0x21 becomes -0x21. OverLong announces 0x0100 =
    // 256 data bytes, far more than the 16 bytes of reply_, hence the length error.
    const Case cases[] = {
        {"bad BCC", {Kind::FlipBcc, 0x10}, IC_ERR_BCC},
        {"wrong start byte", {Kind::WrongStart, 0x12}, IC_ERR_FRAME},
        {"forced status", {Kind::ForceStatus, 0x21}, -0x21},
        {"refused before the reader", {Kind::Refuse, 0x44}, -0x44},
        {"announces more than the buffer holds", {Kind::OverLong, 0x0100}, IC_ERR_LENGTH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned before = handled();
        ASSERT_TRUE(reader_.set_fault(c.fault));
        EXPECT_EQ(status_exchange(), c.result);
        // A refusal is answered ahead of the reader core, so its count stays put; the other faults
        // act on the reply, after the request has been handled.
        EXPECT_EQ(handled(), before + (c.fault.kind == Kind::Refuse ? 0u : 1u));
        // The fault is spent, and the library must start cleanly again even where the previous
        // reply was left unread, as with the over-long one.
        EXPECT_EQ(status_exchange(), 0);
        EXPECT_EQ(reply_[4], 0x00);  // the card-state byte of a whole reply
    }
}

// --- the pty port with the kinds the shared layer brought ------------------------------------

namespace {
class EmuPtyFaultTest : public EmulatorTest {};
}  // namespace

TEST_F(EmuPtyFaultTest, RefusalsAndFaultsForOneCommand) {
    auto& port = add_reader();
    emu::testing::RawPort host(port_dir() / "COM1");
    ASSERT_TRUE(host.ok());

    ASSERT_TRUE(port.set_fault({Kind::Refuse, 0x83, 1}));
    EXPECT_EQ(host.exchange(kStatusRequest), (Bytes{0x55, 0x83, 0x00, 0x00, 0x55 ^ 0x83}));
    // The refused request has not reached the reader core behind the pty either, just as on the
    // parallel side.
    EXPECT_EQ(port.with_reader([](emu::Reader& r) { return r.frames_handled(); }), 0u);
    EXPECT_EQ(host.exchange(kStatusRequest), kStatusReply);

    // With no end to its count but bound to 0xB7, the cut spares the status reply and leaves just
    // the start byte of the read reply.
    ASSERT_TRUE(port.set_fault({Kind::CutAfter, 1, -1, 0xB7}));
    EXPECT_EQ(host.exchange(kStatusRequest), kStatusReply);
    EXPECT_EQ(host.exchange(kReadRequest, milliseconds(300)), (Bytes{0x55}));
    // Having acted once, the fault is still listed with its count of -1 unchanged, so it goes only
    // when cleared by kind.
    ASSERT_EQ(port.faults().size(), 1u);
    EXPECT_EQ(port.faults()[0].count, -1);
    port.clear_fault(Kind::CutAfter);
    EXPECT_TRUE(port.faults().empty());
    EXPECT_EQ(host.exchange(kReadRequest), kReadReply);

    // The register faults belong to the parallel reader: a pty takes them and ignores them.
    ASSERT_TRUE(port.set_fault({Kind::Silent, 0, -1}));
    EXPECT_EQ(host.exchange(kStatusRequest), kStatusReply);
}
