#include "cards/card_io.h"

#include <algorithm>
#include <bit>

#include "link/frame.h"
#include "link/transport.h"
#include "zkic.h"

namespace zkic::cards {
namespace {

// A request carries a header of five payload bytes and at most one piece of data.
constexpr size_t kMaxTail = 255;

using CardRequest = link::Request<5 + kMaxTail>;

// Lays out type, area, zone and the masked address, high byte first, then the tail. With a mask
// that keeps all 16 bits, address 1222 is sent as 0x04 0xC6.
CardRequest card_request(uint8_t command, const Target& target, uint32_t address,
                         std::span<const uint8_t> tail) noexcept {
    const uint16_t a = static_cast<uint16_t>(address & target.address_mask);
    return CardRequest(command,
                       {target.type, target.area, target.zone, static_cast<uint8_t>(a >> 8),
                        static_cast<uint8_t>(a)},
                       tail);
}

// Cuts `length` into pieces of at most `piece` bytes and runs `one(offset, count)` for each, in
// order; the first non-zero status ends it (pieces already done stay done).
template <class OnePiece>
int16_t for_each_piece(size_t length, size_t piece, OnePiece&& one) noexcept {
    // A piece of 0 would never advance the loop, so it is refused. A length of 0 runs nothing and
    // returns 0.
    if (piece == 0) return IC_ERR_LENGTH;
    for (size_t done = 0; done < length; done += piece) {
        // The last piece may be shorter: length 250 with piece 100 runs (0, 100), (100, 100) and
        // (200, 50).
        if (int16_t s = one(done, std::min(piece, length - done)); s != 0) return s;
    }
    return 0;
}

// How many reply data bytes a command takes: exactly as many as it copies, or at least as many.
enum class ReplyCount { Exact, AtLeast };

int16_t command_with_reply(int32_t icdev, uint8_t command, const Target& target, uint32_t address,
                           std::span<const uint8_t> tail, std::span<uint8_t> reply_data,
                           link::Receive kind, ReplyCount count) noexcept {
    if (tail.size() > kMaxTail || reply_data.size() > kMaxReplyData) return IC_ERR_LENGTH;
    const CardRequest req = card_request(command, target, address, tail);
    link::ReplyBuffer<kMaxReplyData> reply{};
    if (int16_t s = link::exchange(icdev, req.view(), reply, kind); s != 0) return s;
    if (reply_data.empty()) return 0;
    const auto data = link::reply_data(reply);
    const bool fits = count == ReplyCount::Exact ? data.size() == reply_data.size()
                                                 : data.size() >= reply_data.size();
    if (!fits) return IC_ERR_LENGTH;
    std::copy_n(data.begin(), reply_data.size(), reply_data.begin());
    return 0;
}

}  // namespace

int16_t card_command(int32_t icdev, uint8_t command, const Target& target, uint32_t address,
                     std::span<const uint8_t> tail, std::span<uint8_t> reply_data,
                     link::Receive kind) noexcept {
    return command_with_reply(icdev, command, target, address, tail, reply_data, kind,
                              ReplyCount::Exact);
}

// A return of 0 means only that a reply came; the card's verdict is in status, which is left unset
// when the transport fails.
int16_t card_command_status(int32_t icdev, uint8_t command, const Target& target, uint32_t address,
                            std::span<const uint8_t> tail, uint8_t& status) noexcept {
    if (tail.size() > kMaxTail) return IC_ERR_LENGTH;
    const CardRequest req = card_request(command, target, address, tail);
    link::ReplyBuffer<kMaxReplyData> reply{};
    const Try t = try_exchange(icdev, req.view(), reply);
    if (t.transport != 0) return t.transport;
    status = t.status;
    return 0;
}

// The count goes out high byte first, so 300 becomes 0x01 0x2C. The out span must hold at least
// count * reply_per_byte bytes, as first() requires.
int16_t read_command(int32_t icdev, uint8_t command, const Target& target, uint32_t address,
                     size_t count, std::span<uint8_t> out, size_t reply_per_byte) noexcept {
    const uint8_t tail[] = {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    return card_command(icdev, command, target, address, tail, out.first(count * reply_per_byte));
}

int16_t read_command_leading(int32_t icdev, uint8_t command, const Target& target, uint32_t address,
                             size_t count, std::span<uint8_t> out) noexcept {
    const uint8_t tail[] = {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    return command_with_reply(icdev, command, target, address, tail, out.first(count),
                              link::Receive::Standard, ReplyCount::AtLeast);
}

int16_t read_pieces(int32_t icdev, uint8_t command, const Target& target, uint32_t address,
                    size_t length, uint8_t* out, size_t piece, size_t reply_per_byte) noexcept {
    return for_each_piece(length, piece, [&](size_t done, size_t n) {
        // The card address moves by card bytes but the buffer by reply bytes: with two reply bytes
        // per card byte, the piece at offset 100 lands at out + 200.
        std::span<uint8_t> dst(out + done * reply_per_byte, n * reply_per_byte);
        return read_command(icdev, command, target, address + static_cast<uint32_t>(done), n, dst,
                            reply_per_byte);
    });
}

int16_t write_pieces(int32_t icdev, uint8_t command, const Target& target, uint32_t address,
                     const uint8_t* data, size_t length, link::Receive kind) noexcept {
    return for_each_piece(length, kPieceBytes, [&](size_t done, size_t n) {
        return card_command(icdev, command, target, address + static_cast<uint32_t>(done),
                            {data + done, n}, {}, kind);
    });
}

int16_t erase_pieces(int32_t icdev, uint8_t command, const Target& target, uint32_t address,
                     size_t length, link::Receive kind) noexcept {
    return for_each_piece(length, kPieceBytes, [&](size_t done, size_t n) {
        // An erase sends how many bytes to erase where a write sends the data itself.
        const uint8_t tail[] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        return card_command(icdev, command, target, address + static_cast<uint32_t>(done), tail, {},
                            kind);
    });
}

// Only bits set in the mask count: 0xF3 with mask 0xF0 gives 4. The cast in the loop is needed
// because std::popcount takes unsigned types only and b & mask is an int.
int16_t count_ones(std::span<const uint8_t> bytes, uint8_t mask) noexcept {
    int16_t n = 0;
    for (uint8_t b : bytes)
        n = static_cast<int16_t>(n + std::popcount(static_cast<uint8_t>(b & mask)));
    return n;
}

Try try_exchange(int32_t icdev, std::span<const uint8_t> request, std::span<uint8_t> reply,
                 link::Receive kind) noexcept {
    // On a send or receive failure the status is given as 0, so callers must look at transport
    // first.
    if (int16_t s = link::send_frame(icdev, request); s != 0) return {s, 0};
    if (int16_t s = link::receive(icdev, reply, kind); s != 0) return {s, 0};
    return {0, reply[1]};
}

// A non-zero card status is returned as it is, with out untouched. A reply of the wrong length is
// reported through the transport field, since the card itself signalled success.
Try try_read_exchange(int32_t icdev, std::span<const uint8_t> request, std::span<uint8_t> reply,
                      std::span<uint8_t> out, link::Receive kind) noexcept {
    const Try t = try_exchange(icdev, request, reply, kind);
    if (t.transport != 0 || t.status != 0) return t;
    const auto data = link::reply_data(reply);
    if (data.size() != out.size()) return {IC_ERR_LENGTH, 0};
    std::copy(data.begin(), data.end(), out.begin());
    return t;
}

}  // namespace zkic::cards
