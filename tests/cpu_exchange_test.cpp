// The user-card and SAM functions against the emulated reader over a real pty: the frames they
// send, the 61xx / 6Cxx chain, the single failure counter, the BCC rules, the argument limits and
// a hostile card that never ends its chain or sends blocks that disagree with themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "cpu_fixture.h"
#include "emu/statuses.h"
#include "reader_peer.h"

namespace {

namespace emu = zkic::emu;
using emu::Fault;
using zkic::testing::Bytes;
using zkic::testing::card_frame;
using zkic::testing::plain_frame;
using zkic::testing::scripted;
using zkic::testing::t1;
using zkic::testing::with_sw;

const Bytes& kAtr = zkic::testing::kCpuAtr;
const Bytes kResetFrame = {0xAA, 0x20, 0x80, 0x05, 0x20, 0x00, 0x00, 0x00, 0x00, 0x2F};

Bytes apdu_block(Bytes apdu, uint8_t pcb = 0x00) {
    return t1(0x00, pcb, apdu);
}

Bytes counting(size_t n, uint8_t from = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(from + i);
    return b;
}

// The library's output of an exchange: the whole answer block.
Bytes answer_of(const uint8_t* out) {
    return Bytes(out, out + 4 + out[2]);
}

// An output buffer of 258 bytes followed by a guard that must never be written.
struct Output {
    std::array<uint8_t, 258 + 64> bytes;
    Output() { bytes.fill(0xEE); }
    uint8_t* data() { return bytes.data(); }
    bool untouched() const {
        return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xEE; });
    }
    bool guard_untouched() const {
        return std::all_of(bytes.begin() + 258, bytes.end(), [](uint8_t b) { return b == 0xEE; });
    }
};

class CpuExchangeTest : public CpuCardTest {
  protected:
    int16_t protocol(const Bytes& block, uint8_t* out) {
        return cpu_protocol(icdev_, static_cast<int16_t>(block.size()), block.data(), out);
    }
    // Selects the EF straight at the card, in two I-blocks (N(S) 0, then 1), so that the card
    // waits for N(S) 0 again, as after a reset: the block a test sends next with PCB 00 is a new
    // one, not the last one again (which a card answers without running it a second time).
    void select_ef(uint16_t fid, int slot = 0) {
        on_card(
            [&](emu::CpuCard& c) {
                const Bytes apdu = {0x00,
                                    0xA4,
                                    0x00,
                                    0x0C,
                                    0x02,
                                    static_cast<uint8_t>(fid >> 8),
                                    static_cast<uint8_t>(fid)};
                for (uint8_t pcb : {0x00, 0x40}) {
                    const auto reply = c.block(apdu_block(apdu, pcb));
                    ASSERT_EQ(reply.data[3], 0x90);
                }
            },
            slot);
    }
};

// ---------------------------------------------------------------------------------------------
// Reset

TEST_F(CpuExchangeTest, CpuResetSendsItsFrameAndMakesFourAttempts) {
    uint8_t atr[33] = {};
    ASSERT_EQ(cpu_reset(icdev_, atr), 0);
    EXPECT_EQ(frames(), std::vector<Bytes>{kResetFrame});
    EXPECT_EQ(Bytes(atr, atr + kAtr.size()), kAtr);
    EXPECT_TRUE(on_card([](emu::CpuCard& c) { return c.active(); }));

    // Status 0x01 four times: -1 after the fourth frame, none after it.
    ASSERT_TRUE(port_->set_fault({Fault::Kind::Refuse, 0x01, -1, 0x20}));
    EXPECT_EQ(cpu_reset(icdev_, atr), -1);
    EXPECT_EQ(frames(), std::vector<Bytes>(4, kResetFrame));
    port_->clear_faults();

    // A first failure, then the ATR.
    std::fill(std::begin(atr), std::end(atr), 0);
    ASSERT_TRUE(port_->set_fault({Fault::Kind::Refuse, 0x01, 1, 0x20}));
    EXPECT_EQ(cpu_reset(icdev_, atr), 0);
    EXPECT_EQ(frames().size(), 2u);
    EXPECT_EQ(Bytes(atr, atr + kAtr.size()), kAtr);

    EXPECT_EQ(cpu_reset(icdev_, nullptr), IC_ERR_LENGTH);
    EXPECT_TRUE(frames().empty());
}

