// AT88SC153 crypto-memory cards (card-type byte 0x75): user zones 0 to 2 of 64 bytes, the
// 64-byte configuration zone reached as zone 3, two password sets and a fuse byte with its own
// commands. See include/zkic.h for each function's contract.
#pragma once

#include <cstdint>

namespace zkic::crypto_cards::at88sc153 {

inline constexpr uint8_t kType = 0x75;
inline constexpr int16_t kZoneSize = 64;
inline constexpr int16_t kZoneCount = 3;
inline constexpr uint8_t kConfigZone = 3;
inline constexpr int16_t kConfigSize = 64;
inline constexpr int16_t kAccessBytes = 0x0C;   // + zone
inline constexpr int16_t kDeviceConfig = 0x18;  // the configuration byte
inline constexpr int16_t kAuthCounter = 0x20;
inline constexpr int16_t kPasswordSets = 0x30;  // + 8 x set: counter, code; +4: counter, code
inline constexpr int16_t kSetCount = 2;
inline constexpr int16_t kCodeLength = 3;
inline constexpr int16_t kAtrLength = 4;
inline constexpr uint8_t kAtr[kAtrLength] = {0x2C, 0xAA, 0x55, 0xA1};
inline constexpr uint8_t kPersonalisationFuse = 4;

}  // namespace zkic::crypto_cards::at88sc153

namespace zkic::crypto_cards {

int16_t reset_153(int32_t icdev, int16_t len, uint8_t* atr) noexcept;
int16_t chk_153(int32_t icdev) noexcept;
int16_t init_auth_153(int32_t icdev, int16_t len, const uint8_t* data) noexcept;
int16_t srd_153(int32_t icdev, int16_t zone, int16_t addr, int16_t len, uint8_t* out) noexcept;
int16_t swr_153(int32_t icdev, int16_t zone, int16_t addr, int16_t len,
                const uint8_t* data) noexcept;
int16_t srdconfig_153(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept;
int16_t swrconfig_153(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept;
int16_t rac_153(int32_t icdev, int16_t zone, int16_t len, uint8_t* out) noexcept;
int16_t wac_153(int32_t icdev, int16_t zone, int16_t len, const uint8_t* data) noexcept;
int16_t rautht_153(int32_t icdev, int16_t len, uint8_t* out) noexcept;
int16_t rdcr_153(int32_t icdev, int16_t len, uint8_t* out) noexcept;
int16_t wdcr_153(int32_t icdev, int16_t len, const uint8_t* data) noexcept;
int16_t csc_153(int32_t icdev, int16_t set, int16_t which, int16_t len,
                const uint8_t* code) noexcept;
int16_t wsc_153(int32_t icdev, int16_t set, int16_t which, int16_t len,
                const uint8_t* code) noexcept;
int16_t rsc_153(int32_t icdev, int16_t set, int16_t which, int16_t len, uint8_t* code) noexcept;
int16_t rsct_153(int32_t icdev, int16_t set, int16_t which, int16_t len, uint8_t* out) noexcept;
int16_t srfus_153(int32_t icdev, int16_t len, uint8_t* out) noexcept;
int16_t swfus_153(int32_t icdev, uint8_t fuse) noexcept;
int16_t psnl_153(int32_t icdev) noexcept;

}  // namespace zkic::crypto_cards
