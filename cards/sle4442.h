// SLE4442 / SLE4432 cards: 256 bytes of main memory, 32 protection bits for addresses 0 to 31
// (bit 7 - a % 8 of byte a / 8; 1 = writable, 0 = protected for good) and, on the SLE4442, an error
// counter with a 3-byte security code (PSC). Both cards use the card-type byte 0x79; the SLE4432
// functions are the SLE4442 ones under other names.
#pragma once

#include <array>
#include <cstdint>

#include "cards/family_row.h"
#include "zkic.h"

namespace zkic::cards {

inline constexpr uint8_t kTypeSle4442 = 0x79;
inline constexpr int kSle4442Size = 256;
inline constexpr int kSle4442ProtectedBytes = 32;
inline constexpr int kSle4442CodeLength = 3;
// A fresh SLE4442 takes 3 wrong codes: its error counter starts with 3 bits set.
inline constexpr int kSle4442Attempts = 3;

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

// The rows of the family table. The SLE4432 is the SLE4442 without a code; chk_card reports it
// as 21 (chk_4442 takes it), and its own probe, chk_2042, finds the cards of its commands that
// chk_4442 does not know (22).
inline constexpr std::array kSle44x2Rows = {
    flat_row({.suffix = "4442",
              .chip = "SLE4442",
              .names = "sle4442",
              .type_byte = kTypeSle4442,
              .card_type = ZKIC_CARD_SLE4442,
              .detected_as = ZKIC_CARD_SLE4442,
              .operations =
                  kReadWriteCheck | ZKIC_FAMILY_PROTECT | ZKIC_FAMILY_CODE | ZKIC_FAMILY_COUNTER,
              .zone = {.size = kSle4442Size,
                       .code_length = kSle4442CodeLength,
                       .code_attempts = kSle4442Attempts},
              .check = ::chk_4442,
              .check_name = "chk_4442",
              .protect_end = kSle4442ProtectedBytes}),
    flat_row({.suffix = "4432",
              .chip = "SLE4432",
              .names = "sle4432 2042",
              .type_byte = kTypeSle4442,
              .card_type = ZKIC_CARD_SLE2042,
              .detected_as = ZKIC_CARD_SLE4442,
              .operations = kReadWriteCheck | ZKIC_FAMILY_PROTECT,
              .zone = {.size = kSle4442Size},
              .check = ::chk_4432,
              .check_name = "chk_4432",
              .protect_end = kSle4442ProtectedBytes}),
};

}  // namespace zkic::cards
