// zkic_transmit against the emulated card over a real pty: every fault of the emulator on the
// answer to a wrong-PIN VERIFY costs exactly one attempt, a slow command with waiting time
// extension, APDUs of every short length and extended ones, chaining both ways, the steps of
// error recovery (S(RESYNCH), the reset), and the argument checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <string>
#include <vector>

#include "cpu_fixture.h"
#include "emu/lpt_reader.h"
#include "emu/statuses.h"
#include "link/parallel.h"
#include "platform/lpt_port.h"
#include "test_clock.h"

namespace {

namespace emu = zkic::emu;
using emu::Fault;
using zkic::testing::Bytes;
using zkic::testing::t1;
using zkic::testing::with_sw;
using Kind = Fault::Kind;
using std::chrono::milliseconds;

constexpr uint8_t kBlockCommand = 0x21;
const Bytes kSelectMf = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
const Bytes kSelectEf0001 = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x01};
const Bytes kSelectEf0002 = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x02};
const Bytes kVerifyWrong = {0x00, 0x20, 0x00, 0x01, 0x04, '1', '2', '3', '5'};
const Bytes kVerifyRight = {0x00, 0x20, 0x00, 0x01, 0x04, '1', '2', '3', '4'};
const Bytes kAttemptsLeft = {0x00, 0x20, 0x00, 0x01};  // VERIFY without data
const Bytes kOk = {0x90, 0x00};

struct Answer {
    int16_t status = 1;
    Bytes response;
    int32_t length = -1;
};

class TransmitTest : public CpuCardTest {
  protected:
    Answer transmit(const Bytes& apdu, uint8_t slot = 0, int32_t capacity = ZKIC_RESPONSE_MAX) {
        std::vector<uint8_t> out(static_cast<size_t>(std::max(capacity, 1)));
        Answer a;
        a.status = zkic_transmit(icdev_, slot, apdu.data(), static_cast<int32_t>(apdu.size()),
                                 out.data(), capacity, &a.length);
        if (a.status == 0) a.response.assign(out.begin(), out.begin() + a.length);
        return a;
    }

    // A new card in the user slot, reset through the library, and one APDU (so that S(IFS) is
    // done); the log is empty after it.
    void fresh_card(uint8_t ifsc = 254) {
        port_->with_reader([&](emu::Reader& r) {
            auto card = std::make_unique<emu::CpuCard>();
            card->set_ifsc(ifsc);
            r.insert_card(std::move(card));
        });
        uint8_t atr[33];
        ASSERT_EQ(cpu_reset(icdev_, atr), 0);
        ASSERT_EQ(transmit(kSelectMf).response, kOk);
        frames();
    }

    unsigned pin_attempts_left() {
        return on_card([](emu::CpuCard& c) { return std::popcount(c.save_image()[300]); });
    }
    unsigned commands_run(int slot = 0) {
        return on_card([](emu::CpuCard& c) { return c.commands_run(); }, slot);
    }

    // The T=1 blocks of the card-command frames the reader got since the log was cleared.
    std::vector<Bytes> blocks() {
        std::vector<Bytes> out;
        for (const Bytes& f : frames())
            if (f.size() > 10 && f[1] == kBlockCommand)
                out.emplace_back(f.begin() + 9, f.end() - 1);
        return out;
    }
};

// The library's blocks: NAD 00.
Bytes i_block(int ns, const Bytes& inf, bool more = false) {
    return t1(0x00, static_cast<uint8_t>((ns ? 0x40 : 0x00) | (more ? 0x20 : 0x00)), inf);
}
Bytes r_block(int nr, uint8_t error = 0) {
    return t1(0x00, static_cast<uint8_t>(0x80 | (nr ? 0x10 : 0x00) | error), {});
}

// ---------------------------------------------------------------------------------------------
// Faults on the line

struct FaultCase {
    const char* name;
    Fault fault;
    int16_t result;
    size_t verify_blocks = 1;  // how often the VERIFY's I-block went out
};

