#include "util/convert.h"

#include <cstring>

#include "exports/alias.h"
#include "zkic.h"

namespace zkic::util {

void store_le16(uint16_t value, uint8_t* out) noexcept {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

void store_le32(uint32_t value, uint8_t* out) noexcept {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t load_le16(const uint8_t* in) noexcept {
    return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

uint32_t load_le32(const uint8_t* in) noexcept {
    return uint32_t{in[0]} | (uint32_t{in[1]} << 8) | (uint32_t{in[2]} << 16) |
           (uint32_t{in[3]} << 24);
}

int hex_digit_value(uint8_t c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void upper_case(uint8_t* text) noexcept {
    for (; *text != 0; ++text)
        if (*text >= 'a' && *text <= 'z') *text = static_cast<uint8_t>(*text - 'a' + 'A');
}

int16_t hex_to_bytes(const uint8_t* text, uint8_t* out, size_t count) noexcept {
    for (size_t i = 0; i < count; ++i) {
        int high = hex_digit_value(text[2 * i]);
        if (high < 0) return IC_ERR_NO_READER;
        int low = hex_digit_value(text[2 * i + 1]);
        if (low < 0) return IC_ERR_NO_READER;
        out[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return 0;
}

void bytes_to_hex(const uint8_t* in, size_t count, uint8_t* text) noexcept {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < count; ++i) {
        text[2 * i] = static_cast<uint8_t>(kDigits[in[i] >> 4]);
        text[2 * i + 1] = static_cast<uint8_t>(kDigits[in[i] & 15]);
    }
    text[2 * count] = 0;
}

namespace {

int any_case_digit_value(uint8_t c) noexcept {
    return hex_digit_value(c >= 'a' && c <= 'f' ? static_cast<uint8_t>(c - 'a' + 'A') : c);
}

}  // namespace

int16_t bcc_of_hex_text(uint8_t* text, size_t len) noexcept {
    const size_t n = len / 2;
    for (size_t i = 0; i < 2 * n; ++i)
        if (any_case_digit_value(text[i]) < 0) return IC_ERR_NO_READER;
    // Byte i lands at position i after characters 2i and 2i + 1 were read, so the conversion may
    // run over the text itself.
    uint8_t bcc = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = static_cast<uint8_t>(any_case_digit_value(text[2 * i]) * 16 +
                                         any_case_digit_value(text[2 * i + 1]));
        text[i] = b;
        bcc ^= b;
    }
    text[n] = bcc;
    text[n + 1] = 0;
    return bcc;
}

}  // namespace zkic::util

// C entry points, declared and documented in include/zkic.h.
extern "C" {

int16_t long_uchar(int32_t value, uint8_t* out) {
    zkic::util::store_le32(static_cast<uint32_t>(value), out);
    return 0;
}

// float_uchar is its own entry: on x86-64 (and other Linux ABIs) a float argument arrives in a
// floating-point register and an int32_t in an integer register, so a second name of long_uchar
// would pack whatever the integer register happened to hold.
int16_t float_uchar(float value, uint8_t* out) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    zkic::util::store_le32(bits, out);
    return 0;
}

int16_t short_uchar(int16_t value, uint8_t* out) {
    zkic::util::store_le16(static_cast<uint16_t>(value), out);
    return 0;
}

int16_t uchar_short(const uint8_t* in, int16_t* out) {
    *out = static_cast<int16_t>(zkic::util::load_le16(in));
    return 0;
}

// Writes the 4 bytes through memcpy, so the entry serves an int32_t or a float target alike.
int16_t uchar_long(const uint8_t* in, int32_t* out) {
    const uint32_t value = zkic::util::load_le32(in);
    std::memcpy(out, &value, sizeof value);
    return 0;
}
// Both take a pointer and write 4 bytes through it, so one entry serves both declarations.
ZKIC_ALIAS(uchar_float, uchar_long);

int16_t asc_hex(uint8_t* text, uint8_t* out, int32_t count) {
    zkic::util::upper_case(text);
    if (count <= 0) return 0;
    return zkic::util::hex_to_bytes(text, out, static_cast<size_t>(count));
}

int16_t hex_asc(const uint8_t* in, uint8_t* text, int32_t count) {
    if (count < 0) return IC_ERR_LENGTH;
    zkic::util::bytes_to_hex(in, static_cast<size_t>(count), text);
    return 0;
}

int16_t asc_asc(const uint8_t* src, uint8_t* dst, int32_t len) {
    if (len < 0) return IC_ERR_LENGTH;
    if (len > 0) std::memmove(dst, src, static_cast<size_t>(len));
    return 0;
}

// The header binds zkic_xor to the symbol `xor` (an operator keyword in C++).
uint8_t zkic_xor(uint8_t a, uint8_t b) {
    return static_cast<uint8_t>(a ^ b);
}

int16_t comm_bcc(int16_t len, uint8_t* text) {
    if (len < 0) return IC_ERR_LENGTH;
    return zkic::util::bcc_of_hex_text(text, static_cast<size_t>(len));
}

}  // extern "C"
