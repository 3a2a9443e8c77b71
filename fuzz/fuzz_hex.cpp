// Hexadecimal text from outside: asc_hex, comm_bcc and hex_asc on any bytes, in buffers sized
// exactly as their contracts say, so the sanitizers see every byte read or written beyond them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zkic.h"

namespace {

int digit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

void check(bool ok) {
    if (!ok) std::abort();
}

// asc_hex on a zero-terminated text with a count taken from the first input byte.
void fuzz_asc_hex(const uint8_t* data, size_t size) {
    if (size == 0) return;
    const int32_t count = static_cast<int8_t>(data[0]);  // negative counts too
    std::vector<uint8_t> text(data + 1, data + size);
    text.push_back(0);
    const std::vector<uint8_t> original = text;
    std::vector<uint8_t> out(count > 0 ? static_cast<size_t>(count) : 0, 0xEE);
    const int16_t result = asc_hex(text.data(), out.data(), count);
    check(result == 0 || result == IC_ERR_NO_READER);

    // Every byte before the first bad pair is stored, nothing from it on.
    const size_t length = std::strlen(reinterpret_cast<const char*>(original.data()));
    size_t good = 0;
    while (good < out.size() && 2 * good + 1 < length && digit(original[2 * good]) >= 0 &&
           digit(original[2 * good + 1]) >= 0)
        ++good;
    check((result == 0) == (good == out.size()));
    for (size_t i = 0; i < out.size(); ++i) {
        if (i < good)
            check(out[i] == digit(original[2 * i]) * 16 + digit(original[2 * i + 1]));
        else
            check(out[i] == 0xEE);
    }
    for (size_t i = 0; i < text.size(); ++i)
        check(text[i] == (original[i] >= 'a' && original[i] <= 'z' && i < length
                              ? original[i] - 'a' + 'A'
                              : original[i]));
}

// comm_bcc on a text of exactly max(len, n + 2) bytes, no terminating zero needed.
void fuzz_comm_bcc(const uint8_t* data, size_t size) {
    const size_t len = size > 32767 ? 32767 : size;
    const size_t n = len / 2;
    std::vector<uint8_t> text(data, data + len);
    if (text.size() < n + 2) text.resize(n + 2, 0xEE);
    const std::vector<uint8_t> original = text;
    const int16_t result = comm_bcc(static_cast<int16_t>(len), text.data());

    bool all_digits = true;
    uint8_t bcc = 0;
    for (size_t i = 0; i < n; ++i) {
        const int high = digit(original[2 * i]), low = digit(original[2 * i + 1]);
        if (high < 0 || low < 0) {
            all_digits = false;
            break;
        }
        bcc ^= static_cast<uint8_t>(high * 16 + low);
    }
    if (!all_digits) {
        check(result == IC_ERR_NO_READER && text == original);
        return;
    }
    check(result == bcc && text[n] == bcc && text[n + 1] == 0);
    for (size_t i = n + 2; i < text.size(); ++i)
        check(text[i] == original[i]);
}

// hex_asc into exactly 2 x count + 1 bytes, and back through asc_hex.
void fuzz_hex_asc(const uint8_t* data, size_t size) {
    const int32_t count = size == 0 ? 0 : static_cast<int8_t>(data[0]);  // negative counts too
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    std::vector<uint8_t> in(data + std::min<size_t>(size, 1), data + size);
    in.resize(n, 0x00);
    std::vector<uint8_t> text(2 * n + 1, 0xEE);
    const int16_t result = hex_asc(in.data(), text.data(), count);
    if (count < 0) {
        check(result == IC_ERR_LENGTH && text == std::vector<uint8_t>(text.size(), 0xEE));
        return;
    }
    check(result == 0 && text[2 * n] == 0);
    for (size_t i = 0; i < 2 * n; ++i)
        check((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'F'));
    std::vector<uint8_t> back(n, 0x00);
    check(asc_hex(text.data(), back.data(), count) == 0 && back == in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_asc_hex(data, size);
    fuzz_comm_bcc(data, size);
    fuzz_hex_asc(data, size);
    return 0;
}
