/*
 * Checks and builds T=1 blocks and splits command APDUs into header, data and expected length,
 * keeping no state between calls. The parsers copy no payload: the spans in their results point
 * into the caller's bytes, which must outlive them. The builder returns a vector of its own, and
 * both block directions share one checksum helper.
 */
#include "emu/cards/iso7816.h"

#include <algorithm>

namespace zkic::emu::iso7816 {

namespace {

uint8_t xor_of(std::span<const uint8_t> bytes) {
    uint8_t x = 0;
    for (uint8_t b : bytes)
        x ^= b;
    return x;
}

}  // namespace

std::optional<T1Block> parse_t1_block(std::span<const uint8_t> bytes) {
    if (bytes.size() < 4) return std::nullopt;
    const size_t len = bytes[2];
    // The XOR takes in the LRC itself, so an intact block gives 0, as 00 C1 01 FE 3E does.
    if (len > kMaxInf || bytes.size() != len + 4 || xor_of(bytes) != 0) return std::nullopt;
    return T1Block{bytes[0], bytes[1], bytes.subspan(3, len)};
}

std::vector<uint8_t> t1_block(uint8_t nad, uint8_t pcb, std::span<const uint8_t> inf) {
    const size_t len = std::min(inf.size(), kMaxInf);
    // Filled by index: GCC 12 reports a false out-of-bounds copy for an insert into a vector
    // built from a short initializer list.
    std::vector<uint8_t> block(len + 4);
    block[0] = nad;
    block[1] = pcb;
    block[2] = static_cast<uint8_t>(len);
    std::copy_n(inf.begin(), len, block.begin() + 3);
    // Comes last because it covers the header and INF already in place.
    block[len + 3] = xor_of(std::span(block).first(len + 3));
    return block;
}

std::optional<Apdu> decode_apdu(std::span<const uint8_t> bytes) {
    if (bytes.size() < 4) return std::nullopt;
    Apdu apdu{bytes[0], bytes[1], bytes[2], bytes[3], {}, std::nullopt};
    if (bytes.size() == 4) return apdu;
    const size_t b4 = bytes[4];
    // Settled before the test for 00 below: a lone fifth byte is a short Le even when it is 00.
    if (bytes.size() == 5) {
        apdu.le = b4 == 0 ? 256 : b4;
        return apdu;
    }
    if (b4 == 0) {
        // Extended: 00, then Le alone (case 2), or Lc, the data and perhaps Le (cases 3, 4).
        if (bytes.size() < 7) return std::nullopt;
        const size_t n = (static_cast<size_t>(bytes[5]) << 8) | bytes[6];
        if (bytes.size() == 7) {
            apdu.le = n == 0 ? 65536 : n;
            return apdu;
        }
        // Otherwise nine bytes with Lc 00 00 would match 9 + n and pass with empty data.
        if (n == 0) return std::nullopt;
        if (bytes.size() != 7 + n && bytes.size() != 9 + n) return std::nullopt;
        apdu.data = bytes.subspan(7, n);
        if (bytes.size() == 9 + n) {
            const size_t le = (static_cast<size_t>(bytes[7 + n]) << 8) | bytes[8 + n];
            apdu.le = le == 0 ? 65536 : le;
        }
        return apdu;
    }
    if (bytes.size() == 5 + b4) {
        apdu.data = bytes.subspan(5, b4);
        return apdu;
    }
    // With Lc 02, 7 bytes in all carry no Le and 8 end in one.
    if (bytes.size() == 6 + b4) {
        apdu.data = bytes.subspan(5, b4);
        apdu.le = bytes.back() == 0 ? 256 : bytes.back();
        return apdu;
    }
    return std::nullopt;
}

}  // namespace zkic::emu::iso7816