TEST_F(CpuExchangeTest, SamResetsGiveTheAtrLength) {
    insert_sam(1);
    uint8_t atr[33] = {};
    int16_t len = 99;
    ASSERT_EQ(sam_reset(icdev_, &len, atr), 0);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(Bytes(atr, atr + 16), kAtr);
    EXPECT_EQ(frames(),
              (std::vector<Bytes>{{0xAA, 0x20, 0x80, 0x05, 0x21, 0x00, 0x00, 0x00, 0x00, 0x2E}}));

    // One attempt; a refusal is -s with the length 0.
    ASSERT_TRUE(port_->set_fault({Fault::Kind::Refuse, 0x05, -1, 0x20}));
    len = 99;
    EXPECT_EQ(sam_reset(icdev_, &len, atr), -5);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(frames().size(), 1u);
    len = 99;
    EXPECT_EQ(sam_slt_reset(icdev_, 0, &len, atr), -5);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(frames(), std::vector<Bytes>{kResetFrame});  // slot 0: the frame of cpu_reset
    port_->clear_faults();

    // Slot 6 and above: IC_ERR_SLOT, length 0, nothing sent.
    for (int slot : {6, 7, 0xFF}) {
        len = 99;
        EXPECT_EQ(sam_slt_reset(icdev_, static_cast<uint8_t>(slot), &len, atr), IC_ERR_SLOT);
        EXPECT_EQ(len, 0);
    }
    EXPECT_TRUE(frames().empty());

    // An empty SAM slot: the reader's no-card status.
    EXPECT_EQ(sam_slt_reset(icdev_, 4, &len, atr), -emu::kStatusNoCard);
    EXPECT_EQ(len, 0);
    insert_sam(4);
    ASSERT_EQ(sam_slt_reset(icdev_, 4, &len, atr), 0);
    EXPECT_EQ(len, 16);
    frames();
    EXPECT_TRUE(on_card([](emu::CpuCard& c) { return c.active(); }, 4));
    EXPECT_TRUE(port_->with_reader([](emu::Reader& r) { return r.sam_powered(4); }));
}

// ---------------------------------------------------------------------------------------------
// The chain

TEST_F(CpuExchangeTest, AnAnswerAtOnceIsTheReplyBlockItself) {
    activate();
    select_ef(0x0001);
    Output out;
    const Bytes read = apdu_block({0x00, 0xB0, 0x00, 0x00, 0x10});
    ASSERT_EQ(protocol(read, out.data()), 0);
    EXPECT_EQ(frames(), std::vector<Bytes>{card_frame(0x21, 0x20, read)});
    EXPECT_EQ(answer_of(out.data()), t1(0x00, 0x00, with_sw(counting(16), 0x90, 0x00)));

    // A 90 00 without data: byte 2 is 2.
    on_card([](emu::CpuCard& c) { c.set_script({scripted(t1(0x00, 0x00, {0x90, 0x00}))}); });
    ASSERT_EQ(protocol(read, out.data()), 0);
    EXPECT_EQ(answer_of(out.data()), t1(0x00, 0x00, {0x90, 0x00}));
    EXPECT_EQ(out.bytes[2], 2);
    EXPECT_TRUE(out.guard_untouched());
}

TEST_F(CpuExchangeTest, SixCZeroEightResendsWithLeEightAndWritesNothingBefore) {
    activate();
    Output out;
    const Bytes challenge = apdu_block({0x00, 0x84, 0x00, 0x00, 0x00});
    const Bytes again = apdu_block({0x00, 0x84, 0x00, 0x00, 0x08}, 0x40);
    ASSERT_EQ(protocol(challenge, out.data()), 0);
    const auto sent = frames();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], card_frame(0x21, 0x20, challenge));
    // The follow-up PCB, Le 08, a new LRC and a new BCC.
    EXPECT_EQ(sent[1], card_frame(0x21, 0x20, again));
    EXPECT_EQ(sent[1], (Bytes{0xAA, 0x21, 0x80, 0x0E, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,
                              0x05, 0x00, 0x84, 0x00, 0x00, 0x08, 0xC9, 0x25}));
    EXPECT_EQ(out.bytes[2], 10);
    EXPECT_EQ(out.bytes[3 + 8], 0x90);

    // When the exchange fails after the 6C, the output has not been touched.
    Output untouched;
    on_card([](emu::CpuCard& c) {
        c.set_script({scripted(t1(0x00, 0x00, {0x6C, 0x08})), scripted({}, 0x01)}, true);
    });
    EXPECT_EQ(protocol(challenge, untouched.data()), -1);
    EXPECT_TRUE(untouched.untouched());
    EXPECT_EQ(frames().size(), 4u);  // the block, then its repeat three times
}

