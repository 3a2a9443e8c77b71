/*
 * Runs the parallel handshake as a state machine stepped by register accesses. A changed control
 * value goes through on_control, which either takes a request byte from the data latch or moves
 * the pending reply on. A completed frame is answered by a refusal fault or by the reader core,
 * and the reply then waits in reply_ until the host asks for it piece by piece. line_ and
 * presenting_ hold what the status and data registers show, and a status read can itself present a
 * byte that has just become due.
 */
#include "emu/lpt_reader.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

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

LptReader::Clock::time_point LptReader::now() const {
    return config_.clock ? config_.clock() : platform::now();
}

LptReader::LptReader(LptReaderConfig config)
    : config_(std::move(config)), reader_(config_.reader) {}

void LptReader::set_byte_mode(bool on) {
    uint8_t& mode = reader_.memory()[kModeByteAddress];
    // Only the high nibble changes: 0x35 becomes 0xF5 for byte mode and 0x05 for nibble mode. A
    // reply already started keeps its mode, which start_reply copied.
    mode = static_cast<uint8_t>((mode & 0x0F) | (on ? 0xF0 : 0x00));
}

void LptReader::set_fault(LptFaultSetting setting) {
    clear_fault();
    Fault fault{Fault::Kind::None, 0, -1};
    switch (setting.kind) {
        case LptFault::None:
            return;
        case LptFault::Silent:
            fault.kind = Fault::Kind::Silent;
            break;
        case LptFault::DropRequestByte:
            fault.kind = Fault::Kind::DropRequestByte;
            break;
        case LptFault::DropReplyByte:
            fault.kind = Fault::Kind::DropReplyByte;
            break;
        case LptFault::LateReply:
            fault.kind = Fault::Kind::DelayFirst;
            break;
    }
    // A negative delay becomes 0, and a delay or index too large for 32 bits is held at the
    // maximum instead of wrapping to a small value.
    fault.value =
        setting.kind == LptFault::LateReply
            ? static_cast<uint32_t>(std::clamp<int64_t>(setting.delay.count(), 0, UINT32_MAX))
            : static_cast<uint32_t>(std::min<size_t>(setting.index, UINT32_MAX));
    // The kind is remembered only when the set accepted the fault, so a later clear_fault does not
    // remove a fault of that kind made through the other interface.
    if (faults_.add(fault)) legacy_fault_ = fault.kind;
}

void LptReader::clear_fault() {
    if (legacy_fault_ != Fault::Kind::None) faults_.clear(legacy_fault_);
    legacy_fault_ = Fault::Kind::None;
}

void LptReader::unplug() {
    pull();
}

void LptReader::replug() {
    plugged_ = true;
    line_ = presenting_ = false;
    // Plugged back in, the reader sees the control lines as the host left them.
    const uint8_t current = control_;
    // Starting from idle makes the value left by the host count as a change. If it is 0x0F, no
    // byte is taken, because the strobe did not follow 0x0D.
    control_ = kIdle;
    if (current != kIdle) on_control(current);
}

