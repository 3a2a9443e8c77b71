// Faults of the emulated reader: the one list of fault kinds, and the one place that applies them
// (FaultSet), between the reader core and its transports. The pty port (emu/pty_port.h) and the
// parallel reader (emu/lpt_reader.h) each hand every request and every reply through their
// FaultSet, so a fault does the same on both, as far as the transport has it.
//
//   kind             value   pty  parallel  effect
//   NoReply          -       yes  yes       the reply is not sent
//   CutAfter         k       yes  yes       only the first k bytes of the reply are sent
//   WrongStart       byte    yes  yes       byte 0 becomes `value` (0 or 0x55: 0xA5)
//   FlipBcc          mask    yes  yes       the BCC is XORed with `value` (0: 0x01)
//   DelayFirst       ms      yes  yes       a pause before the first byte (parallel: before the
//                                           first handshake step of the reply)
//   DelayBetween     ms      yes  yes       a pause between bytes (parallel: after each byte)
//   OverLong         length  yes  yes       the header announces `value` data bytes (up to
//                                           65535); filler bytes 0x00 then follow one per
//                                           kTrickleInterval until the next request, the
//                                           announced length plus BCC, or kTrickleBound
//   ForceStatus      status  yes  yes       the status byte becomes `value` (the BCC is made
//                                           right again); the reader core did the request
//   Unplug           k       yes  yes       after k bytes of the reply (at most its length) the
//                                           port is unplugged: the pty hangs up, the parallel
//                                           reader stops driving its lines, until replug()
//   Refuse           status  yes  yes       the reader core never sees the request; the reply is
//                                           status `value` with no data
//   Silent           -       no   yes       register level: the handshake line never rises, no
//                                           request byte is taken, nothing is answered
//   DropRequestByte  index   no   yes       register level: request byte `index` of a frame is
//                                           taken but its handshake never completes
//   DropReplyByte    index   no   yes       register level: reply byte `index` is withheld
//                                           (nibble mode never presents its high nibble, byte
//                                           mode keeps the line high after the acknowledge)
//
// `count` is how many times a fault acts (replies it changes, requests it refuses, bytes it
// drops); -1: until it is cleared. Silent acts while it is set, whatever its count. `command`
// restricts a fault to requests with that command byte (Silent and DropRequestByte act before
// the command byte is known and ignore it). Several faults may be active at once; a reply is
// changed in this order: ForceStatus, OverLong, WrongStart, FlipBcc, CutAfter, then the timing
// faults DelayFirst and DelayBetween, Unplug, NoReply. Each active kind is used up by a reply
// even when a later one (NoReply) suppresses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zkic::emu {

struct Fault {
    enum class Kind {
        None,
        NoReply,
        CutAfter,
        WrongStart,
        FlipBcc,
        DelayFirst,
        DelayBetween,
        OverLong,
        ForceStatus,
        Unplug,
        Refuse,
        Silent,
        DropRequestByte,
        DropReplyByte,
    };
    Kind kind = Kind::None;
    uint32_t value = 0;
    int count = 1;
    std::optional<uint8_t> command = std::nullopt;
};

// The fault kinds by name, for control channels and help texts. The name is the kind's own
// ("NoReply"); fault_kind_named() also takes it in any letter case and with hyphens between its
// words ("no-reply"). `value` says whether a control channel needs a VALUE, may take one (it is
// 0 otherwise) or takes none; `unit` is what the value is, as a help text shows it, and `max` the
// largest value a control channel accepts.
enum class FaultValue { None, Optional, Required };

struct FaultKindInfo {
    Fault::Kind kind;
    std::string_view name;
    FaultValue value;
    std::string_view unit;  // "" when the kind takes no value
    uint32_t max;
    bool on_pty;
    bool on_parallel;
};

inline constexpr uint32_t kMaxFaultDelayMs = 60000;
// Beyond any frame, whose length field is 16 bits.
inline constexpr uint32_t kMaxFaultBytes = 65535;

