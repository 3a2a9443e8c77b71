/*
 * Feeds byte streams to a FrameParser and checks which frames come out, and that it finds its
 * place again after noise, a bad length or a long pause. Three shapes are covered: requests with a
 * two-byte length, card commands with the length in byte 3, and raw data frames starting with
 * 0x66, whose length must be announced beforehand through expect_raw_data. The parser keeps its
 * state between calls, so the tests feed one parser several times to see what an earlier feed left
 * behind. The time is passed in with the bytes, which lets the stale case run without waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "emu/frame_parser.h"
#include "emu_fixture.h"

using zkic::emu::FrameParser;
using zkic::emu::RequestFrame;
using zkic::emu::testing::request;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<RequestFrame> parse(FrameParser& parser, const std::vector<uint8_t>& bytes,
                                Clock::time_point now = Clock::now()) {
    std::vector<RequestFrame> frames;
    // The result vector is new for each call while the parser is not, so parse returns just the
    // frames completed by these bytes.
    parser.feed(bytes, frames, now);
    return frames;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace

TEST(EmuFrameParser, ParsesRequestsFedByteByByteAndSkipsNoise) {
    FrameParser parser;
    auto first = request(0xB9, {0x80, 0, 0, 0, 0});
    auto second = request(0x61, {0x79, 0, 0, 0, 0x20, 0, 0x10});
    auto stream = concat({{0x00, 0x55, 0x13}, first, {0x42}, second});
    std::vector<RequestFrame> frames;
    auto now = Clock::now();
    // One byte per call, all at the same time, so the parser must carry a partial frame across
    // calls and no gap can make it stale.
    for (uint8_t b : stream)
        parser.feed({&b, 1}, frames, now);

    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].bytes, first);
    EXPECT_EQ(frames[0].command, 0xB9);
    EXPECT_EQ(frames[0].payload, (std::vector<uint8_t>{0x80, 0, 0, 0, 0}));
    EXPECT_TRUE(frames[0].check_ok);
    EXPECT_FALSE(frames[0].card_command);
    EXPECT_EQ(frames[1].command, 0x61);
    EXPECT_EQ(frames[1].payload.size(), 7u);
    // Three noise bytes before the first frame and one between the two; bytes that belong to
    // frames are not counted.
    EXPECT_EQ(parser.discarded(), 4u);
}

TEST(EmuFrameParser, FlagsABadBccButStillDelivers) {
    FrameParser parser;
    auto frame = request(0xB2, {0x80, 0, 0, 0, 0});
    frame.back() ^= 0x40;
    auto frames = parse(parser, frame);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(frames[0].check_ok);
}

TEST(EmuFrameParser, CardCommandFrameTakesItsLengthFromByte3) {
    FrameParser parser;
    // Reset with slot code 0x20: AA 20 80 05 20 00 00 00 00 2F, then a block exchange.
    std::vector<uint8_t> reset = {0xAA, 0x20, 0x80, 0x05, 0x20, 0, 0, 0, 0, 0x2F};
    std::vector<uint8_t> block = {0x00, 0x00, 0x02, 0x00, 0xA4, 0xA6};
    // Length 0x0B is 11: the five bytes 20 00 00 00 00 plus the six-byte block. Byte 2 is 0x80 and
    // is no part of the length; read as two bytes, 80 0B would be 32779 and far over the bound.
    std::vector<uint8_t> exchange = {0xAA, 0x21, 0x80, 0x0B, 0x20, 0, 0, 0, 0};
    exchange.insert(exchange.end(), block.begin(), block.end());
    uint8_t bcc = 0;
    for (uint8_t b : exchange)
        bcc ^= b;
    exchange.push_back(bcc);

    auto frames = parse(parser, concat({reset, exchange}));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].card_command);
    EXPECT_TRUE(frames[0].check_ok);
    EXPECT_EQ(frames[0].payload.size(), 5u);
    EXPECT_TRUE(frames[1].card_command);
    EXPECT_EQ(frames[1].command, 0x21);
    EXPECT_EQ(frames[1].payload.size(), 11u);
}

TEST(EmuFrameParser, OverLongLengthIsDroppedAndTheParserResyncs) {
    FrameParser parser;
    auto good = request(0xB9, {0x80, 0, 0, 0, 0});
    // 0x1001 = 4097 bytes announced; a real frame starts inside what follows.
    auto frames = parse(parser, concat({{0xAA, 0x61, 0x10, 0x01}, good}));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, good);

    // The start byte of the real frame hidden in the over-long header itself.
    auto hidden = parse(parser, concat({{0xAA, 0x61, 0xFF}, good}));
    // The bad header takes in the good frame's start byte, giving the length FF AA = 65450. The
    // parser has to search the rejected header again instead of throwing away all four bytes.
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(hidden[0].bytes, good);

    // The bound itself is accepted.
    std::vector<uint8_t> payload(FrameParser::kMaxPayload, 0x5A);
    auto largest = parse(parser, request(0x60, payload));
    ASSERT_EQ(largest.size(), 1u);
    EXPECT_EQ(largest[0].payload.size(), FrameParser::kMaxPayload);
}

TEST(EmuFrameParser, StalePartialFrameIsDropped) {
    FrameParser parser;
    auto start = Clock::now();
    auto frame = request(0xB9, {0x80, 0, 0, 0, 0});
    // Six of the frame's ten bytes. If they were kept, the first four bytes of the next feed would
    // complete a false frame.
    EXPECT_TRUE(parse(parser, {frame.begin(), frame.begin() + 6}, start).empty());
    auto later = start + FrameParser::kStaleGap + std::chrono::milliseconds(1);
    auto frames = parse(parser, frame, later);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, frame);
    EXPECT_EQ(frames[0].arrival, later);
}

TEST(EmuFrameParser, RawDataFrameOnlyWhenAnnounced) {
    FrameParser parser;
    std::vector<uint8_t> raw = {0x66, 1, 2, 3, static_cast<uint8_t>(0x66 ^ 1 ^ 2 ^ 3)};
    EXPECT_TRUE(parse(parser, raw).empty());  // not expected: noise

    parser.expect_raw_data(3);
    auto frames = parse(parser, raw);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].raw_data);
    EXPECT_TRUE(frames[0].check_ok);
    EXPECT_EQ(frames[0].payload, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(parse(parser, raw).empty());  // one frame per announcement

    // A request instead of the data withdraws the expectation.
    parser.expect_raw_data(3);
    // The raw bytes that follow this request must count as noise again, although three data bytes
    // had been announced.
    auto status = request(0xB9, {0x80, 0, 0, 0, 0});
    frames = parse(parser, concat({status, raw}));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(frames[0].raw_data);

    // A raw frame may start with 0xAA data and still be counted by the announced length.
    parser.expect_raw_data(2);
    // The BCC covers the 0x66 as well: 66 ^ AA ^ 00 = CC. The 0xAA inside the data must not be
    // taken for the start of a request.
    frames = parse(parser, {0x66, 0xAA, 0x00, 0x66 ^ 0xAA});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].raw_data);
    EXPECT_TRUE(frames[0].check_ok);
}