// The answer to a wrong-PIN VERIFY meets a fault: the library asks for it again (never sends the
// VERIFY again unless the card asks for it), the card answers without trying the PIN again, and
// the next APDU works.
TEST_F(TransmitTest, EveryFaultOnTheAnswerCostsExactlyOneAttempt) {
    const FaultCase cases[] = {
        {"NoReply", {Kind::NoReply, 0, 1, kBlockCommand}, 0},
        {"CutAfter 6", {Kind::CutAfter, 6, 1, kBlockCommand}, 0},
        {"FlipBcc", {Kind::FlipBcc, 0, 1, kBlockCommand}, 0},
        {"WrongStart", {Kind::WrongStart, 0, 1, kBlockCommand}, 0},
        {"DelayFirst past the limit", {Kind::DelayFirst, 2500, 1, kBlockCommand}, 0},
        {"DelayBetween past the limit", {Kind::DelayBetween, 300, 1, kBlockCommand}, 0},
        {"OverLong", {Kind::OverLong, 600, 1, kBlockCommand}, 0},
        {"ForceStatus", {Kind::ForceStatus, 0x42, 1, kBlockCommand}, 0},
        // The reader never passed the VERIFY on: the card asks for it, and runs it then.
        {"Refuse", {Kind::Refuse, 0x42, 1, kBlockCommand}, 0, 2},
        // The port goes while the answer comes: the call ends, the card ran the VERIFY once.
        {"Unplug", {Kind::Unplug, 3, 1, kBlockCommand}, IC_ERR_READ},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_card();
        ASSERT_TRUE(port_->set_fault(c.fault));
        const Answer a = transmit(kVerifyWrong);
        EXPECT_EQ(a.status, c.result);
        if (c.result == 0) {
            EXPECT_EQ(a.response, (Bytes{0x63, 0xC2}));
        }
        const auto sent = blocks();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), i_block(1, kVerifyWrong)), c.verify_blocks);
        EXPECT_EQ(pin_attempts_left(), 2u);
        EXPECT_EQ(commands_run(), 2u);  // the SELECT and the VERIFY
        port_->clear_faults();
        if (c.fault.kind == Kind::Unplug) {
            zkic::link::close_port(icdev_);
            port_->replug();
            icdev_ = zkic::link::open_port(0, 115200);
            ASSERT_GT(icdev_, 0);
        }
        // The next APDU: the attempts left.
        EXPECT_EQ(transmit(kAttemptsLeft).response, (Bytes{0x63, 0xC2}));
        EXPECT_EQ(pin_attempts_left(), 2u);
    }
}

TEST_F(TransmitTest, AnAnswerLostUntilTheResynchronisationSaysTheCommandMayHaveRun) {
    fresh_card();
    // The answer and both R-blocks' answers lost: S(RESYNCH) brings the link back.
    ASSERT_TRUE(port_->set_fault({Kind::NoReply, 0, 3, kBlockCommand}));
    EXPECT_EQ(transmit(kVerifyWrong).status, IC_ERR_T1_RESYNCH);
    EXPECT_EQ(blocks(), (std::vector<Bytes>{i_block(1, kVerifyWrong), r_block(1, 0x02),
                                            r_block(1, 0x02), t1(0x00, 0xC0, {})}));
    EXPECT_EQ(pin_attempts_left(), 2u);
    // In step again: S(IFS), then the command.
    EXPECT_EQ(transmit(kAttemptsLeft).response, (Bytes{0x63, 0xC2}));
    EXPECT_EQ(blocks(), (std::vector<Bytes>{t1(0x00, 0xC1, {0xFE}), i_block(0, kAttemptsLeft)}));

    // Lost through three S(RESYNCH) as well: the card is reset, its verification gone.
    ASSERT_EQ(transmit(kVerifyRight).response, kOk);
    frames();
    const unsigned resets = on_card([](emu::CpuCard& c) { return c.resets(); });
    ASSERT_TRUE(port_->set_fault({Kind::NoReply, 0, 6, kBlockCommand}));
    EXPECT_EQ(transmit(kSelectEf0002).status, IC_ERR_T1_RESET);
    EXPECT_EQ(frames().size(), 7u);  // the block, two R-blocks, three RESYNCH, the reset
    EXPECT_EQ(on_card([](emu::CpuCard& c) { return c.resets(); }), resets + 1);
    EXPECT_EQ(transmit(kAttemptsLeft).response, (Bytes{0x63, 0xC3}));
}

