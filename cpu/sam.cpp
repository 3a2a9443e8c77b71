// The SAM slots: contact power, reset, the selector byte, and the block exchanges of SAM slot 1
// and of any slot by number.
#include <cstddef>
#include <cstdint>

#include "cpu/exchange.h"
#include "reader/services.h"
#include "zkic.h"

namespace zkic::cpu {
namespace {

// sam_slt_reset and sam_slt_protocol take slot numbers 0 (the user card) to 5.
constexpr uint8_t kLastSamSlot = 5;

// A null `len` is refused before anything is sent. The card gets a single reset attempt, and `len`
// is set only on success, so the callers clear it first to leave 0 after a failure.
int16_t reset_with_length(int32_t icdev, uint8_t slot, int16_t* len, uint8_t* atr) noexcept {
    if (!len) return IC_ERR_LENGTH;
    size_t size = 0;
    if (int16_t s = reset_card(icdev, slot, 1, atr, size); s != 0) return s;
    *len = static_cast<int16_t>(size);
    return 0;
}

}  // namespace

// The frames are those of turn_on and turn_off: the reader switches the contacts the same way.
int16_t sam_power_on(int32_t icdev) noexcept {
    return reader::turn_on(icdev);
}

int16_t sam_power_down(int32_t icdev) noexcept {
    return reader::turn_off(icdev);
}

int16_t sam_reset(int32_t icdev, int16_t* len, uint8_t* atr) noexcept {
    if (len) *len = 0;
    return reset_with_length(icdev, kSam1SlotCode, len, atr);
}

int16_t sam_slt_reset(int32_t icdev, uint8_t slot, int16_t* len, uint8_t* atr) noexcept {
    // Cleared before the slot check, so that a refused slot number also leaves a length of 0.
    if (len) *len = 0;
    // Slot 0 gives code 0x20 and slot 5 gives 0x25; 6 and above give nothing.
    const auto code = slot_code(slot, kLastSamSlot);
    if (!code) return IC_ERR_SLOT;
    return reset_with_length(icdev, *code, len, atr);
}

// The selector goes out as the last payload byte without a range check, and the frame always names
// SAM slot 1.
int16_t sam_select(int32_t icdev, uint8_t selector) noexcept {
    return slot_command(icdev, kSamSelect, kSam1SlotCode, selector);
}

int16_t sam_protocol(int32_t icdev, int16_t n, const uint8_t* block, uint8_t* out) noexcept {
    const auto request = request_block(n, block);
    if (!request) return IC_ERR_LENGTH;
    // The size is not handed on: the caller finds the INF length in out[2], and the whole block is
    // 4 bytes longer.
    size_t size = 0;
    return block_exchange(icdev, kSam1SlotCode, Bcc::Whole, *request, out, size);
}

int16_t sam_slt_protocol(int32_t icdev, uint8_t slot, int16_t n, const uint8_t* block,
                         int16_t* out_len, uint8_t* out) noexcept {
    // The slot is checked before the block, so a call with both wrong returns IC_ERR_SLOT.
    const auto code = slot_code(slot, kLastSamSlot);
    if (!code) return IC_ERR_SLOT;
    const auto request = request_block(n, block);
    if (!request || !out_len) return IC_ERR_LENGTH;
    size_t size = 0;
    // block_exchange refuses a null `out`, so out[2] can be read after success. That byte is the
    // INF length, not the block size: a 6-byte answer reports 2. On failure `out_len` is not
    // written.
    if (int16_t s = block_exchange(icdev, *code, Bcc::Whole, *request, out, size); s != 0) return s;
    *out_len = out[2];
    return 0;
}

int16_t sam_comres(int32_t icdev, int16_t n, const uint8_t* block, uint8_t* out) noexcept {
    const auto request = request_block(n, block);
    if (!request) return IC_ERR_LENGTH;
    // No follow-up blocks are sent here: a 61xx or 6Cxx status reaches the caller in the raw
    // reply, and acting on it is the caller's part.
    return pass_block(icdev, kSam1SlotCode, *request, out);
}

}  // namespace zkic::cpu

// C entry points, declared and documented in include/zkic.h.
extern "C" {

// The qualified name is needed in these wrappers: a plain sam_power_on would mean this function
// itself and recurse without end.
int16_t sam_power_on(int32_t icdev) {
    return zkic::cpu::sam_power_on(icdev);
}

int16_t sam_power_down(int32_t icdev) {
    return zkic::cpu::sam_power_down(icdev);
}

int16_t sam_reset(int32_t icdev, int16_t* len, uint8_t* atr) {
    return zkic::cpu::sam_reset(icdev, len, atr);
}

int16_t sam_slt_reset(int32_t icdev, uint8_t slot, int16_t* len, uint8_t* atr) {
    return zkic::cpu::sam_slt_reset(icdev, slot, len, atr);
}

int16_t sam_select(int32_t icdev, uint8_t selector) {
    return zkic::cpu::sam_select(icdev, selector);
}

int16_t sam_protocol(int32_t icdev, int16_t len, const uint8_t* block, uint8_t* out) {
    return zkic::cpu::sam_protocol(icdev, len, block, out);
}

int16_t sam_slt_protocol(int32_t icdev, uint8_t slot, int16_t len, const uint8_t* block,
                         int16_t* out_len, uint8_t* out) {
    return zkic::cpu::sam_slt_protocol(icdev, slot, len, block, out_len, out);
}

int16_t sam_comres(int32_t icdev, int16_t len, const uint8_t* block, uint8_t* out) {
    return zkic::cpu::sam_comres(icdev, len, block, out);
}

}  // extern "C"
