// The T=1 chain of one block exchange as a pure unit: reply blocks in, the next block or the
// assembled answer out, and the bounds that stop a hostile card.
#include <gtest/gtest.h>

#include <vector>

#include "cpu/t1.h"
#include "cpu_fixture.h"
#include "zkic.h"

namespace {

using zkic::cpu::Chain;
using zkic::testing::Bytes;
using zkic::testing::t1;
using zkic::testing::with_sw;

Bytes span_bytes(std::span<const uint8_t> s) {
    return {s.begin(), s.end()};
}

Bytes counting(size_t n, uint8_t from = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(from + i);
    return b;
}

const Bytes kReadBinary = t1(0x00, 0x00, {0x00, 0xB0, 0x00, 0x00, 0x00});

TEST(CpuT1, ParseBlockTakesOnlyWholeBlocks) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
    } cases[] = {
        {"empty", {}, false},
        {"three bytes", {0x00, 0x00, 0x00}, false},
        {"no INF", {0x00, 0x00, 0x00, 0x00}, true},
        {"INF of 2", {0x00, 0x40, 0x02, 0x90, 0x00, 0xD2}, true},
        {"LEN above the bytes", {0x00, 0x00, 0x03, 0x90, 0x00, 0x93}, false},
        {"LEN below the bytes", {0x00, 0x00, 0x01, 0x90, 0x00, 0x91}, false},
        {"LEN 255",
         [] {
             Bytes b(259, 0x00);
             b[2] = 0xFF;
             return b;
         }(),
         false},
    };
    for (const Case& c : cases) {
        zkic::cpu::Block b;
        EXPECT_EQ(zkic::cpu::parse_block(c.bytes, b), c.ok ? 0 : IC_ERR_BLOCK) << c.name;
    }
    // The LRC is passed on as it came: the reader checks the card's.
    const Bytes wrong_lrc = {0x12, 0x40, 0x02, 0x90, 0x00, 0x77};
    zkic::cpu::Block b;
    ASSERT_EQ(zkic::cpu::parse_block(wrong_lrc, b), 0);
    EXPECT_EQ(b.nad, 0x12);
    EXPECT_EQ(b.pcb, 0x40);
    EXPECT_EQ(span_bytes(b.inf), (Bytes{0x90, 0x00}));
    EXPECT_EQ(b.lrc, 0x77);
}

TEST(CpuT1, AnAnswerAtOnceIsTheReplyBlockItself) {
    Chain chain(kReadBinary);
    EXPECT_TRUE(chain.callers_block());
    EXPECT_EQ(span_bytes(chain.block()), kReadBinary);
    const Bytes reply = t1(0x00, 0x00, with_sw(counting(16), 0x90, 0x00));
    ASSERT_EQ(chain.take(reply), 0);
    ASSERT_TRUE(chain.done());
    EXPECT_EQ(span_bytes(chain.answer()), reply);
    EXPECT_EQ(chain.follow_ups(), 0);

    // No status word (LEN below 2, an R-block) completes the exchange as well.
    Chain r_block(kReadBinary);
    ASSERT_EQ(r_block.take(t1(0x00, 0x81, {})), 0);
    EXPECT_TRUE(r_block.done());
    EXPECT_EQ(span_bytes(r_block.answer()), t1(0x00, 0x81, {}));
}

TEST(CpuT1, SixCRepeatsTheBlockJustSentWithTheExactLe) {
    struct Case {
        uint8_t caller_pcb;
        uint8_t follow_up;
    } cases[] = {{0x00, 0x40}, {0x40, 0x00}, {0x81, 0x00}};
    for (const Case& c : cases) {
        const Bytes request = t1(0x05, c.caller_pcb, {0x00, 0x84, 0x00, 0x00, 0x00});
        Chain chain(request);
        ASSERT_EQ(chain.take(t1(0x50, 0x00, {0x6C, 0x08})), 0);
        EXPECT_FALSE(chain.done());
        EXPECT_TRUE(chain.answer().empty());  // nothing of the answer before the final reply
        EXPECT_FALSE(chain.callers_block());
        EXPECT_EQ(span_bytes(chain.block()), t1(0x05, c.follow_up, {0x00, 0x84, 0x00, 0x00, 0x08}))
            << int(c.caller_pcb);
        // A second 6Cxx derives the PCB from the caller's again, not from the follow-up.
        ASSERT_EQ(chain.take(t1(0x50, 0x00, {0x6C, 0x04})), 0);
        EXPECT_EQ(span_bytes(chain.block()), t1(0x05, c.follow_up, {0x00, 0x84, 0x00, 0x00, 0x04}));
    }

    // A block without INF has no Le to correct: its 6Cxx is the answer.
    Chain empty(t1(0x00, 0x00, {}));
    ASSERT_EQ(empty.take(t1(0x00, 0x00, {0x6C, 0x08})), 0);
    EXPECT_TRUE(empty.done());
}