TEST_F(TransmitTest, AReaderThatRefusesOrAMissingCardEndsTheCallWithoutAReset) {
    fresh_card();
    // Contacts off: the card answers every block with the reader status "not reset", and is
    // not reset behind the caller's back.
    ASSERT_EQ(turn_off(icdev_), 0);
    frames();
    EXPECT_EQ(transmit(kSelectMf).status, -emu::kStatusNotReset);
    EXPECT_EQ(frames().size(), 6u);
    EXPECT_EQ(on_card([](emu::CpuCard& c) { return c.resets(); }), 1u);

    // The card taken out: the reader's no-card status at once.
    port_->with_reader([](emu::Reader& r) { r.remove_card(); });
    EXPECT_EQ(transmit(kSelectMf).status, IC_ERR_STATUS_83);
    EXPECT_EQ(frames().size(), 1u);
}

// The parallel reader's faults at its registers, on the same VERIFY through the parallel channel.
class TransmitLptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reader_.set_byte_mode(true);
        // The test owns the reader: the library only borrows it.
        zkic::platform::lpt_install_opener([this](uint16_t) {
            return std::shared_ptr<zkic::platform::LptPort>(&reader_,
                                                            [](zkic::platform::LptPort*) {});
        });
        icdev_ = zkic::link::lpt_open(reader_.base(), 1);
    }
    void TearDown() override { zkic::platform::lpt_install_opener({}); }

    emu::CpuCard& card() { return *dynamic_cast<emu::CpuCard*>(reader_.reader().card()); }
    Answer transmit(const Bytes& apdu) {
        std::array<uint8_t, 64> out{};
        Answer a;
        a.status = zkic_transmit(icdev_, 0, apdu.data(), static_cast<int32_t>(apdu.size()),
                                 out.data(), out.size(), &a.length);
        if (a.status == 0) a.response.assign(out.begin(), out.begin() + a.length);
        return a;
    }

    emu::LptReader reader_;
    int32_t icdev_ = 0;
};

TEST_F(TransmitLptTest, TheParallelReadersFaultsNeverRunTheCommandTwice) {
    ASSERT_EQ(icdev_, ICDEV_LPT_BYTE);
    const struct {
        const char* name;
        Fault fault;
        bool recovered;     // the call still gives the card's answer
        unsigned attempts;  // the PIN attempts left afterwards
    } cases[] = {
        // A reply byte withheld: the library asks for the answer again.
        {"DropReplyByte", {Kind::DropReplyByte, 6, 1, kBlockCommand}, true, 2},
        // The VERIFY's frame breaks off: the card never sees it, and asks for it.
        {"DropRequestByte", {Kind::DropRequestByte, 12, 1}, true, 2},
        // Nothing gets through until the fault is gone: no attempt used.
        {"Silent", {Kind::Silent, 0, -1}, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reader_.reader().insert_card(std::make_unique<emu::CpuCard>());
        uint8_t atr[33];
        ASSERT_EQ(cpu_reset(icdev_, atr), 0);
        ASSERT_EQ(transmit(kSelectMf).response, kOk);
        ASSERT_TRUE(reader_.set_fault(c.fault));
        const Answer a = transmit(kVerifyWrong);
        if (c.recovered) {
            EXPECT_EQ(a.response, (Bytes{0x63, 0xC2}));
        } else {
            EXPECT_NE(a.status, 0);
        }
        reader_.clear_faults();
        EXPECT_EQ(std::popcount(card().save_image()[300]), c.attempts);
        EXPECT_EQ(transmit(kAttemptsLeft).status, 0);
        EXPECT_EQ(std::popcount(card().save_image()[300]), c.attempts);
    }
}

// ---------------------------------------------------------------------------------------------
// A slow card

TEST_F(TransmitTest, ACommandOfFiveSecondsSucceedsWithWaitingTimeExtension) {
    fresh_card();
    on_card([](emu::CpuCard& c) { c.set_slow(5000); });
    const auto start = zkic::testing::clock_now();
    const Answer a = transmit({0x00, 0x84, 0x00, 0x00, 0x08});
    const auto took = zkic::testing::ms_since(start);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.response.size(), 10u);
    EXPECT_GE(took, milliseconds(5000));
    EXPECT_LT(took, milliseconds(6000));
    // 1 s of work, then S(WTX request) for 2 s twice; each answered with its multiplier.
    EXPECT_EQ(on_card([](emu::CpuCard& c) { return c.wtx_requests(); }), 2u);
    EXPECT_EQ(blocks(), (std::vector<Bytes>{i_block(1, {0x00, 0x84, 0x00, 0x00, 0x08}),
                                            t1(0x00, 0xE3, {0x02}), t1(0x00, 0xE3, {0x02})}));
    EXPECT_EQ(commands_run(), 2u);

    // Within the block waiting time: no extension, the answer just comes late.
    on_card([](emu::CpuCard& c) { c.set_slow(800); });
    EXPECT_EQ(transmit(kSelectMf).response, kOk);
    EXPECT_EQ(blocks().size(), 1u);
    on_card([](emu::CpuCard& c) { c.set_slow(0); });
}

