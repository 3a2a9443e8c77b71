// SLE4442 / SLE4432 cards: 256 bytes of main memory, 32 protection bits for addresses 0 to 31
// (bit 7 - a % 8 of byte a / 8; 1 = writable, 0 = protected for good) and, on the SLE4442, an error
// counter with a 3-byte security code (PSC). Both cards use the card-type byte 0x79; the SLE4432
// functions are the SLE4442 ones under other names.
#pragma once

#include <cstdint>

namespace zkic::cards {

inline constexpr uint8_t kTypeSle4442 = 0x79;
inline constexpr int kSle4442Size = 256;
inline constexpr int kSle4442ProtectedBytes = 32;
inline constexpr int kSle4442CodeLength = 3;

int16_t srd_4442(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept;
int16_t swr_4442(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept;
int16_t prd_4442(int32_t icdev, int16_t len, uint8_t* bits) noexcept;
int16_t pwr_4442(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept;
int16_t csc_4442(int32_t icdev, int16_t len, const uint8_t* code) noexcept;
int16_t wsc_4442(int32_t icdev, int16_t len, const uint8_t* code) noexcept;
int16_t rsc_4442(int32_t icdev, int16_t len, uint8_t* code) noexcept;
int16_t rsct_4442(int32_t icdev, int16_t* count) noexcept;
int16_t chk_4442(int32_t icdev) noexcept;
int16_t chk_2042(int32_t icdev) noexcept;

}  // namespace zkic::cards
