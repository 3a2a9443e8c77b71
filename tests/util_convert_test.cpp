/*
 * Checks the conversion entries of zkic.h: integers and floats against little-endian bytes,
 * hexadecimal text against bytes, plain copies, and the in-place replacement of hexadecimal text
 * by its bytes and their XOR. Where a test must tell an untouched byte from one written as zero,
 * the buffer is filled with 0xEE first. asc_hex and comm_bcc run from tables that give both the
 * return value and the buffer contents afterwards, because a failing asc_hex still leaves its
 * converted bytes behind. hex_asc is compared with literal text first and then supplies the input
 * for the round trip and for the long comm_bcc texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zkic.h"

namespace {

// Gives the callee a writable copy, since asc_hex and comm_bcc change their text in place and a
// string literal must not be written to. The zero is added by hand because the iterator range of a
// std::string leaves it out.
std::vector<uint8_t> text_of(const std::string& s) {
    std::vector<uint8_t> t(s.begin(), s.end());
    t.push_back(0);
    return t;
}

TEST(Numbers, PackedLeastSignificantByteFirst) {
    uint8_t out[4] = {};
    EXPECT_EQ(short_uchar(0x1234, out), 0);
    EXPECT_EQ(out[0], 0x34);
    EXPECT_EQ(out[1], 0x12);
    int16_t s = 0;
    EXPECT_EQ(uchar_short(out, &s), 0);
    EXPECT_EQ(s, 0x1234);
    // The bytes form 0xFFFE, which is 65534 unsigned and -2 as a signed 16-bit value.
    const uint8_t negative[2] = {0xFE, 0xFF};
    uchar_short(negative, &s);
    EXPECT_EQ(s, -2);

    // The first two bytes of out still hold 0x34 and 0x12 here, so the comparison also shows that
    // they are overwritten.
    EXPECT_EQ(long_uchar(1, out), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{1, 0, 0, 0}));
    long_uchar(-2, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF}));
    int32_t l = 0;
    const uint8_t bytes[4] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(uchar_long(bytes, &l), 0);
    EXPECT_EQ(l, 0x12345678);
}

// float_uchar takes a real float argument (its own entry); uchar_float is uchar_long's entry.
TEST(Numbers, FloatsAsTheirBitPattern) {
    uint8_t out[4] = {};
    EXPECT_EQ(float_uchar(1.0f, out), 0);
    // 1.0f has the bit pattern 0x3F800000, stored with its lowest byte first.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3F}));
    float_uchar(-2.5f, out);
    // -2.5 is -1.25 times 2, which gives the bit pattern 0xC0200000; the sign bit therefore ends
    // up in the last byte.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x00, 0x00, 0x20, 0xC0}));
    float f = 0;
    EXPECT_EQ(uchar_float(out, &f), 0);
    EXPECT_EQ(f, -2.5f);
}

TEST(Xor, OfTwoBytes) {
    EXPECT_EQ(zkic_xor(0x5A, 0xFF), 0xA5);
    EXPECT_EQ(zkic_xor(0x00, 0x00), 0x00);
}

struct AscHexCase {
    const char* text;
    int32_t count;
    int16_t result;
    std::vector<uint8_t> stored;  // the bytes written; the rest of the output stays untouched
    const char* text_after;
};

// The upper-casing does not depend on the conversion: text_after is in upper case even for a count
// of 0 or -7 and for the failing "1g". Bytes converted before a bad pair stay in the output, as
// with "12G4", which stores 0x12 and then fails.
TEST(AscHex, ConvertsUpperCasesAndStopsAtTheFirstBadPair) {
    const AscHexCase cases[] = {
        {"0a1B", 2, 0, {0x0A, 0x1B}, "0A1B"},
        {"abcdef", 1, 0, {0xAB}, "ABCDEF"},  // the whole text is upper-cased
        {"12G4", 2, IC_ERR_NO_READER, {0x12}, "12G4"},
        {"12", 2, IC_ERR_NO_READER, {0x12}, "12"},  // the terminating zero is no digit
        {"1g", 1, IC_ERR_NO_READER, {}, "1G"},      // a good high digit alone stores nothing
        {"1 23", 2, IC_ERR_NO_READER, {}, "1 23"},
        {"\xC1"
         "1",
         1,
         IC_ERR_NO_READER,
         {},
         "\xC1"
         "1"},
        {"ff", 0, 0, {}, "FF"},
        {"ff", -7, 0, {}, "FF"},
        {"0123456789ABCDEFabcdef",
         11,
         0,
         {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF},
         "0123456789ABCDEFABCDEF"},
    };
    for (const AscHexCase& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " count " + std::to_string(c.count));
        std::vector<uint8_t> text = text_of(c.text);
        // The longest case stores 11 bytes, so at least five bytes of filler remain to reveal a
        // write past the count.
        std::vector<uint8_t> out(16, 0xEE);
        EXPECT_EQ(asc_hex(text.data(), out.data(), c.count), c.result);
        // With an empty stored list this holds trivially; the filler check that follows then
        // covers the whole output.
        EXPECT_TRUE(std::equal(c.stored.begin(), c.stored.end(), out.begin()));
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(c.stored.size()), out.end(),
                                [](uint8_t b) { return b == 0xEE; }));
        EXPECT_STREQ(reinterpret_cast<const char*>(text.data()), c.text_after);
    }
}

// A huge count stops at the terminating zero: nothing is read or written beyond the text's pairs.
TEST(AscHex, HugeCountEndsAtTheTextEnd) {
    std::vector<uint8_t> text = text_of("A1B2C3");
    // Exactly three bytes, one for each pair of the text, so there is no room for a fourth.
    std::vector<uint8_t> out(3);
    EXPECT_EQ(asc_hex(text.data(), out.data(), INT32_MAX), IC_ERR_NO_READER);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xA1, 0xB2, 0xC3}));
}

TEST(HexAsc, WritesUpperCaseDigitsAndAZeroByte) {
    const uint8_t in[3] = {0x00, 0x9F, 0xFF};
    // Three input bytes need six digits and a zero, that is indexes 0 to 6, which makes index 7
    // the first byte that must keep its filler.
    std::vector<uint8_t> text(10, 0xEE);
    EXPECT_EQ(hex_asc(in, text.data(), 3), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.data())), "009FFF");
    EXPECT_EQ(text[7], 0xEE);

    std::fill(text.begin(), text.end(), 0xEE);
    // A length of 0 still writes the terminating zero, so the output needs room for one byte even
    // then.
    EXPECT_EQ(hex_asc(in, text.data(), 0), 0);
    EXPECT_EQ(text[0], 0);
    EXPECT_EQ(text[1], 0xEE);

    std::fill(text.begin(), text.end(), 0xEE);
    // A negative length is refused before anything is written, the terminating zero included.
    EXPECT_EQ(hex_asc(in, text.data(), -1), IC_ERR_LENGTH);
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](uint8_t b) { return b == 0xEE; }));
}

TEST(HexAsc, RoundTripsThroughAscHex) {
    std::vector<uint8_t> bytes(256);
    for (int i = 0; i < 256; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    // 256 bytes give 512 digits, plus one byte for the terminating zero.
    std::vector<uint8_t> text(513);
    hex_asc(bytes.data(), text.data(), 256);
    std::vector<uint8_t> back(256);
    EXPECT_EQ(asc_hex(text.data(), back.data(), 256), 0);
    EXPECT_EQ(back, bytes);
}

TEST(AscAsc, CopiesEvenOverlappingAreasAndRefusesNegativeLengths) {
    uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The target starts inside the source. A simple ascending byte loop would read bytes it had
    // already replaced and leave 1 2 1 2 1 2 1 8.
    EXPECT_EQ(asc_asc(buf, buf + 2, 5), 0);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), (std::vector<uint8_t>{1, 2, 1, 2, 3, 4, 5, 8}));
    EXPECT_EQ(asc_asc(buf, buf + 1, 0), 0);
    EXPECT_EQ(asc_asc(buf, buf + 1, -1), IC_ERR_LENGTH);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), (std::vector<uint8_t>{1, 2, 1, 2, 3, 4, 5, 8}));
}

// On success result is the XOR of the converted bytes, otherwise an error code, so both outcomes
// share one return value.
struct CommBccCase {
    const char* text;
    int16_t len;
    int16_t result;
    std::vector<uint8_t> text_after;  // the whole buffer afterwards, terminating zero included
};

// For "AA01" the bytes are 0xAA and 0x01, whose XOR is 0xAB. The call writes len / 2 bytes, the
// XOR and a zero, so two characters need a buffer of three bytes and an empty text needs two. The
// failing cases show that the text is left as it was, which means the digits are checked before
// the first byte is stored.
TEST(CommBcc, ReplacesTheTextByBytesBccAndZero) {
    const CommBccCase cases[] = {
        {"AA01", 4, 0xAB, {0xAA, 0x01, 0xAB, 0x00, 0x00}},
        {"aa01", 4, 0xAB, {0xAA, 0x01, 0xAB, 0x00, 0x00}},
        {"AA01F", 5, 0xAB, {0xAA, 0x01, 0xAB, 0x00, 'F', 0x00}},  // the odd last F is ignored
        {"AA01FF", 4, 0xAB, {0xAA, 0x01, 0xAB, 0x00, 'F', 'F', 0x00}},
        {"aa01ff", 4, 0xAB, {0xAA, 0x01, 0xAB, 0x00, 'f', 'f', 0x00}},  // tail not read
        {"AA01G", 5, 0xAB, {0xAA, 0x01, 0xAB, 0x00, 'G', 0x00}},        // ignored, so never checked
        {"7F", 2, 0x7F, {0x7F, 0x7F, 0x00}},
        {"", 0, 0, {0x00, 0x00}},  // two zero bytes, on a text with room for them
        {"AA0G", 4, IC_ERR_NO_READER, {'A', 'A', '0', 'G', 0x00}},
        {"AA01", 6, IC_ERR_NO_READER, {'A', 'A', '0', '1', 0x00, 0xEE}},  // text shorter than len
        {"AA01", -2, IC_ERR_LENGTH, {'A', 'A', '0', '1', 0x00}},
        {"AA01", -32768, IC_ERR_LENGTH, {'A', 'A', '0', '1', 0x00}},
    };
    for (const CommBccCase& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " len " + std::to_string(c.len));
        std::vector<uint8_t> text = text_of(c.text);
        // Two cases look one byte beyond the text and its zero: the empty text, where the added
        // 0xEE must become 0, and the text shorter than len, where it must survive.
        text.resize(std::max(text.size(), c.text_after.size()), 0xEE);
        EXPECT_EQ(comm_bcc(c.len, text.data()), c.result);
        EXPECT_EQ(text, c.text_after);
    }
}

// The largest text that fits the 300-byte work area of older versions (596 characters), an odd
// length just past it, and far more: converted whole, without a terminating zero, nothing written
// past the n + 2 bytes.
TEST(CommBcc, LongTextsAreConvertedWholeWithinTheirLength) {
    for (size_t len : {596u, 597u, 10000u}) {
        SCOPED_TRACE("len " + std::to_string(len));
        // For 597 this rounds down to 298, the same as for 596, because the odd last character
        // belongs to no pair.
        const size_t n = len / 2;
        std::vector<uint8_t> bytes(n);
        uint8_t bcc = 0;
        for (size_t i = 0; i < n; ++i) {
            // The factor 31 is odd, so any 256 neighbouring bytes are all different and a
            // misplaced one shows up in the comparison.
            bytes[i] = static_cast<uint8_t>(i * 31 + 7);
            bcc ^= bytes[i];
        }
        std::vector<uint8_t> text(2 * n + 1);
        hex_asc(bytes.data(), text.data(), static_cast<int32_t>(n));
        text.pop_back();        // no terminating zero
        // Adds a character for the odd length alone; for 596 and 10000 the text already has its
        // full length.
        text.resize(len, 'f');  // exactly len characters, with an odd one last
        const std::vector<uint8_t> original = text;

        EXPECT_EQ(comm_bcc(static_cast<int16_t>(len), text.data()), bcc);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), text.begin()));
        EXPECT_EQ(text[n], bcc);
        EXPECT_EQ(text[n + 1], 0);
        // Everything behind the bytes, the XOR and the zero must still be the original digits: for
        // 596 characters that is index 300 onwards.
        EXPECT_TRUE(std::equal(text.begin() + static_cast<long>(n) + 2, text.end(),
                               original.begin() + static_cast<long>(n) + 2));
    }
}

}  // namespace
