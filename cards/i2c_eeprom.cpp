#include "cards/i2c_eeprom.h"

#include <array>

#include "cards/card_io.h"
#include "cards/write_probe.h"
#include "zkic.h"

namespace zkic::cards::i2c {
namespace {

// The byte functions of each size, for the write tests.
template <ChipId Id>
ByteIo io(int32_t icdev) noexcept {
    return chip_io<read, write, Id>(icdev);
}

// The size tests: the top address of the size, and where a write there lands on a chip of half
// that size (one address bit fewer). The 24C32 test takes 3840 (0x0F00): a one-byte-address chip
// reads both 4095 and 3840 at 16, after taking their first address byte, 0x0F, as its address.
constexpr int16_t kLow02[] = {127};
constexpr int16_t kLow04[] = {255};
constexpr int16_t kLow08[] = {511};
constexpr int16_t kLow16[] = {1023};
constexpr int16_t kLow32[] = {3840};
// The 24C64 test: 4095 is where its write lands on a 24C32, 7936 (0x1F00) where a smaller chip
// reads it.
constexpr int16_t kLow64[] = {4095, 7936};

// The byte that a 24C32 or 24C64 command lands on in a chip with one-byte addresses: its first
// address byte (0x0F for 4095 and 3840, 0x1F for 8191 and 7936). The chip writes the second
// address byte there, so the test keeps it and puts it back through the 24C16 commands.
constexpr int16_t kLandingOf32 = 0x0F;
constexpr int16_t kLandingOf64 = 0x1F;

bool probe02(int32_t icdev) noexcept {
    return write_probe(io<k24c02>(icdev), 255, kLow02);
}
bool probe04(int32_t icdev) noexcept {
    return write_probe(io<k24c04>(icdev), 511, kLow04);
}
bool probe08(int32_t icdev) noexcept {
    return write_probe(io<k24c08>(icdev), 1023, kLow08);
}
bool probe16(int32_t icdev, GuardedByte* guard) noexcept {
    return write_probe(io<k24c16>(icdev), 2047, kLow16, guard);
}
bool probe32(int32_t icdev, GuardedByte* guard) noexcept {
    return write_probe(io<k24c32>(icdev), 4095, kLow32, guard);
}

// The 24C64's own test: the write at 8191 must neither wrap onto 4095 (a 24C32) nor show at
// 7936 (where a chip with one-byte addresses reads it).
bool test64(int32_t icdev) noexcept {
    GuardedByte landing{io<k24c16>(icdev), kLandingOf64};
    const bool passed = write_probe(io<k24c64>(icdev), 8191, kLow64, &landing);
    return restore(landing) && passed;
}

bool is_chip(ChipId chip, int32_t icdev) noexcept {
    switch (chip) {
        case k24c01a:
            return write_test(io<k24c01a>(icdev), 127) && !probe02(icdev);
        case k24c02:
            return probe02(icdev) && !probe04(icdev);
        case k24c04:
            return probe04(icdev) && !probe08(icdev);
        case k24c08:
            return probe08(icdev) && !probe16(icdev, nullptr);
        case k24c16: {
            // The 24C32 test lands on byte 15 of a 24C16, which is read before the first write
            // and written back whatever that test found.
            GuardedByte landing{io<k24c16>(icdev), kLandingOf32};
            const bool passed = probe16(icdev, &landing) && !probe32(icdev, nullptr);
            return restore(landing) && passed;
        }
        case k24c32: {
            GuardedByte landing{io<k24c16>(icdev), kLandingOf32};
            const bool passed = probe32(icdev, &landing) && !test64(icdev);
            return restore(landing) && passed;
        }
        case k24c64:
            return test64(icdev);
        default:
            return false;
    }
}

}  // namespace

int16_t read(ChipId chip, int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept {
    const Chip& c = kChips[chip];
    if (int16_t s = check_range(addr, len, c.size); s != 0) return s;
    return read_pieces(icdev, kReadCommand, byte_addressed_target(c.type, c.two_byte_address),
                       static_cast<uint32_t>(addr), static_cast<size_t>(len), out);
}

int16_t write(ChipId chip, int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept {
    const Chip& c = kChips[chip];
    if (int16_t s = check_range_overrun(addr, len, c.size, c.write_overrun_is_address); s != 0)
        return s;
    return write_pieces(icdev, kWriteCommand, byte_addressed_target(c.type, c.two_byte_address),
                        static_cast<uint32_t>(addr), data, static_cast<size_t>(len));
}

int16_t check(ChipId chip, int32_t icdev) noexcept {
    return is_chip(chip, icdev) ? 0 : IC_ERR_CARD_TYPE;
}

}  // namespace zkic::cards::i2c

// C entry points, declared and documented in include/zkic.h.
extern "C" {

int16_t srd_24c01a(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) {
    return zkic::cards::i2c::read(zkic::cards::i2c::k24c01a, icdev, addr, len, out);
}

int16_t swr_24c01a(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::i2c::write(zkic::cards::i2c::k24c01a, icdev, addr, len, data);
}

int16_t chk_24c01a(int32_t icdev) {
    return zkic::cards::i2c::check(zkic::cards::i2c::k24c01a, icdev);
}

int16_t srd_24c02(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) {
    return zkic::cards::i2c::read(zkic::cards::i2c::k24c02, icdev, addr, len, out);
}

int16_t swr_24c02(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::i2c::write(zkic::cards::i2c::k24c02, icdev, addr, len, data);
}

int16_t chk_24c02(int32_t icdev) {
    return zkic::cards::i2c::check(zkic::cards::i2c::k24c02, icdev);
}

int16_t srd_24c04(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) {
    return zkic::cards::i2c::read(zkic::cards::i2c::k24c04, icdev, addr, len, out);
}

int16_t swr_24c04(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::i2c::write(zkic::cards::i2c::k24c04, icdev, addr, len, data);
}

int16_t chk_24c04(int32_t icdev) {
    return zkic::cards::i2c::check(zkic::cards::i2c::k24c04, icdev);
}

int16_t srd_24c08(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) {
    return zkic::cards::i2c::read(zkic::cards::i2c::k24c08, icdev, addr, len, out);
}

int16_t swr_24c08(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::i2c::write(zkic::cards::i2c::k24c08, icdev, addr, len, data);
}

int16_t chk_24c08(int32_t icdev) {
    return zkic::cards::i2c::check(zkic::cards::i2c::k24c08, icdev);
}

int16_t srd_24c16(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) {
    return zkic::cards::i2c::read(zkic::cards::i2c::k24c16, icdev, addr, len, out);
}

int16_t swr_24c16(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::i2c::write(zkic::cards::i2c::k24c16, icdev, addr, len, data);
}

int16_t chk_24c16(int32_t icdev) {
    return zkic::cards::i2c::check(zkic::cards::i2c::k24c16, icdev);
}

int16_t srd_24c32(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) {
    return zkic::cards::i2c::read(zkic::cards::i2c::k24c32, icdev, addr, len, out);
}

int16_t swr_24c32(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::i2c::write(zkic::cards::i2c::k24c32, icdev, addr, len, data);
}

int16_t chk_24c32(int32_t icdev) {
    return zkic::cards::i2c::check(zkic::cards::i2c::k24c32, icdev);
}

int16_t srd_24c64(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) {
    return zkic::cards::i2c::read(zkic::cards::i2c::k24c64, icdev, addr, len, out);
}

int16_t swr_24c64(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::i2c::write(zkic::cards::i2c::k24c64, icdev, addr, len, data);
}

int16_t chk_24c64(int32_t icdev) {
    return zkic::cards::i2c::check(zkic::cards::i2c::k24c64, icdev);
}

}  // extern "C"
