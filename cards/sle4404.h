// SLE4404 (52 bytes, card-type byte 0x7A) and SLE4406 / SLE4436 (13 bytes, card-type byte 0x7B)
// cards. The code and control-bit functions are reads, writes and erases at fixed card
// addresses; see include/zkic.h for each function's contract.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "cards/family_row.h"
#include "zkic.h"

namespace zkic::cards {

// SLE4404 fixed places.
namespace sle4404 {
inline constexpr uint8_t kType = 0x7A;
inline constexpr int16_t kSize = 52;
inline constexpr int16_t kUserCode = 8;  // kUserCodeLength bytes
inline constexpr int16_t kUserCodeLength = 2;
inline constexpr int16_t kUserCounter = 10;
inline constexpr uint8_t kUserCounterMask = 0xF0;  // bits 4 to 7 count
inline constexpr int16_t kControl = 14;            // bit 7 and bit 6 are the clearable flags
inline constexpr int16_t kNoEraseFirst = 14;       // the erase command refuses 14 to 39
inline constexpr int16_t kNoEraseLast = 39;
inline constexpr int16_t kEraseCode = 40;  // kEraseCodeLength bytes
inline constexpr int16_t kEraseCodeLength = 4;
inline constexpr int16_t kEraseCounter = 44;
inline constexpr int16_t kEraseCounterBytes = 8;  // every bit counts
}  // namespace sle4404

// SLE4406 / SLE4436 fixed places.
namespace sle4406 {
inline constexpr uint8_t kType = 0x7B;
inline constexpr int16_t kSize = 13;
inline constexpr int16_t kPersonalisation = 8;  // bit 7
inline constexpr int16_t kCounter = 9;
inline constexpr int16_t kCode = 10;  // kCodeLength bytes
inline constexpr int16_t kCodeLength = 3;
inline constexpr int16_t kCounterBits = 8;  // the counter byte: every bit counts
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

// The rows of the family table. The SLE4436 takes the SLE4406's functions and has a check of
// its own, which chk_card does not ask.
namespace sle4406 {
constexpr zkic_family row(const char* suffix, const char* chip, const char* names,
                          int16_t card_type, zkic_card_check check, const char* check_name) {
    return flat_row(
        {.suffix = suffix,
         .chip = chip,
         .names = names,
         .type_byte = kType,
         .card_type = card_type,
         .detected_as = card_type,
         .operations = kReadWriteCheck | ZKIC_FAMILY_CODE | ZKIC_FAMILY_COUNTER,
         .zone = {.size = kSize, .code_length = kCodeLength, .code_attempts = kCounterBits},
         .check = check,
         .check_name = check_name,
         .functions = "4406"});
}
}  // namespace sle4406

inline constexpr std::array kSle4404Rows = {
    flat_row(
        {.suffix = "4404",
         .chip = "SLE4404",
         .names = "sle4404",
         .type_byte = sle4404::kType,
         .card_type = ZKIC_CARD_SLE4404,
         .detected_as = ZKIC_CARD_SLE4404,
         .operations = kReadWriteCheck | ZKIC_FAMILY_ERASE | ZKIC_FAMILY_CODE | ZKIC_FAMILY_COUNTER,
         .zone = {.size = sle4404::kSize,
                  .erase_reach = sle4404::kSize,
                  .code_length = sle4404::kUserCodeLength,
                  .code_attempts = std::popcount(sle4404::kUserCounterMask),
                  .erase_code_length = sle4404::kEraseCodeLength,
                  .erase_attempts = 8 * sle4404::kEraseCounterBytes},
         .check = ::chk_4404,
         .check_name = "chk_4404",
         .no_erase_first = sle4404::kNoEraseFirst,
         .no_erase_last = sle4404::kNoEraseLast}),
    sle4406::row("4406", "SLE4406", "sle4406", ZKIC_CARD_SLE4406, ::chk_4406, "chk_4406"),
    sle4406::row("4436", "SLE4436", "sle4436", ZKIC_CARD_UNKNOWN, ::chk_4436, "chk_4436"),
};

}  // namespace zkic::cards
