// Command APDUs as clients send them (short form only) and the status words the driver answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zkic::pcsc {

namespace sw {
inline constexpr uint16_t kOk = 0x9000;
inline constexpr uint16_t kEndReached = 0x6282;      // fewer bytes than Le: the end came first
inline constexpr uint16_t kExecutionError = 0x6400;  // the card refused; nothing changed
inline constexpr uint16_t kMemoryFailure = 0x6581;   // the bytes did not take the data
inline constexpr uint16_t kWrongLength = 0x6700;
inline constexpr uint16_t kSecurityNotSatisfied = 0x6982;  // the code was not presented
inline constexpr uint16_t kBlocked = 0x6983;               // no attempt left: locked for good
inline constexpr uint16_t kConditionsNotSatisfied = 0x6985;
inline constexpr uint16_t kFunctionNotSupported = 0x6A81;
inline constexpr uint16_t kWrongParameters = 0x6B00;
inline constexpr uint16_t kInsNotSupported = 0x6D00;
inline constexpr uint16_t kClassNotSupported = 0x6E00;
// 63 Cx: a wrong code, x attempts left (at most 15 shown).
constexpr uint16_t attempts_left(int n) noexcept {
    return static_cast<uint16_t>(0x63C0 | (n < 0 ? 0 : n > 15 ? 15 : n));
}
}  // namespace sw

// The longest short command APDU: CLA INS P1 P2 Lc, 255 data bytes, Le.
inline constexpr size_t kMaxShortApdu = 261;

// A short command APDU: CLA INS P1 P2 [Lc data] [Le].
struct Apdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    bool has_data = false;
    std::span<const uint8_t> data;  // Lc bytes (1 to 255)
    bool has_le = false;
    size_t le = 0;        // 1 to 256
    bool le_any = false;  // Le was 00: up to 256 bytes
    uint16_t p1p2() const noexcept { return static_cast<uint16_t>(p1 << 8 | p2); }
};

// Decodes the four short cases; nullopt for anything else (fewer than 4 bytes, an Lc that
// disagrees with the length, the extended form that an Lc of 00 starts).
inline std::optional<Apdu> parse_short_apdu(std::span<const uint8_t> b) noexcept {
    if (b.size() < 4) return std::nullopt;
    Apdu a;
    a.cla = b[0];
    a.ins = b[1];
    a.p1 = b[2];
    a.p2 = b[3];
    if (b.size() == 4) return a;
    if (b.size() == 5) {
        a.has_le = true;
        a.le_any = b[4] == 0;
        a.le = a.le_any ? 256 : b[4];
        return a;
    }
    const size_t lc = b[4];
    if (lc == 0) return std::nullopt;  // extended lengths are not taken
    if (b.size() != 5 + lc && b.size() != 6 + lc) return std::nullopt;
    a.has_data = true;
    a.data = b.subspan(5, lc);
    if (b.size() == 6 + lc) {
        a.has_le = true;
        a.le_any = b[5 + lc] == 0;
        a.le = a.le_any ? 256 : b[5 + lc];
    }
    return a;
}

}  // namespace zkic::pcsc
