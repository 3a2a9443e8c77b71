#include "cards/sle4404.h"

#include <algorithm>
#include <array>
#include <span>

#include "cards/card_io.h"
#include "link/trace.h"
#include "reader/code_table.h"
#include "zkic.h"

namespace zkic::cards {
namespace {

// What the plain reads and writes of both families need to know.
struct Flat {
    Target target;
    // One past the last valid address: check_range accepts addresses up to size - 1.
    int16_t size;
};
// Both rows set only the type byte, so zone and area stay 0 and the address mask stays 0xFFFF.
constexpr Flat k4404{{sle4404::kType}, sle4404::kSize};
constexpr Flat k4406{{sle4406::kType}, sle4406::kSize};

// These add to kWrite, kRead and kEraseRead of card_io.h. kCompareCode serves both families; the
// target's type byte tells them apart.
enum : uint8_t {
    kCompareCode = 0x64,
    kCompareEraseCode = 0x68,
    kEraseWithCarry = 0x70,
    kPersonalise = 0x71,
    kFuse = 0x80,
};

int16_t check_range(const Flat& card, int16_t addr, int16_t len) noexcept {
    // The cards:: prefix is needed, because this overload hides those of card_io.h from an
    // unqualified call.
    return cards::check_range(addr, len, card.size);
}

int16_t read(const Flat& card, int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept {
    // Checking first keeps a negative address from reaching the cast to uint32_t and leaves `out`
    // untouched on a range error.
    if (int16_t s = check_range(card, addr, len); s != 0) return s;
    return read_pieces(icdev, kRead, card.target, static_cast<uint32_t>(addr),
                       static_cast<size_t>(len), out);
}

int16_t write(const Flat& card, int32_t icdev, int16_t addr, int16_t len,
              const uint8_t* data) noexcept {
    // A transfer whose end does not fit is refused whole, before any piece is sent.
    if (int16_t s = check_range(card, addr, len); s != 0) return s;
    return write_pieces(icdev, kWrite, card.target, static_cast<uint32_t>(addr), data,
                        static_cast<size_t>(len));
}

// Reads one byte; if `bit` is set, writes it back with that bit cleared.
int16_t clear_flag(const Flat& card, int32_t icdev, int16_t addr, uint8_t bit) noexcept {
    uint8_t value = 0;
    if (int16_t s = read(card, icdev, addr, 1, &value); s != 0) return s;
    // A bit that is already 0 needs no write, so repeating the call succeeds and leaves the card
    // as it is.
    if ((value & bit) == 0) return 0;
    // The other seven bits go back as they were read: 0xC0 with `bit` 0x80 becomes 0x40.
    value = static_cast<uint8_t>(value & ~bit);
    return write(card, icdev, addr, 1, &value);
}

// Reads `len` bytes at `addr` and counts their 1 bits within `mask`.
int16_t count_at(const Flat& card, int32_t icdev, int16_t addr, int16_t len, uint8_t mask,
                 int16_t* count) noexcept {
    // `len` must not exceed 8, since the read fills this buffer directly. The callers pass 1 and
    // 8.
    std::array<uint8_t, 8> bytes{};
    // On a failed read `*count` keeps its old value. With mask 0xF0 a byte 0x7F counts as 3, the 1
    // bits of 0x70.
    if (int16_t s = read(card, icdev, addr, len, bytes.data()); s != 0) return s;
    *count = count_ones(std::span(bytes).first(static_cast<size_t>(len)), mask);
    return 0;
}

// Erases a code area and writes the new code into it.
int16_t rewrite_code(int32_t icdev, int16_t addr, int16_t len, const uint8_t* code) noexcept {
    // The write is tried only after a successful erase. If the write then fails, its status is
    // returned and nothing here puts the old code back.
    if (int16_t s = ser_4404(icdev, addr, len); s != 0) return s;
    return swr_4404(icdev, addr, len, code);
}

struct KnownId {
    uint8_t b0, b1;
};

// The first three card bytes against the fixed identifications (bytes 0 and 1, or byte 2 when
// `byte2` is not 0) and then the 2-byte codes of the table row.
bool identified(std::span<const uint8_t, 3> id, std::span<const KnownId> known, uint8_t byte2,
                int row) noexcept {
    // Both bytes of an entry must match; the three tests of this function are alternatives, and
    // the first hit decides.
    for (const KnownId& k : known)
        if (id[0] == k.b0 && id[1] == k.b1) return true;
    // Byte 2 is enough on its own, whatever bytes 0 and 1 hold. Without the test for 0, a card
    // with 0x00 there would match for callers that pass no value.
    if (byte2 != 0 && id[2] == byte2) return true;
    return reader::matches_code(row, id.first<2>());
}

int16_t check_4406_family(int32_t icdev, const KnownId& known, uint8_t byte2) noexcept {
    std::array<uint8_t, 3> id{};
    // These two checks answer only "this card" or "not this card": a read that fails (time-out,
    // damaged reply, the reader's refusal) is IC_ERR_CARD_TYPE, unlike chk_4404's.
    if (srd_4406(icdev, 0, 3, id.data()) != 0) return IC_ERR_CARD_TYPE;
    return identified(id, {&known, 1}, byte2, reader::kRowSLE4406) ? 0 : IC_ERR_CARD_TYPE;
}

}  // namespace

// ---- SLE4404 ----

int16_t srd_4404(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept {
    return read(k4404, icdev, addr, len, out);
}

int16_t swr_4404(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept {
    return write(k4404, icdev, addr, len, data);
}

int16_t ser_4404(int32_t icdev, int16_t addr, int16_t len) noexcept {
    // Tested before the range, so a start address in this block gives IC_ERR_ADDRESS even when the
    // length is bad too.
    if (addr >= sle4404::kNoEraseFirst && addr <= sle4404::kNoEraseLast) return IC_ERR_ADDRESS;
    if (int16_t s = check_range(k4404, addr, len); s != 0) return s;
    return erase_pieces(icdev, kEraseRead, k4404.target, static_cast<uint32_t>(addr),
                        static_cast<size_t>(len));
}

int16_t csc_4404(int32_t icdev, int16_t len, const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != sle4404::kUserCodeLength) return IC_ERR_LENGTH;
    return card_command(icdev, kCompareCode, k4404.target, 0, {code, sle4404::kUserCodeLength});
}

int16_t wsc_4404(int32_t icdev, int16_t len, const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != sle4404::kUserCodeLength) return IC_ERR_LENGTH;
    return rewrite_code(icdev, sle4404::kUserCode, sle4404::kUserCodeLength, code);
}

int16_t rsc_4404(int32_t icdev, int16_t len, uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != sle4404::kUserCodeLength) return IC_ERR_LENGTH;
    return srd_4404(icdev, sle4404::kUserCode, sle4404::kUserCodeLength, code);
}

int16_t rsct_4404(int32_t icdev, int16_t* count) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    return count_at(k4404, icdev, sle4404::kUserCounter, 1, sle4404::kUserCounterMask, count);
}

