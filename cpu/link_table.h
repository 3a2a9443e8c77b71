// The T=1 link state of every handle and slot that the APDU layer talks to (cpu/t1_link.h): the
// sequence numbers, the IFSC, whether S(IFS) is done. Kept in a fixed table behind a lock (one
// handle is used by one thread at a time, but handles of several threads share the table).
//
// A reset through the library (cpu_reset, sam_reset, sam_slt_reset) starts a slot's link afresh
// from the ATR; a block that the caller builds itself (cpu_protocol, cpu_comres, sam_protocol,
// sam_slt_protocol, sam_comres) moves the card's sequence numbers where the table cannot follow,
// so the slot's link is then unknown, and the next APDU starts with S(RESYNCH). A handle and slot
// the table does not hold is unknown as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cpu/t1_link.h"

namespace zkic::cpu {

// Handles and slots held at once; the one used longest ago makes room for a new one.
inline constexpr size_t kMaxLinks = 64;

t1::LinkState load_link(int32_t icdev, uint8_t slot_code) noexcept;
void store_link(int32_t icdev, uint8_t slot_code, const t1::LinkState& state) noexcept;

// The card in the slot answered a reset with `atr`.
void link_after_reset(int32_t icdev, uint8_t slot_code, std::span<const uint8_t> atr) noexcept;
// The slot's link is no longer known (a failed reset, or blocks the library did not number).
void forget_link(int32_t icdev, uint8_t slot_code) noexcept;

}  // namespace zkic::cpu
