#include "emu/lpt_reader.h"

#include <chrono>

#include "platform/clock.h"

namespace zkic::emu {
namespace {

constexpr uint16_t kData = 0;
constexpr uint16_t kStatus = 1;
constexpr uint16_t kControl = 2;

constexpr uint8_t kHandshake = 0x80;
constexpr uint8_t kUnusedStatusBits = 0x07;
constexpr uint8_t kDirectionInput = 0x20;

enum : uint8_t {
    kIdle = 0x24,
    kRequestIdle = 0x0D,
    kRequestStrobe = 0x0F,
    kNibbleAsk = 0x26,
    kByteAsk = 0x27,
    kByteAck = 0x25,
};

}  // namespace

LptReader::LptReader(LptReaderConfig config)
    : config_(std::move(config)), reader_(config_.reader) {}

void LptReader::set_byte_mode(bool on) {
    uint8_t& mode = reader_.memory()[kModeByteAddress];
    mode = static_cast<uint8_t>((mode & 0x0F) | (on ? 0xF0 : 0x00));
}

uint8_t LptReader::in(uint16_t address) noexcept {
    switch (static_cast<uint16_t>(address - config_.base)) {
        case kData:
            if (!(control_ & kDirectionInput)) return data_latch_;
            return presenting_ && replying() && reply_byte_mode_ ? reply_[reply_pos_] : 0xFF;
        case kStatus: {
            if (ask_waiting_ && platform::now() >= reply_ready_at_) {
                ask_waiting_ = false;
                present(reply_byte_mode_);
            }
            uint8_t status = kUnusedStatusBits;
            if (presenting_ && replying() && !reply_byte_mode_) {
                uint8_t b = reply_[reply_pos_];
                uint8_t nibble = nibble_half_ == 0 ? (b & 0x0F) : (b >> 4);
                status |= static_cast<uint8_t>(nibble << 3);
            } else {
                status |= 0x78;
            }
            if (line_) status |= kHandshake;
            return status;
        }
        case kControl:
            return control_;
        default:
            return 0xFF;
    }
}

void LptReader::out(uint16_t address, uint8_t value) noexcept {
    switch (static_cast<uint16_t>(address - config_.base)) {
        case kData:
            data_latch_ = value;
            break;
        case kControl:
            if (value != control_) on_control(value);
            break;
        default:
            break;
    }
}

void LptReader::on_control(uint8_t value) {
    const uint8_t before = control_;
    control_ = value;
    ask_waiting_ = false;
    if (fault_.kind == LptFault::Silent) {
        line_ = presenting_ = false;
        return;
    }
    switch (value) {
        case kRequestIdle:
            presenting_ = false;
            line_ = true;
            break;
        case kRequestStrobe:
            if (before == kRequestIdle && line_) take_request_byte();
            break;
        case kNibbleAsk:
        case kByteAsk: {
            bool byte_mode = value == kByteAsk;
            if (!replying() || reply_byte_mode_ != byte_mode) {
                line_ = presenting_ = false;
            } else if (platform::now() < reply_ready_at_) {
                line_ = presenting_ = false;  // LateReply: presented by a later status read
                ask_waiting_ = true;
            } else {
                present(byte_mode);
            }
            break;
        }
        case kIdle:
        case kByteAck: {
            bool byte_mode = value == kByteAck;
            if (presenting_ && reply_byte_mode_ == byte_mode) {
                acknowledge(byte_mode);
                break;
            }
            line_ = presenting_ = false;
            if (value == kIdle && request_index_ > 0) {
                // The host gave up in the middle of a request.
                parser_.reset();
                request_index_ = 0;
            }
            break;
        }
        default:
            line_ = presenting_ = false;
            break;
    }
}

void LptReader::take_request_byte() {
    presenting_ = false;
    if (replying()) {
        reply_.clear();
        reply_pos_ = 0;
        ++dropped_replies_;
    }
    const size_t index = request_index_++;
    if (fault_.kind == LptFault::DropRequestByte && fault_.index == index) return;
    line_ = false;

    std::vector<RequestFrame> frames;
    const uint8_t b = data_latch_;
    parser_.feed({&b, 1}, frames, platform::now());
    for (const RequestFrame& frame : frames) {
        request_index_ = 0;
        requests_.push_back(frame.bytes);
        request_times_.push_back(platform::now());
        const bool byte_mode = config_.byte_mode && reader_.parallel_byte_mode();
        std::optional<std::vector<uint8_t>> reply;
        if (std::optional<uint8_t> status = refusal(frame.command)) {
            reply = make_reply(*status, {});
        } else {
            reply = reader_.handle(frame);
            parser_.expect_raw_data(reader_.raw_data_expected());
        }
        if (reply && !reply->empty()) {
            reply_ = std::move(*reply);
            reply_pos_ = 0;
            nibble_half_ = 0;
            reply_byte_mode_ = byte_mode;
            reply_ready_at_ = platform::now();
            if (fault_.kind == LptFault::LateReply) reply_ready_at_ += fault_.delay;
        }
    }
}

void LptReader::present(bool byte_mode) {
    if (fault_.kind == LptFault::DropReplyByte && !byte_mode && fault_.index == reply_pos_ &&
        nibble_half_ == 1) {
        line_ = presenting_ = false;
        return;
    }
    presenting_ = true;
    line_ = true;
}

void LptReader::acknowledge(bool byte_mode) {
    if (fault_.kind == LptFault::DropReplyByte && byte_mode && fault_.index == reply_pos_)
        return;  // bit 7 stays high
    presenting_ = false;
    line_ = false;
    if (byte_mode || ++nibble_half_ == 2) {
        nibble_half_ = 0;
        ++reply_pos_;
    }
    if (!replying()) {
        reply_.clear();
        reply_pos_ = 0;
    }
}

std::optional<uint8_t> LptReader::refusal(uint8_t command) const {
    for (const Refusal& r : refusals_)
        if (!r.command || *r.command == command) return r.status;
    return std::nullopt;
}

uint8_t RecordingPort::in(uint16_t address) noexcept {
    uint8_t value = inner_.in(address);
    log_.push_back({false, address, value});
    return value;
}

void RecordingPort::out(uint16_t address, uint8_t value) noexcept {
    log_.push_back({true, address, value});
    inner_.out(address, value);
}

}  // namespace zkic::emu