TEST(CpuT1, SixtyOneRepliesAreAssembledInOrderBehindGetResponse) {
    Chain chain(kReadBinary);
    ASSERT_EQ(chain.take(t1(0x00, 0x00, with_sw(counting(3, 0x10), 0x61, 0x10))), 0);
    EXPECT_EQ(span_bytes(chain.block()), t1(0x00, 0x40, {0x00, 0xC0, 0x00, 0x00, 0x10}));
    ASSERT_EQ(chain.take(t1(0x00, 0x40, with_sw(counting(4, 0x20), 0x61, 0x05))), 0);
    EXPECT_EQ(span_bytes(chain.block()), t1(0x00, 0x40, {0x00, 0xC0, 0x00, 0x00, 0x05}));
    // A 6Cxx answer to a GET RESPONSE repeats the GET RESPONSE with the exact Le.
    ASSERT_EQ(chain.take(t1(0x00, 0x00, {0x6C, 0x02})), 0);
    EXPECT_EQ(span_bytes(chain.block()), t1(0x00, 0x40, {0x00, 0xC0, 0x00, 0x00, 0x02}));
    // A 61xx without data adds nothing.
    ASSERT_EQ(chain.take(t1(0x00, 0x00, {0x61, 0x02})), 0);
    const Bytes last = t1(0x21, 0x40, with_sw({0xAA, 0xBB}, 0x62, 0x82));
    ASSERT_EQ(chain.take(last), 0);
    ASSERT_TRUE(chain.done());
    EXPECT_EQ(chain.follow_ups(), 4);

    Bytes inf = counting(3, 0x10);
    for (uint8_t b : counting(4, 0x20))
        inf.push_back(b);
    inf.insert(inf.end(), {0xAA, 0xBB, 0x62, 0x82});
    Bytes expected = {0x21, 0x40, static_cast<uint8_t>(inf.size())};
    expected.insert(expected.end(), inf.begin(), inf.end());
    expected.push_back(last.back());  // the last reply's LRC as it came
    EXPECT_EQ(span_bytes(chain.answer()), expected);
}

TEST(CpuT1, AHostileCardIsStoppedAtTheBounds) {
    // Endless 61 00 or 6C xx: 32 follow-ups, then IC_ERR_CHAIN.
    for (const Bytes& reply : {t1(0x00, 0x00, {0x61, 0x00}), t1(0x00, 0x00, {0x6C, 0x05})}) {
        Chain chain(kReadBinary);
        int16_t s = 0;
        int takes = 0;
        while (s == 0 && !chain.done() && takes < 100) {
            s = chain.take(reply);
            ++takes;
        }
        EXPECT_EQ(s, IC_ERR_CHAIN);
        EXPECT_EQ(takes, zkic::cpu::kMaxFollowUps + 1);
        EXPECT_TRUE(chain.answer().empty());
    }

    // 61xx replies with data beyond the 254 bytes of one block: IC_ERR_LENGTH.
    Chain growing(kReadBinary);
    const Bytes hundred = t1(0x00, 0x00, with_sw(counting(100), 0x61, 0x00));
    EXPECT_EQ(growing.take(hundred), 0);
    EXPECT_EQ(growing.take(hundred), 0);
    EXPECT_EQ(growing.take(hundred), IC_ERR_LENGTH);

    // The last reply counts as well; exactly 254 bytes of INF still fit.
    Chain full(kReadBinary);
    ASSERT_EQ(full.take(t1(0x00, 0x00, with_sw(counting(200), 0x61, 0x36))), 0);
    Chain over = full;
    EXPECT_EQ(over.take(t1(0x00, 0x00, with_sw(counting(53), 0x90, 0x00))), IC_ERR_LENGTH);
    ASSERT_EQ(full.take(t1(0x00, 0x00, with_sw(counting(52), 0x90, 0x00))), 0);
    EXPECT_EQ(full.answer().size(), zkic::cpu::kMaxBlock);
    EXPECT_EQ(full.answer()[2], 254);

    // LEN that disagrees with the block's length.
    Chain bad(kReadBinary);
    EXPECT_EQ(bad.take(Bytes{0x00, 0x00, 0x0A, 0x90, 0x00, 0x9A}), IC_ERR_BLOCK);
    EXPECT_EQ(bad.take(Bytes{0x00, 0x00}), IC_ERR_BLOCK);
}

}  // namespace
