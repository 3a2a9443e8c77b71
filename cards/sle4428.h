// SLE4428 / SLE4418 cards: 1024 bytes, each with its own protection bit. The SLE4428 keeps its
// 2-byte security code (PSC) in bytes 1022 and 1023 and an error counter of 8 attempts; its
// writes end at address 1020. The SLE4418 has no PSC. Card-type bytes 0x77 and 0x76.
#pragma once

#include <array>
#include <cstdint>

#include "cards/family_row.h"
#include "zkic.h"

namespace zkic::cards {

inline constexpr uint8_t kTypeSle4428 = 0x77;
inline constexpr uint8_t kTypeSle4418 = 0x76;
inline constexpr int kSle4428Size = 1024;
inline constexpr int kSle4428CodeAddress = 1022;
inline constexpr int kSle4428CodeLength = 2;
// The SLE4428's writes, and its reads with protection bits, end before this address.
inline constexpr int kSle4428WriteEnd = 1021;
// Its error counter: 8 bits, one cleared by each wrong code.
inline constexpr int kSle4428Attempts = 8;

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

// The rows of the family table. chk_4418 takes any card; chk_card reports an SLE4418 as an
// SLE4428 (31), whose identification it carries.
inline constexpr std::array kSle4428Rows = {
    flat_row({.suffix = "4428",
              .chip = "SLE4428",
              .names = "sle4428",
              .type_byte = kTypeSle4428,
              .card_type = ZKIC_CARD_SLE4428,
              .detected_as = ZKIC_CARD_SLE4428,
              .operations =
                  kReadWriteCheck | ZKIC_FAMILY_PROTECT | ZKIC_FAMILY_CODE | ZKIC_FAMILY_COUNTER,
              .zone = {.size = kSle4428Size,
                       .write_reach = kSle4428WriteEnd,
                       .code_length = kSle4428CodeLength,
                       .code_attempts = kSle4428Attempts},
              .check = ::chk_4428,
              .check_name = "chk_4428",
              .protect_end = kSle4428WriteEnd}),
    flat_row({.suffix = "4418",
              .chip = "SLE4418",
              .names = "sle4418",
              .type_byte = kTypeSle4418,
              .card_type = ZKIC_CARD_UNKNOWN,
              .detected_as = ZKIC_CARD_SLE4428,
              .operations = kReadWriteCheck | ZKIC_FAMILY_PROTECT,
              .zone = {.size = kSle4428Size},
              .check = ::chk_4418,
              .check_name = "chk_4418",
              .protect_end = kSle4428Size}),
};

}  // namespace zkic::cards