// Both GET RESPONSE blocks carry the same follow-up PCB, so a card that keeps the T=1 sequence
// rule takes the second for the first again and answers it without running it: the replies are
// scripted.
TEST_F(CpuExchangeTest, TwoSixtyOnesAssembleBothPartsWithTheSameFollowUpPcb) {
    activate();
    on_card([](emu::CpuCard& c) {
        c.set_script({scripted(t1(0x00, 0x00, with_sw(counting(16), 0x61, 0x20))),
                      scripted(t1(0x00, 0x40, with_sw(counting(16, 16), 0x61, 0x10))),
                      scripted(t1(0x00, 0x40, with_sw(counting(16, 32), 0x90, 0x00)))});
    });
    Output out;
    const Bytes read = apdu_block({0x00, 0xB0, 0x00, 0x00, 0x30});
    ASSERT_EQ(protocol(read, out.data()), 0);
    const Bytes get_20 = {0xAA, 0x21, 0x80, 0x0E, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x40, 0x05, 0x00, 0xC0, 0x00, 0x00, 0x20, 0xA5, 0x25};
    EXPECT_EQ(frames(),
              (std::vector<Bytes>{
                  card_frame(0x21, 0x20, read), get_20,
                  card_frame(0x21, 0x20, t1(0x00, 0x40, {0x00, 0xC0, 0x00, 0x00, 0x10}))}));
    // NAD and PCB of the last reply, all 48 bytes in order, SW 90 00, and the last reply's LRC.
    Bytes expected = t1(0x00, 0x40, with_sw(counting(48), 0x90, 0x00));
    expected.back() = t1(0x00, 0x40, with_sw(counting(16, 32), 0x90, 0x00)).back();
    EXPECT_EQ(answer_of(out.data()), expected);
    EXPECT_TRUE(out.guard_untouched());
}

TEST_F(CpuExchangeTest, ASixCAnswerToAGetResponseRepeatsItWithTheExactLe) {
    activate();
    on_card([](emu::CpuCard& c) {
        c.set_script({scripted(t1(0x00, 0x00, with_sw({0x01}, 0x61, 0x10))),
                      scripted(t1(0x00, 0x40, {0x6C, 0x08})),
                      scripted(t1(0x00, 0x00, with_sw(counting(8), 0x90, 0x00)))});
    });
    Output out;
    ASSERT_EQ(protocol(apdu_block({0x00, 0xB0, 0x00, 0x00, 0x00}), out.data()), 0);
    const auto sent = frames();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], card_frame(0x21, 0x20, t1(0x00, 0x40, {0x00, 0xC0, 0x00, 0x00, 0x10})));
    EXPECT_EQ(sent[2], card_frame(0x21, 0x20, t1(0x00, 0x40, {0x00, 0xC0, 0x00, 0x00, 0x08})));
    Bytes inf = {0x01};
    for (uint8_t b : with_sw(counting(8), 0x90, 0x00))
        inf.push_back(b);
    EXPECT_EQ(out.bytes[2], inf.size());
    EXPECT_EQ(Bytes(out.data() + 3, out.data() + 3 + inf.size()), inf);
}

// The reader's replies as the test plans them: 's' a reply status 0x05, 'b' a reply with a wrong
// BCC (the reader never sees that request), '.' the emulated reader's own answer.
struct FailurePlan {
    const char* plan;
    int16_t result;
    size_t frames;
};

