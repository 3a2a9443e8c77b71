// An answer to reset (ISO/IEC 7816-3) taken apart: convention, format byte, interface bytes with
// their meaning, protocols offered, historical bytes, TCK. Pure code on a byte span: the tool
// uses it for `zkic atr`, the tests and the fuzzer call it directly. Any input is taken: every
// loop is bounded by the input's length, and nothing is read past it.
//
// TS 3B (direct convention) or 3F (inverse); T0: Y1 (which of TA1 TB1 TC1 TD1 follow) and K (the
// number of historical bytes); then the interface bytes, each TDi announcing those of i + 1 and a
// protocol T; the K historical bytes; TCK, present unless T=0 is the only protocol indicated, and
// right when the exclusive OR of T0 up to TCK is 0. Without TD1 the card offers T=0 only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace zkic::cli::atr {

inline constexpr size_t kMaxAtr = 33;

struct InterfaceByte {
    char letter = 'A';  // 'A' to 'D': TA, TB, TC, TD
    int index = 1;      // i of TAi
    uint8_t value = 0;
    int protocol = -1;  // the T that TD(i-1) indicated (-1 for i = 1)
    size_t offset = 0;  // its position in the ATR
};

enum class Tck { Absent, Ok, Bad };

struct Decoded {
    bool valid = false;
    std::string problem;  // why not valid: empty when valid
    bool have_ts = false;
    bool inverse = false;
    bool have_t0 = false;
    uint8_t t0 = 0;
    std::vector<InterfaceByte> interface;
    std::vector<int> protocols;  // offered, in order, each once (T=15 is none)
    std::vector<uint8_t> historical;
    size_t historical_announced = 0;
    Tck tck = Tck::Absent;
    uint8_t tck_value = 0;
};

inline std::string hex_byte(uint8_t b) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

inline std::string byte_name(const InterfaceByte& b) {
    return std::string("T") + b.letter + std::to_string(b.index);
}

inline Decoded parse(std::span<const uint8_t> atr) {
    Decoded d;
    auto fail = [&](std::string problem) {
        d.problem = std::move(problem);
        return d;
    };
    if (atr.empty()) return fail("the ATR is empty");
    d.have_ts = true;
    if (atr[0] != 0x3B && atr[0] != 0x3F)
        return fail("TS 0x" + hex_byte(atr[0]) +
                    " is neither 3B (direct convention) nor 3F (inverse convention)");
    d.inverse = atr[0] == 0x3F;
    if (atr.size() < 2) return fail("truncated: the format byte T0 is missing");
    d.have_t0 = true;
    d.t0 = atr[1];
    d.historical_announced = d.t0 & 0x0F;

    size_t pos = 2;
    uint8_t present = d.t0 >> 4;  // bit 0 TA, 1 TB, 2 TC, 3 TD
    int index = 1;
    int protocol = -1;
    bool tck_needed = false;
    bool any_td = false;
    // Each pass takes at least one byte (a TD) or ends, so the loop ends with the input.
    for (;;) {
        for (int bit = 0; bit < 4; ++bit) {
            if (!(present & (1u << bit))) continue;
            InterfaceByte b{static_cast<char>('A' + bit), index, 0, protocol, pos};
            if (pos >= atr.size())
                return fail("truncated: " + byte_name(b) + " is announced but the ATR ends after " +
                            std::to_string(atr.size()) + " bytes");
            b.value = atr[pos++];
            d.interface.push_back(b);
        }
        if (!(present & 0x08)) break;
        const uint8_t td = d.interface.back().value;
        any_td = true;
        protocol = td & 0x0F;
        if (protocol != 0) tck_needed = true;
        bool listed = protocol == 15;
        for (int p : d.protocols)
            listed = listed || p == protocol;
        if (!listed) d.protocols.push_back(protocol);
        present = td >> 4;
        ++index;
    }
    if (!any_td || d.protocols.empty()) d.protocols.insert(d.protocols.begin(), 0);

    const size_t k = d.historical_announced;
    if (atr.size() - pos < k) {
        d.historical.assign(atr.begin() + static_cast<long>(pos), atr.end());
        return fail("truncated: " + std::to_string(k) + " historical bytes are announced, " +
                    std::to_string(atr.size() - pos) + " follow");
    }
    d.historical.assign(atr.begin() + static_cast<long>(pos),
                        atr.begin() + static_cast<long>(pos + k));
    pos += k;

    if (tck_needed) {
        if (pos >= atr.size()) return fail("truncated: the check byte TCK is missing");
        d.tck_value = atr[pos];
        uint8_t x = 0;
        for (size_t i = 1; i <= pos; ++i)
            x ^= atr[i];
        d.tck = x == 0 ? Tck::Ok : Tck::Bad;
        ++pos;
        if (d.tck == Tck::Bad)
            return fail("TCK 0x" + hex_byte(d.tck_value) +
                        " does not check: the exclusive OR of T0 to TCK is 0x" + hex_byte(x) +
                        ", not 00");
    }
    if (pos < atr.size())
        return fail(std::to_string(atr.size() - pos) + " byte" +
                    (atr.size() - pos == 1 ? "" : "s") + " after the end of the ATR (byte " +
                    std::to_string(pos + 1) + " on)");
    if (atr.size() > kMaxAtr)
        return fail("the ATR has " + std::to_string(atr.size()) + " bytes, more than 33");
    d.valid = true;
    return d;
}

