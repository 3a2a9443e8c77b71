// What every memory-card family shares: the request layout, one exchange helper, one transfer
// helper that cuts long reads, writes and erases into pieces, and the bit counter.
//
// A memory-card request payload is: card-type byte, 0x00 (the crypto-memory cards: an area
// byte), zone byte, address (high, low), then a count (reads, erases) or the data (writes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "zkic.h"

namespace zkic::cards {

// Pieces of a long transfer carry at most this many data bytes.
inline constexpr size_t kPieceBytes = 144;

// Common memory-card command bytes.
enum Command : uint8_t {
    kWrite = 0x60,
    kRead = 0x61,
    kEraseRead = 0x76,
};

// Where a command goes: family type byte, zone byte, the mask applied to the address that goes
// into the frame (0xFF for cards addressed by one byte, whose pieces wrap at 256), and the byte
// after the type byte (0x00; the AT88SC1608 names its memory area there).
struct Target {
    uint8_t type;
    uint8_t zone = 0;
    uint16_t address_mask = 0xFFFF;
    uint8_t area = 0x00;
};

// The argument check of a memory-card transfer: an address outside 0 to `last_address` is
// IC_ERR_ADDRESS, a length below 1 or past `end` - address IC_ERR_LENGTH; 0 when both fit.
constexpr int16_t check_range(int32_t addr, int32_t len, int32_t last_address,
                              int32_t end) noexcept {
    if (addr < 0 || addr > last_address) return IC_ERR_ADDRESS;
    if (len < 1 || len > end - addr) return IC_ERR_LENGTH;
    return 0;
}
// The same for a card whose addresses run from 0 to `size` - 1.
constexpr int16_t check_range(int32_t addr, int32_t len, int32_t size) noexcept {
    return check_range(addr, len, size - 1, size);
}

// One memory-card command: the payload is the target's header with `address`, then `tail`.
// On success exactly reply_data.size() reply data bytes are copied to `reply_data`; a reply with
// another data count fails with IC_ERR_LENGTH (nothing is copied then). Returns 0, a transport
// code or -s.
int16_t card_command(int32_t icdev, uint8_t command, const Target& target, uint32_t address,
                     std::span<const uint8_t> tail, std::span<uint8_t> reply_data = {}) noexcept;

// The same command for the rare caller that interprets the reply status itself: returns 0 with
// the reply status byte in `status` (reply data are not copied), or a transport code.
int16_t card_command_status(int32_t icdev, uint8_t command, const Target& target, uint32_t address,
                            std::span<const uint8_t> tail, uint8_t& status) noexcept;

// A read command (count in the tail, 16 bits high byte first) whose reply carries
// `reply_per_byte` bytes per card byte.
int16_t read_command(int32_t icdev, uint8_t command, const Target& target, uint32_t address,
                     size_t count, std::span<uint8_t> out, size_t reply_per_byte = 1) noexcept;

// A long read cut into pieces of at most `piece` card bytes; piece k starts at address + piece*k
// and its reply goes to out + piece*k*reply_per_byte. The first failure ends it; pieces already
// read stay in `out`.
int16_t read_pieces(int32_t icdev, uint8_t command, const Target& target, uint32_t address,
                    size_t length, uint8_t* out, size_t piece = kPieceBytes,
                    size_t reply_per_byte = 1) noexcept;

// A long write cut into pieces of at most 144 bytes, sent in order; the first failure ends it and
// the pieces already written stay written.
int16_t write_pieces(int32_t icdev, uint8_t command, const Target& target, uint32_t address,
                     const uint8_t* data, size_t length) noexcept;

// A long erase (a read-shaped command with a count, whose reply carries no data) in pieces.
int16_t erase_pieces(int32_t icdev, uint8_t command, const Target& target, uint32_t address,
                     size_t length) noexcept;

// The number of 1 bits of `bytes` within `mask` (the counters of the security codes).
int16_t count_ones(std::span<const uint8_t> bytes, uint8_t mask = 0xFF) noexcept;

}  // namespace zkic::cards