TEST_F(CpuExchangeTest, AReplyStatusAndATransportFailureUseUpOneCounter) {
    const FailurePlan plans[] = {
        {"s.bb", IC_ERR_BCC, 4},  // status on the block, then two BCC failures on GET RESPONSE
        {"s.b.", 0, 4},           // two failures in all: the call goes on
        {"bs.s", -5, 4},
        {".bs.", 0, 4},
    };
    for (const FailurePlan& p : plans) {
        auto reader = std::make_shared<emu::Reader>();
        auto card = std::make_unique<emu::CpuCard>();
        card->reset();
        // EF 0001 selected, and the card waiting for N(S) 0 again (see select_ef).
        for (uint8_t pcb : {0x00, 0x40})
            card->block(apdu_block({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x01}, pcb));
        reader->insert_card(std::move(card));
        auto count = std::make_shared<size_t>(0);
        const std::string plan = p.plan;
        zkic::testing::ReaderPeer peer(
            port_dir() / "COM2",
            [reader, count, plan](const emu::RequestFrame& f) -> std::optional<Bytes> {
                const char what = *count < plan.size() ? plan[*count] : '.';
                ++*count;
                if (what == 's') return emu::make_reply(0x05, {});
                if (what == 'b') {
                    Bytes reply = emu::make_reply(0x00, Bytes{0x00, 0x00, 0x02, 0x90, 0x00, 0x92});
                    reply.back() ^= 0x01;
                    return reply;
                }
                return reader->handle(f);
            });
        const int32_t h = zkic::link::open_port(1, 115200);
        ASSERT_GT(h, 0);
        Output out;
        // 48 bytes: 32 with 61 10, then 16 with 90 00 for the GET RESPONSE.
        const Bytes read = apdu_block({0x00, 0xB0, 0x00, 0x00, 0x30});
        EXPECT_EQ(cpu_protocol(h, static_cast<int16_t>(read.size()), read.data(), out.data()),
                  p.result)
            << p.plan;
        zkic::link::close_port(h);
        EXPECT_EQ(peer.frames().size(), p.frames) << p.plan;
        if (p.result == 0) {
            EXPECT_EQ(out.bytes[2], 50) << p.plan;
        } else {
            EXPECT_TRUE(out.untouched()) << p.plan;
        }
    }
}

TEST_F(CpuExchangeTest, CpuComresCopiesTheReplyAsItCame) {
    activate();
    const Bytes sixty_one = t1(0x00, 0x00, with_sw({0x11, 0x22}, 0x61, 0x10));
    on_card([&](emu::CpuCard& c) { c.set_script({scripted(sixty_one)}); });
    Output out;
    const Bytes read = apdu_block({0x00, 0xB0, 0x00, 0x00, 0x00});
    ASSERT_EQ(cpu_comres(icdev_, static_cast<int16_t>(read.size()), read.data(), out.data()), 0);
    EXPECT_EQ(Bytes(out.data(), out.data() + sixty_one.size()), sixty_one);
    EXPECT_EQ(frames(), std::vector<Bytes>{card_frame(0x21, 0x20, read)});  // no GET RESPONSE

    // Up to three attempts; sam_comres goes to SAM slot 1.
    insert_sam(1);
    activate(1);
    ASSERT_TRUE(port_->set_fault({Fault::Kind::Refuse, 0x07, -1, 0x21}));
    EXPECT_EQ(sam_comres(icdev_, static_cast<int16_t>(read.size()), read.data(), out.data()), -7);
    EXPECT_EQ(frames(), std::vector<Bytes>(3, card_frame(0x21, 0x21, read)));
}

// ---------------------------------------------------------------------------------------------
// Slots, rates, selector, power

