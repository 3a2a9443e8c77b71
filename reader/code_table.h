// The card identification code table: nine rows of codes that the card check functions accept
// besides the codes they know themselves. Process-wide; zero at load.
#pragma once

#include <cstdint>
#include <span>

namespace zkic::reader {

inline constexpr int kCodeRows = 9;
inline constexpr int kMaxCodesPerRow = 20;
inline constexpr int kCodeAreaBytes = 100;

// Rows read by the card checks.
enum CodeRow : int {
    kRowAT88SC102 = 0,
    kRowAT88SC1604 = 1,
    kRowAT88SC1604B = 2,
    kRowSLE4404 = 3,
    kRowSLE4406 = 4,
    kRowSLE4428 = 6,
    kRowSLE4442 = 8,
};

// Fills a row: min(count, 20) codes, min(len, 100) bytes at the start of its code area. A row
// outside 0 to 8 or a negative length changes nothing. Always 0.
int16_t set_code(int16_t row, int16_t count, int16_t len, const uint8_t* codes) noexcept;

// Whether the row holds at least one code.
bool has_codes(int row) noexcept;

// Whether `candidate` equals one of the row's codes, code i being bytes i*w to i*w+w-1 of the
// code area (w = candidate.size()). Codes that would run past the area are not compared.
bool matches_code(int row, std::span<const uint8_t> candidate) noexcept;

}  // namespace zkic::reader