int16_t cesc_4404(int32_t icdev, int16_t len, const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != sle4404::kEraseCodeLength) return IC_ERR_LENGTH;
    return card_command(icdev, kCompareEraseCode, k4404.target, 0,
                        {code, sle4404::kEraseCodeLength});
}

int16_t wesc_4404(int32_t icdev, int16_t len, const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != sle4404::kEraseCodeLength) return IC_ERR_LENGTH;
    return rewrite_code(icdev, sle4404::kEraseCode, sle4404::kEraseCodeLength, code);
}

int16_t resc_4404(int32_t icdev, int16_t len, uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != sle4404::kEraseCodeLength) return IC_ERR_LENGTH;
    return srd_4404(icdev, sle4404::kEraseCode, sle4404::kEraseCodeLength, code);
}

int16_t resct_4404(int32_t icdev, int16_t* count) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    return count_at(k4404, icdev, sle4404::kEraseCounter, sle4404::kEraseCounterBytes, 0xFF, count);
}

int16_t fakefus_4404(int32_t icdev, int16_t flag) noexcept {
    // Every non-zero flag sends the same byte, so 1 and -1 have the same effect.
    const uint8_t f = flag != 0 ? 0xFF : 0x00;
    return card_command(icdev, kFuse, k4404.target, 0, {&f, 1});
}