TEST_F(CpuExchangeTest, SamSltProtocolUsesTheSlotCodeInEveryFrame) {
    insert_sam(5);
    activate(5);
    select_ef(0x0001, 5);
    on_card([](emu::CpuCard& c) { c.set_block_data_limit(16); }, 5);
    Output out;
    int16_t len = 77;
    // 32 bytes: 16 with 61 10, then one GET RESPONSE (a second one would carry the same PCB).
    const Bytes read = apdu_block({0x00, 0xB0, 0x00, 0x00, 0x20});
    ASSERT_EQ(sam_slt_protocol(icdev_, 5, static_cast<int16_t>(read.size()), read.data(), &len,
                               out.data()),
              0);
    EXPECT_EQ(len, 0x22);
    const auto sent = frames();
    ASSERT_EQ(sent.size(), 2u);
    for (const Bytes& f : sent)
        EXPECT_EQ(f[4], 0x25);
    EXPECT_EQ(sent[0], card_frame(0x21, 0x25, read, true));
    EXPECT_EQ(sent[1], card_frame(0x21, 0x25, t1(0x00, 0x40, {0x00, 0xC0, 0x00, 0x00, 0x10})));

    // A failure leaves the length as it was; a slot above 5 is refused before anything is sent.
    ASSERT_TRUE(port_->set_fault({Fault::Kind::Refuse, 0x09, -1, 0x21}));
    len = 77;
    EXPECT_EQ(sam_slt_protocol(icdev_, 5, static_cast<int16_t>(read.size()), read.data(), &len,
                               out.data()),
              -9);
    EXPECT_EQ(len, 77);
    EXPECT_EQ(frames().size(), 3u);  // the block, then its repeat twice
    EXPECT_EQ(sam_slt_protocol(icdev_, 6, static_cast<int16_t>(read.size()), read.data(), &len,
                               out.data()),
              IC_ERR_SLOT);
    EXPECT_EQ(len, 77);
    EXPECT_TRUE(frames().empty());
    port_->clear_faults();

    // sam_protocol is slot 1; slot 0 of sam_slt_protocol is the user card.
    insert_sam(1);
    activate(1);
    activate(0);
    ASSERT_EQ(sam_protocol(icdev_, static_cast<int16_t>(read.size()), read.data(), out.data()),
              0);  // the card's 69 86 (no current EF) is its answer
    EXPECT_EQ(frames(), std::vector<Bytes>{card_frame(0x21, 0x21, read, true)});
    ASSERT_EQ(sam_slt_protocol(icdev_, 0, static_cast<int16_t>(read.size()), read.data(), &len,
                               out.data()),
              0);
    EXPECT_EQ(frames(), std::vector<Bytes>{card_frame(0x21, 0x20, read, true)});
}

TEST_F(CpuExchangeTest, CardRateSelectorAndPowerFrames) {
    EXPECT_EQ(set_card_baud(icdev_, 4, 0x05), IC_ERR_SLOT);
    EXPECT_EQ(set_card_baud(icdev_, 0xFF, 0x05), IC_ERR_SLOT);
    EXPECT_TRUE(frames().empty());
    ASSERT_EQ(set_card_baud(icdev_, 3, 0x05), 0);
    ASSERT_EQ(set_card_baud(icdev_, 0, 0x96), 0);
    EXPECT_EQ(frames(), (std::vector<Bytes>{plain_frame(0x22, {0x23, 0, 0, 0, 0, 0x05}),
                                            plain_frame(0x22, {0x20, 0, 0, 0, 0, 0x96})}));
    port_->with_reader([](emu::Reader& r) {
        EXPECT_EQ(r.card_rate_code(3), 0x05);
        EXPECT_EQ(r.card_rate_code(0), 0x96);
        EXPECT_EQ(r.card_rate_code(1), std::nullopt);
    });

    ASSERT_EQ(sam_select(icdev_, 0x03), 0);
    EXPECT_EQ(frames(), std::vector<Bytes>{plain_frame(0x23, {0x21, 0, 0, 0, 0, 0x03})});
    EXPECT_EQ(port_->with_reader([](emu::Reader& r) { return r.sam_selector(); }), 0x03);

    // The contact power: the frames of turn_on and turn_off, every slot at once.
    insert_sam(2);
    ASSERT_EQ(sam_power_on(icdev_), 0);
    ASSERT_EQ(turn_on(icdev_), 0);
    EXPECT_TRUE(port_->with_reader([](emu::Reader& r) { return r.sam_powered(2); }));
    ASSERT_EQ(sam_power_down(icdev_), 0);
    ASSERT_EQ(turn_off(icdev_), 0);
    const auto sent = frames();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_EQ(sent[0], plain_frame(0xB2, {0x80, 0, 0, 0, 0}));
    EXPECT_EQ(sent[2], sent[3]);
    EXPECT_EQ(sent[2], plain_frame(0xB3, {0x80, 0, 0, 0, 0}));
    EXPECT_FALSE(port_->with_reader([](emu::Reader& r) { return r.sam_powered(2); }));
}

// ---------------------------------------------------------------------------------------------
// BCC rules and limits