// ---------------------------------------------------------------------------------------------
// Lengths and chaining

// An APDU of `length` bytes: 1 to 3 bytes are no APDU (67 00); 4 VERIFY without data; 5 READ
// BINARY; then UPDATE BINARY of EF 0002 with Lc = length - 5 (and a Le at 261), whose data the
// card takes up to its 200 bytes and refuses beyond (67 00). The data bytes have their top bit
// set: no PIN the frame trace must hide ("1234") is among them.
Bytes apdu_of_length(size_t length) {
    if (length < 4) return Bytes(length, 0x00);
    if (length == 4) return kAttemptsLeft;
    if (length == 5) return {0x00, 0xB0, 0x00, 0x00, 0x10};
    const size_t lc = std::min<size_t>(length - 5, 255);
    Bytes apdu = {0x00, 0xD6, 0x00, 0x00, static_cast<uint8_t>(lc)};
    for (size_t i = 0; i < lc; ++i)
        apdu.push_back(static_cast<uint8_t>(0x80 | ((length + i) & 0x7F)));
    if (apdu.size() < length) apdu.push_back(0x00);
    return apdu;
}

TEST_F(TransmitTest, EveryShortLengthReachesTheCardInChainedBlocks) {
    for (uint8_t ifsc : {254, 32}) {
        SCOPED_TRACE("IFSC " + std::to_string(ifsc));
        fresh_card(ifsc);
        ASSERT_EQ(transmit(kVerifyRight).response, kOk);
        ASSERT_EQ(transmit(kSelectEf0002).response, kOk);
        frames();
        // The frame holds at most 246 bytes of INF.
        const size_t part = std::min<size_t>(ifsc, 246);
        for (size_t length = 1; length <= 261; ++length) {
            SCOPED_TRACE("length " + std::to_string(length));
            const unsigned before = commands_run();
            const Bytes apdu = apdu_of_length(length);
            ASSERT_EQ(apdu.size(), length);
            const Answer a = transmit(apdu);
            ASSERT_EQ(a.status, 0);
            EXPECT_EQ(commands_run(), before + 1);
            EXPECT_EQ(blocks().size(), (length + part - 1) / part);
            if (length < 4 || length > 205) {
                EXPECT_EQ(a.response, (Bytes{0x67, 0x00}));
            } else if (length == 4) {
                EXPECT_EQ(a.response, kOk);  // verified
            } else if (length == 5) {
                EXPECT_EQ(a.response.size(), 18u);
            } else if (length > 5) {
                EXPECT_EQ(a.response, kOk);
                const Bytes image = on_card([](emu::CpuCard& c) { return c.save_image(); });
                EXPECT_EQ(Bytes(image.begin() + 64, image.begin() + 64 + long(length - 5)),
                          Bytes(apdu.begin() + 5, apdu.end()));
            }
        }
    }
}

