#include "cards/ssf1101.h"

#include <algorithm>
#include <array>
#include <span>

#include "link/frame.h"
#include "link/transport.h"
#include "zkic.h"

namespace zkic::cards {
namespace {

using ssf::kCard;

enum : uint8_t {
    kReadStatus = 0x77,
    kEraseAll = 0x78,
    kRawDataStart = 0x66,  // first byte of the data frame that follows a write announcement
};

constexpr int kStatusReadings = 4;  // exchanges of one status read; the last reply counts
constexpr int kPresenceChecks = 3;  // status reads of one presence check

// A write (announcement and data frame) is tried again after 300 ms: up to 5 tries for transport
// failures, up to 4 for "busy" (0x94); any other status ends it. A read: up to 11 tries for
// transport failures, up to 4 for any reply status.
constexpr RetryRule kWriteRule{5, 4, kStatusBusy, false, 300};
constexpr RetryRule kReadRule{11, 4, std::nullopt, false, 300};

constexpr size_t kBlock = static_cast<size_t>(ssf::kCard.page_bytes);
using Request = link::Request<7>;
using BlockReply = link::ReplyBuffer<kBlock>;
using SmallReply = link::ReplyBuffer<16>;

constexpr uint8_t high(int32_t v) {
    return static_cast<uint8_t>(v >> 8);
}
constexpr uint8_t low(int32_t v) {
    return static_cast<uint8_t>(v);
}

// Payload: card-type byte, block, offset, count (16 bits each, high byte first).
Request located(uint8_t command, int32_t block, int32_t offset, int32_t count) noexcept {
    return Request(command, {ssf::kType, high(block), low(block), high(offset), low(offset),
                             high(count), low(count)});
}

// Payload: card-type byte and four 0x00 bytes.
Request plain(uint8_t command) noexcept {
    return Request(command, {ssf::kType, 0x00, 0x00, 0x00, 0x00});
}

// One slow exchange (a status read, the erase): on a serial port its reader may take `read_ms`
// for the first byte and for each further one, where any other exchange gives up after 2000 ms
// and 200 ms. The time-outs go with this exchange alone; the port keeps its own.
int16_t slow_exchange(int32_t icdev, const Request& req, uint32_t read_ms,
                      SmallReply& reply) noexcept {
    return link::exchange(icdev, req.view(), reply, link::ReadTimeouts{read_ms, read_ms});
}

// Four status exchanges; the status byte is the first data byte of the fourth reply.
int16_t read_status(int32_t icdev, uint8_t& status) noexcept {
    const Request req = plain(kReadStatus);
    SmallReply reply{};
    for (int i = 0; i < kStatusReadings; ++i)
        if (int16_t s = slow_exchange(icdev, req, ssf::kStatusTimeoutMs, reply); s != 0) return s;
    const auto data = link::reply_data(reply);
    if (data.empty()) return IC_ERR_LENGTH;  // no status byte in the reply
    status = data[0];
    return 0;
}

// One try of a write segment: the announcement, and after its status 0 the data frame.
Try write_try(int32_t icdev, int32_t block, int32_t offset,
              std::span<const uint8_t> data) noexcept {
    const Request announcement = located(kWrite, block, offset, static_cast<int32_t>(data.size()));
    SmallReply reply{};
    const Try first = try_exchange(icdev, announcement.view(), reply);
    if (first.transport != 0 || first.status != 0) return first;

    std::array<uint8_t, kBlock + 2> frame{};
    frame[0] = kRawDataStart;
    std::copy(data.begin(), data.end(), frame.begin() + 1);
    const size_t size = data.size() + 2;
    frame[size - 1] = link::xor_of({frame.data(), size - 1});
    return try_exchange(icdev, {frame.data(), size}, reply);
}

// One try of a read segment with the whole-block receive; the data are copied only from a reply
// that carries exactly the bytes asked for.
Try read_try(int32_t icdev, int32_t block, int32_t offset, std::span<uint8_t> out) noexcept {
    const Request req = located(kRead, block, offset, static_cast<int32_t>(out.size()));
    BlockReply reply{};
    return try_read_exchange(icdev, req.view(), reply, out, link::Receive::Block);
}

}  // namespace

int16_t swr_ssf1101(int32_t icdev, int16_t block, int16_t offset, int32_t len,
                    const uint8_t* data) noexcept {
    if (!paged_address_ok(kCard, block, offset)) return IC_ERR_ADDRESS;
    if (len <= 0) return 0;  // nothing to write
    if (int16_t s = check_paged(kCard, block, offset, len); s != 0) return s;
    return for_each_segment(
        kCard, block, offset, len, kCard.page_bytes, [&](int32_t b, int32_t o, size_t done, int n) {
            const std::span<const uint8_t> piece(data + done, static_cast<size_t>(n));
            return with_retries(kWriteRule, [&] { return write_try(icdev, b, o, piece); });
        });
}

int16_t srd_ssf1101(int32_t icdev, int16_t block, int16_t offset, int32_t len,
                    uint8_t* out) noexcept {
    if (int16_t s = check_paged(kCard, block, offset, len); s != 0) return s;
    return for_each_segment(
        kCard, block, offset, len, kCard.page_bytes, [&](int32_t b, int32_t o, size_t done, int n) {
            const std::span<uint8_t> piece(out + done, static_cast<size_t>(n));
            return with_retries(kReadRule, [&] { return read_try(icdev, b, o, piece); });
        });
}

int16_t eral_ssf1101(int32_t icdev) noexcept {
    SmallReply reply{};
    return slow_exchange(icdev, plain(kEraseAll), ssf::kEraseTimeoutMs, reply);
}

int16_t chk_ssf1101(int32_t icdev) noexcept {
    for (int i = 0; i < kPresenceChecks; ++i) {
        uint8_t status = 0;
        if (int16_t s = read_status(icdev, status); s != 0) return s;
        if (status == ssf::kPresent) return 0;
    }
    return IC_ERR_CARD_TYPE;
}

}  // namespace zkic::cards

// C entry points, declared and documented in include/zkic.h.
extern "C" {

int16_t swr_ssf1101(int32_t icdev, int16_t block, int16_t offset, int32_t len,
                    const uint8_t* data) {
    return zkic::cards::swr_ssf1101(icdev, block, offset, len, data);
}

int16_t srd_ssf1101(int32_t icdev, int16_t block, int16_t offset, int32_t len, uint8_t* out) {
    return zkic::cards::srd_ssf1101(icdev, block, offset, len, out);
}

int16_t eral_ssf1101(int32_t icdev) {
    return zkic::cards::eral_ssf1101(icdev);
}

int16_t chk_ssf1101(int32_t icdev) {
    return zkic::cards::chk_ssf1101(icdev);
}

}  // extern "C"