inline constexpr FaultKindInfo kFaultKinds[] = {
    {Fault::Kind::NoReply, "NoReply", FaultValue::None, "", 0, true, true},
    {Fault::Kind::CutAfter, "CutAfter", FaultValue::Required, "BYTES", kMaxFaultBytes, true, true},
    {Fault::Kind::WrongStart, "WrongStart", FaultValue::Optional, "BYTE", 255, true, true},
    {Fault::Kind::FlipBcc, "FlipBcc", FaultValue::Optional, "MASK", 255, true, true},
    {Fault::Kind::DelayFirst, "DelayFirst", FaultValue::Required, "MS", kMaxFaultDelayMs, true,
     true},
    {Fault::Kind::DelayBetween, "DelayBetween", FaultValue::Required, "MS", kMaxFaultDelayMs, true,
     true},
    {Fault::Kind::OverLong, "OverLong", FaultValue::Required, "LENGTH", kMaxFaultBytes, true, true},
    {Fault::Kind::ForceStatus, "ForceStatus", FaultValue::Required, "STATUS", 255, true, true},
    {Fault::Kind::Unplug, "Unplug", FaultValue::Optional, "BYTES", kMaxFaultBytes, true, true},
    {Fault::Kind::Refuse, "Refuse", FaultValue::Required, "STATUS", 255, true, true},
    {Fault::Kind::Silent, "Silent", FaultValue::None, "", 0, false, true},
    {Fault::Kind::DropRequestByte, "DropRequestByte", FaultValue::Required, "INDEX", kMaxFaultBytes,
     false, true},
    {Fault::Kind::DropReplyByte, "DropReplyByte", FaultValue::Required, "INDEX", kMaxFaultBytes,
     false, true},
};

// The row of a kind, or of a name; nullptr when there is none (Kind::None has none).
const FaultKindInfo* fault_kind_info(Fault::Kind kind);
const FaultKindInfo* fault_kind_named(std::string_view name);
// The kind as a help text shows it: "NoReply", "CutAfter BYTES", "WrongStart [BYTE]".
std::string fault_kind_usage(const FaultKindInfo& row);

inline constexpr std::chrono::milliseconds kTrickleInterval{20};
inline constexpr std::chrono::seconds kTrickleBound{30};

// A reply as the transport is to send it.
struct ReplyPlan {
    bool send = true;            // false: NoReply
    std::vector<uint8_t> bytes;  // the reply frame with the byte faults applied
    std::chrono::milliseconds first_delay{0};
    std::chrono::milliseconds between{0};
    std::optional<size_t> unplug_after;  // unplug once this many bytes are sent (<= bytes.size())
    size_t trickle = 0;                  // OverLong: filler bytes that may follow the bytes
};

// Not thread-safe: the transport keeps it under its own lock.
class FaultSet {
  public:
    static constexpr size_t kMaxFaults = 64;

    // False (and nothing added) for Kind::None, a count of 0, or kMaxFaults active already.
    bool add(const Fault& fault);
    void clear() { faults_.clear(); }
    void clear(Fault::Kind kind);
    const std::vector<Fault>& active() const { return faults_; }

    // Before the reader core: the reply of a Refuse fault for a request with this command byte.
    std::optional<std::vector<uint8_t>> refusal(uint8_t command);
    // After it: the reply frame `reply` to a request with this command byte, changed.
    ReplyPlan plan(std::vector<uint8_t> reply, uint8_t command);

    // Register level, for the parallel reader.
    bool silent() const;
    bool drop_request_byte(size_t index);
    bool drop_reply_byte(size_t index, uint8_t command);

  private:
    // The first active fault of `kind` that applies, with one use taken; nullptr when none. A
    // `command` of std::nullopt does not look at the faults' command filters; a `value` given
    // must equal the fault's.
    const Fault* take(Fault::Kind kind, std::optional<uint8_t> command,
                      std::optional<uint32_t> value = std::nullopt);
    void drop_used_up();

    std::vector<Fault> faults_;
};

}  // namespace zkic::emu
