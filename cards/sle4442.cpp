#include "cards/sle4442.h"

#include <array>
#include <span>

#include "cards/card_io.h"
#include "exports/alias.h"
#include "link/trace.h"
#include "reader/code_table.h"
#include "zkic.h"

namespace zkic::cards {
namespace {

// One address byte: the second piece of a long transfer wraps at 256.
constexpr Target kTarget{kTypeSle4442, 0, 0x00FF};

enum : uint8_t {
    kProtectedRead = 0x74,
    kProtectedWrite = 0x75,
    kCompareCode = 0x64,
    kReadSecurity = 0x65,
    kWriteCode = 0x66,
    kReadCounter = 0x67,
};

// Bytes of the security memory as the reader returns it: error counter, then the PSC.
constexpr size_t kSecurityBytes = 4;

bool still_writable(std::span<const uint8_t, 4> bits, int address) noexcept {
    return (bits[static_cast<size_t>(address / 8)] >> (7 - address % 8)) & 1;
}

}  // namespace

int16_t srd_4442(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept {
    if (int16_t s = check_range(addr, len, kSle4442Size - 1, kSle4442Size); s != 0) return s;
    return read_pieces(icdev, kRead, kTarget, static_cast<uint32_t>(addr), static_cast<size_t>(len),
                       out);
}

int16_t swr_4442(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept {
    // 256 passes the address check and then fails the length check.
    if (int16_t s = check_range(addr, len, kSle4442Size, kSle4442Size); s != 0) return s;
    return write_pieces(icdev, kWrite, kTarget, static_cast<uint32_t>(addr), data,
                        static_cast<size_t>(len));
}

int16_t prd_4442(int32_t icdev, int16_t len, uint8_t* bits) noexcept {
    if (len != 4) return IC_ERR_LENGTH;
    return read_command(icdev, kProtectedRead, kTarget, 0, 4, {bits, 4});
}

int16_t pwr_4442(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept {
    if (int16_t s = check_range(addr, len, kSle4442ProtectedBytes - 1, kSle4442ProtectedBytes);
        s != 0)
        return s;
    const size_t n = static_cast<size_t>(len);
    if (int16_t s =
            card_command(icdev, kProtectedWrite, kTarget, static_cast<uint32_t>(addr), {data, n});
        s != 0)
        return s;

    // The card must now show every byte of the range protected and holding the data. What the
    // caller learns is whether the card was seen to take the write: a read-back that fails, for
    // whatever reason (time-out, damaged reply, the reader's refusal), is IC_ERR_READ.
    std::array<uint8_t, 4> bits{};
    if (prd_4442(icdev, 4, bits.data()) != 0) return IC_ERR_READ;
    for (int a = addr; a < addr + len; ++a)
        if (still_writable(bits, a)) return IC_ERR_WRITE;
    std::array<uint8_t, kSle4442ProtectedBytes> back{};
    if (srd_4442(icdev, addr, len, back.data()) != 0) return IC_ERR_READ;
    for (size_t i = 0; i < n; ++i)
        if (back[i] != data[i]) return IC_ERR_WRITE;
    return 0;
}

int16_t csc_4442(int32_t icdev, int16_t len, const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != kSle4442CodeLength) return IC_ERR_LENGTH;
    return card_command(icdev, kCompareCode, kTarget, 0, {code, kSle4442CodeLength});
}

int16_t wsc_4442(int32_t icdev, int16_t len, const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != kSle4442CodeLength) return IC_ERR_LENGTH;
    return card_command(icdev, kWriteCode, kTarget, 0, {code, kSle4442CodeLength});
}

int16_t rsc_4442(int32_t icdev, int16_t len, uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != kSle4442CodeLength) return IC_ERR_LENGTH;
    std::array<uint8_t, kSecurityBytes> security{};
    if (int16_t s = read_command(icdev, kReadSecurity, kTarget, 0, kSecurityBytes, security);
        s != 0)
        return s;
    for (size_t i = 0; i < kSle4442CodeLength; ++i)
        code[i] = security[1 + i];
    return 0;
}

int16_t rsct_4442(int32_t icdev, int16_t* count) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    std::array<uint8_t, kSecurityBytes> security{};
    if (int16_t s = read_command(icdev, kReadCounter, kTarget, 0, kSecurityBytes, security); s != 0)
        return s;
    *count = count_ones(std::span(security).first(1));
    return 0;
}

int16_t chk_4442(int32_t icdev) noexcept {
    std::array<uint8_t, 2> id{};
    if (int16_t s = srd_4442(icdev, 6, 2, id.data()); s != 0) return s;
    if (reader::has_codes(reader::kRowSLE4442) && reader::matches_code(reader::kRowSLE4442, id))
        return 0;
    const bool known_maker = id[0] == 0x81 || id[0] == 0x88 || id[0] == 0xA0;
    return known_maker && id[1] == 0x15 ? 0 : IC_ERR_CARD_TYPE;
}

int16_t chk_2042(int32_t icdev) noexcept {
    std::array<uint8_t, 8> head{};
    if (int16_t s = srd_4442(icdev, 0, 8, head.data()); s != 0) return s;
    const bool ok = head[0] == 0xA2 && head[1] == 0x13 && head[2] == 0x10 && head[3] == 0x91 &&
                    head[6] == 0x82 && head[7] == 0x15;
    return ok ? 0 : IC_ERR_CARD_TYPE;
}

}  // namespace zkic::cards

// C entry points, declared and documented in include/zkic.h.
extern "C" {

int16_t srd_4442(int32_t icdev, int16_t addr, int16_t len, uint8_t* buf) {
    return zkic::cards::srd_4442(icdev, addr, len, buf);
}
ZKIC_ALIAS(srd_4432, srd_4442);
ZKIC_ALIAS(srd_2042, srd_4442);

int16_t swr_4442(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::swr_4442(icdev, addr, len, data);
}
ZKIC_ALIAS(swr_4432, swr_4442);
ZKIC_ALIAS(swr_2042, swr_4442);

int16_t prd_4442(int32_t icdev, int16_t len, uint8_t* bits) {
    return zkic::cards::prd_4442(icdev, len, bits);
}
ZKIC_ALIAS(prd_4432, prd_4442);
ZKIC_ALIAS(prd_2042, prd_4442);

int16_t pwr_4442(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::pwr_4442(icdev, addr, len, data);
}
ZKIC_ALIAS(pwr_4432, pwr_4442);
ZKIC_ALIAS(pwr_2042, pwr_4442);

int16_t csc_4442(int32_t icdev, int16_t len, const uint8_t* code) {
    return zkic::cards::csc_4442(icdev, len, code);
}
ZKIC_ALIAS(csc_2042, csc_4442);

int16_t wsc_4442(int32_t icdev, int16_t len, const uint8_t* code) {
    return zkic::cards::wsc_4442(icdev, len, code);
}
ZKIC_ALIAS(wsc_2042, wsc_4442);

int16_t rsc_4442(int32_t icdev, int16_t len, uint8_t* code) {
    return zkic::cards::rsc_4442(icdev, len, code);
}
ZKIC_ALIAS(rsc_2042, rsc_4442);

int16_t rsct_4442(int32_t icdev, int16_t* count) {
    return zkic::cards::rsct_4442(icdev, count);
}
ZKIC_ALIAS(rsct_2042, rsct_4442);

int16_t chk_4442(int32_t icdev) {
    return zkic::cards::chk_4442(icdev);
}
ZKIC_ALIAS(chk_4432, chk_4442);

int16_t chk_2042(int32_t icdev) {
    return zkic::cards::chk_2042(icdev);
}

}  // extern "C"
