// The serial rates, as the library lists them (ZKIC_RATES in zkic.h). The tool keeps no list of
// its own: its option parsing, its help, the manual page and the completion all come from here,
// so none of them can name a rate the library does not take, or miss one it does.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "zkic.h"

namespace zkic::cli {

#define ZKIC_TOOL_RATE_(baud, code) baud,
inline constexpr int32_t kRates[] = {ZKIC_RATES(ZKIC_TOOL_RATE_)};
#undef ZKIC_TOOL_RATE_
inline constexpr size_t kRateCount = std::size(kRates);

// The rates as one string literal of words in the header's order, each after a blank, for help
// texts, messages and the completion's word list.
#define ZKIC_TOOL_RATE_WORD_(baud, code) " " #baud
#define ZKIC_TOOL_RATE_WORDS ZKIC_RATES(ZKIC_TOOL_RATE_WORD_)

// The fastest rate: no rate option takes a larger number.
inline constexpr int32_t kFastestRate = kRates[kRateCount - 1];

constexpr bool is_rate(int64_t baud) noexcept {
    for (int32_t r : kRates)
        if (r == baud) return true;
    return false;
}

// The order a search for a reader's rate tries them: 115200 first (the rate readers come at and
// discovery asks at), then 9600 (what a reader told an unknown rate runs at), then every other
// rate from the fastest down.
static_assert(is_rate(115200) && is_rate(9600));
constexpr std::array<int32_t, kRateCount> search_order() noexcept {
    std::array<int32_t, kRateCount> order{};
    size_t n = 0;
    order[n++] = 115200;
    order[n++] = 9600;
    for (size_t i = kRateCount; i-- > 0;)
        if (kRates[i] != 115200 && kRates[i] != 9600) order[n++] = kRates[i];
    return order;
}
inline constexpr std::array<int32_t, kRateCount> kSearchRates = search_order();

}  // namespace zkic::cli
