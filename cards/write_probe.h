// The write test that the EEPROM check functions are built from. EEPROM cards carry no type
// identification, so a check writes one byte near the top of the size it tests, reads it back,
// and looks for the write wrapping round onto a lower address, as it does on a smaller chip.
// Every test puts the byte it wrote back as it found it (a test that passed but could not
// restore the byte fails).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zkic::cards {

// One byte at a time through a family's read and write functions.
struct ByteIo {
    using Read = int16_t (*)(int32_t, int16_t, int16_t, uint8_t*) noexcept;
    using Write = int16_t (*)(int32_t, int16_t, int16_t, const uint8_t*) noexcept;

    int32_t icdev;
    Read read;
    Write write;

    bool get(int16_t address, uint8_t& value) const noexcept {
        return read(icdev, address, 1, &value) == 0;
    }
    bool put(int16_t address, uint8_t value) const noexcept {
        return write(icdev, address, 1, &value) == 0;
    }
};

// The ByteIo of one chip of a family whose read and write functions take the chip first, as
// `Read(chip, icdev, addr, len, out)` and `Write(chip, icdev, addr, len, data)`.
template <auto Read, auto Write, auto Chip>
ByteIo chip_io(int32_t icdev) noexcept {
    return ByteIo{icdev,
                  [](int32_t d, int16_t addr, int16_t len, uint8_t* out) noexcept {
                      return Read(Chip, d, addr, len, out);
                  },
                  [](int32_t d, int16_t addr, int16_t len, const uint8_t* data) noexcept {
                      return Write(Chip, d, addr, len, data);
                  }};
}

// A byte that another size's commands may change behind the test's back (a two-byte address
// lands its first byte on a chip that takes one): read before the first write and put back
// last, both through `io`, the commands that reach it at its own address.
struct GuardedByte {
    ByteIo io;
    int16_t address;
    uint8_t value = 0;
    bool read = false;
};

// The value written at the high address: the first low byte plus 1 (2, 3) until it differs
// from every low byte and from what the high byte holds already, so a write that the chip
// ignores (a write-protected chip) never passes, nor one that lands on a low byte.
inline uint8_t probe_value(std::span<const uint8_t> lows, uint8_t high) noexcept {
    for (int k = 1;; ++k) {
        const auto v = static_cast<uint8_t>(lows[0] + k);
        bool clash = v == high;
        for (uint8_t low : lows)
            clash = clash || v == low;
        if (!clash) return v;
    }
}

// The test of one size: `high` is the top address of that size, `lows` one or two addresses
// where a write at `high` lands on a smaller chip. Reads the high byte (kept) and the low ones,
// then `guard` when given; writes the probe value at `high`; passes when it reads back there and
// no low byte shows it; then writes the kept byte back, which must succeed too. Any failed read
// or write fails the test.
inline bool write_probe(const ByteIo& io, int16_t high, std::span<const int16_t> lows,
                        GuardedByte* guard = nullptr) noexcept {
    constexpr size_t kMaxLows = 2;
    if (lows.empty() || lows.size() > kMaxLows) return false;
    uint8_t kept = 0;
    std::array<uint8_t, kMaxLows> before{};
    if (!io.get(high, kept)) return false;
    for (size_t i = 0; i < lows.size(); ++i)
        if (!io.get(lows[i], before[i])) return false;
    if (guard && !(guard->read = guard->io.get(guard->address, guard->value))) return false;
    const uint8_t v = probe_value(std::span(before).first(lows.size()), kept);
    if (!io.put(high, v)) return false;
    uint8_t back = 0;
    bool passed = io.get(high, back) && back == v;
    for (size_t i = 0; passed && i < lows.size(); ++i) {
        uint8_t after = 0;
        passed = io.get(lows[i], after) && after != v;
    }
    const bool restored = io.put(high, kept);
    return passed && restored;
}

// The plain write test: reads the byte at `address`, writes it plus 1, passes when that reads
// back, and writes the byte back as it was.
inline bool write_test(const ByteIo& io, int16_t address) noexcept {
    uint8_t kept = 0;
    if (!io.get(address, kept)) return false;
    const auto v = static_cast<uint8_t>(kept + 1);
    if (!io.put(address, v)) return false;
    uint8_t back = 0;
    const bool passed = io.get(address, back) && back == v;
    const bool restored = io.put(address, kept);
    return passed && restored;
}

// Puts a guarded byte back; true when there was nothing to put back or the write worked.
inline bool restore(const GuardedByte& guard) noexcept {
    return !guard.read || guard.io.put(guard.address, guard.value);
}

}  // namespace zkic::cards