TEST_F(TransmitTest, ExtendedApdusAndChainedResponsesGetThrough) {
    fresh_card(32);
    // SELECT by a 293-byte DF name, extended (300 bytes): the card decodes it and finds no such
    // DF; in ten blocks of 32 bytes at most, each part acknowledged.
    Bytes select = {0x00, 0xA4, 0x04, 0x0C, 0x00, 0x01, 0x25};
    select.resize(300, 0x5A);
    Answer a = transmit(select);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.response, (Bytes{0x6A, 0x82}));
    const auto sent = blocks();
    ASSERT_EQ(sent.size(), 10u);
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i][1], (i % 2 ? 0x00 : 0x40) | (i + 1 < sent.size() ? 0x20 : 0x00)) << i;
        EXPECT_EQ(sent[i][2], i + 1 < sent.size() ? 32 : 300 - 9 * 32) << i;
    }

    // EF 0002 in one response: a READ BINARY with an extended Le of 00 00, the card's parts
    // of 32 bytes (61xx) put together, each answer chained in blocks of 16 bytes.
    on_card([](emu::CpuCard& c) { c.set_send_block_limit(16); });
    ASSERT_EQ(transmit(kSelectEf0002).response, kOk);
    frames();
    a = transmit({0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00});
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.response, with_sw(Bytes(200, 0x00), 0x90, 0x00));
    // Seven commands (the read and six GET RESPONSE); six answers of 34 bytes in three blocks
    // each (two R-blocks ask for the parts after the first), the last of 10 bytes in one.
    const auto read = blocks();
    EXPECT_EQ(std::count_if(read.begin(), read.end(), [](const Bytes& b) { return b[1] < 0x80; }),
              7);
    EXPECT_EQ(std::count_if(read.begin(), read.end(), [](const Bytes& b) { return b[1] >= 0x80; }),
              12);
}

TEST_F(TransmitTest, SixtyOneAndSixCAreCarriedOut) {
    fresh_card();
    on_card([](emu::CpuCard& c) { c.set_block_data_limit(16); });
    ASSERT_EQ(transmit(kSelectEf0001).response, kOk);
    // 48 bytes: 16 now, two GET RESPONSE for the rest (numbered like every other command).
    Bytes counting(48);
    for (size_t i = 0; i < counting.size(); ++i)
        counting[i] = static_cast<uint8_t>(i);
    frames();
    EXPECT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x30}).response, with_sw(counting, 0x90, 0x00));
    EXPECT_EQ(blocks(), (std::vector<Bytes>{i_block(0, {0x00, 0xB0, 0x00, 0x00, 0x30}),
                                            i_block(1, {0x00, 0xC0, 0x00, 0x00, 0x20}),
                                            i_block(0, {0x00, 0xC0, 0x00, 0x00, 0x10})}));
    // 6C08: the challenge again with Le 08.
    const Answer a = transmit({0x00, 0x84, 0x00, 0x00, 0x00});
    EXPECT_EQ(a.response.size(), 10u);
    EXPECT_EQ(blocks()[1], i_block(0, {0x00, 0x84, 0x00, 0x00, 0x08}));
}

// ---------------------------------------------------------------------------------------------
// The link of a handle and slot

TEST_F(TransmitTest, AnUnknownLinkStartsWithResynchAndKeepsTheCardsState) {
    fresh_card();
    ASSERT_EQ(transmit(kSelectEf0001).response, kOk);
    // A block the caller built moves the card's numbering: the link is unknown afterwards.
    std::array<uint8_t, 258> out{};
    const Bytes own = t1(0x00, 0x00, kSelectEf0001);
    ASSERT_EQ(cpu_comres(icdev_, static_cast<int16_t>(own.size()), own.data(), out.data()), 0);
    frames();
    const Answer a = transmit({0x00, 0xB0, 0x00, 0x00, 0x04});
    EXPECT_EQ(a.response, (Bytes{0x00, 0x01, 0x02, 0x03, 0x90, 0x00}));  // EF 0001 still selected
    EXPECT_EQ(blocks(), (std::vector<Bytes>{t1(0x00, 0xC0, {}), t1(0x00, 0xC1, {0xFE}),
                                            i_block(0, {0x00, 0xB0, 0x00, 0x00, 0x04})}));
    EXPECT_EQ(on_card([](emu::CpuCard& c) { return c.ifsd(); }), 254);
}

