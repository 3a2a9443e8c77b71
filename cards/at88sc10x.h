// AT88SC101 (172 bytes, card-type byte 0x71) and AT88SC102 (three zones, card-type byte 0x72)
// cards. Requests carry the zone byte and the absolute card address; see include/zkic.h for
// each function's contract.
#pragma once

#include <cstdint>

namespace zkic::cards {

namespace at88sc101 {
inline constexpr uint8_t kType = 0x71;
inline constexpr int16_t kSize = 172;
inline constexpr int16_t kCode = 10;         // 2 bytes
inline constexpr int16_t kCodeCounter = 12;  // every bit counts
inline constexpr int16_t kControl = 22;
inline constexpr int16_t kEraseCode = 150;     // 4 bytes
inline constexpr int16_t kEraseCounter = 154;  // 16 bytes
}  // namespace at88sc101

namespace at88sc102 {
inline constexpr uint8_t kType = 0x72;
inline constexpr int16_t kEnd = 178;  // reads and erases may run up to this absolute address

struct Zone {
    int16_t base;  // absolute address of the zone's first byte
    int16_t size;
};
inline constexpr Zone kZones[] = {{0, 22}, {22, 70}, {92, 86}};
inline constexpr int16_t kZoneCount = 3;

// Zone 0 places.
inline constexpr int16_t kCode = 10;         // 2 bytes
inline constexpr int16_t kCodeCounter = 12;  // bits 4 to 7 count
// Zones 1 and 2: control byte at 0, erase code at 64 (6 bytes in zone 1, 4 in zone 2); zone 2
// has its erase counter at 68 (16 bytes).
inline constexpr int16_t kZoneControl = 0;
inline constexpr int16_t kZoneEraseCode = 64;
inline constexpr int16_t kZoneEraseCounter = 68;
constexpr int16_t erase_code_length(int16_t zone) {
    return zone == 1 ? 6 : 4;
}
}  // namespace at88sc102

int16_t srd_101(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept;
int16_t swr_101(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept;
int16_t ser_101(int32_t icdev, int16_t addr, int16_t len) noexcept;
int16_t csc_101(int32_t icdev, int16_t len, const uint8_t* code) noexcept;
int16_t rsc_101(int32_t icdev, int16_t len, uint8_t* code) noexcept;
int16_t wsc_101(int32_t icdev, int16_t len, const uint8_t* code) noexcept;
int16_t rsct_101(int32_t icdev, int16_t* count) noexcept;
int16_t cesc_101(int32_t icdev, int16_t len, const uint8_t* code) noexcept;
int16_t resc_101(int32_t icdev, int16_t len, uint8_t* code) noexcept;
int16_t wesc_101(int32_t icdev, int16_t len, const uint8_t* code) noexcept;
int16_t resct_101(int32_t icdev, int16_t* count) noexcept;
int16_t clrpr_101(int32_t icdev) noexcept;
int16_t clrrd_101(int32_t icdev) noexcept;
int16_t fakefus_101(int32_t icdev, int16_t flag) noexcept;
int16_t psnl_101(int32_t icdev) noexcept;
int16_t chk_101(int32_t icdev) noexcept;

int16_t srd_102(int32_t icdev, int16_t zone, int16_t addr, int16_t len, uint8_t* out) noexcept;
int16_t swr_102(int32_t icdev, int16_t zone, int16_t addr, int16_t len,
                const uint8_t* data) noexcept;
int16_t ser_102(int32_t icdev, int16_t zone, int16_t addr, int16_t len) noexcept;
int16_t csc_102(int32_t icdev, int16_t len, const uint8_t* code) noexcept;
int16_t rsc_102(int32_t icdev, int16_t len, uint8_t* code) noexcept;
int16_t wsc_102(int32_t icdev, int16_t len, const uint8_t* code) noexcept;
int16_t rsct_102(int32_t icdev, int16_t* count) noexcept;
int16_t cesc_102(int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) noexcept;
int16_t wesc_102(int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) noexcept;
int16_t resc_102(int32_t icdev, int16_t zone, int16_t len, uint8_t* code) noexcept;
int16_t resct_102(int32_t icdev, int16_t zone, int16_t* count) noexcept;
int16_t clrpr_102(int32_t icdev, int16_t zone) noexcept;
int16_t clrrd_102(int32_t icdev, int16_t zone) noexcept;
int16_t fakefus_102(int32_t icdev, int16_t flag) noexcept;
int16_t psnl_102(int32_t icdev) noexcept;
int16_t chk_102(int32_t icdev) noexcept;

}  // namespace zkic::cards