int16_t clrpr_4404(int32_t icdev) noexcept {
    // clrrd_4404 works on another bit of this same byte. From 0xC0 this call leaves 0x40 and
    // clrrd_4404 then leaves 0x00; the reverse order ends at 0x00 too.
    return clear_flag(k4404, icdev, sle4404::kControl, 0x80);
}

int16_t clrrd_4404(int32_t icdev) noexcept {
    return clear_flag(k4404, icdev, sle4404::kControl, 0x40);
}

int16_t psnl_4404(int32_t icdev) noexcept {
    // This command reports the card's refusal as a positive status.
    uint8_t status = 0;
    // A non-zero result here is a transport code, and `status` then says nothing about the card.
    if (int16_t s = card_command_status(icdev, kPersonalise, k4404.target, 0, {}, status); s != 0)
        return s;
    // A reply status of 0x94 returns as 148, where card_command would give -148. Callers must test
    // for non-zero, not just for a negative value.
    return status;
}

int16_t chk_4404(int32_t icdev) noexcept {
    static constexpr KnownId kKnown[] = {{0xB7, 0xA0}, {0x81, 0x24}};
    std::array<uint8_t, 3> id{};
    if (int16_t s = srd_4404(icdev, 0, 3, id.data()); s != 0) return s;
    // The 0 switches off the test of byte 2, so only the first two of the three bytes read decide
    // here.
    return identified(id, kKnown, 0, reader::kRowSLE4404) ? 0 : IC_ERR_CARD_TYPE;
}

// ---- SLE4406 / SLE4436 ----

int16_t srd_4406(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept {
    return read(k4406, icdev, addr, len, out);
}

int16_t swr_4406(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept {
    return write(k4406, icdev, addr, len, data);
}

int16_t eswc_4406(int32_t icdev, int16_t addr) noexcept {
    // The lowest address allowed is the personalisation byte, not 0, so check_range does not serve
    // here.
    if (addr < sle4406::kPersonalisation || addr >= sle4406::kSize) return IC_ERR_ADDRESS;
    return card_command(icdev, kEraseWithCarry, k4406.target, static_cast<uint32_t>(addr), {});
}

int16_t csc_4406(int32_t icdev, int16_t len, const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != sle4406::kCodeLength) return IC_ERR_LENGTH;
    if (int16_t s =
            card_command(icdev, kCompareCode, k4406.target, 0, {code, sle4406::kCodeLength});
        s != 0)
        return s;
    // The code area reads back as the code only when the card took it.
    std::array<uint8_t, sle4406::kCodeLength> back{};
    if (int16_t s = srd_4406(icdev, sle4406::kCode, sle4406::kCodeLength, back.data()); s != 0)
        return s;
    return std::equal(back.begin(), back.end(), code) ? 0 : IC_ERR_WRITE;
}

int16_t wsc_4406(int32_t icdev, int16_t len, const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != sle4406::kCodeLength) return IC_ERR_LENGTH;
    return swr_4406(icdev, sle4406::kCode, sle4406::kCodeLength, code);
}

int16_t rsc_4406(int32_t icdev, int16_t len, uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != sle4406::kCodeLength) return IC_ERR_LENGTH;
    return srd_4406(icdev, sle4406::kCode, sle4406::kCodeLength, code);
}

int16_t rsct_4406(int32_t icdev, int16_t* count) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    // The whole byte counts here, giving 0 to 8, where rsct_4404 leaves out the low half.
    return count_at(k4406, icdev, sle4406::kCounter, 1, 0xFF, count);
}

int16_t psnl_4406(int32_t icdev) noexcept {
    // Personalising clears a card bit here instead of sending a command as psnl_4404 does, so a
    // card already personalised gives 0 without a write.
    return clear_flag(k4406, icdev, sle4406::kPersonalisation, 0x80);
}

