#include "reader/storage.h"

#include <algorithm>
#include <array>
#include <span>

#include "link/frame.h"
#include "link/trace.h"
#include "link/transport.h"
#include "reader/services.h"
#include "zkic.h"

namespace zkic::reader {
namespace {

// Checks an EEPROM range before anything is sent.
int16_t check_eeprom_range(int16_t addr, int16_t len, const void* buffer) noexcept {
    if (addr < 0 || addr >= kEepromSize) return IC_ERR_ADDRESS;
    // The sum is formed as int, so it cannot overflow the 16-bit type: 300 + 84 = 384 is accepted
    // and 300 + 85 is refused.
    if (len <= 0 || addr + len > kEepromSize || !buffer) return IC_ERR_LENGTH;
    return 0;
}

// Runs `piece(offset, size)` over [0, len) in pieces of kEepromPiece bytes; the first failure
// ends it, pieces already done stay done.
template <class F>
int16_t for_each_piece(size_t len, F&& piece) noexcept {
    // A length of 300 gives the pieces (0, 144), (144, 144) and (288, 12).
    for (size_t off = 0; off < len; off += kEepromPiece) {
        const size_t n = std::min<size_t>(kEepromPiece, len - off);
        if (int16_t s = piece(off, n); s != 0) return s;
    }
    return 0;
}

// Writes a fixed-size item, reads it back and compares: IC_ERR_WRITE on a difference.
int16_t write_and_verify(int32_t icdev, uint16_t address, std::span<const uint8_t> data) noexcept {
    if (int16_t s = write_memory(icdev, address, data); s != 0) return s;
    // As large as the largest item verified, the serial number. first() requires data.size() to be
    // no more than that, so a longer item would need a larger buffer here.
    std::array<uint8_t, kSerialNumberSize> back{};
    auto readback = std::span(back).first(data.size());
    if (int16_t s = read_memory(icdev, address, readback); s != 0) return s;
    return std::equal(data.begin(), data.end(), readback.begin()) ? 0 : IC_ERR_WRITE;
}

int16_t read_counter(int32_t icdev, uint32_t& value) noexcept {
    std::array<uint8_t, 4> b{};
    if (int16_t s = read_memory(icdev, kCounterAddress, b); s != 0) return s;
    // The bytes 0x2C, 0x01, 0x00, 0x00 give 300. Each byte is widened to unsigned before the
    // shift, since a plain int shifted by 24 could reach the sign bit.
    value = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
            static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    return 0;
}

// Stores `value` and checks that the counter reads back as it.
int16_t store_and_verify(int32_t icdev, uint32_t value) noexcept {
    if (int16_t s = val_store(icdev, value); s != 0) return s;
    uint32_t back = 0;
    if (int16_t s = read_counter(icdev, back); s != 0) return s;
    return back == value ? 0 : IC_ERR_WRITE;
}

}  // namespace

int16_t srd_eeprom(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept {
    if (int16_t s = check_eeprom_range(addr, len, out); s != 0) return s;
    // When a later piece fails, the earlier ones are already in `out`, and the result code does
    // not tell how many.
    return for_each_piece(static_cast<size_t>(len), [&](size_t off, size_t n) {
        return read_memory(icdev, static_cast<uint16_t>(addr + off), {out + off, n});
    });
}

int16_t swr_eeprom(int32_t icdev, int16_t addr, int16_t len, const uint8_t* in) noexcept {
    if (int16_t s = check_eeprom_range(addr, len, in); s != 0) return s;
    // When a later piece fails, the earlier ones are already written to the EEPROM; nothing is
    // rolled back.
    return for_each_piece(static_cast<size_t>(len), [&](size_t off, size_t n) {
        return write_memory(icdev, static_cast<uint16_t>(addr + off), {in + off, n});
    });
}

int16_t srd_dvsc(int32_t icdev, int16_t len, uint8_t* out) noexcept {
    // Declared first and held until return, so it spans the whole exchange; here it is the reply
    // that carries the code.
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != kDeviceCodeSize || !out) return IC_ERR_LENGTH;
    return read_memory(icdev, kDeviceCodeAddress, {out, kDeviceCodeSize});
}

int16_t swr_dvsc(int32_t icdev, int16_t len, const uint8_t* in) noexcept {
    // Must span both the write and the read-back, since the code travels once in each direction.
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != kDeviceCodeSize || !in) return IC_ERR_LENGTH;
    return write_and_verify(icdev, kDeviceCodeAddress, {in, kDeviceCodeSize});
}

