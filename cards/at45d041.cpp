#include "cards/at45d041.h"

#include <array>
#include <span>

#include "link/frame.h"
#include "reader/services.h"
#include "zkic.h"

namespace zkic::cards {
namespace {

using at45::kCard;

constexpr uint8_t kReadStatusRegister = 0x77;
constexpr int kStatusReadings = 4;  // exchanges of one status-register read; the last counts
constexpr int kPresenceChecks = 3;  // status-register reads of one presence check

// The older reader's transfers: a transport failure is tried again after 300 ms, up to 11 tries;
// a write the reader answers "busy" (0x94) likewise, up to 4 tries; any other status ends it.
constexpr RetryRule kOlderWrite{11, 4, kStatusBusy, false, 300};
constexpr RetryRule kOlderRead{11, 1, std::nullopt, false, 300};
// The newer reader's: 4 tries of each frame without a pause, whatever failed.
constexpr RetryRule kNewerFrame{4, 4, std::nullopt, true, 0};

using PageRequest = link::Request<5 + 264>;
using PageReply = link::ReplyBuffer<264>;

constexpr uint8_t high(int32_t v) {
    return static_cast<uint8_t>(v >> 8);
}
constexpr uint8_t low(int32_t v) {
    return static_cast<uint8_t>(v);
}

// Payload: card-type byte, page and offset (16 bits each, high byte first), then `tail`.
PageRequest request(uint8_t command, int32_t page, int32_t offset,
                    std::span<const uint8_t> tail) noexcept {
    return PageRequest(command, {at45::kType, high(page), low(page), high(offset), low(offset)},
                       tail);
}

Try write_try(int32_t icdev, int32_t page, int32_t offset, std::span<const uint8_t> data) noexcept {
    const PageRequest req = request(kWrite, page, offset, data);
    PageReply reply{};
    return try_exchange(icdev, req.view(), reply);
}

// One read of out.size() bytes. The data are copied only from a reply that carries exactly that
// many; a reply with another count is a failed try.
Try read_try(int32_t icdev, int32_t page, int32_t offset, std::span<uint8_t> out) noexcept {
    const auto n = static_cast<int32_t>(out.size());
    const uint8_t count[] = {high(n), low(n)};
    const PageRequest req = request(kRead, page, offset, count);
    PageReply reply{};
    return try_read_exchange(icdev, req.view(), reply, out);
}

}  // namespace

int16_t Write_45(int32_t icdev, int16_t page, int16_t offset, int32_t len,
                 const uint8_t* data) noexcept {
    if (int16_t s = check_paged(kCard, page, offset, len); s != 0) return s;
    return for_each_segment(
        kCard, page, offset, len, kCard.page_bytes, [&](int32_t p, int32_t o, size_t done, int n) {
            const std::span<const uint8_t> piece(data + done, static_cast<size_t>(n));
            return with_retries(kNewerFrame, [&] { return write_try(icdev, p, o, piece); });
        });
}

int16_t Read_45(int32_t icdev, int16_t page, int16_t offset, int32_t len, uint8_t* out) noexcept {
    if (int16_t s = check_paged(kCard, page, offset, len); s != 0) return s;
    return for_each_segment(
        kCard, page, offset, len, kCard.page_bytes, [&](int32_t p, int32_t o, size_t done, int n) {
            const std::span<uint8_t> piece(out + done, static_cast<size_t>(n));
            if (int16_t s = with_retries(kNewerFrame, [&] { return read_try(icdev, p, o, piece); });
                s != 0)
                return s;
            // The newer reader is asked for each segment twice; the second reply's data are not
            // used, but the request must succeed like the first.
            std::array<uint8_t, 264> again{};
            const std::span<uint8_t> ignored(again.data(), piece.size());
            return with_retries(kNewerFrame, [&] { return read_try(icdev, p, o, ignored); });
        });
}

int16_t swr_45d041(int32_t icdev, int16_t page, int16_t offset, int32_t len,
                   const uint8_t* data) noexcept {
    if (reader::newer_reader()) return Write_45(icdev, page, offset, len, data);
    if (int16_t s = check_paged(kCard, page, offset, len); s != 0) return s;
    if (chk_45d041(icdev) != 0) return IC_ERR_WRITE;
    return for_each_segment(
        kCard, page, offset, len, at45::kOlderSegment,
        [&](int32_t p, int32_t o, size_t done, int n) {
            const std::span<const uint8_t> piece(data + done, static_cast<size_t>(n));
            return with_retries(kOlderWrite, [&] { return write_try(icdev, p, o, piece); });
        });
}

int16_t srd_45d041(int32_t icdev, int16_t page, int16_t offset, int32_t len,
                   uint8_t* out) noexcept {
    if (reader::newer_reader()) return Read_45(icdev, page, offset, len, out);
    if (int16_t s = check_paged(kCard, page, offset, len); s != 0) return s;
    if (chk_45d041(icdev) != 0) return IC_ERR_READ;
    return for_each_segment(kCard, page, offset, len, at45::kOlderSegment,
                            [&](int32_t p, int32_t o, size_t done, int n) {
                                const std::span<uint8_t> piece(out + done, static_cast<size_t>(n));
                                return with_retries(kOlderRead,
                                                    [&] { return read_try(icdev, p, o, piece); });
                            });
}

int16_t rdstrg_45d041(int32_t icdev, uint8_t* status) noexcept {
    const PageRequest req = request(kReadStatusRegister, 0, 0, {});
    link::ReplyBuffer<16> reply{};
    for (int i = 0; i < kStatusReadings; ++i)
        if (int16_t s = link::exchange(icdev, req.view(), reply); s != 0) return s;
    // A reply without data holds no status register.
    const auto data = link::reply_data(reply);
    if (data.empty()) return IC_ERR_LENGTH;
    *status = data[0];
    return 0;
}

int16_t chk_45d041(int32_t icdev) noexcept {
    for (int i = 0; i < kPresenceChecks; ++i) {
        uint8_t status = 0;
        if (int16_t s = rdstrg_45d041(icdev, &status); s != 0) return s;
        // A bus without the chip reads all zeros or all ones.
        if (status != 0x00 && status != 0xFF) return 0;
    }
    return IC_ERR_CARD_TYPE;
}

}  // namespace zkic::cards

// C entry points, declared and documented in include/zkic.h.
extern "C" {

int16_t swr_45d041(int32_t icdev, int16_t page, int16_t offset, int32_t len, const uint8_t* data) {
    return zkic::cards::swr_45d041(icdev, page, offset, len, data);
}

int16_t srd_45d041(int32_t icdev, int16_t page, int16_t offset, int32_t len, uint8_t* out) {
    return zkic::cards::srd_45d041(icdev, page, offset, len, out);
}

int16_t Write_45(int32_t icdev, int16_t page, int16_t offset, int32_t len, const uint8_t* data) {
    return zkic::cards::Write_45(icdev, page, offset, len, data);
}

int16_t Read_45(int32_t icdev, int16_t page, int16_t offset, int32_t len, uint8_t* out) {
    return zkic::cards::Read_45(icdev, page, offset, len, out);
}

int16_t rdstrg_45d041(int32_t icdev, uint8_t* status) {
    return zkic::cards::rdstrg_45d041(icdev, status);
}

int16_t chk_45d041(int32_t icdev) {
    return zkic::cards::chk_45d041(icdev);
}

}  // extern "C"
