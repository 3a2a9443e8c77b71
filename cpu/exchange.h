// What the user-card and SAM functions share: the slot codes, the card-command frame, the one
// block exchange (with its single failure counter), the reset and the plain block pass-through.
//
// Card-command frame (commands 0x20 reset and 0x21 block exchange): 0xAA, command, 0x80 (a flag
// where other frames have the high length byte), 5 + n, slot code, 00 00 00 00, the n block
// bytes, BCC. The BCC covers bytes 0 to 8 (Bcc::Header), or every byte before it (Bcc::Whole: the
// first frame of sam_protocol and sam_slt_protocol); for a block whose LRC is right both are the
// same value, and a block with a wrong LRC reaches the reader with a wrong header BCC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "cpu/t1.h"

namespace zkic::cpu {

// Slot codes: 0x20 the user card, 0x21 to 0x25 SAM slots 1 to 5.
inline constexpr uint8_t kUserSlotCode = 0x20;
inline constexpr uint8_t kSam1SlotCode = 0x21;
// The slot code of slot number 0 to `last` (the low byte of `slot` counts), or nothing.
constexpr std::optional<uint8_t> slot_code(int32_t slot, uint8_t last) noexcept {
    const uint8_t number = static_cast<uint8_t>(slot);
    if (number > last) return std::nullopt;
    return static_cast<uint8_t>(kUserSlotCode + number);
}

enum Command : uint8_t {
    kReset = 0x20,
    kBlockExchange = 0x21,
    kSetCardRate = 0x22,
    kSamSelect = 0x23,
};

enum class Bcc { Header, Whole };

// The longest ATR (TS and 32 further bytes).
inline constexpr size_t kMaxAtr = 33;

// Attempts and failures each function allows.
inline constexpr int kResetAttempts = 4;     // cpu_reset
inline constexpr int kComresAttempts = 3;    // cpu_comres, sam_comres
inline constexpr int kExchangeFailures = 3;  // block_exchange, over all its blocks

// Resets the card in `slot` and copies its ATR (at most kMaxAtr bytes) to `atr`; the count goes
// to `atr_size`. Up to `attempts` tries, none after a success; a reply with more than kMaxAtr
// data bytes counts as a failed attempt (IC_ERR_LENGTH). Returns 0, or the last attempt's failure.
// The slot's T=1 link (cpu/link_table.h) starts afresh from the ATR, or is unknown after a
// failure.
int16_t reset_card(int32_t icdev, uint8_t slot, int attempts, uint8_t* atr,
                   size_t& atr_size) noexcept;

// The blocks of pass_block and block_exchange are the caller's: once one is sent, the slot's T=1
// link is unknown to the APDU layer.
//
// Sends the caller's block in a card-command frame (BCC over bytes 0 to 8) and copies the reply
// data, unexamined, to `out` (at most kMaxBlock bytes; more is IC_ERR_LENGTH). Up to three
// attempts. `block` must hold kMinRequestBlock to kMaxRequestBlock bytes, else IC_ERR_LENGTH
// with nothing sent (also for a null `out`).
int16_t pass_block(int32_t icdev, uint8_t slot, std::span<const uint8_t> block,
                   uint8_t* out) noexcept;

// The block exchange behind cpu_protocol, sam_protocol and sam_slt_protocol: the chain of
// cpu/t1.h, each block in a card-command frame to `slot` (the first one with `first_bcc`, every
// follow-up with Bcc::Header). A send or receive failure or a reply status counts one failure and
// sends the same frame again; the third failure of the whole call ends it with that failure's
// code. On success the answer (at most kMaxBlock bytes) is copied to `out` and its size stored in
// `out_size`; on failure `out` is left as it was. `block` must hold kMinRequestBlock to
// kMaxRequestBlock bytes, else IC_ERR_LENGTH with nothing sent (also for a null `out`).
int16_t block_exchange(int32_t icdev, uint8_t slot, Bcc first_bcc, std::span<const uint8_t> block,
                       uint8_t* out, size_t& out_size) noexcept;

// One card-command frame (BCC over bytes 0 to 8) with `block`, sent once, and its reply frame
// into `reply`, with no second attempt of any kind: the single block exchange of the APDU layer.
// The receive waits up to `waits` first-byte limits in a row while nothing at all arrives (a card
// that asked for more time); anything that arrives ends the wait. Returns 0 when a reply frame
// came (its status byte is reply[1], its data link::reply_data(reply)), or a transport code.
int16_t block_once(int32_t icdev, uint8_t slot, std::span<const uint8_t> block,
                   std::span<uint8_t> reply, int waits) noexcept;

// A block length argument as the block it describes: nothing when the length is outside
// kMinRequestBlock to kMaxRequestBlock or the pointer is null.
std::optional<std::span<const uint8_t>> request_block(int16_t n, const uint8_t* block) noexcept;

// One command to a slot that is an ordinary frame (0x22, 0x23): payload slot code, 00 00 00 00,
// `value`. One attempt.
int16_t slot_command(int32_t icdev, uint8_t command, uint8_t slot, uint8_t value) noexcept;

}  // namespace zkic::cpu
