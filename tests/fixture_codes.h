// The codes, keys and PINs the tests present to a card, write to it or read back, in one place.
// No frame of a trace may show one: tests/trace_scan.py reads the Code<N> and Pin<N> constants
// of this file (their 0xNN bytes) and looks for them in the trace of the whole suite
// (tests/trace_suite.sh). A test that presents a new code declares it here, so that the scan
// looks for it too.
//
//   - Code<N>: a frame whose data is exactly the code shows it.
//   - Pin<N>: a T=1 block of a card-command request that holds the PIN anywhere shows it.
//
// Left out: codes of two bytes or of one repeated byte (the factory codes FF FF FF ...), and codes
// that tests also write as ordinary data (11 22 33, 12 34 56 78, 01 02 03 04, 0A 0B 0C): such
// frames show data, not codes.
#pragma once

#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zkic::testing {

template <size_t N>
using Code = std::array<uint8_t, N>;
template <size_t N>
using Pin = std::array<uint8_t, N>;

// The SLE4442 code of the tool tests' cards: not the factory one, so that a leak cannot hide
// among FF bytes.
inline constexpr Code<3> kToolSle4442Code = {0x5C, 0x3A, 0x91};
// The code an SLE4442 is given by the library's tests and by
// examples/scripts/personalise_sle4442.txt.
inline constexpr Code<3> kNewSle4442Code = {0x12, 0x34, 0x56};
// The code written to an SLE4406.
inline constexpr Code<3> kSle4406Code = {0xA1, 0xB2, 0xC3};
// Write code written to an AT88SC1608.
inline constexpr Code<3> kAt88sc1608WriteCode = {0x71, 0x72, 0x73};
// Write code of an AT88SC153's password set 1.
inline constexpr Code<3> kAt88sc153WriteCode = {0xC1, 0xC2, 0xC3};
// The device code written to the reader and compared with it.
inline constexpr Code<3> kReaderDeviceCode = {0xC1, 0xC2, 0xC3};
// Erase code written to an AT88SC101.
inline constexpr Code<4> kAt88sc101EraseCode = {0x09, 0x08, 0x07, 0x06};
// The 6-byte code of an AT88SC102 (a zone's erase code, and the code of the frame tables).
inline constexpr Code<6> kAt88sc102Code = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
// The secret Gc of a fresh emulated crypto-memory card.
inline constexpr Code<8> kDevelopmentSecret = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// The emulated microprocessor card's PIN ("1234"), and a wrong one ("1235").
inline constexpr Pin<4> kCpuPin = {0x31, 0x32, 0x33, 0x34};
inline constexpr Pin<4> kWrongCpuPin = {0x31, 0x32, 0x33, 0x35};

// The bytes as hexadecimal text, upper case, with `separator` between two bytes: "5C3A91", or
// "5C 3A 91" with " ".
inline std::string hex_text(std::span<const uint8_t> bytes, std::string_view separator = "") {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) text += separator;
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

inline std::string lower_case(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The usual spellings of the bytes in text: "5C3A91", "5c3a91", "5C 3A 91", "5c 3a 91".
inline std::vector<std::string> spellings(std::span<const uint8_t> bytes) {
    const std::string tight = hex_text(bytes), spaced = hex_text(bytes, " ");
    return {tight, lower_case(tight), spaced, lower_case(spaced)};
}

// Whether the bytes show in `text` in one of their usual spellings.
inline bool shows_bytes(const std::string& text, std::span<const uint8_t> bytes) {
    for (const std::string& s : spellings(bytes))
        if (text.find(s) != std::string::npos) return true;
    return false;
}

// The bytes as a vector, to compare with what a card holds or a frame carries.
inline std::vector<uint8_t> bytes_of(std::span<const uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

}  // namespace zkic::testing
