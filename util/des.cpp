#include "util/des.h"

#include <bit>
#include <cstring>

#include "zkic.h"

namespace zkic::util {
namespace {

// The 16 round keys in the order the rounds use them (reversed for decryption), each as the two
// words that the round function combines with its rotated half block.
struct DesSchedule {
    std::array<uint32_t, 32> words;
};

// ---- The standard's tables (bit 1 is the most significant bit) --------------------------------

constexpr uint8_t kInitialPermutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
    14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};

// S-box j, row r (outer input bits), column c (inner four bits) at [j][r * 16 + c].
constexpr uint8_t kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

constexpr uint8_t kPermutationP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23,
                                       26, 5, 18, 31, 10, 2,  8,  24, 14, 32, 27,
                                       3,  9, 19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kPermutedChoice1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                          10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                          63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                          14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPermutedChoice2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// ---- Layout of the fast form -------------------------------------------------------------------
//
// A half block R is held rotated left by 3 bits (w = rotl(R, 3)). The expansion E then needs no
// bit moves: the six input bits of S-boxes 1, 3, 5, 7 sit at bits 26, 18, 10 and 2 of
// rotr(w, 4), those of S-boxes 2, 4, 6, 8 at the same places of w itself. A round key is kept as
// two words with its six-bit groups at those places (odd S-boxes in the first word, even in the
// second), and each S-box table returns its output already passed through P and rotated like w.

constexpr int kGroupShift[8] = {26, 26, 18, 18, 10, 10, 2, 2};

constexpr uint32_t permute_p(uint32_t in) {
    uint32_t out = 0;
    for (int i = 0; i < 32; ++i)
        out |= ((in >> (32 - kPermutationP[i])) & 1u) << (31 - i);
    return out;
}

using SBoxTables = std::array<std::array<uint32_t, 64>, 8>;

constexpr SBoxTables make_sbox_tables() {
    SBoxTables t{};
    for (int j = 0; j < 8; ++j) {
        for (int x = 0; x < 64; ++x) {
            int row = ((x >> 4) & 2) | (x & 1);
            int column = (x >> 1) & 15;
            uint32_t nibble = kSBoxes[j][row * 16 + column];
            t[j][x] = std::rotl(permute_p(nibble << (28 - 4 * j)), 3);
        }
    }
    return t;
}

// Key bits as 7-bit groups (the parity bit of each byte is never used). Each entry holds its
// contribution to C (bits 0 to 27) and D (bits 32 to 59) after PC-1, C and D bit 1 uppermost.
using Pc1Tables = std::array<std::array<uint64_t, 128>, 8>;

constexpr Pc1Tables make_pc1_tables() {
    Pc1Tables t{};
    for (int i = 0; i < 56; ++i) {
        int key_bit = kPermutedChoice1[i] - 1;  // 0-based, 0 = top bit of byte 0
        int byte = key_bit / 8;
        int bit_in_group = 6 - key_bit % 8;  // position in (byte >> 1)
        uint64_t target = i < 28 ? uint64_t{1} << (27 - i) : uint64_t{1} << (32 + 27 - (i - 28));
        for (int v = 0; v < 128; ++v)
            if ((v >> bit_in_group) & 1) t[byte][v] |= target;
    }
    return t;
}

// Seven-bit groups of the rotated C (tables 0 to 3) and D (tables 4 to 7), group 0 uppermost.
// Each entry holds its contribution to a round key: first word in bits 0 to 31, second word in
// bits 32 to 63.
using Pc2Tables = std::array<std::array<uint64_t, 128>, 8>;

constexpr Pc2Tables make_pc2_tables() {
    Pc2Tables t{};
    for (int i = 0; i < 48; ++i) {
        int cd_bit = kPermutedChoice2[i] - 1;  // 0 to 55: C is 0 to 27, D is 28 to 55
        int table = cd_bit / 7;
        int bit_in_group = 6 - cd_bit % 7;
        int group = i / 6;  // the S-box this key bit feeds
        int position = kGroupShift[group] + 5 - i % 6;
        uint64_t target =
            (group % 2 == 0 ? uint64_t{1} << position : uint64_t{1} << (32 + position));
        for (int v = 0; v < 128; ++v)
            if ((v >> bit_in_group) & 1) t[table][v] |= target;
    }
    return t;
}

constexpr SBoxTables kSBoxTables = make_sbox_tables();
constexpr Pc1Tables kPc1Tables = make_pc1_tables();
constexpr Pc2Tables kPc2Tables = make_pc2_tables();

// ---- Initial and final permutation as a sequence of bit-group swaps ----------------------------

constexpr void swap_bits(uint32_t& a, uint32_t& b, int shift, uint32_t mask) {
    uint32_t t = ((a >> shift) ^ b) & mask;
    b ^= t;
    a ^= t << shift;
}

constexpr void initial_permutation(uint32_t& l, uint32_t& r) {
    swap_bits(l, r, 4, 0x0F0F0F0F);
    swap_bits(l, r, 16, 0x0000FFFF);
    swap_bits(r, l, 2, 0x33333333);
    swap_bits(r, l, 8, 0x00FF00FF);
    swap_bits(l, r, 1, 0x55555555);
}

// The same swaps in reverse order (each one undoes itself).
constexpr void final_permutation(uint32_t& l, uint32_t& r) {
    swap_bits(l, r, 1, 0x55555555);
    swap_bits(r, l, 8, 0x00FF00FF);
    swap_bits(r, l, 2, 0x33333333);
    swap_bits(l, r, 16, 0x0000FFFF);
    swap_bits(l, r, 4, 0x0F0F0F0F);
}

constexpr bool swaps_match_initial_permutation() {
    for (int bit = 0; bit < 64; ++bit) {
        uint64_t in = uint64_t{1} << bit;
        uint64_t expected = 0;
        for (int i = 0; i < 64; ++i)
            expected |= ((in >> (64 - kInitialPermutation[i])) & 1u) << (63 - i);
        uint32_t l = static_cast<uint32_t>(in >> 32), r = static_cast<uint32_t>(in);
        initial_permutation(l, r);
        if (((uint64_t{l} << 32) | r) != expected) return false;
        final_permutation(l, r);
        if (((uint64_t{l} << 32) | r) != in) return false;
    }
    return true;
}
static_assert(swaps_match_initial_permutation());

// ---- Rounds ------------------------------------------------------------------------------------

// One round's f(R, K): the eight combined S-box/P look-ups of the expanded half block.
[[gnu::always_inline]] inline uint32_t round_function(uint32_t w, uint32_t k_odd,
                                                      uint32_t k_even) noexcept {
    const uint32_t u = std::rotr(w, 4) ^ k_odd;
    const uint32_t v = w ^ k_even;
    const uint32_t odd = (kSBoxTables[0][u >> 26] ^ kSBoxTables[2][(u >> 18) & 63]) ^
                         (kSBoxTables[4][(u >> 10) & 63] ^ kSBoxTables[6][(u >> 2) & 63]);
    const uint32_t even = (kSBoxTables[1][v >> 26] ^ kSBoxTables[3][(v >> 18) & 63]) ^
                          (kSBoxTables[5][(v >> 10) & 63] ^ kSBoxTables[7][(v >> 2) & 63]);
    return odd ^ even;
}

inline uint32_t rotl28(uint32_t x, int n) noexcept {
    return ((x << n) | (x >> (28 - n))) & 0x0FFFFFFF;
}

inline uint32_t rotr28(uint32_t x, int n) noexcept {
    return ((x >> n) | (x << (28 - n))) & 0x0FFFFFFF;
}

// Generates the round keys one by one, in the order the rounds use them. The shifts add up to
// 28, a full turn of C and D, so decryption starts from PC-1's C and D with key 16 and turns
// them back round by round.
class RoundKeys {
  public:
    RoundKeys(const DesKey& key, DesDirection direction) noexcept
        : encrypt_(direction == DesDirection::Encrypt) {
        uint64_t cd = 0;
        for (int i = 0; i < 8; ++i)
            cd |= kPc1Tables[i][key[i] >> 1];
        c_ = static_cast<uint32_t>(cd);
        d_ = static_cast<uint32_t>(cd >> 32);
    }

