// The emulator's request-frame parser, and the reader core behind it, against arbitrary bytes.
// The first input byte chooses a raw-data expectation and how the rest is split into feeds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "emu/frame_parser.h"
#include "emu/reader.h"

// Feeds the input to the parser in pieces, hands each parsed frame to the reader, and passes the
// reader's raw-data expectation back to the parser for the next feed. Both objects keep their
// state across the whole input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    zkic::emu::FrameParser parser;
    zkic::emu::Reader reader;
    uint8_t control = data[0];
    if (control & 0x80) parser.expect_raw_data(control & 0x0F);
    // A step of 0 would loop forever, so clear bits 4-6 mean one single feed; control 0xB5 gives
    // raw count 5, 3-byte feeds and 600 ms gaps.
    size_t step = (control & 0x70) ? (control & 0x70) >> 4 : size;

    auto now = std::chrono::steady_clock::now();
    std::vector<zkic::emu::RequestFrame> frames;
    for (size_t at = 1; at < size; at += step) {
        size_t n = size - at < step ? size - at : step;
        parser.feed({data + at, n}, frames, now);
        for (const auto& frame : frames) {
            // Framing takes 2 bytes in a raw frame, 5 in any other.
            size_t length = frame.raw_data ? frame.bytes.size() - 2 : frame.bytes.size() - 5;
            if (frame.payload.size() != length) std::abort();
            if (frame.payload.size() > zkic::emu::FrameParser::kMaxPayload) std::abort();
            auto reply = reader.handle(frame);
            if (!reply || reply->size() < 5 || (*reply)[0] != zkic::emu::kReplyStart) std::abort();
            uint8_t check = 0;
            for (uint8_t b : *reply)
                check ^= b;
            // The XOR covers the whole reply, so an intact one cancels to zero.
            if (check != 0) std::abort();
            parser.expect_raw_data(reader.raw_data_expected());
        }
        frames.clear();
        // Simulated time: gaps between feeds cost no waiting.
        now += std::chrono::milliseconds(control & 0x01 ? 600 : 1);
    }
    return 0;
}
