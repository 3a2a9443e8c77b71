// The crypto-memory cards' authentication cipher: the pure unit (crypto_cards/cipher.h) and the
// exported SetInit / Authenticate pair on the process-wide state.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "crypto_cards/cipher.h"
#include "zkic.h"

namespace {

using zkic::crypto_cards::add127;
using zkic::crypto_cards::add31;
using zkic::crypto_cards::AuthCipher;
using zkic::crypto_cards::CipherRegisters;
using zkic::crypto_cards::rot5;
using zkic::crypto_cards::rot7;
using Block = std::array<uint8_t, 8>;

struct Outputs {
    Block out1{}, out2{};
    bool operator==(const Outputs&) const = default;
    bool operator<(const Outputs& o) const {
        return out1 != o.out1 ? out1 < o.out1 : out2 < o.out2;
    }
};

Outputs exported(const Block& b1, const Block& b2, const Block& mix) {
    Outputs o;
    EXPECT_EQ(SetInit(b1.data(), b2.data(), mix.data()), 0);
    EXPECT_EQ(Authenticate(o.out1.data(), o.out2.data()), 0);
    return o;
}

Outputs pure(const Block& b1, const Block& b2, const Block& mix) {
    AuthCipher c;
    c.set_init(b1.data(), b2.data(), mix.data());
    Outputs o;
    c.authenticate(o.out1.data(), o.out2.data());
    return o;
}

CipherRegisters regs(std::array<uint8_t, 7> l, std::array<uint8_t, 7> m, std::array<uint8_t, 5> r) {
    return CipherRegisters{l, m, r};
}

bool within_widths(const CipherRegisters& r) {
    for (uint8_t c : r.l)
        if (c > 31) return false;
    for (uint8_t c : r.m)
        if (c > 127) return false;
    for (uint8_t c : r.r)
        if (c > 31) return false;
    return true;
}

// --- known answers, worked out by hand from the description of the cipher -------------------
//
// Notation: a step uses the values from before it; L0 <- L3 +31 rot5(L6), L3 <- L2 ^ in_l,
// M0 <- M5 +127 rot7(M6), M5 <- M4 ^ in_m, R0 <- R2 +31 R4, R2 <- R1 ^ in_r, every other cell
// takes its left neighbour. feed(x): in_l = x & 1F, in_m = (x & 0F) << 3 | x >> 5, in_r = x >> 3.

TEST(AuthCipherKnownAnswers, RegistersAfterEachStepOfASingleBit) {
    // feed(01): in_l = 1, in_m = 8, in_r = 0, from all zeros; then feed(00) seven times (R
    // stays zero throughout: nothing ever enters it).
    //   step 1: L = 0 0 0 1 0 0 0   (L3 = L2 ^ 1)          M = 0 0 0 0 0 8 0   (M5 = M4 ^ 8)
    //   step 2: L = 1 0 0 0 1 0 0   (L0 = L3 + rot5(0))    M = 8 0 0 0 0 0 8   (M0 = M5 = 8)
    //   step 3: L = 0 1 0 0 0 1 0                          M = 16 8 0 0 0 0 0  (M0 = 0 + rot7(8))
    //   step 4: L = 0 0 1 0 0 0 1                          M = 0 16 8 0 0 0 0
    //   step 5: L = 2 0 0 1 0 0 0   (L0 = 0 + rot5(1) = 2; L3 = L2 = 1)   M = 0 0 16 8 0 0 0
    //   step 6: L = 1 2 0 0 1 0 0   (L0 = L3 = 1)          M = 0 0 0 16 8 0 0
    //   step 7: L = 0 1 2 0 0 1 0                          M = 0 0 0 0 16 8 0
    //   step 8: L = 0 0 1 2 0 0 1                          M = 8 0 0 0 0 16 8  (M0 = M5 = 8)
    // nibble(), step 9 without input: L0 = L3 + rot5(L6) = 2 + 2 = 4, M0 = M5 + rot7(M6) = 16 +
    // 16 = 32: L = 4 0 0 1 2 0 0, M = 32 8 0 0 0 0 16; output (L0 ^ L4) & ~M0 = (4 ^ 2) & ~32 = 6,
    // the R term (R0 ^ R3) & M0 = 0: nibble 6.
    const std::vector<CipherRegisters> after = {
        regs({0, 0, 0, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 8, 0}, {}),
        regs({1, 0, 0, 0, 1, 0, 0}, {8, 0, 0, 0, 0, 0, 8}, {}),
        regs({0, 1, 0, 0, 0, 1, 0}, {16, 8, 0, 0, 0, 0, 0}, {}),
        regs({0, 0, 1, 0, 0, 0, 1}, {0, 16, 8, 0, 0, 0, 0}, {}),
        regs({2, 0, 0, 1, 0, 0, 0}, {0, 0, 16, 8, 0, 0, 0}, {}),
        regs({1, 2, 0, 0, 1, 0, 0}, {0, 0, 0, 16, 8, 0, 0}, {}),
        regs({0, 1, 2, 0, 0, 1, 0}, {0, 0, 0, 0, 16, 8, 0}, {}),
        regs({0, 0, 1, 2, 0, 0, 1}, {8, 0, 0, 0, 0, 16, 8}, {}),
    };
    AuthCipher c;
    for (size_t i = 0; i < after.size(); ++i) {
        c.feed(i == 0 ? 0x01 : 0x00);
        EXPECT_EQ(c.registers(), after[i]) << "after step " << i + 1;
    }
    EXPECT_EQ(c.nibble(), 6);
    EXPECT_EQ(c.registers(), regs({4, 0, 0, 1, 2, 0, 0}, {32, 8, 0, 0, 0, 0, 16}, {}));
}

TEST(AuthCipherKnownAnswers, RegistersAfterEachStepOfAllOnesWithBothSaturations) {
    // feed(FF) five times from all zeros: in_l = 31, in_m = 78 | 07 = 127, in_r = 31.
    //   step 1: L = 0 0 0 31 0 0 0          M = 0 0 0 0 0 127 0           R = 0 0 31 0 0
    //   step 2: L = 31 0 0 31 31 0 0        M = 127 0 0 0 0 127 127       R = 31 0 31 31 0
    //           (L0 = 31 + rot5(0); L3 = L2 ^ 31; M0 = 127 + 0; R0 = R2 + R4 = 31 + 0)
    //   step 3: L = 31 31 0 31 31 31 0      M = 127 127 0 0 0 127 127     R = 31 31 31 31 31
    //           (M0 = 127 + rot7(127) = 254, which gives 127, not 0; R2 = R1 ^ 31 = 0 ^ 31)
    //   step 4: L = 31 31 31 31 31 31 31    M = 127 127 127 0 0 127 127   R = 31 31 0 31 31
    //           (R0 = R2 + R4 = 31 + 31 = 62, which gives 31; R2 = R1 ^ 31 = 31 ^ 31 = 0)
    //   step 5: L = 31 31 31 0 31 31 31     M = 127 127 127 127 0 127 127 R = 31 31 0 0 31
    //           (L0 = L3 + rot5(L6) = 31 + 31 = 62, which gives 31; L3 = L2 ^ 31 = 0)
    // nibble(), step 6 without input: L = 31 31 31 31 0 31 31 (L0 = 0 + rot5(31)),
    // M = 127 127 127 127 127 0 127, R = 31 31 31 0 0 (R0 = 0 + 31); M0 = 127 selects the R term
    // in every bit: (R0 ^ R3) & 127 = 31, low four bits: F.
    const std::vector<CipherRegisters> after = {
        regs({0, 0, 0, 31, 0, 0, 0}, {0, 0, 0, 0, 0, 127, 0}, {0, 0, 31, 0, 0}),
        regs({31, 0, 0, 31, 31, 0, 0}, {127, 0, 0, 0, 0, 127, 127}, {31, 0, 31, 31, 0}),
        regs({31, 31, 0, 31, 31, 31, 0}, {127, 127, 0, 0, 0, 127, 127}, {31, 31, 31, 31, 31}),
        regs({31, 31, 31, 31, 31, 31, 31}, {127, 127, 127, 0, 0, 127, 127}, {31, 31, 0, 31, 31}),
        regs({31, 31, 31, 0, 31, 31, 31}, {127, 127, 127, 127, 0, 127, 127}, {31, 31, 0, 0, 31}),
    };
    AuthCipher c;
    for (size_t i = 0; i < after.size(); ++i) {
        c.feed(0xFF);
        EXPECT_EQ(c.registers(), after[i]) << "after step " << i + 1;
    }
    EXPECT_EQ(c.nibble(), 0x0F);
    EXPECT_EQ(c.registers(), regs({31, 31, 31, 31, 0, 31, 31}, {127, 127, 127, 127, 127, 0, 127},
                                  {31, 31, 31, 0, 0}));
}

// Whole outputs for a single 1 bit as the last or the last but one absorbed byte. With x = 01,
// in_r = 0 and R stays zero, so every output nibble is (L0 ^ L4) & ~M0. L and M are delay lines:
// with s(t) the value entering L0 at step t and u(t) the one entering M0, L_k = s(t - k),
// M_k = u(t - k), so s(t) = s(t-4) +31 rot5(s(t-7)) and u(t) = u(t-6) +127 rot7(u(t-7)), where
// the injection at step 1 (L3 = 1, M5 = 8) counts as s(-2) = 1 and u(-4) = 8. Worked out by hand
// for t = 1 to 66:
//   s: 0 1 0 0 2 1 0 0 4 1 0 4 6 1 0 12 8 1 8 24 10 1 1 9 12 17 18 29 14 19 5 22 17 24 1 19 24 3
//      14 22 10 5 21 8 16 2 3 28 26 13 19 29 30 19 13 19 25 26 9 17 1 21 16 5 22 8
//   u: 0 8 16 0 0 0 0 8 32 32 0 0 0 8 48 96 64 0 0 8 64 65 2 1 0 8 80 66 5 5 2 8 96 99 10 15 12
//      12 112 37 81 35 42 36 9 7 28 70 112 120 81 25 42 126 125 90 67 60 92 83 123 86 120 67 85 13
// nibble(t) = (s(t) ^ s(t-4)) & ~u(t) & F. Authenticate takes every second nibble (nibble2),
// alternately two for out2[i] and two for out1[i], out2 first.
//   mix[7] = 01 is absorbed last (step 24 = t 1): the nibbles at t = 3, 5, ..., 65 are
//     0 2 0 6 | 0 2 0 E | 8 2 9 6 | 3 2 5 F | 4 1 F 2 | 1 2 2 A | 0 4 2 4 | 0 0 1 2
//   block2[7] = 01 is absorbed last but one (then mix[7] = 00): the nibbles at t = 4, 6, ..., 66
//     0 0 0 0 | 4 0 8 0 | 4 0 0 0 | 4 2 3 8 | 0 3 0 4 | A 0 0 7 | 0 0 4 1 | 0 9 4 0
//   (a cipher that absorbed the three blocks one after the other, not interleaved, would take
//   block2[7] at step 16 and give other values)
TEST(AuthCipherKnownAnswers, WholeOutputsOfASingleLateBit) {
    const struct {
        const char* name;
        Block b1, b2, mix;
        Outputs expected;
    } cases[] = {
        {"mix[7] = 01",
         {},
         {},
         {0, 0, 0, 0, 0, 0, 0, 0x01},
         {{0x06, 0x0E, 0x96, 0x5F, 0xF2, 0x2A, 0x24, 0x12},
          {0x02, 0x02, 0x82, 0x32, 0x41, 0x12, 0x04, 0x00}}},
        {"block2[7] = 01",
         {},
         {0, 0, 0, 0, 0, 0, 0, 0x01},
         {},
         {{0x00, 0x80, 0x00, 0x38, 0x04, 0x07, 0x41, 0x40},
          {0x00, 0x40, 0x40, 0x42, 0x03, 0xA0, 0x00, 0x09}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exported(c.b1, c.b2, c.mix), c.expected) << c.name;
        EXPECT_EQ(pure(c.b1, c.b2, c.mix), c.expected) << c.name;
    }
}

// --- properties ---------------------------------------------------------------------------

TEST(AuthCipher, SaturatingAdditionsNeverGiveZeroFromANonZeroSum) {
    const struct {
        uint8_t x, y, sum31;
    } cases31[] = {{0, 0, 0},   {31, 0, 31}, {30, 1, 31}, {31, 31, 31},
                   {16, 16, 1}, {31, 1, 1},  {20, 15, 4}, {1, 0, 1}};
    for (const auto& c : cases31) {
        EXPECT_EQ(add31(c.x, c.y), c.sum31) << int{c.x} << " + " << int{c.y};
        EXPECT_EQ(add31(c.y, c.x), c.sum31);
    }
    const struct {
        uint8_t x, y, sum127;
    } cases127[] = {{0, 0, 0},   {127, 0, 127}, {100, 27, 127}, {127, 127, 127},
                    {64, 64, 1}, {127, 1, 1},   {90, 60, 23}};
    for (const auto& c : cases127)
        EXPECT_EQ(add127(c.x, c.y), c.sum127) << int{c.x} << " + " << int{c.y};
    for (unsigned x = 0; x < 32; ++x)
        for (unsigned y = 0; y < 32; ++y)
            EXPECT_EQ(add31(uint8_t(x), uint8_t(y)) == 0, x + y == 0);
    for (unsigned x = 0; x < 128; ++x)
        for (unsigned y = 0; y < 128; ++y)
            EXPECT_EQ(add127(uint8_t(x), uint8_t(y)) == 0, x + y == 0);

    // Inside the registers: 31 + 31 in L and in R, 127 + 127 in M.
    AuthCipher c;
    c.load(regs({0, 0, 0, 31, 0, 0, 31}, {0, 0, 0, 0, 0, 127, 127}, {0, 0, 31, 0, 31}));
    c.step(0, 0, 0);
    EXPECT_EQ(c.registers().l[0], 31);   // 31 + rot5(31) = 62
    EXPECT_EQ(c.registers().m[0], 127);  // 127 + rot7(127) = 254
    EXPECT_EQ(c.registers().r[0], 31);   // 31 + 31 = 62
}

TEST(AuthCipher, RotationsStayInTheirWidths) {
    EXPECT_EQ(rot5(0x10), 0x01);
    EXPECT_EQ(rot5(0x01), 0x02);
    EXPECT_EQ(rot5(0x1F), 0x1F);
    EXPECT_EQ(rot5(0x15), 0x0B);
    EXPECT_EQ(rot7(0x40), 0x01);
    EXPECT_EQ(rot7(0x7F), 0x7F);
    EXPECT_EQ(rot7(0x55), 0x2B);
}

TEST(AuthCipher, CellsNeverLeaveTheirWidths) {
    std::mt19937 rng(1608);
    AuthCipher c;
    for (int i = 0; i < 20000; ++i) {
        // Inputs of full width, and states of full width: every combination the step meets.
        if (i % 1000 == 0) {
            CipherRegisters r;
            for (auto& x : r.l)
                x = static_cast<uint8_t>(rng() % 32);
            for (auto& x : r.m)
                x = static_cast<uint8_t>(rng() % 128);
            for (auto& x : r.r)
                x = static_cast<uint8_t>(rng() % 32);
            c.load(r);
        }
        if (i % 3 == 0)
            c.feed(static_cast<uint8_t>(rng()));
        else
            EXPECT_LE(c.nibble(), 0x0F);
        ASSERT_TRUE(within_widths(c.registers())) << "after step " << i;
    }
}

TEST(AuthCipher, AllZeroInputsGiveAllZeroOutputs) {
    const Block zero{};
    Outputs o = exported(zero, zero, zero);
    EXPECT_EQ(o, Outputs{});
    // The registers stay zero, so a second round gives zeros again.
    Authenticate(o.out1.data(), o.out2.data());
    EXPECT_EQ(o, Outputs{});
}

TEST(AuthCipher, TheSameInputsGiveTheSameOutputs) {
    std::mt19937 rng(153);
    for (int i = 0; i < 50; ++i) {
        Block b1, b2, mix;
        for (Block* b : {&b1, &b2, &mix})
            for (auto& x : *b)
                x = static_cast<uint8_t>(rng());
        const Outputs first = exported(b1, b2, mix);
        EXPECT_EQ(exported(b1, b2, mix), first);
        EXPECT_EQ(pure(b1, b2, mix), first);
    }
}

TEST(AuthCipher, ASecondAuthenticateContinuesAndDiffers) {
    const Block b1 = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    const Block b2 = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    const Block q = {0xA5, 0x5A, 0x3C, 0xC3, 0x0F, 0xF0, 0x99, 0x66};
    const Outputs first = exported(b1, b2, q);
    Outputs second;
    Authenticate(second.out1.data(), second.out2.data());
    EXPECT_NE(second, first);
    EXPECT_NE(second.out1, first.out1);
    EXPECT_NE(second.out2, first.out2);
    // The second call absorbs the same stored blocks into the first call's final registers.
    AuthCipher c;
    c.set_init(b1.data(), b2.data(), q.data());
    Outputs p1, p2;
    c.authenticate(p1.out1.data(), p1.out2.data());
    c.authenticate(p2.out1.data(), p2.out2.data());
    EXPECT_EQ(p1, first);
    EXPECT_EQ(p2, second);
    // A new SetInit starts over.
    EXPECT_EQ(exported(b1, b2, q), first);
}

TEST(AuthCipher, EverySingleInputBitChangesTheOutputs) {
    const Block b1 = {0x3B, 0xB2, 0x11, 0x00, 0x10, 0x80, 0x00, 0x08};
    const Block b2 = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    const Block q = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    const Outputs base = pure(b1, b2, q);
    const Block zero{};
    for (int block = 0; block < 3; ++block)
        for (size_t byte = 0; byte < 8; ++byte)
            for (int bit = 0; bit < 8; ++bit) {
                Block in[3] = {b1, b2, q};
                in[block][byte] ^= static_cast<uint8_t>(1u << bit);
                EXPECT_NE(pure(in[0], in[1], in[2]), base)
                    << "block " << block << " byte " << byte << " bit " << bit;
                // And from all zeros: one bit is enough to leave the all-zero result.
                Block one[3] = {zero, zero, zero};
                one[block][byte] = static_cast<uint8_t>(1u << bit);
                EXPECT_NE(pure(one[0], one[1], one[2]), Outputs{})
                    << "block " << block << " byte " << byte << " bit " << bit;
            }
}

TEST(AuthCipher, OutputsMayShareTheInputBuffers) {
    Block b1 = {1, 2, 3, 4, 5, 6, 7, 8}, b2 = {9, 10, 11, 12, 13, 14, 15, 16},
          q = {17, 18, 19, 20, 21, 22, 23, 24};
    const Outputs expected = pure(b1, b2, q);
    // SetInit copies its inputs: writing the outputs over them changes nothing.
    ASSERT_EQ(SetInit(b1.data(), b2.data(), q.data()), 0);
    ASSERT_EQ(Authenticate(b1.data(), b2.data()), 0);
    EXPECT_EQ(b1, expected.out1);
    EXPECT_EQ(b2, expected.out2);
}

// Each call is whole even when threads race: with every thread loading the same blocks, any
// interleaving of SetInit (start over) and Authenticate (one more round) makes every result the
// k-th round after a start, for some k. A half-loaded or half-clocked state would give values
// outside that set.
TEST(AuthCipher, ConcurrentCallsEachSeeAWholeState) {
    const Block b1 = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
    const Block b2 = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
    const Block q = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78};
    constexpr int kThreads = 4, kRounds = 300;
    std::set<Outputs> rounds;
    AuthCipher c;
    c.set_init(b1.data(), b2.data(), q.data());
    for (int k = 0; k < kThreads * kRounds; ++k) {
        Outputs o;
        c.authenticate(o.out1.data(), o.out2.data());
        rounds.insert(o);
    }
    std::vector<std::vector<Outputs>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if (i % 3 == 0) SetInit(b1.data(), b2.data(), q.data());
                Outputs o;
                Authenticate(o.out1.data(), o.out2.data());
                seen[t].push_back(o);
            }
        });
    for (auto& th : threads)
        th.join();
    for (const auto& results : seen)
        for (const Outputs& o : results)
            EXPECT_TRUE(rounds.count(o)) << "a result no whole sequence of calls gives";
}

}  // namespace
