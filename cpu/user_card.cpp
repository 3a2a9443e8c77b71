// The user card's microprocessor-card functions: reset, the block exchange with 61xx / 6Cxx
// handling, the plain block pass-through, and the card rate.
#include <cstddef>
#include <cstdint>

#include "cpu/exchange.h"
#include "zkic.h"

namespace zkic::cpu {
namespace {

// set_card_baud takes slot numbers 0 to 3.
constexpr uint8_t kLastRateSlot = 3;

}  // namespace

int16_t cpu_reset(int32_t icdev, uint8_t* atr) noexcept {
    size_t size = 0;
    return reset_card(icdev, kUserSlotCode, kResetAttempts, atr, size);
}

int16_t cpu_protocol(int32_t icdev, int16_t n, const uint8_t* block, uint8_t* out) noexcept {
    const auto request = request_block(n, block);
    if (!request) return IC_ERR_LENGTH;
    size_t size = 0;
    return block_exchange(icdev, kUserSlotCode, Bcc::Header, *request, out, size);
}

int16_t cpu_comres(int32_t icdev, int16_t n, const uint8_t* block, uint8_t* out) noexcept {
    const auto request = request_block(n, block);
    if (!request) return IC_ERR_LENGTH;
    return pass_block(icdev, kUserSlotCode, *request, out);
}

int16_t set_card_baud(int32_t icdev, uint8_t slot, uint8_t rate) noexcept {
    const auto code = slot_code(slot, kLastRateSlot);
    if (!code) return IC_ERR_SLOT;
    return slot_command(icdev, kSetCardRate, *code, rate);
}

}  // namespace zkic::cpu

// C entry points, declared and documented in include/zkic.h.
extern "C" {

int16_t cpu_reset(int32_t icdev, uint8_t* atr) {
    return zkic::cpu::cpu_reset(icdev, atr);
}

int16_t cpu_protocol(int32_t icdev, int16_t len, const uint8_t* block, uint8_t* out) {
    return zkic::cpu::cpu_protocol(icdev, len, block, out);
}

int16_t cpu_comres(int32_t icdev, int16_t len, const uint8_t* block, uint8_t* out) {
    return zkic::cpu::cpu_comres(icdev, len, block, out);
}

int16_t set_card_baud(int32_t icdev, uint8_t slot, uint8_t rate) {
    return zkic::cpu::set_card_baud(icdev, slot, rate);
}

}  // extern "C"
