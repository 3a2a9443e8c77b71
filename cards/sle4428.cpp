#include "cards/sle4428.h"

#include <array>
#include <span>

#include "cards/card_io.h"
#include "exports/alias.h"
#include "link/trace.h"
#include "reader/code_table.h"
#include "zkic.h"

namespace zkic::cards {
namespace {

enum : uint8_t {
    kWriteWithBit = 0x6D,
    kReadWithBits = 0x6E,
    kProtectedWrite = 0x6F,
    kCompareCode = 0x64,
    kReadCounter = 0x67,
};

// Reads with protection bits: two reply bytes per card byte, at most 72 card bytes a piece.
constexpr size_t kPairPiece = kPieceBytes / 2;

// The two cards differ by their type byte and by where writes end: the SLE4428 keeps its code in
// the last two bytes and stops every write (and the reads with protection bits) before 1021.
struct Family {
    // Only the type byte is set below. The SLE4442 target also gives 0x00FF for its single address
    // byte, which could not hold the addresses up to 1023 used here.
    Target target;
    // With 1021, a write of 1 byte at 1020 is the last that fits; 2 bytes at 1020 would need 1022.
    int16_t end;  // address + length at most (plain reads always reach 1024)
};
constexpr Family k4428{{kTypeSle4428}, kSle4428WriteEnd};
constexpr Family k4418{{kTypeSle4418}, kSle4428Size};

// The limit is the full card size, not card.end, because rsc_4428 reads the code bytes through
// here.
int16_t read(const Family& card, int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept {
    // The check must precede the casts: a negative address or length would become a huge unsigned
    // value.
    if (int16_t s = check_range(addr, len, kSle4428Size); s != 0) return s;
    return read_pieces(icdev, kRead, card.target, static_cast<uint32_t>(addr),
                       static_cast<size_t>(len), out);
}

// The buffer needs 2 * len bytes. For example, 100 card bytes fill 200 and are fetched as pieces
// of 72 and 28.
int16_t read_with_bits(const Family& card, int32_t icdev, int16_t addr, int16_t len,
                       uint8_t* out) noexcept {
    if (int16_t s = check_range(addr, len, card.end); s != 0) return s;
    return read_pieces(icdev, kReadWithBits, card.target, static_cast<uint32_t>(addr),
                       static_cast<size_t>(len), out, kPairPiece, 2);
}

// The plain write, the write with protection bit and the protected write share one shape.
int16_t write(const Family& card, uint8_t command, int32_t icdev, int16_t addr, int16_t len,
              const uint8_t* data) noexcept {
    if (int16_t s = check_range(addr, len, card.end); s != 0) return s;
    return write_pieces(icdev, command, card.target, static_cast<uint32_t>(addr), data,
                        static_cast<size_t>(len));
}

}  // namespace

int16_t srd_4428(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept {
    return read(k4428, icdev, addr, len, out);
}
int16_t swr_4428(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept {
    return write(k4428, kWrite, icdev, addr, len, data);
}
int16_t rdwpb_4428(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept {
    return read_with_bits(k4428, icdev, addr, len, out);
}
int16_t wrwpb_4428(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept {
    return write(k4428, kWriteWithBit, icdev, addr, len, data);
}
// The status is that of the write itself; unlike pwr_4442, no read-back follows here.
int16_t pwr_4428(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept {
    return write(k4428, kProtectedWrite, icdev, addr, len, data);
}

int16_t srd_4418(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept {
    return read(k4418, icdev, addr, len, out);
}
int16_t swr_4418(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept {
    return write(k4418, kWrite, icdev, addr, len, data);
}
int16_t rdwpb_4418(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept {
    return read_with_bits(k4418, icdev, addr, len, out);
}
int16_t wrwpb_4418(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept {
    return write(k4418, kWriteWithBit, icdev, addr, len, data);
}
int16_t pwr_4418(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept {
    return write(k4418, kProtectedWrite, icdev, addr, len, data);
}

int16_t csc_4428(int32_t icdev, int16_t len, const uint8_t* code) noexcept {
    // The guard must be a named local so that it lives until the return; an unnamed temporary
    // would be gone before the exchange.
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != kSle4428CodeLength) return IC_ERR_LENGTH;
    return card_command(icdev, kCompareCode, k4428.target, 0, {code, kSle4428CodeLength});
}

// Calls card_command directly because 1022 + 2 = 1024 is over the limit of 1021 that write()
// enforces.
int16_t wsc_4428(int32_t icdev, int16_t len, const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != kSle4428CodeLength) return IC_ERR_LENGTH;
    // The code bytes are ordinary card bytes, written past the limit of swr_4428.
    return card_command(icdev, kWrite, k4428.target, kSle4428CodeAddress,
                        {code, kSle4428CodeLength});
}

int16_t rsc_4428(int32_t icdev, int16_t len, uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != kSle4428CodeLength) return IC_ERR_LENGTH;
    // 1022 + 2 = 1024 just fits the plain read, and the guard above stays in force during the
    // nested call.
    return srd_4428(icdev, kSle4428CodeAddress, kSle4428CodeLength, code);
}

int16_t rsct_4428(int32_t icdev, int16_t* count) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    uint8_t counter = 0;
    // On failure *count is left untouched.
    if (int16_t s = read_command(icdev, kReadCounter, k4428.target, 0, 1, {&counter, 1}); s != 0)
        return s;
    *count = count_ones({&counter, 1});
    return 0;
}

// Codes in the table add to the built-in identification and do not replace it: when the row is
// empty or does not match, the fixed four bytes are still compared.
int16_t chk_4428(int32_t icdev) noexcept {
    std::array<uint8_t, 4> id{};
    if (int16_t s = srd_4428(icdev, 0, 4, id.data()); s != 0) return s;
    if (reader::has_codes(reader::kRowSLE4428) && reader::matches_code(reader::kRowSLE4428, id))
        return 0;
    // All four bytes must agree; one difference gives IC_ERR_CARD_TYPE, while a failed read has
    // already returned its own status.
    return id == std::array<uint8_t, 4>{0x92, 0x23, 0x10, 0x91} ? 0 : IC_ERR_CARD_TYPE;
}

// No exchange takes place, so 0 does not show that a card is present.
int16_t chk_4418(int32_t) noexcept {
    return 0;
}

}  // namespace zkic::cards

// C entry points, declared and documented in include/zkic.h.
extern "C" {

// The qualified name matters in these wrappers: a plain srd_4428 would find this function itself
// and recurse without end.
int16_t srd_4428(int32_t icdev, int16_t addr, int16_t len, uint8_t* buf) {
    return zkic::cards::srd_4428(icdev, addr, len, buf);
}

int16_t swr_4428(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::swr_4428(icdev, addr, len, data);
}

int16_t rdwpb_4428(int32_t icdev, int16_t addr, int16_t len, uint8_t* buf) {
    return zkic::cards::rdwpb_4428(icdev, addr, len, buf);
}

int16_t wrwpb_4428(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::wrwpb_4428(icdev, addr, len, data);
}

int16_t pwr_4428(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::pwr_4428(icdev, addr, len, data);
}

int16_t csc_4428(int32_t icdev, int16_t len, const uint8_t* code) {
    return zkic::cards::csc_4428(icdev, len, code);
}

int16_t wsc_4428(int32_t icdev, int16_t len, const uint8_t* code) {
    return zkic::cards::wsc_4428(icdev, len, code);
}

int16_t rsc_4428(int32_t icdev, int16_t len, uint8_t* code) {
    return zkic::cards::rsc_4428(icdev, len, code);
}

int16_t rsct_4428(int32_t icdev, int16_t* count) {
    return zkic::cards::rsct_4428(icdev, count);
}

int16_t chk_4428(int32_t icdev) {
    return zkic::cards::chk_4428(icdev);
}

int16_t srd_4418(int32_t icdev, int16_t addr, int16_t len, uint8_t* buf) {
    return zkic::cards::srd_4418(icdev, addr, len, buf);
}

int16_t swr_4418(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::swr_4418(icdev, addr, len, data);
}

int16_t rdwpb_4418(int32_t icdev, int16_t addr, int16_t len, uint8_t* buf) {
    return zkic::cards::rdwpb_4418(icdev, addr, len, buf);
}

int16_t wrwpb_4418(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::wrwpb_4418(icdev, addr, len, data);
}

int16_t pwr_4418(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::pwr_4418(icdev, addr, len, data);
}

int16_t chk_4418(int32_t icdev) {
    return zkic::cards::chk_4418(icdev);
}
// Callers of auto_chk get the chk_4418 answer, which is 0 for every handle.
ZKIC_ALIAS(auto_chk, chk_4418);

}  // extern "C"
