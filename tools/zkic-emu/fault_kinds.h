// The fault kinds zkic-emu's control channel switches on and off, by name.
#pragma once

#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "emu/pty_port.h"

namespace zkic::emu_tool {

using emu::Fault;

// A fault kind as the control channel names it: `value` says whether it takes a VALUE (what it
// means: `unit`), `max` bounds it.
struct FaultKind {
    const char* name;
    Fault::Kind kind;
    enum class Value { None, Optional, Required } value;
    const char* unit;
    uint32_t max;
};

inline constexpr uint32_t kMaxFaultDelayMs = 60000;

inline constexpr FaultKind kFaultKinds[] = {
    {"NoReply", Fault::Kind::NoReply, FaultKind::Value::None, "", 0},
    {"CutAfter", Fault::Kind::CutAfter, FaultKind::Value::Required, "BYTES", 65535},
    {"WrongStart", Fault::Kind::WrongStart, FaultKind::Value::Optional, "BYTE", 255},
    {"FlipBcc", Fault::Kind::FlipBcc, FaultKind::Value::Optional, "MASK", 255},
    {"DelayFirst", Fault::Kind::DelayFirst, FaultKind::Value::Required, "MS", kMaxFaultDelayMs},
    {"DelayBetween", Fault::Kind::DelayBetween, FaultKind::Value::Required, "MS", kMaxFaultDelayMs},
    {"OverLong", Fault::Kind::OverLong, FaultKind::Value::Required, "LENGTH", 65535},
    {"ForceStatus", Fault::Kind::ForceStatus, FaultKind::Value::Required, "STATUS", 255},
    {"Unplug", Fault::Kind::Unplug, FaultKind::Value::Optional, "BYTES", 65535},
};

inline const FaultKind* find_fault_kind(std::string_view name) {
    for (const FaultKind& row : kFaultKinds)
        if (name.size() == std::strlen(row.name) &&
            ::strncasecmp(name.data(), row.name, name.size()) == 0)
            return &row;
    return nullptr;
}

inline const char* fault_name(Fault::Kind kind) {
    for (const FaultKind& row : kFaultKinds)
        if (row.kind == kind) return row.name;
    return "?";
}

// "NoReply, CutAfter BYTES, WrongStart [BYTE], ...", for the help.
inline std::string fault_kinds_help() {
    std::string text;
    for (const FaultKind& row : kFaultKinds) {
        text += text.empty() ? "" : ", ";
        text += row.name;
        if (row.value == FaultKind::Value::Required) text += std::string(" ") + row.unit;
        if (row.value == FaultKind::Value::Optional) text += std::string(" [") + row.unit + "]";
    }
    return text;
}

}  // namespace zkic::emu_tool
