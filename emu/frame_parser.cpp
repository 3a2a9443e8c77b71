/*
 * Splits a byte stream into frames one byte at a time, so a frame may be spread over many feed()
 * calls or several may share one. push() collects bytes in buffer_ and sets total_ once the length
 * is known; reaching it hands over to finish(), which checks the frame, appends it to out and
 * empties the buffer for the next start byte.
 */
#include "emu/frame_parser.h"

namespace zkic::emu {

void FrameParser::feed(std::span<const uint8_t> bytes, std::vector<RequestFrame>& out,
                       std::chrono::steady_clock::time_point now) {
    // An empty call leaves last_byte_ alone, so it cannot keep a stale partial frame alive.
    if (bytes.empty()) return;
    if (!buffer_.empty() && now - last_byte_ > kStaleGap) {
        discarded_ += buffer_.size();
        buffer_.clear();
        total_ = 0;
    }
    for (uint8_t b : bytes)
        push(b, out, now);
    last_byte_ = now;
}

void FrameParser::expect_raw_data(size_t n) {
    raw_expected_ = n <= kMaxPayload ? n : 0;
}

void FrameParser::reset() {
    buffer_.clear();
    total_ = 0;
    raw_expected_ = 0;
}

void FrameParser::push(uint8_t b, std::vector<RequestFrame>& out,
                       std::chrono::steady_clock::time_point now) {
    if (buffer_.empty()) {
        if (raw_expected_ != 0 && b == kRawDataStart) {
            raw_ = true;
            total_ = raw_expected_ + 2;
            raw_expected_ = 0;
        } else if (b == kRequestStart) {
            raw_ = false;
            total_ = 0;
            raw_expected_ = 0;
        } else {
            ++discarded_;
            return;
        }
        buffer_.push_back(b);
        return;
    }

    buffer_.push_back(b);
    if (!raw_ && total_ == 0 && buffer_.size() == 4) {
        size_t length = buffer_[2] == kCardCommandFlag
                            ? buffer_[3]
                            : (static_cast<size_t>(buffer_[2]) << 8) | buffer_[3];
        if (length > kMaxPayload) {
            // Not a frame we accept: drop the start byte and look for one in what followed it.
            std::vector<uint8_t> rest(buffer_.begin() + 1, buffer_.end());
            // The nested pushes need an empty buffer, hence the copy. Its three bytes cannot
            // complete a four-byte header, so they never get here again.
            buffer_.clear();
            ++discarded_;
            for (uint8_t r : rest)
                push(r, out, now);
            return;
        }
        // AA 10 00 02 gives length 2 and total_ 7: four header bytes, two of payload and the BCC.
        total_ = 4 + length + 1;
    }
    if (total_ != 0 && buffer_.size() == total_) finish(out, now);
}

void FrameParser::finish(std::vector<RequestFrame>& out,
                         std::chrono::steady_clock::time_point now) {
    RequestFrame frame;
    frame.raw_data = raw_;
    uint8_t check = 0;
    // The BCC is included, so a good frame comes to 0: 66 01 02 65 does, as 66 ^ 01 ^ 02 is 65.
    for (uint8_t b : buffer_)
        check ^= b;
    frame.check_ok = check == 0;
    if (raw_) {
        frame.command = kRawDataStart;
        frame.payload.assign(buffer_.begin() + 1, buffer_.end() - 1);
    } else {
        frame.command = buffer_[1];
        frame.card_command = buffer_[2] == kCardCommandFlag;
        frame.payload.assign(buffer_.begin() + 4, buffer_.end() - 1);
    }
    frame.arrival = now;
    frame.bytes = std::move(buffer_);
    buffer_.clear();
    total_ = 0;
    raw_ = false;
    out.push_back(std::move(frame));
}

}  // namespace zkic::emu
