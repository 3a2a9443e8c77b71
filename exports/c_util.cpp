// C entry points of the conversions and DES.
#include <cstring>

#include "util/convert.h"
#include "util/des.h"
#include "zkic.h"

using namespace zkic::util;

namespace {

// The largest data length whose padded length still fits the int32_t result.
constexpr uint32_t kMaxDesLength = 0x7FFFFFF8;

int32_t des_call(DesDirection direction, const uint8_t* key, int16_t key_len, const uint8_t* data,
                 uint32_t len, uint8_t* out) noexcept {
    if (len > kMaxDesLength) return IC_ERR_LENGTH;
    des_ecb(des_key(key, key_len), direction, data, len, out);
    return static_cast<int32_t>(des_padded_length(len));
}

}  // namespace

extern "C" {

int16_t long_uchar(int32_t value, uint8_t* out) {
    store_le32(static_cast<uint32_t>(value), out);
    return 0;
}

// float_uchar is its own entry: on x86-64 (and other Linux ABIs) a float argument arrives in a
// floating-point register and an int32_t in an integer register, so a second name of long_uchar
// would pack whatever the integer register happened to hold.
int16_t float_uchar(float value, uint8_t* out) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    store_le32(bits, out);
    return 0;
}

int16_t short_uchar(int16_t value, uint8_t* out) {
    store_le16(static_cast<uint16_t>(value), out);
    return 0;
}

int16_t uchar_short(const uint8_t* in, int16_t* out) {
    *out = static_cast<int16_t>(load_le16(in));
    return 0;
}

// Writes the 4 bytes through memcpy, so the entry serves an int32_t or a float target alike.
int16_t uchar_long(const uint8_t* in, int32_t* out) {
    const uint32_t value = load_le32(in);
    std::memcpy(out, &value, sizeof value);
    return 0;
}

// Both take a pointer and write 4 bytes through it, so one entry serves both declarations.
int16_t uchar_float(const uint8_t* in, float* out) __attribute__((alias("uchar_long")));

int16_t asc_hex(uint8_t* text, uint8_t* out, int32_t count) {
    upper_case(text);
    if (count <= 0) return 0;
    return hex_to_bytes(text, out, static_cast<size_t>(count));
}

int16_t hex_asc(const uint8_t* in, uint8_t* text, int32_t count) {
    if (count < 0) return IC_ERR_LENGTH;
    bytes_to_hex(in, static_cast<size_t>(count), text);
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
    return bcc_of_hex_text(text, static_cast<size_t>(len));
}

int32_t DES_Encrypt(const uint8_t* key, int16_t key_len, const uint8_t* data, uint32_t len,
                    uint8_t* out) {
    return des_call(DesDirection::Encrypt, key, key_len, data, len, out);
}

int32_t DES_Decrypt(const uint8_t* key, int16_t key_len, const uint8_t* data, uint32_t len,
                    uint8_t* out) {
    return des_call(DesDirection::Decrypt, key, key_len, data, len, out);
}

int16_t ic_encrypt(const uint8_t* key, const uint8_t* data, uint32_t len, uint8_t* out) {
    des_call(DesDirection::Encrypt, key, 8, data, len & 0xFFFF, out);
    return 0;
}

int16_t ic_decrypt(const uint8_t* key, const uint8_t* data, uint32_t len, uint8_t* out) {
    des_call(DesDirection::Decrypt, key, 8, data, len & 0xFFFF, out);
    return 0;
}

}  // extern "C"
