/*
 * Reads, writes, erases and identifies the 93C chips through one set of functions that take a
 * ChipId and look up type, size, address width and write command in kChips. Read and write check
 * the range in the chip's own units before they hand over to the shared transfer helpers.
 * Identification is built on that same read and write, so a check briefly changes bytes on the
 * card, and other access to them must not come in between. The C functions at the end bind one
 * chip each to these calls.
 */
#include "cards/three_wire_eeprom.h"

#include <array>

#include "cards/card_io.h"
#include "cards/write_probe.h"
#include "zkic.h"

namespace zkic::cards::three_wire {
namespace {

// The byte functions of each size, for the write tests.
template <ChipId Id>
ByteIo io(int32_t icdev) noexcept {
    // Fixes the chip at compile time, which gives the tests the plain function pointers ByteIo
    // holds. ByteIo passes a one-byte buffer with length 1, so this suits only the byte-organised
    // chips; the 93C46A would move two bytes.
    return chip_io<read, write, Id>(icdev);
}

// The size tests: a write at the top byte of the 93C57 (93C66) must not land on byte 127 (255),
// where it lands on a chip of half the size.
constexpr int16_t kLow57[] = {127};
constexpr int16_t kLow66[] = {255};

// Say byte 127 holds 0x10. On a 128-byte chip address 255 lands there too, so the probe value 0x11
// shows at both addresses and the test fails; on a 256-byte chip byte 127 still reads 0x10 and it
// passes.
bool probe57(int32_t icdev) noexcept {
    return write_probe(io<k93c57>(icdev), 255, kLow57);
}
bool probe66(int32_t icdev) noexcept {
    return write_probe(io<k93c66>(icdev), 511, kLow66);
}

// The 93C46A's test: the last word, each of its bytes plus 1, must read back; the word is put
// back as it was.
bool word_test(int32_t icdev) noexcept {
    constexpr int16_t kLastWord = 63;
    std::array<uint8_t, 2> kept{};
    if (read(k93c46a, icdev, kLastWord, 1, kept.data()) != 0) return false;
    // Each byte wraps by itself: a word FF 10 becomes 00 11, with no carry between the bytes.
    const std::array<uint8_t, 2> v = {static_cast<uint8_t>(kept[0] + 1),
                                      static_cast<uint8_t>(kept[1] + 1)};
    if (write(k93c46a, icdev, kLastWord, 1, v.data()) != 0) return false;
    std::array<uint8_t, 2> back{};
    const bool passed = read(k93c46a, icdev, kLastWord, 1, back.data()) == 0 && back[0] == v[0];
    // Done before the result is looked at, so a failed read-back still gets the old word written
    // back.
    const bool restored = write(k93c46a, icdev, kLastWord, 1, kept.data()) == 0;
    return passed && restored;
}

bool is_chip(ChipId chip, int32_t icdev) noexcept {
    switch (chip) {
        case k93c46a:
            return word_test(icdev);
        case k93c46:
            // A larger chip passes the plain test at 127 as well, so the 93C57 probe must also
            // fail. It runs only once the plain test has passed.
            return write_test(io<k93c46>(icdev), 127) && !probe57(icdev);
        case k93c57:
            return probe57(icdev) && !probe66(icdev);
        case k93c66:
            return probe66(icdev);
        default:
            return false;
    }
}

}  // namespace

int16_t read(ChipId chip, int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept {
    const Chip& c = kChips[chip];
    if (int16_t s = check_range_overrun(addr, len, c.units, c.read_overrun_is_address); s != 0)
        return s;
    // The piece size is chosen by organisation, and the last argument tells how many bytes of
    // `out` one unit fills: 2 for the 93C46A, 1 for the others.
    return read_pieces(icdev, kReadCommand, byte_addressed_target(c.type, c.two_byte_address),
                       static_cast<uint32_t>(addr), static_cast<size_t>(len), out,
                       c.words ? size_t{kWordPiece} : kPieceBytes,
                       static_cast<size_t>(unit_bytes(c)));
}

int16_t write(ChipId chip, int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept {
    const Chip& c = kChips[chip];
    if (int16_t s = check_range(addr, len, c.units); s != 0) return s;
    const size_t n = static_cast<size_t>(len);
    const Target target = byte_addressed_target(c.type, c.two_byte_address);
    // The table gives the word chip 64 units, equal to kWordPiece, so a length within the chip
    // fits the single frame. The length is doubled because the frame counts bytes: 3 words send 6.
    if (c.words)  // one frame: at most kWordPiece words
        return card_command(icdev, c.write_command, target, static_cast<uint32_t>(addr),
                            {data, 2 * n});
    return write_pieces(icdev, c.write_command, target, static_cast<uint32_t>(addr), data, n);
}

// Needs no range check, as the command carries neither data nor a meaningful address; the same
// command byte serves all four chips, unlike the write command.
int16_t erase_all(ChipId chip, int32_t icdev) noexcept {
    return card_command(icdev, kEraseAllCommand, Target{kChips[chip].type}, 0, {});
}

int16_t check(ChipId chip, int32_t icdev) noexcept {
    return is_chip(chip, icdev) ? 0 : IC_ERR_CARD_TYPE;
}

}  // namespace zkic::cards::three_wire

// C entry points, declared and documented in include/zkic.h.
extern "C" {

int16_t srd_93c46a(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) {
    return zkic::cards::three_wire::read(zkic::cards::three_wire::k93c46a, icdev, addr, len, out);
}

int16_t swr_93c46a(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::three_wire::write(zkic::cards::three_wire::k93c46a, icdev, addr, len, data);
}

int16_t eral_93c46a(int32_t icdev) {
    return zkic::cards::three_wire::erase_all(zkic::cards::three_wire::k93c46a, icdev);
}

int16_t chk_93c46a(int32_t icdev) {
    return zkic::cards::three_wire::check(zkic::cards::three_wire::k93c46a, icdev);
}

int16_t srd_93c46(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) {
    return zkic::cards::three_wire::read(zkic::cards::three_wire::k93c46, icdev, addr, len, out);
}

int16_t swr_93c46(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::three_wire::write(zkic::cards::three_wire::k93c46, icdev, addr, len, data);
}

int16_t eral_93c46(int32_t icdev) {
    return zkic::cards::three_wire::erase_all(zkic::cards::three_wire::k93c46, icdev);
}

int16_t chk_93c46(int32_t icdev) {
    return zkic::cards::three_wire::check(zkic::cards::three_wire::k93c46, icdev);
}

int16_t srd_93c57(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) {
    return zkic::cards::three_wire::read(zkic::cards::three_wire::k93c57, icdev, addr, len, out);
}

int16_t swr_93c57(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::three_wire::write(zkic::cards::three_wire::k93c57, icdev, addr, len, data);
}

int16_t eral_93c57(int32_t icdev) {
    return zkic::cards::three_wire::erase_all(zkic::cards::three_wire::k93c57, icdev);
}

int16_t chk_93c57(int32_t icdev) {
    return zkic::cards::three_wire::check(zkic::cards::three_wire::k93c57, icdev);
}

int16_t srd_93c66(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) {
    return zkic::cards::three_wire::read(zkic::cards::three_wire::k93c66, icdev, addr, len, out);
}

int16_t swr_93c66(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::three_wire::write(zkic::cards::three_wire::k93c66, icdev, addr, len, data);
}

int16_t eral_93c66(int32_t icdev) {
    return zkic::cards::three_wire::erase_all(zkic::cards::three_wire::k93c66, icdev);
}

int16_t chk_93c66(int32_t icdev) {
    return zkic::cards::three_wire::check(zkic::cards::three_wire::k93c66, icdev);
}

}  // extern "C"
