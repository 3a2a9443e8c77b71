// The parallel-port reader, emulated at the register level: the reader core (emu/reader.h) behind
// the handshake of the parallel channel. It is an LptPort (platform/lpt_port.h), so a test
// installs an opener that hands it out (platform::lpt_install_opener()) and the library's real
// channel code drives it. Its times (LateReply, request_times) are read on the library's clock
// seam (platform/clock.h), the time base the library's waits use. There is no thread: the reader
// is a state machine that reacts to each register access, so every run is deterministic.
//
// Registers at base (default 0x378) + 0, 1, 2; other addresses read 0xFF and ignore writes.
//   status  bit 7: the handshake line; bits 3..6: the nibble being presented; bits 0..2 read 1.
//   data    reads the reply byte being presented while control bit 0x20 (input) is set and the
//           reader is presenting in byte mode; with bit 0x20 set otherwise it reads 0xFF (nothing
//           drives the lines); without it the last byte written.
// Handshake, as the reader sees it:
//   control 0x0D  ready to take a request byte: bit 7 high
//   control 0x0F  (after 0x0D) the data lines hold a request byte: it is taken, bit 7 low. A
//                 reply still pending is dropped: the host has given up on it.
//   control 0x26  nibble mode: present the next nibble (low nibble first) with bit 7 high;
//   control 0x24  acknowledge: bit 7 low, on to the next nibble. 0x24 while taking a request
//                 (the host's idle state after a time-out) drops the partial frame.
//   control 0x27  byte mode: present the next byte on the data lines with bit 7 high;
//   control 0x25  acknowledge: bit 7 low, on to the next byte.
// Asked in the other mode than its own, or with nothing to send, the reader keeps bit 7 low.
// Writing the same control value again changes nothing, so the host's repeated writes are
// harmless.
//
// Faults: the same FaultSet as the pty port (emu/faults.h), so every kind acts here too,
// including the register-level ones only a parallel reader has (Silent, DropRequestByte,
// DropReplyByte). Delays and the over-long reply's fillers are kept against the steady clock: a
// byte not yet due is presented by the first status read after it is (the reader has no thread).
// An Unplug fault, or unplug(), leaves the lines undriven (handshake line low, input data lines
// 0xFF) and the reader deaf until replug(); the reader keeps its memory and card.
//
// Reply mode: the high nibble of the reader's mode byte (0xF byte mode, anything else nibble
// mode), as it was when the request arrived: the reply to a mode change (set_reader_mode,
// set_baud 0/1) still goes out in the former mode, as the serial reader answers a rate change at
// the former rate. A reader made with byte_mode = false answers in nibble mode whatever its
// mode byte says.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "emu/faults.h"
#include "emu/frame_parser.h"
#include "emu/reader.h"
#include "platform/lpt_port.h"

namespace zkic::emu {

struct LptReaderConfig {
    uint16_t base = 0x378;
    bool byte_mode = true;  // false: a reader that can only answer in nibble mode
    ReaderConfig reader;    // the reader core's settings (its rate is not used here)
    // The reader's clock (delays, fillers, request times, the parser's stale gap); empty: the
    // library's clock seam, the time base the host side's waits use.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// The register faults as an earlier interface had them: one at a time, holding until cleared.
// LptReader::set_fault(LptFaultSetting) turns one into a Fault of the FaultSet.
enum class LptFault {
    None,
    Silent,           // Fault::Kind::Silent
    DropRequestByte,  // Fault::Kind::DropRequestByte of request byte `index`, every frame
    DropReplyByte,    // Fault::Kind::DropReplyByte of reply byte `index`, every reply
    LateReply,        // Fault::Kind::DelayFirst of `delay`, every reply
};

struct LptFaultSetting {
    LptFault kind = LptFault::None;
    size_t index = 0;
    std::chrono::milliseconds delay{0};  // LateReply
};

class LptReader final : public platform::LptPort {
  public:
    explicit LptReader(LptReaderConfig config = {});

    uint8_t in(uint16_t address) noexcept override;
    void out(uint16_t address, uint8_t value) noexcept override;
    std::string_view kind() const noexcept override { return "simulated"; }

    Reader& reader() { return reader_; }
    const Reader& reader() const { return reader_; }
    uint16_t base() const { return config_.base; }

    // Sets the reader's reply mode in its mode byte (keeps the low nibble).
    void set_byte_mode(bool on);

