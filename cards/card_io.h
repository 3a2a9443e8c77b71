// What every memory-card family shares: the request layout, one exchange helper, one transfer
// helper that cuts long reads, writes and erases into pieces, and the bit counter.
//
// A memory-card request payload is: card-type byte, 0x00 (the crypto-memory cards: an area
// byte), zone byte, address (high, low), then a count (reads, erases) or the data (writes).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "link/transport.h"
#include "zkic.h"

namespace zkic::cards {

// Pieces of a long transfer carry at most this many data bytes.
inline constexpr size_t kPieceBytes = 144;
// Replies of memory-card commands: at most two bytes per card byte of one piece. A reply that
// announces more data ends its receive with IC_ERR_LENGTH.
inline constexpr size_t kMaxReplyData = 2 * kPieceBytes;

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
// The same for a chip that answers a transfer running past its end, from an address inside it,
// with IC_ERR_ADDRESS where `overrun_is_address` (some EEPROM sizes do, in one direction).
constexpr int16_t check_range_overrun(int32_t addr, int32_t len, int32_t size,
                                      bool overrun_is_address) noexcept {
    const int16_t s = check_range(addr, len, size);
    if (s == IC_ERR_LENGTH && overrun_is_address && len >= 1) return IC_ERR_ADDRESS;
    return s;
}

// The target of a chip addressed by one or two bytes: a one-byte address goes into the low
// address byte, so the pieces of a long transfer wrap at 256 there, as the chip's own address does.
constexpr Target byte_addressed_target(uint8_t type, bool two_byte_address) noexcept {
    return Target{type, 0, two_byte_address ? uint16_t{0xFFFF} : uint16_t{0x00FF}};
}

// One memory-card command: the payload is the target's header with `address`, then `tail`.
// On success exactly reply_data.size() reply data bytes are copied to `reply_data`; a reply with
// another data count fails with IC_ERR_LENGTH (nothing is copied then). Returns 0, a transport
// code or -s. `kind` is the receive (Receive::Long for the commands a reader needs long for).
int16_t card_command(int32_t icdev, uint8_t command, const Target& target, uint32_t address,
                     std::span<const uint8_t> tail, std::span<uint8_t> reply_data = {},
                     link::Receive kind = link::Receive::Standard) noexcept;

// The same command for the rare caller that interprets the reply status itself: returns 0 with
// the reply status byte in `status` (reply data are not copied), or a transport code.
int16_t card_command_status(int32_t icdev, uint8_t command, const Target& target, uint32_t address,
                            std::span<const uint8_t> tail, uint8_t& status) noexcept;

// A read command (count in the tail, 16 bits high byte first) whose reply carries
// `reply_per_byte` bytes per card byte.
int16_t read_command(int32_t icdev, uint8_t command, const Target& target, uint32_t address,
                     size_t count, std::span<uint8_t> out, size_t reply_per_byte = 1) noexcept;

// A read command whose reply may carry more data than the caller takes: an answer to reset, whose
// length is the card's. At least out.size() data bytes must come, of which the first out.size()
// are copied; fewer is IC_ERR_LENGTH (nothing is copied then).
int16_t read_command_leading(int32_t icdev, uint8_t command, const Target& target, uint32_t address,
                             size_t count, std::span<uint8_t> out) noexcept;

// A long read cut into pieces of at most `piece` card bytes; piece k starts at address + piece*k
// and its reply goes to out + piece*k*reply_per_byte. The first failure ends it; pieces already
// read stay in `out`.
int16_t read_pieces(int32_t icdev, uint8_t command, const Target& target, uint32_t address,
                    size_t length, uint8_t* out, size_t piece = kPieceBytes,
                    size_t reply_per_byte = 1) noexcept;

// A long write cut into pieces of at most 144 bytes, sent in order; the first failure ends it and
// the pieces already written stay written. Each piece's reply is received with `kind`.
int16_t write_pieces(int32_t icdev, uint8_t command, const Target& target, uint32_t address,
                     const uint8_t* data, size_t length,
                     link::Receive kind = link::Receive::Standard) noexcept;

// A long erase (a read-shaped command with a count, whose reply carries no data) in pieces.
int16_t erase_pieces(int32_t icdev, uint8_t command, const Target& target, uint32_t address,
                     size_t length, link::Receive kind = link::Receive::Standard) noexcept;

// The number of 1 bits of `bytes` within `mask` (the counters of the security codes).
int16_t count_ones(std::span<const uint8_t> bytes, uint8_t mask = 0xFF) noexcept;

// ---- Cards addressed by page and offset (the flash cards) ----

// A card of `pages` pages of `page_bytes` bytes; a transfer may run on across page ends.
struct PagedCard {
    int32_t pages;
    int32_t page_bytes;
    constexpr int64_t size() const { return int64_t{pages} * page_bytes; }
};

// The argument check of a paged transfer: a length below 1 is IC_ERR_LENGTH, then a page
// outside 0 to pages - 1 (a negative page included) or an offset outside the page
// IC_ERR_ADDRESS, then a length running past the card's end IC_ERR_LENGTH.
constexpr bool paged_address_ok(const PagedCard& card, int32_t page, int32_t offset) noexcept {
    return page >= 0 && page < card.pages && offset >= 0 && offset < card.page_bytes;
}
constexpr int16_t check_paged(const PagedCard& card, int32_t page, int32_t offset,
                              int64_t length) noexcept {
    if (length < 1) return IC_ERR_LENGTH;
    if (!paged_address_ok(card, page, offset)) return IC_ERR_ADDRESS;
    const int64_t room = card.size() - int64_t{page} * card.page_bytes - offset;
    return length > room ? IC_ERR_LENGTH : 0;
}

// Cuts a checked transfer of `length` bytes from (page, offset) into segments that end at the
// latest at a page end and carry at most `cap` bytes, and runs one(page, offset, done, n) for
// each in order (`done`: the bytes before the segment). The first non-zero status ends it;
// segments already done stay done.
template <class OneSegment>
int16_t for_each_segment(const PagedCard& card, int32_t page, int32_t offset, int64_t length,
                         int32_t cap, OneSegment&& one) noexcept {
    if (cap < 1) return IC_ERR_LENGTH;
    for (int64_t done = 0; done < length;) {
        const int32_t n = static_cast<int32_t>(
            std::min<int64_t>({length - done, int64_t{card.page_bytes} - offset, int64_t{cap}}));
        if (int16_t s = one(page, offset, static_cast<size_t>(done), n); s != 0) return s;
        done += n;
        offset += n;
        if (offset == card.page_bytes) {
            offset = 0;
            ++page;
        }
    }
    return 0;
}

// ---- Exchanges that are tried again ----

// What one try of a command gave: a transport code (IC_ERR_TIMEOUT, IC_ERR_BCC, ...; also
// IC_ERR_LENGTH for a reply with another data count than asked), or 0 and the reply status.
struct Try {
    int16_t transport = 0;
    uint8_t status = 0;
};

// The reader's status for "busy, ask again", which the flash-card writes retry.
inline constexpr uint8_t kStatusBusy = 0x94;

// When a command is tried again. A transport failure is tried again until `transport_tries`
// tries have failed so; a reply status that is retried (`retried_status`, or every non-zero one
// when it is empty) until `status_tries` have; with `one_count` both kinds of failure use up the
// same `transport_tries`. Every other reply status ends the command at once. Each try again
// comes after a pause of `pause_ms` (none for 0).
struct RetryRule {
    int transport_tries;
    int status_tries;
    std::optional<uint8_t> retried_status;
    bool one_count;
    int pause_ms;
};

// Runs `one_try` (returning a Try) under `rule`. Returns 0 after a try with status 0; the last
// failure's transport code, or -s for its reply status s, once the rule gives up.
template <class OneTry>
int16_t with_retries(const RetryRule& rule, OneTry&& one_try) noexcept {
    int transport_failures = 0;
    int status_failures = 0;
    for (;;) {
        const Try t = one_try();
        if (t.transport == 0 && t.status == 0) return 0;
        const int16_t result =
            t.transport != 0 ? t.transport : static_cast<int16_t>(-static_cast<int16_t>(t.status));
        int tries_left = 0;
        if (t.transport != 0 || rule.one_count) {
            tries_left = rule.transport_tries - ++transport_failures;
        } else if (!rule.retried_status || *rule.retried_status == t.status) {
            tries_left = rule.status_tries - ++status_failures;
        }
        if (tries_left <= 0) return result;
        if (rule.pause_ms > 0) link::delay_ms(rule.pause_ms);
    }
}

// One exchange as a Try: send_frame, the receive of `kind` into `reply`, and the reply status.
Try try_exchange(int32_t icdev, std::span<const uint8_t> request, std::span<uint8_t> reply,
                 link::Receive kind = link::Receive::Standard) noexcept;

// The same for a read: a reply with status 0 must carry exactly out.size() data bytes, which are
// copied to `out`; a reply with another count is a failed try with IC_ERR_LENGTH (nothing is
// copied then).
Try try_read_exchange(int32_t icdev, std::span<const uint8_t> request, std::span<uint8_t> reply,
                      std::span<uint8_t> out,
                      link::Receive kind = link::Receive::Standard) noexcept;

}  // namespace zkic::cards
