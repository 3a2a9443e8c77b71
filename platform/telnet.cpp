#include "platform/telnet.h"

#include <algorithm>
#include <cstring>

namespace zkic::platform::telnet {

int Session::slot_of(uint8_t option) noexcept {
    switch (option) {
        case kOptBinary:
            return kSlotBinary;
        case kOptSuppressGoAhead:
            return kSlotSuppressGoAhead;
        case kOptComPort:
            return kSlotComPort;
        default:
            return -1;
    }
}

bool Session::queue(std::span<const uint8_t> bytes) noexcept {
    if (bytes.size() > queue_.size() - queued_) return false;
    std::copy(bytes.begin(), bytes.end(), queue_.begin() + static_cast<ptrdiff_t>(queued_));
    queued_ += bytes.size();
    return true;
}

void Session::consume_queued(size_t n) noexcept {
    n = std::min(n, queued_);
    std::memmove(queue_.data(), queue_.data() + n, queued_ - n);
    queued_ -= n;
}

void Session::answer(uint8_t verb, uint8_t option, uint8_t& answers) noexcept {
    // A server that keeps asking gets a bounded number of answers, and none while the queue is
    // filling up (it is not reading what we send).
    if (answers >= kMaxAnswersPerOption || queued_ + 3 > kAnswerRoom) return;
    ++answers;
    const uint8_t bytes[] = {kIac, verb, option};
    queue(bytes);
}

void Session::ask(uint8_t verb, uint8_t option, Option& side) noexcept {
    const uint8_t bytes[] = {kIac, verb, option};
    if (queue(bytes)) side.pending = true;
}

void Session::start() noexcept {
    ask(kWill, kOptBinary, local_[kSlotBinary]);
    ask(kDo, kOptBinary, remote_[kSlotBinary]);
    ask(kWill, kOptComPort, local_[kSlotComPort]);
}

// Option negotiation, kept simple and loop-free: an answer is given only when the option's state
// changes and was not asked for by us (a request of ours is answered by the server's reply).
void Session::on_verb(uint8_t verb, uint8_t option) noexcept {
    const bool remote_side = verb == kWill || verb == kWont;
    const bool enable = verb == kWill || verb == kDo;
    const int slot = slot_of(option);
    // The server acting as the COM-PORT client makes no sense: refused like any unknown option.
    const bool wanted = slot >= 0 && !(remote_side && slot == kSlotComPort);
    const uint8_t yes = remote_side ? kDo : kWill;
    const uint8_t no = remote_side ? kDont : kWont;
    if (!wanted) {
        // Echo included: the server must not send our own bytes back to us.
        if (enable) answer(no, option, (remote_side ? refused_remote_ : refused_local_)[option]);
        return;  // a WONT or DONT for something that is off needs no answer
    }
    Option& o = (remote_side ? remote_ : local_)[static_cast<size_t>(slot)];
    if (enable) {
        if (!o.enabled) {
            o.enabled = true;
            if (!o.pending) answer(yes, option, o.answers);
        }
    } else {
        if (o.enabled || o.pending) {
            const bool asked = o.pending;
            o.enabled = false;
            if (!asked) answer(no, option, o.answers);
        }
        if (!remote_side && slot == kSlotComPort) com_port_refused_ = true;
    }
    o.pending = false;
}

void Session::on_subnegotiation() noexcept {
    if (sb_overflow_ || sb_length_ < 2 || sb_[0] != kOptComPort) return;
    const uint8_t command = sb_[1];
    const std::span<const uint8_t> value(sb_.data() + 2, sb_length_ - 2);
    if (command == kServerReply + kSetBaudRate && value.size() == 4) {
        reported_baud_ = (static_cast<uint32_t>(value[0]) << 24) |
                         (static_cast<uint32_t>(value[1]) << 16) |
                         (static_cast<uint32_t>(value[2]) << 8) | value[3];
        ++baud_reports_;
    } else if (command == kServerReply + kPurgeData) {
        ++purge_reports_;
    }
    // Line and modem state notifications, flow-control suspend / resume (our frames are short),
    // signatures and everything else are not needed.
}

void Session::on_iac_command(uint8_t command) noexcept {
    state_ = State::Data;
    if (command >= kWill && command <= kDont) {
        verb_ = command;
        state_ = State::Verb;
    } else if (command == kSb) {
        sb_length_ = 0;
        sb_received_ = 0;
        sb_overflow_ = false;
        state_ = State::Sb;
    }
    // NOP, GA, DM, BRK, AYT, a stray SE, ...: nothing for us.
}

size_t Session::decode(std::span<uint8_t> bytes) noexcept {
    size_t out = 0;
    if (broken_) return 0;
    auto emit = [&](uint8_t b) {
        // Outside binary mode a CR travels as CR NUL.
        if (last_was_cr_ && b == 0 && !receiving_binary()) {
            last_was_cr_ = false;
            return;
        }
        last_was_cr_ = b == '\r';
        bytes[out++] = b;
    };
    auto sb_push = [&](uint8_t b) {
        if (++sb_received_ > kMaxSubnegotiationLength) broken_ = true;
        if (sb_length_ < sb_.size())
            sb_[sb_length_++] = b;
        else
            sb_overflow_ = true;
    };
    for (const uint8_t b : bytes) {
        if (broken_) break;  // the rest of the stream is not decoded
        switch (state_) {
            case State::Data:
                if (b == kIac)
                    state_ = State::Iac;
                else
                    emit(b);
                break;
            case State::Iac:
                if (b == kIac) {
                    emit(b);
                    state_ = State::Data;
                } else {
                    on_iac_command(b);
                }
                break;
            case State::Verb:
                on_verb(verb_, b);
                state_ = State::Data;
                break;
            case State::Sb:
                if (b == kIac)
                    state_ = State::SbIac;
                else
                    sb_push(b);
                break;
            case State::SbIac:
                if (b == kIac) {
                    sb_push(b);
                    state_ = State::Sb;
                } else if (b == kSe) {
                    on_subnegotiation();
                    state_ = State::Data;
                } else {
                    // A sub-negotiation that never ended: dropped, and this is a command.
                    on_iac_command(b);
                }
                break;
        }
    }
    return out;
}

size_t Session::encode(std::span<const uint8_t> data, std::span<uint8_t> out,
                       size_t& written) const noexcept {
    const bool cr_nul = !sending_binary();
    size_t taken = 0;
    written = 0;
    for (const uint8_t b : data) {
        const bool doubled = b == kIac || (b == '\r' && cr_nul);
        if (written + (doubled ? 2 : 1) > out.size()) break;
        out[written++] = b;
        if (doubled) out[written++] = b == kIac ? kIac : 0;
        ++taken;
    }
    return taken;
}

bool Session::queue_com_port(uint8_t command, std::span<const uint8_t> value) noexcept {
    std::array<uint8_t, 6 + 2 * 8> bytes{};
    if (value.size() > 8) return false;
    size_t n = 0;
    bytes[n++] = kIac;
    bytes[n++] = kSb;
    bytes[n++] = kOptComPort;
    bytes[n++] = command;
    for (const uint8_t b : value) {
        bytes[n++] = b;
        if (b == kIac) bytes[n++] = kIac;
    }
    bytes[n++] = kIac;
    bytes[n++] = kSe;
    return queue(std::span<const uint8_t>(bytes.data(), n));
}

bool Session::queue_baud_rate(uint32_t baud) noexcept {
    const uint8_t value[] = {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                             static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
    return queue_com_port(kSetBaudRate, value);
}

}  // namespace zkic::platform::telnet
