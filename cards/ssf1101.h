// SSF1101 flash cards (card-type byte 0x6F): 512 blocks of 1024 bytes, addressed by block and
// offset; transfers may run on across block ends, one frame per block piece. A write is an
// announcement frame and then a raw data frame; reads use the whole-block receive; the status
// and erase exchanges pass longer read time-outs to their one exchange (the port keeps its own).
// See include/zkic.h for each function's contract.
#pragma once

#include <cstdint>

#include "cards/card_io.h"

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

}  // namespace zkic::cards