    // The key of the round-th round (0 to 15, called in order): first word in bits 0 to 31,
    // second in bits 32 to 63.
    [[gnu::always_inline]] uint64_t next(int round) noexcept {
        if (encrypt_) {
            c_ = rotl28(c_, kShifts[round]);
            d_ = rotl28(d_, kShifts[round]);
            return current();
        }
        const uint64_t k = current();
        c_ = rotr28(c_, kShifts[15 - round]);
        d_ = rotr28(d_, kShifts[15 - round]);
        return k;
    }

  private:
    [[gnu::always_inline]] uint64_t current() const noexcept {
        return kPc2Tables[0][c_ >> 21] | kPc2Tables[1][(c_ >> 14) & 127] |
               kPc2Tables[2][(c_ >> 7) & 127] | kPc2Tables[3][c_ & 127] | kPc2Tables[4][d_ >> 21] |
               kPc2Tables[5][(d_ >> 14) & 127] | kPc2Tables[6][(d_ >> 7) & 127] |
               kPc2Tables[7][d_ & 127];
    }

    bool encrypt_;
    uint32_t c_ = 0, d_ = 0;
};

[[gnu::always_inline]] inline uint32_t low_word(uint64_t k) noexcept {
    return static_cast<uint32_t>(k);
}
[[gnu::always_inline]] inline uint32_t high_word(uint64_t k) noexcept {
    return static_cast<uint32_t>(k >> 32);
}

inline uint32_t load_be32(const uint8_t* p) noexcept {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void store_be32(uint32_t v, uint8_t* p) noexcept {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// A block as its two halves.
struct Halves {
    uint32_t l, r;
};

[[gnu::always_inline]] inline Halves load_block(const uint8_t* p) noexcept {
    return {load_be32(p), load_be32(p + 4)};
}

[[gnu::always_inline]] inline void store_block(Halves h, uint8_t* p) noexcept {
    store_be32(h.l, p);
    store_be32(h.r, p + 4);
}

// Initial permutation, then both halves into the rotated form the rounds work on.
[[gnu::always_inline]] inline Halves enter_rounds(Halves h) noexcept {
    initial_permutation(h.l, h.r);
    return {std::rotl(h.l, 3), std::rotl(h.r, 3)};
}

// The output block is R16 followed by L16, through the final permutation.
[[gnu::always_inline]] inline Halves leave_rounds(Halves h) noexcept {
    Halves out{std::rotr(h.r, 3), std::rotr(h.l, 3)};
    final_permutation(out.l, out.r);
    return out;
}

[[gnu::always_inline]] inline Halves crypt_one(const DesSchedule& ks, Halves h) noexcept {
    h = enter_rounds(h);
    for (int i = 0; i < 32; i += 4) {
        h.l ^= round_function(h.r, ks.words[i], ks.words[i + 1]);
        h.r ^= round_function(h.l, ks.words[i + 2], ks.words[i + 3]);
    }
    return leave_rounds(h);
}

// Two independent blocks side by side: a round is a chain of dependent table look-ups, and
// interleaving two chains lets the processor overlap their latencies.
[[gnu::always_inline]] inline void crypt_two(const DesSchedule& ks, Halves& a, Halves& b) noexcept {
    a = enter_rounds(a);
    b = enter_rounds(b);
    for (int i = 0; i < 32; i += 4) {
        a.l ^= round_function(a.r, ks.words[i], ks.words[i + 1]);
        b.l ^= round_function(b.r, ks.words[i], ks.words[i + 1]);
        a.r ^= round_function(a.l, ks.words[i + 2], ks.words[i + 3]);
        b.r ^= round_function(b.l, ks.words[i + 2], ks.words[i + 3]);
    }
    a = leave_rounds(a);
    b = leave_rounds(b);
}

// A call of a single block computes each round key just before its round: the key schedule's
// look-ups do not depend on the data, so they run in the gaps of the block's chain of look-ups.
[[gnu::always_inline]] inline Halves crypt_one_keyed(RoundKeys keys, Halves h) noexcept {
    h = enter_rounds(h);
    for (int round = 0; round < 16; round += 2) {
        const uint64_t k1 = keys.next(round);
        h.l ^= round_function(h.r, low_word(k1), high_word(k1));
        const uint64_t k2 = keys.next(round + 1);
        h.r ^= round_function(h.l, low_word(k2), high_word(k2));
    }
    return leave_rounds(h);
}

// Each step reads its blocks into locals before writing any of them, so `in` and `out` may
// overlap.
inline void crypt_one_at(const DesSchedule& ks, const uint8_t* in, uint8_t* out) noexcept {
    store_block(crypt_one(ks, load_block(in)), out);
}

inline void crypt_two_at(const DesSchedule& ks, const uint8_t* in, uint8_t* out) noexcept {
    Halves a = load_block(in), b = load_block(in + 8);
    crypt_two(ks, a, b);
    store_block(a, out);
    store_block(b, out + 8);
}

// The last, partial block: its `n` bytes completed with 0x00.
inline void crypt_partial_at(const DesSchedule& ks, const uint8_t* in, size_t n,
                             uint8_t* out) noexcept {
    uint8_t padded[8] = {};
    std::memcpy(padded, in, n);
    crypt_one_at(ks, padded, out);
}

DesSchedule make_schedule(const DesKey& key, DesDirection direction) noexcept {
    RoundKeys keys(key, direction);
    DesSchedule ks;
    for (int round = 0; round < 16; ++round) {
        const uint64_t k = keys.next(round);
        ks.words[2 * round] = low_word(k);
        ks.words[2 * round + 1] = high_word(k);
    }
    return ks;
}

}  // namespace

DesKey des_key(const uint8_t* key, int key_len) noexcept {
    DesKey k{};
    if (key_len > 0) std::memcpy(k.data(), key, key_len < 8 ? static_cast<size_t>(key_len) : 8);
    return k;
}

void des_ecb(const DesKey& key, DesDirection direction, const uint8_t* in, size_t n,
             uint8_t* out) noexcept {
    if (n == 0) return;
    if (n <= 8) {
        uint8_t padded[8] = {};
        std::memcpy(padded, in, n);
        store_block(crypt_one_keyed(RoundKeys(key, direction), load_block(padded)), out);
        return;
    }
    const DesSchedule ks = make_schedule(key, direction);
    const size_t full = n / 8;
    const size_t tail = n % 8;
    // An output that starts inside the input, behind its start, would overwrite input not yet
    // read when going forward: then go from the last block to the first.
    const auto in_at = reinterpret_cast<uintptr_t>(in);
    const auto out_at = reinterpret_cast<uintptr_t>(out);
    if (out_at > in_at && out_at < in_at + n) {
        if (tail != 0) crypt_partial_at(ks, in + 8 * full, tail, out + 8 * full);
        size_t at = 8 * full;
        for (; at >= 16; at -= 16)
            crypt_two_at(ks, in + at - 16, out + at - 16);
        if (at == 8) crypt_one_at(ks, in, out);
    } else {
        size_t at = 0;
        for (; at + 16 <= 8 * full; at += 16)
            crypt_two_at(ks, in + at, out + at);
        if (at < 8 * full) {
            crypt_one_at(ks, in + at, out + at);
            at += 8;
        }
        if (tail != 0) crypt_partial_at(ks, in + at, tail, out + at);
    }
}

}  // namespace zkic::util

namespace {

// The largest data length whose padded length still fits the int32_t result.
constexpr uint32_t kMaxDesLength = 0x7FFFFFF8;

int32_t des_call(zkic::util::DesDirection direction, const uint8_t* key, int16_t key_len,
                 const uint8_t* data, uint32_t len, uint8_t* out) noexcept {
    if (len > kMaxDesLength) return IC_ERR_LENGTH;
    zkic::util::des_ecb(zkic::util::des_key(key, key_len), direction, data, len, out);
    return static_cast<int32_t>(zkic::util::des_padded_length(len));
}

}  // namespace

// C entry points, declared and documented in include/zkic.h.
extern "C" {

int32_t DES_Encrypt(const uint8_t* key, int16_t key_len, const uint8_t* data, uint32_t len,
                    uint8_t* out) {
    return des_call(zkic::util::DesDirection::Encrypt, key, key_len, data, len, out);
}

int32_t DES_Decrypt(const uint8_t* key, int16_t key_len, const uint8_t* data, uint32_t len,
                    uint8_t* out) {
    return des_call(zkic::util::DesDirection::Decrypt, key, key_len, data, len, out);
}

int16_t ic_encrypt(const uint8_t* key, const uint8_t* data, uint32_t len, uint8_t* out) {
    des_call(zkic::util::DesDirection::Encrypt, key, 8, data, len & 0xFFFF, out);
    return 0;
}

int16_t ic_decrypt(const uint8_t* key, const uint8_t* data, uint32_t len, uint8_t* out) {
    des_call(zkic::util::DesDirection::Decrypt, key, 8, data, len & 0xFFFF, out);
    return 0;
}

}  // extern "C"
