// AT88SC1608 crypto-memory cards (card-type byte 0x74): user zones 0 to 7 of 256 bytes and zone
// 8 of 128 bytes (area 0), the configuration zone (area 1) with the access bytes, the password
// sets and the fuse byte. See include/zkic.h for each function's contract.
#pragma once

#include <cstdint>

namespace zkic::crypto_cards::at88sc1608 {

inline constexpr uint8_t kType = 0x74;
inline constexpr uint8_t kUserArea = 0x00;
inline constexpr uint8_t kConfigArea = 0x01;

inline constexpr int16_t kZoneSize = 256;
inline constexpr int16_t kLastZone = 8;         // zones 0 to 7 of 256 bytes, then zone 8
inline constexpr int16_t kLastZoneSize = 128;   // zone 8
inline constexpr int16_t kUserEnd = 2176;       // 8 x 256 + 128: reads may run into zone 8
inline constexpr int16_t kWriteEnd = 2048;      // writes from zones 0 to 7 end with zone 7
inline constexpr int16_t kConfigEnd = 0x81;     // configuration locations 0x00 to 0x80
inline constexpr int16_t kAccessBytes = 0x10;   // + zone
inline constexpr int16_t kPasswordSets = 0x40;  // + 8 x set: counter, code; +4: counter, code
inline constexpr int16_t kFuse = 0x80;
inline constexpr int16_t kSetCount = 8;
inline constexpr int16_t kCodeLength = 3;
inline constexpr int16_t kAuthLength = 16;  // the random number Q, then the answer Ch
inline constexpr int16_t kAtrLength = 4;

}  // namespace zkic::crypto_cards::at88sc1608

namespace zkic::crypto_cards {

int16_t reset_1608(int32_t icdev, int16_t len, uint8_t* atr) noexcept;
int16_t chk_1608(int32_t icdev) noexcept;
int16_t init_auth_1608(int32_t icdev, int16_t len, const uint8_t* data) noexcept;
int16_t srd_1608(int32_t icdev, int16_t zone, int16_t addr, int16_t len, uint8_t* out) noexcept;
int16_t swr_1608(int32_t icdev, int16_t zone, int16_t addr, int16_t len,
                 const uint8_t* data) noexcept;
int16_t srdconfig_1608(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept;
int16_t swrconfig_1608(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept;
int16_t srfus_1608(int32_t icdev, int16_t len, uint8_t* out) noexcept;
int16_t csc_1608(int32_t icdev, int16_t set, int16_t len, int16_t which,
                 const uint8_t* code) noexcept;
int16_t wsc_1608(int32_t icdev, int16_t set, int16_t len, int16_t which,
                 const uint8_t* code) noexcept;
int16_t rsc_1608(int32_t icdev, int16_t set, int16_t len, int16_t which, uint8_t* code) noexcept;
int16_t rsct_1608(int32_t icdev, int16_t set, int16_t len, int16_t which, uint8_t* out) noexcept;
int16_t rac_1608(int32_t icdev, int16_t zone, int16_t len, uint8_t* out) noexcept;
int16_t wac_1608(int32_t icdev, int16_t zone, int16_t len, const uint8_t* data) noexcept;
int16_t psnl_1608(int32_t icdev) noexcept;

}  // namespace zkic::crypto_cards
