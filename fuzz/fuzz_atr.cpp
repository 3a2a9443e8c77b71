// An ATR comes from the card: decoding any bytes must end, read nothing past them, and judge
// consistently (a valid ATR has no problem text, at most 33 bytes and a TCK that is not wrong).
#include <cstddef>
#include <cstdint>
#include <span>

#include "tools/zkic/atr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace atr = zkic::cli::atr;
    const atr::Decoded d = atr::parse(std::span<const uint8_t>(data, size));
    if (d.valid != d.problem.empty()) __builtin_trap();
    if (d.valid && (size > atr::kMaxAtr || d.tck == atr::Tck::Bad || d.protocols.empty()))
        __builtin_trap();
    if (d.historical.size() > size || d.interface.size() > size) __builtin_trap();
    for (const atr::InterfaceByte& b : d.interface) {
        if (b.offset >= size || data[b.offset] != b.value) __builtin_trap();
        if (atr::meaning(b).empty()) __builtin_trap();
    }
    return 0;
}