TEST_F(TransmitTest, SamSlotsHaveLinksOfTheirOwn) {
    fresh_card();
    insert_sam(2);
    uint8_t atr[33];
    int16_t len = 0;
    ASSERT_EQ(sam_slt_reset(icdev_, 2, &len, atr), 0);
    frames();
    EXPECT_EQ(transmit(kSelectEf0001, 2).response, kOk);
    EXPECT_EQ(transmit(kSelectEf0001, 0).response, kOk);
    const auto sent = frames();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0][4], 0x22);
    EXPECT_EQ(Bytes(sent[0].begin() + 9, sent[0].end() - 1), t1(0x00, 0xC1, {0xFE}));
    EXPECT_EQ(Bytes(sent[1].begin() + 9, sent[1].end() - 1), i_block(0, kSelectEf0001));
    EXPECT_EQ(sent[2][4], 0x20);
    EXPECT_EQ(Bytes(sent[2].begin() + 9, sent[2].end() - 1), i_block(1, kSelectEf0001));
    EXPECT_EQ(commands_run(2), 1u);
}

// ---------------------------------------------------------------------------------------------
// Arguments

TEST_F(TransmitTest, ArgumentsAreCheckedBeforeAnythingIsSentAndRespIsWrittenOnlyOnSuccess) {
    fresh_card();
    std::array<uint8_t, 64> out;
    out.fill(0xEE);
    int32_t length = 99;
    const Bytes apdu = kSelectMf;
    const auto n = static_cast<int32_t>(apdu.size());
    EXPECT_EQ(zkic_transmit(icdev_, 6, apdu.data(), n, out.data(), 64, &length), IC_ERR_SLOT);
    EXPECT_EQ(length, 0);
    const struct {
        const char* name;
        const uint8_t* apdu;
        int32_t apdu_len;
        uint8_t* resp;
        int32_t resp_cap;
        int32_t* resp_len;
    } refused[] = {
        {"a null APDU", nullptr, n, out.data(), 64, &length},
        {"no APDU bytes", apdu.data(), 0, out.data(), 64, &length},
        {"a negative length", apdu.data(), -1, out.data(), 64, &length},
        {"longer than the longest APDU", apdu.data(), ZKIC_APDU_MAX + 1, out.data(), 64, &length},
        {"a null resp", apdu.data(), n, nullptr, 64, &length},
        {"a negative resp_cap", apdu.data(), n, out.data(), -1, &length},
        {"a null resp_len", apdu.data(), n, out.data(), 64, nullptr},
    };
    for (const auto& r : refused) {
        length = 99;
        EXPECT_EQ(zkic_transmit(icdev_, 0, r.apdu, r.apdu_len, r.resp, r.resp_cap, r.resp_len),
                  IC_ERR_LENGTH)
            << r.name;
        if (r.resp_len) {
            EXPECT_EQ(length, 0) << r.name;
        }
    }
    EXPECT_TRUE(frames().empty());

    // A response longer than resp_cap: the card answered, resp is untouched, the length says it.
    ASSERT_EQ(transmit(kSelectEf0001).response, kOk);
    const Bytes read = {0x00, 0xB0, 0x00, 0x00, 0x10};
    EXPECT_EQ(zkic_transmit(icdev_, 0, read.data(), 5, out.data(), 17, &length), IC_ERR_LENGTH);
    EXPECT_EQ(length, 18);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));
    ASSERT_EQ(zkic_transmit(icdev_, 0, read.data(), 5, out.data(), 18, &length), 0);
    EXPECT_EQ(out[17], 0x00);
    EXPECT_EQ(out[18], 0xEE);
}

}  // namespace