int16_t chk_4406(int32_t icdev) noexcept {
    return check_4406_family(icdev, {0x98, 0x20}, 0x22);
}

int16_t chk_4436(int32_t icdev) noexcept {
    return check_4406_family(icdev, {0xE8, 0x31}, 0x5F);
}

}  // namespace zkic::cards

// C entry points, declared and documented in include/zkic.h.
extern "C" {

int16_t srd_4404(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) {
    // The qualified name matters in these wrappers: an unqualified call would find the wrapper
    // itself and recurse without end.
    return zkic::cards::srd_4404(icdev, addr, len, out);
}

int16_t swr_4404(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::swr_4404(icdev, addr, len, data);
}

int16_t ser_4404(int32_t icdev, int16_t addr, int16_t len) {
    return zkic::cards::ser_4404(icdev, addr, len);
}

int16_t csc_4404(int32_t icdev, int16_t len, const uint8_t* code) {
    return zkic::cards::csc_4404(icdev, len, code);
}

int16_t wsc_4404(int32_t icdev, int16_t len, const uint8_t* code) {
    return zkic::cards::wsc_4404(icdev, len, code);
}

int16_t rsc_4404(int32_t icdev, int16_t len, uint8_t* code) {
    return zkic::cards::rsc_4404(icdev, len, code);
}

int16_t rsct_4404(int32_t icdev, int16_t* count) {
    return zkic::cards::rsct_4404(icdev, count);
}

int16_t cesc_4404(int32_t icdev, int16_t len, const uint8_t* code) {
    return zkic::cards::cesc_4404(icdev, len, code);
}

int16_t wesc_4404(int32_t icdev, int16_t len, const uint8_t* code) {
    return zkic::cards::wesc_4404(icdev, len, code);
}

int16_t resc_4404(int32_t icdev, int16_t len, uint8_t* code) {
    return zkic::cards::resc_4404(icdev, len, code);
}

int16_t resct_4404(int32_t icdev, int16_t* count) {
    // `*count` is set only on success, so the result has to be tested before the count is used.
    return zkic::cards::resct_4404(icdev, count);
}

int16_t fakefus_4404(int32_t icdev, int16_t flag) {
    return zkic::cards::fakefus_4404(icdev, flag);
}

int16_t clrpr_4404(int32_t icdev) {
    return zkic::cards::clrpr_4404(icdev);
}

int16_t clrrd_4404(int32_t icdev) {
    return zkic::cards::clrrd_4404(icdev);
}

int16_t psnl_4404(int32_t icdev) {
    return zkic::cards::psnl_4404(icdev);
}

int16_t chk_4404(int32_t icdev) {
    return zkic::cards::chk_4404(icdev);
}

int16_t srd_4406(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) {
    return zkic::cards::srd_4406(icdev, addr, len, out);
}

int16_t swr_4406(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::swr_4406(icdev, addr, len, data);
}

int16_t eswc_4406(int32_t icdev, int16_t addr) {
    return zkic::cards::eswc_4406(icdev, addr);
}

int16_t csc_4406(int32_t icdev, int16_t len, const uint8_t* code) {
    return zkic::cards::csc_4406(icdev, len, code);
}

int16_t wsc_4406(int32_t icdev, int16_t len, const uint8_t* code) {
    return zkic::cards::wsc_4406(icdev, len, code);
}

int16_t rsc_4406(int32_t icdev, int16_t len, uint8_t* code) {
    return zkic::cards::rsc_4406(icdev, len, code);
}

int16_t rsct_4406(int32_t icdev, int16_t* count) {
    return zkic::cards::rsct_4406(icdev, count);
}

int16_t psnl_4406(int32_t icdev) {
    return zkic::cards::psnl_4406(icdev);
}

int16_t chk_4406(int32_t icdev) {
    return zkic::cards::chk_4406(icdev);
}

// chk_card has no row for this check, so a caller who wants its answer has to call it directly.
int16_t chk_4436(int32_t icdev) {
    return zkic::cards::chk_4436(icdev);
}

}  // extern "C"
