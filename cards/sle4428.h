// SLE4428 / SLE4418 cards: 1024 bytes, each with its own protection bit. The SLE4428 keeps its
// 2-byte security code (PSC) in bytes 1022 and 1023 and an error counter of 8 attempts; its
// writes end at address 1020. The SLE4418 has no PSC. Card-type bytes 0x77 and 0x76.
#pragma once

#include <cstdint>

namespace zkic::cards {

inline constexpr uint8_t kTypeSle4428 = 0x77;
inline constexpr uint8_t kTypeSle4418 = 0x76;
inline constexpr int kSle4428Size = 1024;
inline constexpr int kSle4428CodeAddress = 1022;
inline constexpr int kSle4428CodeLength = 2;

int16_t srd_4428(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept;
int16_t swr_4428(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept;
int16_t rdwpb_4428(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept;
int16_t wrwpb_4428(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept;
int16_t pwr_4428(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept;
int16_t csc_4428(int32_t icdev, int16_t len, const uint8_t* code) noexcept;
int16_t wsc_4428(int32_t icdev, int16_t len, const uint8_t* code) noexcept;
int16_t rsc_4428(int32_t icdev, int16_t len, uint8_t* code) noexcept;
int16_t rsct_4428(int32_t icdev, int16_t* count) noexcept;
int16_t chk_4428(int32_t icdev) noexcept;

int16_t srd_4418(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept;
int16_t swr_4418(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept;
int16_t rdwpb_4418(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept;
int16_t wrwpb_4418(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept;
int16_t pwr_4418(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept;
int16_t chk_4418(int32_t icdev) noexcept;

}  // namespace zkic::cards
