// AT45D041 flash cards (card-type byte 0x6E): 2048 pages of 264 bytes, addressed by page and
// byte offset; transfers may run on across page ends. The older reader moves at most 144 bytes
// per frame; the newer reader (whose version text starts with "VTQXA", see
// reader::newer_reader) a whole page. See include/zkic.h for each function's contract.
#pragma once

#include <array>
#include <cstdint>

#include "cards/card_io.h"
#include "cards/family_row.h"
#include "zkic.h"

namespace zkic::cards {

namespace at45 {
inline constexpr uint8_t kType = 0x6E;
inline constexpr PagedCard kCard{2048, 264};
inline constexpr int32_t kOlderSegment = 144;  // data bytes per frame on the older reader
}  // namespace at45

int16_t swr_45d041(int32_t icdev, int16_t page, int16_t offset, int32_t len,
                   const uint8_t* data) noexcept;
int16_t srd_45d041(int32_t icdev, int16_t page, int16_t offset, int32_t len, uint8_t* out) noexcept;
int16_t Write_45(int32_t icdev, int16_t page, int16_t offset, int32_t len,
                 const uint8_t* data) noexcept;
int16_t Read_45(int32_t icdev, int16_t page, int16_t offset, int32_t len, uint8_t* out) noexcept;
int16_t rdstrg_45d041(int32_t icdev, uint8_t* status) noexcept;
int16_t chk_45d041(int32_t icdev) noexcept;

// The row of the family table (pieces of the older reader; the newer one moves a page a frame).
inline constexpr std::array kAt45d041Rows = {
    paged_row({.suffix = "45d041",
               .chip = "AT45D041",
               .names = "at45d041",
               .type_byte = at45::kType,
               .card_type = ZKIC_CARD_AT45D041,
               .detected_as = ZKIC_CARD_AT45D041,
               .operations = kReadWriteCheck,
               .zone = {.size = static_cast<int32_t>(at45::kCard.size())},
               .check = ::chk_45d041,
               .check_name = "chk_45d041"},
              at45::kCard, at45::kOlderSegment),
};

}  // namespace zkic::cards
