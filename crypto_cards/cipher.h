// The authentication cipher of the AT88SC153 and AT88SC1608 crypto-memory cards: a small
// nonlinear generator of three shift registers that absorbs three 8-byte blocks and then gives
// two 8-byte outputs. Card and host compute the same values with it (see include/zkic.h, next to
// SetInit and Authenticate, for which values go in and where the outputs go).
//
// A pure unit: no I/O, no allocation, no shared state. The exported SetInit / Authenticate pair
// wraps one process-wide instance; the emulated cards each hold their own. Header only, so the
// emulator includes it without linking any part of the library.
//
// Registers (every cell an unsigned byte, all 0 at the start):
//   L: 7 cells of 5 bits   L0 <- L3 +31 rot5(L6), L3 <- L2 ^ in_l, the others move up by one
//   M: 7 cells of 7 bits   M0 <- M5 +127 rot7(M6), M5 <- M4 ^ in_m, the others move up by one
//   R: 5 cells of 5 bits   R0 <- R2 +31 R4, R2 <- R1 ^ in_r, the others move up by one
// where +31 and +127 are additions that take off the modulus only above it (31 + 31 gives 31,
// never 0), and every right-hand side is a value from before the step.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zkic::crypto_cards {

// Rotates a 5-bit value left by one.
constexpr uint8_t rot5(uint8_t x) noexcept {
    return static_cast<uint8_t>(((x << 1) & 0x1F) | ((x >> 4) & 1));
}
// Rotates a 7-bit value left by one.
constexpr uint8_t rot7(uint8_t x) noexcept {
    return static_cast<uint8_t>(((x << 1) & 0x7F) | ((x >> 6) & 1));
}
// x + y, less 31 when the sum exceeds 31: 31 stays 31 and 62 gives 31.
constexpr uint8_t add31(uint8_t x, uint8_t y) noexcept {
    const unsigned s = unsigned{x} + y;
    return static_cast<uint8_t>(s > 31 ? s - 31 : s);
}
// x + y, less 127 when the sum exceeds 127: 127 stays 127 and 254 gives 127.
constexpr uint8_t add127(uint8_t x, uint8_t y) noexcept {
    const unsigned s = unsigned{x} + y;
    return static_cast<uint8_t>(s > 127 ? s - 127 : s);
}

struct CipherRegisters {
    std::array<uint8_t, 7> l{};  // 5-bit cells
    std::array<uint8_t, 7> m{};  // 7-bit cells
    std::array<uint8_t, 5> r{};  // 5-bit cells
    constexpr bool operator==(const CipherRegisters&) const = default;
};

class AuthCipher {
  public:
    static constexpr size_t kBlock = 8;
    using Block = std::array<uint8_t, kBlock>;

    // Stores the three input blocks and clears every register cell.
    constexpr void set_init(const uint8_t* block1, const uint8_t* block2,
                            const uint8_t* mix) noexcept {
        for (size_t i = 0; i < kBlock; ++i) {
            block1_[i] = block1[i];
            block2_[i] = block2[i];
            mix_[i] = mix[i];
        }
        regs_ = {};
    }

    // Absorbs the stored blocks into the registers as they are (24 steps), then produces the 16
    // output bytes (64 steps), alternately for out2 and out1, out2 first. The registers keep
    // their final state: a second call without set_init gives other outputs.
    constexpr void authenticate(uint8_t* out1, uint8_t* out2) noexcept {
        for (size_t i = 0; i < 4; ++i) {
            feed(block1_[2 * i]);
            feed(block1_[2 * i + 1]);
            feed(mix_[i]);
        }
        for (size_t i = 0; i < 4; ++i) {
            feed(block2_[2 * i]);
            feed(block2_[2 * i + 1]);
            feed(mix_[4 + i]);
        }
        for (size_t i = 0; i < kBlock; ++i) {
            out2[i] = output_byte();
            out1[i] = output_byte();
        }
    }

    // One clock of the three registers; in_l and in_r are 5-bit, in_m 7-bit inputs.
    constexpr void step(uint8_t in_l, uint8_t in_m, uint8_t in_r) noexcept {
        auto& l = regs_.l;
        const uint8_t l0 = add31(l[3], rot5(l[6]));
        l = {l0, l[0], l[1], static_cast<uint8_t>(l[2] ^ in_l), l[3], l[4], l[5]};
        auto& m = regs_.m;
        const uint8_t m0 = add127(m[5], rot7(m[6]));
        m = {m0, m[0], m[1], m[2], m[3], static_cast<uint8_t>(m[4] ^ in_m), m[5]};
        auto& r = regs_.r;
        const uint8_t r0 = add31(r[2], r[4]);
        r = {r0, r[0], static_cast<uint8_t>(r[1] ^ in_r), r[2], r[3]};
    }

    // Absorbs one byte: its low five bits into L, the byte rotated left by three (low seven bits
    // kept) into M, its high five bits into R.
    constexpr void feed(uint8_t x) noexcept {
        const auto in_m = static_cast<uint8_t>(((x & 0x0F) << 3) | (x >> 5));
        step(static_cast<uint8_t>(x & 0x1F), in_m, static_cast<uint8_t>(x >> 3));
    }

    // One clock without input, then four output bits: M0 selects, bit by bit, between L0 ^ L4
    // (bit of M0 clear) and R0 ^ R3 (bit set).
    constexpr uint8_t nibble() noexcept {
        step(0, 0, 0);
        const auto& [l, m, r] = regs_;
        const unsigned from_l = (l[0] ^ l[4]) & ~unsigned{m[0]};
        const unsigned from_r = (r[0] ^ r[3]) & m[0];
        return static_cast<uint8_t>((from_l | from_r) & 0x0F);
    }

    // Two nibbles: the first is dropped, the second returned.
    constexpr uint8_t nibble2() noexcept {
        nibble();
        return nibble();
    }

    constexpr const CipherRegisters& registers() const noexcept { return regs_; }
    // For tests that start the registers in a given state.
    constexpr void load(const CipherRegisters& regs) noexcept { regs_ = regs; }

  private:
    constexpr uint8_t output_byte() noexcept {
        const uint8_t hi = nibble2();
        const uint8_t lo = nibble2();
        return static_cast<uint8_t>((hi << 4) | lo);
    }

    CipherRegisters regs_{};
    Block block1_{}, block2_{}, mix_{};
};

}  // namespace zkic::crypto_cards