// The clock rate conversion factor Fi and the maximum clock (MHz x 10) of TA1's high nibble,
// and the baud rate adjustment factor Di of its low nibble; 0 where the value is reserved.
inline constexpr std::array<int, 16> kFi = {372, 372, 558, 744,  1116, 1488, 1860, 0,
                                            0,   512, 768, 1024, 1536, 2048, 0,    0};
inline constexpr std::array<int, 16> kFmaxTenths = {40, 50, 60, 80,  120, 160, 200, 0,
                                                    0,  50, 75, 100, 150, 200, 0,   0};
inline constexpr std::array<int, 16> kDi = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};

inline std::string follows_of(uint8_t td, int next) {
    std::string text;
    int count = 0;
    for (int bit = 0; bit < 4; ++bit) {
        if (!(td & (0x10u << bit))) continue;
        text += std::string(count++ ? " " : "") + "T" + "ABCD"[bit] + std::to_string(next);
    }
    if (count == 0) return "no further interface bytes";
    return text + (count == 1 ? " follows" : " follow");
}

// What one interface byte says, in words.
inline std::string meaning(const InterfaceByte& b) {
    const uint8_t v = b.value;
    if (b.letter == 'D') return "T=" + std::to_string(v & 0x0F) + "; " + follows_of(v, b.index + 1);
    if (b.index == 1) {
        if (b.letter == 'A') {
            const int fi = kFi[v >> 4], di = kDi[v & 0x0F];
            if (fi == 0 || di == 0) return "Fi / Di: a reserved value";
            const int f = kFmaxTenths[v >> 4];
            return "Fi " + std::to_string(fi) + ", Di " + std::to_string(di) + " (f max " +
                   std::to_string(f / 10) + (f % 10 ? "." + std::to_string(f % 10) : "") + " MHz)";
        }
        if (b.letter == 'B') return "programming voltage (deprecated)";
        return v == 0xFF ? "extra guard time: the least possible"
                         : "extra guard time N " + std::to_string(v);
    }
    if (b.index == 2 && b.letter == 'A')
        return std::string("specific mode: T=") + std::to_string(v & 0x0F) +
               ((v & 0x80) ? ", cannot change" : ", can change") +
               ((v & 0x10) ? ", implicit parameters" : "");
    if (b.index == 2 && b.letter == 'B') return "programming voltage (deprecated)";
    if (b.index == 2 && b.letter == 'C' && b.protocol == 0)
        return "T=0 waiting time integer WI " + std::to_string(v);
    if (b.protocol == 15) {
        if (b.letter == 'A') {
            static const char* const kClassNames[] = {"",  "A",    "B",    "A and B",
                                                      "C", "A, C", "B, C", "A, B and C"};
            static const char* const kClockStop[] = {"not supported", "state L", "state H",
                                                     "no preference"};
            const char* classes = kClassNames[v & 0x07];
            return std::string("clock stop ") + kClockStop[v >> 6] + ", class " +
                   (classes[0] ? classes : "none named");
        }
        if (b.letter == 'B') return "standard or proprietary use of contact C6: 0x" + hex_byte(v);
    }
    if (b.protocol == 1) {
        if (b.letter == 'A') return "T=1 IFSC " + std::to_string(v);
        if (b.letter == 'B')
            return "T=1 BWI " + std::to_string(v >> 4) + ", CWI " + std::to_string(v & 0x0F);
        return std::string("T=1 error detection: ") + ((v & 0x01) ? "CRC" : "LRC");
    }
    return "for T=" + std::to_string(b.protocol);
}

}  // namespace zkic::cli::atr
