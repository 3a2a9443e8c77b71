// Byte and text conversions: numbers packed least significant byte first, bytes as upper-case
// hexadecimal text and back, and the BCC of a frame written as hexadecimal text. Pure code that
// never talks to a reader, so tests and fuzzers call it directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zkic::util {

void store_le16(uint16_t value, uint8_t* out) noexcept;
void store_le32(uint32_t value, uint8_t* out) noexcept;
uint16_t load_le16(const uint8_t* in) noexcept;
uint32_t load_le32(const uint8_t* in) noexcept;

// The value of an upper-case hexadecimal digit ('0' to '9', 'A' to 'F'), or -1.
int hex_digit_value(uint8_t c) noexcept;

// Turns the letters a to z of a zero-terminated text into A to Z, in place.
void upper_case(uint8_t* text) noexcept;

// Converts 2 x `count` upper-case hexadecimal characters into `count` bytes. Stops at the first
// pair holding anything else (the terminating zero of a short text included) and returns
// IC_ERR_NO_READER (-141) with the bytes before that pair stored; returns 0 otherwise. Never reads
// past the first character that is no digit.
int16_t hex_to_bytes(const uint8_t* text, uint8_t* out, size_t count) noexcept;

// Writes 2 x `count` upper-case hexadecimal characters and a zero byte.
void bytes_to_hex(const uint8_t* in, size_t count, uint8_t* text) noexcept;

// Replaces the first 2 x n characters of `text` (n = len / 2; digits of either case) by their n
// bytes followed by their BCC and a zero byte, and returns the BCC. A text with anything else
// than a digit among those characters is left as it was: IC_ERR_NO_READER (-141). Reads only
// those 2 x n characters and writes n + 2 bytes, converting in place without a work buffer.
int16_t bcc_of_hex_text(uint8_t* text, size_t len) noexcept;

}  // namespace zkic::util
