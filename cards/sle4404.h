// SLE4404 (52 bytes, card-type byte 0x7A) and SLE4406 / SLE4436 (13 bytes, card-type byte 0x7B)
// cards. The code and control-bit functions are reads, writes and erases at fixed card
// addresses; see include/zkic.h for each function's contract.
#pragma once

#include <cstdint>

namespace zkic::cards {

// SLE4404 fixed places.
namespace sle4404 {
inline constexpr uint8_t kType = 0x7A;
inline constexpr int16_t kSize = 52;
inline constexpr int16_t kUserCode = 8;       // 2 bytes
inline constexpr int16_t kUserCounter = 10;   // bits 4 to 7 count
inline constexpr int16_t kControl = 14;       // bit 7 and bit 6 are the clearable flags
inline constexpr int16_t kNoEraseFirst = 14;  // the erase command refuses 14 to 39
inline constexpr int16_t kNoEraseLast = 39;
inline constexpr int16_t kEraseCode = 40;     // 4 bytes
inline constexpr int16_t kEraseCounter = 44;  // 8 bytes, every bit counts
}  // namespace sle4404

// SLE4406 / SLE4436 fixed places.
namespace sle4406 {
inline constexpr uint8_t kType = 0x7B;
inline constexpr int16_t kSize = 13;
inline constexpr int16_t kPersonalisation = 8;  // bit 7
inline constexpr int16_t kCounter = 9;
inline constexpr int16_t kCode = 10;  // 3 bytes
}  // namespace sle4406

int16_t srd_4404(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept;
int16_t swr_4404(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept;
int16_t ser_4404(int32_t icdev, int16_t addr, int16_t len) noexcept;
int16_t csc_4404(int32_t icdev, int16_t len, const uint8_t* code) noexcept;
int16_t wsc_4404(int32_t icdev, int16_t len, const uint8_t* code) noexcept;
int16_t rsc_4404(int32_t icdev, int16_t len, uint8_t* code) noexcept;
int16_t rsct_4404(int32_t icdev, int16_t* count) noexcept;
int16_t cesc_4404(int32_t icdev, int16_t len, const uint8_t* code) noexcept;
int16_t wesc_4404(int32_t icdev, int16_t len, const uint8_t* code) noexcept;
int16_t resc_4404(int32_t icdev, int16_t len, uint8_t* code) noexcept;
int16_t resct_4404(int32_t icdev, int16_t* count) noexcept;
int16_t fakefus_4404(int32_t icdev, int16_t flag) noexcept;
int16_t clrpr_4404(int32_t icdev) noexcept;
int16_t clrrd_4404(int32_t icdev) noexcept;
int16_t psnl_4404(int32_t icdev) noexcept;
int16_t chk_4404(int32_t icdev) noexcept;

int16_t srd_4406(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept;
int16_t swr_4406(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept;
int16_t eswc_4406(int32_t icdev, int16_t addr) noexcept;
int16_t csc_4406(int32_t icdev, int16_t len, const uint8_t* code) noexcept;
int16_t wsc_4406(int32_t icdev, int16_t len, const uint8_t* code) noexcept;
int16_t rsc_4406(int32_t icdev, int16_t len, uint8_t* code) noexcept;
int16_t rsct_4406(int32_t icdev, int16_t* count) noexcept;
int16_t psnl_4406(int32_t icdev) noexcept;
int16_t chk_4406(int32_t icdev) noexcept;
int16_t chk_4436(int32_t icdev) noexcept;

}  // namespace zkic::cards