int16_t cmp_dvsc(int32_t icdev, int16_t len, const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != kDeviceCodeSize || !code) return IC_ERR_LENGTH;
    // Eight payload bytes: five fixed ones, with the address split into 0x01 and 0x82, then the
    // three code bytes. The reader does the comparing, so its verdict reaches the caller only
    // through the result of the exchange.
    link::Request<8> req(kCompareDeviceCode,
                         {0x80, 0, 0, kDeviceCodeAddress >> 8, kDeviceCodeAddress & 0xFF},
                         {code, kDeviceCodeSize});
    link::ReplyBuffer<255> reply{};
    return link::exchange(icdev, req.view(), reply);
}

int16_t srd_snr(int32_t icdev, int16_t len, uint8_t* out) noexcept {
    if (len != kSerialNumberSize || !out) return IC_ERR_LENGTH;
    return read_memory(icdev, kSerialNumberAddress, {out, kSerialNumberSize});
}

int16_t swr_snr(int32_t icdev, int16_t len, const uint8_t* in) noexcept {
    if (len != kSerialNumberSize || !in) return IC_ERR_LENGTH;
    return write_and_verify(icdev, kSerialNumberAddress, {in, kSerialNumberSize});
}

// The caller's value is written only after a successful read. The 32 bits are taken over as
// signed, so 0xFFFFFFFF arrives as -1.
int16_t val_read(int32_t icdev, int32_t* value) noexcept {
    if (!value) return IC_ERR_LENGTH;
    uint32_t v = 0;
    if (int16_t s = read_counter(icdev, v); s != 0) return s;
    *value = static_cast<int32_t>(v);
    return 0;
}

// The inverse of read_counter, and the two must keep the same byte order: 300 goes out as 0x2C,
// 0x01, 0x00, 0x00.
int16_t val_store(int32_t icdev, uint32_t value) noexcept {
    const std::array<uint8_t, 4> b = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                      static_cast<uint8_t>(value >> 16),
                                      static_cast<uint8_t>(value >> 24)};
    return write_memory(icdev, kCounterAddress, b);
}

// A negative value is stored as its two's complement bits, which val_read turns back into the same
// number.
int16_t val_set(int32_t icdev, int32_t value) noexcept {
    return store_and_verify(icdev, static_cast<uint32_t>(value));
}

// A negative amount subtracts: with a counter of 5 and an amount of -2, adding 0xFFFFFFFE wraps to
// 3. The sign of the result is not checked, unlike in val_dec.
int16_t val_inc(int32_t icdev, int32_t amount) noexcept {
    uint32_t v = 0;
    if (int16_t s = read_counter(icdev, v); s != 0) return s;
    return store_and_verify(icdev, v + static_cast<uint32_t>(amount));  // wraps modulo 2^32
}

int16_t val_dec(int32_t icdev, int32_t amount) noexcept {
    uint32_t v = 0;
    if (int16_t s = read_counter(icdev, v); s != 0) return s;
    // Unsigned arithmetic keeps the wrap well defined: 5 - 7 gives 0xFFFFFFFE, which reads as -2
    // and is refused, while 7 - 7 gives 0 and is stored.
    const uint32_t w = v - static_cast<uint32_t>(amount);
    // The counter never goes negative (read as a signed value): refuse before writing.
    if (static_cast<int32_t>(w) < 0) return IC_ERR_UNDERFLOW;
    return store_and_verify(icdev, w);
}

}  // namespace zkic::reader

// C entry points, declared and documented in include/zkic.h.
extern "C" {

int16_t srd_eeprom(int32_t icdev, int16_t addr, int16_t len, uint8_t* buf) {
    return zkic::reader::srd_eeprom(icdev, addr, len, buf);
}

int16_t swr_eeprom(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::reader::swr_eeprom(icdev, addr, len, data);
}

int16_t srd_dvsc(int32_t icdev, int16_t len, uint8_t* code) {
    return zkic::reader::srd_dvsc(icdev, len, code);
}

int16_t swr_dvsc(int32_t icdev, int16_t len, const uint8_t* code) {
    return zkic::reader::swr_dvsc(icdev, len, code);
}

int16_t cmp_dvsc(int32_t icdev, int16_t len, const uint8_t* code) {
    return zkic::reader::cmp_dvsc(icdev, len, code);
}

int16_t srd_snr(int32_t icdev, int16_t len, uint8_t* snr) {
    return zkic::reader::srd_snr(icdev, len, snr);
}

int16_t swr_snr(int32_t icdev, int16_t len, const uint8_t* snr) {
    return zkic::reader::swr_snr(icdev, len, snr);
}

int16_t val_read(int32_t icdev, int32_t* value) {
    return zkic::reader::val_read(icdev, value);
}

int16_t val_set(int32_t icdev, int32_t value) {
    return zkic::reader::val_set(icdev, value);
}

int16_t val_inc(int32_t icdev, int32_t amount) {
    return zkic::reader::val_inc(icdev, amount);
}

int16_t val_dec(int32_t icdev, int32_t amount) {
    return zkic::reader::val_dec(icdev, amount);
}

}  // extern "C"