    // Faults (emu/faults.h); set_fault is false when the FaultSet refuses one.
    bool set_fault(Fault fault) { return faults_.add(fault); }
    void clear_faults() { faults_.clear(); }
    void clear_fault(Fault::Kind kind) { faults_.clear(kind); }
    const std::vector<Fault>& faults() const { return faults_.active(); }

    // The earlier one-fault interface: set_fault replaces the fault the previous
    // set_fault(LptFaultSetting) made (LptFault::None only withdraws it); clear_fault withdraws
    // it, with any other active fault of its kind. Faults of other kinds stay.
    void set_fault(LptFaultSetting fault);
    void clear_fault();

    // Answers every later request whose command byte is `command` (every request, when
    // std::nullopt) with reply status `status` and no data; the reader core never sees it.
    // A Fault::Kind::Refuse that holds until cleared.
    void refuse(std::optional<uint8_t> command, uint8_t status) {
        faults_.add({Fault::Kind::Refuse, status, -1, command});
    }

    // Pulls the reader off the port (as an Unplug fault does), and puts it back.
    void unplug();
    void replug();
    bool plugged() const { return plugged_; }

    // What the reader saw: every complete request frame (and when its last byte was taken), and
    // replies dropped unsent.
    const std::vector<std::vector<uint8_t>>& requests() const { return requests_; }
    const std::vector<std::chrono::steady_clock::time_point>& request_times() const {
        return request_times_;
    }
    unsigned dropped_replies() const { return dropped_replies_; }
    uint8_t control() const { return control_; }
    bool line() const { return line_; }

  private:
    using Clock = std::chrono::steady_clock;

    Clock::time_point now() const;
    void on_control(uint8_t value);
    void take_request_byte();
    void start_reply(ReplyPlan plan, bool byte_mode, uint8_t command);
    void present(bool byte_mode);
    void acknowledge(bool byte_mode);
    void next_byte();
    void drop_reply();
    void pull();
    bool replying() const { return reply_pos_ < reply_.size(); }

    LptReaderConfig config_;
    Reader reader_;
    FrameParser parser_;
    FaultSet faults_;
    Fault::Kind legacy_fault_ = Fault::Kind::None;  // what set_fault(LptFaultSetting) made
    bool plugged_ = true;

    uint8_t control_ = 0x24;
    uint8_t data_latch_ = 0xFF;
    bool line_ = false;           // status bit 7
    bool presenting_ = false;     // a nibble or byte is on the lines, bit 7 high
    bool request_bytes_ = false;  // bytes of a request frame taken since the last frame
    size_t request_index_ = 0;    // index of the next request byte within its frame

    std::vector<uint8_t> reply_;
    size_t reply_pos_ = 0;
    int nibble_half_ = 0;  // 0: low nibble next, 1: high nibble next
    bool reply_byte_mode_ = false;
    uint8_t reply_command_ = 0;  // the command byte of the request it answers
    // When the byte at reply_pos_ may be presented, and an ask waiting for that.
    Clock::time_point byte_ready_at_{};
    bool ask_waiting_ = false;
    std::chrono::milliseconds between_{0};  // DelayBetween
    size_t filler_from_ = SIZE_MAX;         // OverLong: where the fillers begin in reply_
    Clock::time_point filler_end_{};        // ... and when they stop
    std::optional<size_t> unplug_at_;       // Unplug: after this many reply bytes

    std::vector<std::vector<uint8_t>> requests_;
    std::vector<std::chrono::steady_clock::time_point> request_times_;
    unsigned dropped_replies_ = 0;
};

// A port that passes every access to another one and records it: the register sequence a
// transfer produced, for tests.
class RecordingPort final : public platform::LptPort {
  public:
    struct Access {
        bool write;
        uint16_t address;
        uint8_t value;
        bool operator==(const Access&) const = default;
    };

    explicit RecordingPort(platform::LptPort& inner) : inner_(inner) {}

    uint8_t in(uint16_t address) noexcept override;
    void out(uint16_t address, uint8_t value) noexcept override;
    std::string_view kind() const noexcept override { return inner_.kind(); }

    const std::vector<Access>& log() const { return log_; }
    void clear() { log_.clear(); }

  private:
    platform::LptPort& inner_;
    std::vector<Access> log_;
};

}  // namespace zkic::emu