TEST_F(CpuExchangeTest, TheFirstFrameBccDecidesWhatAWrongLrcMeets) {
    activate();
    insert_sam(1);
    activate(1);
    Bytes wrong = apdu_block({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00});
    wrong.back() ^= 0xFF;
    Output out;
    // Header BCC: the reader finds the frame's BCC wrong, three times.
    EXPECT_EQ(protocol(wrong, out.data()), -emu::kStatusBadBcc);
    EXPECT_EQ(frames(), std::vector<Bytes>(3, card_frame(0x21, 0x20, wrong)));
    // Whole BCC (sam_protocol's first frame): the frame passes, the card finds the LRC wrong.
    ASSERT_EQ(sam_protocol(icdev_, static_cast<int16_t>(wrong.size()), wrong.data(), out.data()),
              0);
    EXPECT_EQ(frames(), std::vector<Bytes>{card_frame(0x21, 0x21, wrong, true)});
    EXPECT_EQ(answer_of(out.data()), t1(0x00, 0x81, {}));

    // With a right LRC the two BCCs are one value.
    const Bytes right = apdu_block({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00});
    EXPECT_EQ(card_frame(0x21, 0x21, right, true), card_frame(0x21, 0x21, right, false));
}

TEST_F(CpuExchangeTest, BlockLengthsOutsideFourTo250AreRefusedBeforeSending) {
    activate();
    Output out;
    int16_t len = 0;
    const Bytes big(251, 0x00);
    for (int16_t n : {int16_t{-1}, int16_t{0}, int16_t{3}, int16_t{251}, int16_t{1000}}) {
        EXPECT_EQ(cpu_protocol(icdev_, n, big.data(), out.data()), IC_ERR_LENGTH) << n;
        EXPECT_EQ(cpu_comres(icdev_, n, big.data(), out.data()), IC_ERR_LENGTH) << n;
        EXPECT_EQ(sam_protocol(icdev_, n, big.data(), out.data()), IC_ERR_LENGTH) << n;
        EXPECT_EQ(sam_comres(icdev_, n, big.data(), out.data()), IC_ERR_LENGTH) << n;
        EXPECT_EQ(sam_slt_protocol(icdev_, 1, n, big.data(), &len, out.data()), IC_ERR_LENGTH);
    }
    EXPECT_EQ(cpu_protocol(icdev_, 9, nullptr, out.data()), IC_ERR_LENGTH);
    EXPECT_EQ(cpu_protocol(icdev_, 9, big.data(), nullptr), IC_ERR_LENGTH);
    EXPECT_EQ(sam_slt_protocol(icdev_, 1, 9, big.data(), nullptr, out.data()), IC_ERR_LENGTH);
    EXPECT_TRUE(frames().empty());
    EXPECT_TRUE(out.untouched());

    // 250 bytes fill the frame's length byte: 255.
    Bytes longest(250, 0x00);
    longest[2] = 246;
    longest[249] = 246;  // its LRC
    EXPECT_EQ(cpu_comres(icdev_, 250, longest.data(), out.data()), 0);
    const auto sent = frames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 260u);
    EXPECT_EQ(sent[0][3], 0xFF);
    // 4 bytes: a block without INF (the card answers 67 00: no APDU).
    EXPECT_EQ(cpu_comres(icdev_, 4, Bytes{0x00, 0x00, 0x00, 0x00}.data(), out.data()), 0);
    EXPECT_EQ(frames().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// A hostile card

struct HostileCase {
    const char* name;
    std::vector<emu::CardReply> script;
    int16_t result;
    size_t frames;
    bool longer_than_a_block = false;
};

TEST_F(CpuExchangeTest, AHostileCardNeverLoopsWithoutBoundNorWritesPastTheOutput) {
    activate();
    const HostileCase cases[] = {
        {"endless 61 00", {scripted(t1(0x00, 0x00, {0x61, 0x00}))}, IC_ERR_CHAIN, 33},
        {"endless 6C 05", {scripted(t1(0x00, 0x00, {0x6C, 0x05}))}, IC_ERR_CHAIN, 33},
        {"61xx with growing data",
         {scripted(t1(0x00, 0x00, with_sw(Bytes(100, 0x5A), 0x61, 0x00)))},
         IC_ERR_LENGTH,
         3},
        {"a last reply past 254 bytes",
         {scripted(t1(0x00, 0x00, with_sw(Bytes(200, 0x5A), 0x61, 0x40))),
          scripted(t1(0x00, 0x00, with_sw(Bytes(60, 0x5A), 0x90, 0x00)))},
         IC_ERR_LENGTH,
         2},
        {"LEN above the block", {scripted({0x00, 0x00, 0x0A, 0x90, 0x00, 0x9A})}, IC_ERR_BLOCK, 1},
        {"LEN below the block",
         {scripted({0x00, 0x00, 0x00, 0x90, 0x00, 0x90, 0x00})},
         IC_ERR_BLOCK,
         1},
        {"LEN disagreeing on a later block",
         {scripted(t1(0x00, 0x00, with_sw({1, 2}, 0x61, 0x04))),
          scripted({0x00, 0x00, 0xFE, 0x90, 0x00})},
         IC_ERR_BLOCK,
         2},
        {"two bytes", {scripted({0x90, 0x00})}, IC_ERR_BLOCK, 1},
        // More than a block can hold: the receive refuses it, and the exchange tries again.
        {"300 bytes of reply", {scripted(Bytes(300, 0x00))}, IC_ERR_LENGTH, 3, true},
    };
    const Bytes read = apdu_block({0x00, 0xB0, 0x00, 0x00, 0x00});
    for (const HostileCase& c : cases) {
        const auto script = [&] {
            on_card([&](emu::CpuCard& card) { card.set_script(c.script, true); });
        };
        script();
        Output out;
        EXPECT_EQ(protocol(read, out.data()), c.result) << c.name;
        EXPECT_TRUE(out.untouched()) << c.name;
        EXPECT_EQ(frames().size(), c.frames) << c.name;
        int16_t len = 5;
        script();
        EXPECT_EQ(sam_slt_protocol(icdev_, 0, static_cast<int16_t>(read.size()), read.data(), &len,
                                   out.data()),
                  c.result)
            << c.name;
        EXPECT_EQ(len, 5);
        EXPECT_TRUE(out.untouched()) << c.name;
        frames();
        // cpu_comres takes one block of at most 258 bytes, too.
        Output copy;
        script();
        EXPECT_EQ(cpu_comres(icdev_, static_cast<int16_t>(read.size()), read.data(), copy.data()),
                  c.longer_than_a_block ? IC_ERR_LENGTH : 0)
            << c.name;
        EXPECT_TRUE(copy.guard_untouched()) << c.name;
        frames();
    }

    // Exactly 254 bytes of INF still fit: a 258-byte output.
    on_card([](emu::CpuCard& card) {
        card.set_script({scripted(t1(0x00, 0x00, with_sw(Bytes(200, 0x5A), 0x61, 0x34))),
                         scripted(t1(0x00, 0x40, with_sw(Bytes(52, 0xA5), 0x90, 0x00)))});
    });
    Output out;
    ASSERT_EQ(protocol(read, out.data()), 0);
    EXPECT_EQ(out.bytes[2], 254);
    EXPECT_EQ(out.bytes[3 + 200], 0xA5);
    EXPECT_EQ(out.bytes[3 + 253], 0x00);  // SW2
    EXPECT_TRUE(out.guard_untouched());
}

TEST_F(CpuExchangeTest, AnAtrLongerThan33BytesIsRefused) {
    zkic::testing::ReaderPeer peer(port_dir() / "COM2", [](const emu::RequestFrame&) {
        return std::optional<Bytes>(emu::make_reply(0x00, Bytes(40, 0x3B)));
    });
    const int32_t h = zkic::link::open_port(1, 115200);
    ASSERT_GT(h, 0);
    std::array<uint8_t, 33 + 16> atr;
    atr.fill(0xEE);
    int16_t len = 9;
    EXPECT_EQ(cpu_reset(h, atr.data()), IC_ERR_LENGTH);
    EXPECT_EQ(sam_slt_reset(h, 2, &len, atr.data()), IC_ERR_LENGTH);
    EXPECT_EQ(len, 0);
    zkic::link::close_port(h);
    EXPECT_EQ(peer.frames().size(), 5u);  // four attempts, then one
    EXPECT_TRUE(std::all_of(atr.begin(), atr.end(), [](uint8_t b) { return b == 0xEE; }));
}

}  // namespace
