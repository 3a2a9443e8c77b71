// Single DES (64-bit blocks, 56-bit keys, 16 rounds) in electronic codebook mode with zero
// padding. Pure code: no allocation, no shared mutable state, so calls may run in parallel.
//
// The cipher works on 32-bit halves with combined S-box/permutation tables that are generated at
// compile time from the standard's tables (S-boxes, P, PC-1, PC-2, the shift schedule).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zkic::util {

enum class DesDirection { Encrypt, Decrypt };

using DesKey = std::array<uint8_t, 8>;

// The 8-byte key from a caller's key of `key_len` bytes: missing bytes are 0x00, a length of 8 or
// more uses 8 bytes, a negative length counts as 0 (the all-zero key). `key` may be null when
// `key_len` is 0 or less.
DesKey des_key(const uint8_t* key, int key_len) noexcept;

// The number of bytes that `n` data bytes occupy once padded to whole blocks.
constexpr size_t des_padded_length(size_t n) noexcept {
    return (n + 7) / 8 * 8;
}

// Processes `n` bytes of `in` block by block and writes des_padded_length(n) bytes to `out`; a
// partial last block is completed with 0x00 bytes. The key schedule is computed once per call
// (for a single block, round by round alongside the block). `in` and `out` may be the same buffer
// or overlap in any way: every block is read before it is written, in the order that never
// overwrites input not yet read. Nothing is written past the padded length.
void des_ecb(const DesKey& key, DesDirection direction, const uint8_t* in, size_t n,
             uint8_t* out) noexcept;

}  // namespace zkic::util
