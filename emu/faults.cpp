/*
 * Holds the active faults and applies them to requests and replies. The operations that use a
 * fault up go through take(), which picks the first match, counts one use down and returns a
 * pointer into the vector. Spent entries stay there until drop_used_up() erases them, so a caller
 * must finish reading the fault before that call. plan() runs the reply through the kinds in a
 * fixed order, since later steps depend on the frame the earlier ones left.
 */
#include "emu/faults.h"

#include <algorithm>

#include "emu/frame_parser.h"
#include "emu/reader.h"

namespace zkic::emu {

namespace {

constexpr size_t kReplyHeader = 4;  // start, status, length high, length low

uint8_t xor_of(std::span<const uint8_t> bytes) {
    uint8_t x = 0;
    for (uint8_t b : bytes)
        x ^= b;
    return x;
}

// Whether `word` spells the CamelCase `name` in any letter case, with or without one hyphen
// before each of its inner words: "NoReply", "noreply", "no-reply" and "NO-REPLY" all do.
bool spells(std::string_view word, std::string_view name) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    size_t at = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        const bool word_start = i > 0 && name[i] >= 'A' && name[i] <= 'Z';
        // The hyphen is optional and skipped once: for "no-reply" against "NoReply" it is passed
        // when i reaches the 'R'. A second hyphen, or one elsewhere, fails the comparison below.
        if (word_start && at < word.size() && word[at] == '-') ++at;
        if (at == word.size() || lower(word[at]) != lower(name[i])) return false;
        ++at;
    }
    return at == word.size();
}

}  // namespace

const FaultKindInfo* fault_kind_info(Fault::Kind kind) {
    for (const FaultKindInfo& row : kFaultKinds)
        if (row.kind == kind) return &row;
    return nullptr;
}

const FaultKindInfo* fault_kind_named(std::string_view name) {
    for (const FaultKindInfo& row : kFaultKinds)
        if (spells(name, row.name)) return &row;
    return nullptr;
}

std::string fault_kind_usage(const FaultKindInfo& row) {
    std::string text(row.name);
    if (row.value == FaultValue::Required) text += " " + std::string(row.unit);
    if (row.value == FaultValue::Optional) text += " [" + std::string(row.unit) + "]";
    return text;
}

bool FaultSet::add(const Fault& fault) {
    // A negative count is accepted and means no limit.
    if (fault.kind == Fault::Kind::None || fault.count == 0 || faults_.size() >= kMaxFaults)
        return false;
    faults_.push_back(fault);
    return true;
}

void FaultSet::clear(Fault::Kind kind) {
    std::erase_if(faults_, [kind](const Fault& f) { return f.kind == kind; });
}

const Fault* FaultSet::take(Fault::Kind kind, std::optional<uint8_t> command,
                            std::optional<uint32_t> value) {
    for (Fault& fault : faults_) {
        if (fault.kind != kind || fault.count == 0) continue;
        if (command && fault.command && *fault.command != *command) continue;
        if (value && fault.value != *value) continue;
        // Negative counts are left alone, so such a fault keeps matching until it is cleared.
        if (fault.count > 0) --fault.count;
        return &fault;
    }
    return nullptr;
}

void FaultSet::drop_used_up() {
    std::erase_if(faults_, [](const Fault& f) { return f.count == 0; });
}

std::optional<std::vector<uint8_t>> FaultSet::refusal(uint8_t command) {
    const Fault* fault = take(Fault::Kind::Refuse, command);
    if (!fault) return std::nullopt;
    // Built before drop_used_up(), which may erase the entry `fault` points to.
    std::vector<uint8_t> reply = make_reply(static_cast<uint8_t>(fault->value), {});
    drop_used_up();
    return reply;
}

ReplyPlan FaultSet::plan(std::vector<uint8_t> reply, uint8_t command) {
    using Kind = Fault::Kind;
    ReplyPlan plan;
    // Every reply frame has a header and a BCC; anything else passes unchanged.
    if (reply.size() < kReplyHeader + 1) {
        plan.bytes = std::move(reply);
        return plan;
    }
    const Fault* fault = nullptr;
    bool overlong = false;
    size_t announced = 0;
    if ((fault = take(Kind::ForceStatus, command))) {
        reply[1] = static_cast<uint8_t>(fault->value);
        // The BCC covers everything before it, so the changed frame still checks out. This has to
        // precede OverLong, which drops the BCC.
        reply.back() = xor_of(std::span(reply).first(reply.size() - 1));
    }
    if ((fault = take(Kind::OverLong, command))) {
        announced = std::min<uint32_t>(fault->value, 0xFFFF);
        // Just the header is left, with the status kept: a value of 300 gives length bytes 0x01
        // and 0x2C. The data and BCC are replaced by the filler counted in `trickle`.
        reply = {kReplyStart, reply[1], static_cast<uint8_t>(announced >> 8),
                 static_cast<uint8_t>(announced)};
        overlong = true;
    }
    if ((fault = take(Kind::WrongStart, command))) {
        const uint8_t start = static_cast<uint8_t>(fault->value);
        // 0x55 would leave the frame unchanged, so it is swapped for a start byte that is really
        // wrong.
        reply[0] = start == 0 || start == kReplyStart ? 0xA5 : start;
    }
    // take() stands first so that the fault is used up even for an overlong reply, whose last byte
    // is a length byte and not a BCC.
    if ((fault = take(Kind::FlipBcc, command)) && !overlong) {
        const uint8_t mask = static_cast<uint8_t>(fault->value);
        reply.back() ^= mask == 0 ? 0x01 : mask;
    }
    if ((fault = take(Kind::CutAfter, command))) {
        if (fault->value < reply.size()) reply.resize(fault->value);
        // A cut ends the reply, so no filler follows, even when the cut lies beyond the four
        // header bytes.
        overlong = false;
    }
    if ((fault = take(Kind::DelayFirst, command)))
        plan.first_delay = std::chrono::milliseconds(fault->value);
    if ((fault = take(Kind::DelayBetween, command)))
        plan.between = std::chrono::milliseconds(fault->value);
    if ((fault = take(Kind::Unplug, command))) {
        // Clamped to the length after any cut: with CutAfter 3 and Unplug 10 the port is unplugged
        // after 3 bytes.
        plan.unplug_after = std::min<size_t>(fault->value, reply.size());
        overlong = false;
    }
    if (take(Kind::NoReply, command)) plan.send = false;
    drop_used_up();
    // The extra one stands for the BCC: an announced 300 allows 301 filler bytes.
    plan.trickle = overlong ? announced + 1 : 0;
    plan.bytes = std::move(reply);
    return plan;
}

bool FaultSet::silent() const {
    // Looks without take(), so asking does not use the fault up.
    return std::any_of(faults_.begin(), faults_.end(),
                       [](const Fault& f) { return f.kind == Fault::Kind::Silent; });
}

bool FaultSet::drop_request_byte(size_t index) {
    // Without this check the cast below would wrap, and index 4294967296 would match a fault set
    // for byte 0.
    if (index > UINT32_MAX) return false;
    const bool taken =
        take(Fault::Kind::DropRequestByte, std::nullopt, static_cast<uint32_t>(index)) != nullptr;
    drop_used_up();
    return taken;
}

bool FaultSet::drop_reply_byte(size_t index, uint8_t command) {
    if (index > UINT32_MAX) return false;
    // Reduced to a bool at once, because the pointer may dangle after drop_used_up().
    const bool taken =
        take(Fault::Kind::DropReplyByte, command, static_cast<uint32_t>(index)) != nullptr;
    drop_used_up();
    return taken;
}

}  // namespace zkic::emu
