// SSF1101 flash cards (card-type byte 0x6F): 512 blocks of 1024 bytes, addressed by block and
// offset; transfers may run on across block ends, one frame per block piece. A write is an
// announcement frame and then a raw data frame; reads use the whole-block receive; the status
// and erase exchanges pass longer read time-outs to their one exchange (the port keeps its own).
// See include/zkic.h for each function's contract.
#pragma once

#include <array>
#include <cstdint>

#include "cards/card_io.h"
#include "cards/family_row.h"
#include "zkic.h"

namespace zkic::cards {

namespace ssf {
inline constexpr uint8_t kType = 0x6F;
inline constexpr PagedCard kCard{512, 1024};
inline constexpr uint8_t kPresent = 0x0F;  // the status byte of a card that is there
// The read time-outs (first byte and each further one) of one status or erase exchange.
inline constexpr uint32_t kStatusTimeoutMs = 2000;
inline constexpr uint32_t kEraseTimeoutMs = 3000;
}  // namespace ssf

int16_t swr_ssf1101(int32_t icdev, int16_t block, int16_t offset, int32_t len,
                    const uint8_t* data) noexcept;
int16_t srd_ssf1101(int32_t icdev, int16_t block, int16_t offset, int32_t len,
                    uint8_t* out) noexcept;
int16_t eral_ssf1101(int32_t icdev) noexcept;
int16_t chk_ssf1101(int32_t icdev) noexcept;

// The row of the family table: one frame per block piece.
inline constexpr std::array kSsf1101Rows = {
    paged_row({.suffix = "ssf1101",
               .chip = "SSF1101",
               .names = "",
               .type_byte = ssf::kType,
               .card_type = ZKIC_CARD_SSF1101,
               .detected_as = ZKIC_CARD_SSF1101,
               .operations = kReadWriteCheck | ZKIC_FAMILY_ERASE_ALL,
               .zone = {.size = static_cast<int32_t>(ssf::kCard.size())},
               .check = ::chk_ssf1101,
               .check_name = "chk_ssf1101"},
              ssf::kCard, ssf::kCard.page_bytes),
};

}  // namespace zkic::cards