uint8_t LptReader::in(uint16_t address) noexcept {
    // The cast wraps addresses below the base to large offsets: with base 0x378, 0x377 gives
    // 0xFFFF and falls to the default case.
    switch (static_cast<uint16_t>(address - config_.base)) {
        case kData:
            if (!(control_ & kDirectionInput)) return data_latch_;
            return presenting_ && replying() && reply_byte_mode_ ? reply_[reply_pos_] : 0xFF;
        case kStatus: {
            if (ask_waiting_ && now() >= byte_ready_at_) {
                // Cleared before present, so that if a fault suppresses the byte, later polls do
                // not present it after all; the host has to ask again.
                ask_waiting_ = false;
                present(reply_byte_mode_);
            }
            uint8_t status = kUnusedStatusBits;
            if (presenting_ && replying() && !reply_byte_mode_) {
                uint8_t b = reply_[reply_pos_];
                // For reply byte 0xA5 with the line high, the first nibble 5 reads as status 0xAF
                // and the second, 0xA, as 0xD7.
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
    // Any change of control withdraws a waiting ask. The reply position stays, so a host that goes
    // idle before the byte is due gets the same byte on its next ask.
    ask_waiting_ = false;
    if (!plugged_ || faults_.silent()) {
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
            } else if (now() < byte_ready_at_) {
                line_ = presenting_ = false;  // presented by a later status read
                ask_waiting_ = true;
            } else {
                present(byte_mode);
            }
            break;
        }
        case kIdle:
        case kByteAck: {
            bool byte_mode = value == kByteAck;
            // 0x24 is both the nibble acknowledge and the idle state; only a nibble actually on
            // the lines makes it an acknowledge, so idling never skips reply data.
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
        drop_reply();
        ++dropped_replies_;
    }
    const size_t index = request_index_++;
    // The index has already moved on, so a dropped byte still counts. Returning here leaves the
    // line high, and the host sees no acknowledge.
    if (faults_.drop_request_byte(index)) return;
    line_ = false;

    std::vector<RequestFrame> frames;
    const uint8_t b = data_latch_;
    parser_.feed({&b, 1}, frames, now());
    for (const RequestFrame& frame : frames) {
        // Back to 0 before the host returns to idle, or that 0x24 would be taken for an abandoned
        // request and reset the parser.
        request_index_ = 0;
        requests_.push_back(frame.bytes);
        request_times_.push_back(now());
        // The reply goes out in the mode the reader was in when the request arrived.
        const bool byte_mode = config_.byte_mode && reader_.parallel_byte_mode();
        std::optional<std::vector<uint8_t>> reply = faults_.refusal(frame.command);
        if (!reply) {
            reply = reader_.handle(frame);
            // The parser must learn of an announced raw data frame before the next byte arrives,
            // since it accepts the 0x66 start only while one is expected.
            parser_.expect_raw_data(reader_.raw_data_expected());
        }
        if (reply && !reply->empty())
            start_reply(faults_.plan(std::move(*reply), frame.command), byte_mode, frame.command);
    }
}

void LptReader::start_reply(ReplyPlan plan, bool byte_mode, uint8_t command) {
    if (!plan.send) return;
    const Clock::time_point started = now();
    reply_ = std::move(plan.bytes);
    filler_from_ = SIZE_MAX;
    if (plan.trickle != 0) {
        // Fillers follow the real bytes: a 5-byte reply with a trickle of 3 grows to 8, and
        // positions 5 to 7 are fillers.
        filler_from_ = reply_.size();
        reply_.insert(reply_.end(), plan.trickle, 0x00);
        filler_end_ = started + kTrickleBound;
    }
    reply_pos_ = 0;
    nibble_half_ = 0;
    reply_byte_mode_ = byte_mode;
    reply_command_ = command;
    byte_ready_at_ = started + reader_.take_reply_delay() + plan.first_delay;
    between_ = plan.between;
    unplug_at_ = plan.unplug_after;
    // next_byte tests the unplug point only after a byte was taken, so a limit of 0 has to act
    // here.
    if (unplug_at_ == 0u) pull();
}

void LptReader::present(bool byte_mode) {
    // In nibble mode the fault acts on the high nibble, after the low one went through. Byte mode
    // has no halves and applies it in acknowledge instead.
    if (!byte_mode && nibble_half_ == 1 && faults_.drop_reply_byte(reply_pos_, reply_command_)) {
        line_ = presenting_ = false;
        return;
    }
    presenting_ = true;
    line_ = true;
}

void LptReader::acknowledge(bool byte_mode) {
    // The position does not advance either, so another ask presents the same byte again.
    if (byte_mode && faults_.drop_reply_byte(reply_pos_, reply_command_))
        return;  // bit 7 stays high
    presenting_ = false;
    line_ = false;
    // One acknowledge completes a byte in byte mode, two in nibble mode. The ready time moves only
    // with whole bytes, so the high nibble is never delayed separately.
    if (byte_mode || ++nibble_half_ == 2) {
        nibble_half_ = 0;
        ++reply_pos_;
        next_byte();
    }
}

// After a whole reply byte was taken: unplug, end the reply, or say when the next byte is due.
void LptReader::next_byte() {
    const Clock::time_point taken = now();
    // Tested before the end of the reply, so an unplug point equal to the reply length still pulls
    // the reader.
    if (unplug_at_ && reply_pos_ >= *unplug_at_) {
        pull();
    } else if (!replying() || (reply_pos_ >= filler_from_ && taken >= filler_end_)) {
        drop_reply();
    } else {
        // The gap runs from the moment the byte was taken, not from when it was due, so a slow
        // host still meets the full delay.
        byte_ready_at_ =
            taken + (reply_pos_ >= filler_from_
                         ? std::chrono::duration_cast<std::chrono::milliseconds>(kTrickleInterval)
                         : between_);
    }
}

// Leaves line_ and presenting_ alone; callers settle those themselves.
void LptReader::drop_reply() {
    reply_.clear();
    reply_pos_ = 0;
    nibble_half_ = 0;
    filler_from_ = SIZE_MAX;
    unplug_at_.reset();
    ask_waiting_ = false;
}

void LptReader::pull() {
    drop_reply();
    plugged_ = false;
    line_ = presenting_ = false;
    // Also withdraws a raw data expectation, so after replug the host has to announce the data
    // again.
    parser_.reset();
    request_index_ = 0;
}

uint8_t RecordingPort::in(uint16_t address) noexcept {
    uint8_t value = inner_.in(address);
    // Logged after the access because the value is known only then; a write is logged before it is
    // passed on.
    log_.push_back({false, address, value});
    return value;
}

void RecordingPort::out(uint16_t address, uint8_t value) noexcept {
    log_.push_back({true, address, value});
    inner_.out(address, value);
}

}  // namespace zkic::emu
