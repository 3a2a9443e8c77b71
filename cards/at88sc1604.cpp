/*
 * Drives two families of five-zone memory cards with one set of functions, each taking its layout
 * from the kFamilies row chosen by a FamilyId. A call that names a zone checks its arguments
 * first, so a bad zone, address or length returns an error before anything is sent. It then works
 * out the absolute card address and passes the request to the card_io helpers, which talk to the
 * reader. Callers never give the address of a code or counter; it is derived from the zone's base.
 * The C entry points at the end only fix the family. No state is kept here between calls.
 */
#include "cards/at88sc1604.h"

#include <span>

#include "cards/card_io.h"
#include "link/trace.h"
#include "reader/code_table.h"
#include "zkic.h"

namespace zkic::cards::at88sc1604 {
namespace {

// Command bytes sent by the code, fuse and personalise functions below. Ordinary reads, writes and
// erases use kRead, kWrite and kEraseRead, which are not part of this enum.
enum : uint8_t {
    kWriteAfterErase = 0x66,  // used only to store new codes
    kPresentCode = 0x64,
    kPresentEraseCode = 0x68,
    kPersonalise = 0x73,
    kFuse = 0x80,
};

// The card programs its EEPROM before the reader answers a write or an erase: those replies are
// waited for with the long receive (8000 ms for the first byte).
constexpr link::Receive kProgramming = link::Receive::Long;

// Both flags sit in the byte at address 0 of zones 1 to 4. They are cleared one at a time: a
// control byte of 0xC0 becomes 0x40 after clrpr and 0x80 after clrrd.
constexpr uint8_t kWriteFlag = 0x80;  // control byte bit 7: the zone may be written
constexpr uint8_t kReadFlag = 0x40;   // control byte bit 6: the zone reads without the code

// Has to pass before a zone is used as an index into f.zones, because a negative zone cast to
// size_t would turn into a huge index.
bool is_zone(int16_t zone) noexcept {
    return zone >= 0 && zone < kZoneCount;
}
// Zones 1 to 4 have a control byte, an erase code and counters of their own.
bool is_application_zone(int16_t zone) noexcept {
    // Zone 0 is left out because it has no bytes in front of it: its card code and counter lie at
    // fixed places inside the zone.
    return zone >= 1 && zone < kZoneCount;
}

// The narrowing to one byte loses nothing as long as the zone was checked first, which leaves 0 to
// 4.
Target target(const Family& f, int16_t zone) noexcept {
    return Target{f.type, static_cast<uint8_t>(zone)};
}

// Absolute places of a zone's codes and counters.
int16_t preface(const Family& f, int16_t zone) noexcept {
    // Gives the address of the first byte in front of the zone, where its code starts. Zone 1 of
    // the 1604 gives 27 - 5 = 22, and of the 1604B 27 - 6 = 21. Zone 0 must not get here: its base
    // is 0, so the result would be negative.
    return static_cast<int16_t>(f.zones[static_cast<size_t>(zone)].base - f.preface);
}
// Zone 2 of the 1604 has its code at 1227 - 5 = 1222, while zone 0 takes the fixed address 10.
int16_t code_at(const Family& f, int16_t zone) noexcept {
    return zone == 0 ? kCardCode : preface(f, zone);
}
// Skips the two bytes of the zone's code. There is no case for zone 0, so callers must have passed
// is_application_zone or check_code with erase_code set.
int16_t erase_code_at(const Family& f, int16_t zone) noexcept {
    return static_cast<int16_t>(preface(f, zone) + 2);
}
// The counter follows the two codes of two bytes each, hence the 4. Zone 1 gives 22 + 4 = 26 on
// the 1604 and 21 + 4 = 25 on the 1604B.
int16_t counter_at(const Family& f, int16_t zone) noexcept {
    return zone == 0 ? kCardCodeCounter : static_cast<int16_t>(preface(f, zone) + 4);
}
// On the 1604 this is the same byte as counter_at, since both kinds of wrong code share one
// counter. On the 1604B it is the byte after it: zone 1 gives 21 + 5 = 26.
int16_t erase_counter_at(const Family& f, int16_t zone) noexcept {
    return static_cast<int16_t>(preface(f, zone) + (f.own_erase_counter ? 5 : 4));
}

// Checks length, zone and address in that order; reads may run on to the card's end, writes
// and erases stay in the zone. Gives the absolute address.
int16_t check(const Family& f, int16_t zone, int16_t addr, int16_t len, bool whole_card,
              uint32_t& absolute) noexcept {
    // A zero or negative length is refused here, so the later casts to size_t cannot turn it into
    // a huge count.
    if (len < 1) return IC_ERR_LENGTH;
    if (!is_zone(zone)) return IC_ERR_ADDRESS;
    const Zone& z = f.zones[static_cast<size_t>(zone)];
    if (addr < 0 || addr >= z.size) return IC_ERR_ADDRESS;
    // Room is counted from addr to the limit. In zone 1 of the 1604 at address 1190, a write has
    // 1195 - 1190 = 5 bytes left, but a read has 2007 - 27 - 1190 = 790. The tighter limit keeps a
    // write from running into the codes that stand in front of the next zone.
    const int32_t room = whole_card ? f.end - z.base - addr : z.size - addr;
    if (len > room) return IC_ERR_LENGTH;
    // Set only on success; after an error the caller's value is unchanged and must not be used.
    absolute = static_cast<uint32_t>(z.base + addr);
    return 0;
}

// A code function's arguments: a zone that has such a code (IC_ERR_ADDRESS), then the length,
// which must be the code's (IC_ERR_LENGTH).
int16_t check_code(int16_t zone, int16_t len, bool erase_code) noexcept {
    // The zone is judged before the length, so zone 7 with a wrong length reports IC_ERR_ADDRESS.
    // Zone 0 passes for a code but not for an erase code.
    if (erase_code ? !is_application_zone(zone) : !is_zone(zone)) return IC_ERR_ADDRESS;
    return len == kCodeLength ? 0 : IC_ERR_LENGTH;
}

// The caller's buffer must hold kCodeLength bytes; the length it passed in has already been
// checked to be exactly that.
int16_t read_code(const Family& f, int32_t icdev, int16_t zone, int16_t at,
                  uint8_t* code) noexcept {
    return read_command(icdev, kRead, target(f, zone), static_cast<uint32_t>(at), kCodeLength,
                        {code, kCodeLength});
}

// Erases the code's bytes, then (only when that worked) writes the new code after the erase.
int16_t rewrite_code(const Family& f, int32_t icdev, int16_t zone, int16_t at,
                     const uint8_t* code) noexcept {
    // An erase carries a byte count, high byte first, in place of data: here two bytes.
    const uint8_t count[] = {0x00, kCodeLength};
    if (int16_t s = card_command(icdev, kEraseRead, target(f, zone), static_cast<uint32_t>(at),
                                 count, {}, kProgramming);
        s != 0)
        return s;
    // By now the old code has been erased. If this write fails, the caller gets its status, and
    // the old code is not put back.
    return card_command(icdev, kWriteAfterErase, target(f, zone), static_cast<uint32_t>(at),
                        {code, kCodeLength}, {}, kProgramming);
}

// The attempts left of a counter byte; written only after a successful read.
int16_t count_at(const Family& f, int32_t icdev, int16_t zone, int16_t at,
                 int16_t* count) noexcept {
    // A separate byte takes the reply, so a failed read leaves *count untouched. The result is the
    // number of one bits: a counter byte of 0x0F gives 4.
    uint8_t b = 0;
    if (int16_t s =
            read_command(icdev, kRead, target(f, zone), static_cast<uint32_t>(at), 1, {&b, 1});
        s != 0)
        return s;
    *count = count_ones({&b, 1});
    return 0;
}

// Reads the zone's control byte, clears one flag and writes the byte back with the other bits as
// they were. The zone is checked here because srd and swr would also accept zone 0, whose byte 0
// belongs to the card's identification.
int16_t clear_flag(FamilyId id, int32_t icdev, int16_t zone, uint8_t bit) noexcept {
    if (!is_application_zone(zone)) return IC_ERR_ADDRESS;
    uint8_t control = 0;
    if (int16_t s = srd(id, icdev, zone, 0, 1, &control); s != 0) return s;
    // A flag that is already clear counts as success and costs no write to the card.
    if ((control & bit) == 0) return 0;
    control = static_cast<uint8_t>(control & ~bit);
    return swr(id, icdev, zone, 0, 1, &control);
}

}  // namespace

// Reads may cross into the following zones, up to the card's end. The request still carries the
// zone the caller named, even for pieces that lie beyond it.
int16_t srd(FamilyId id, int32_t icdev, int16_t zone, int16_t addr, int16_t len,
            uint8_t* out) noexcept {
    const Family& f = kFamilies[id];
    uint32_t absolute = 0;
    if (int16_t s = check(f, zone, addr, len, true, absolute); s != 0) return s;
    return read_pieces(icdev, kRead, target(f, zone), absolute, static_cast<size_t>(len), out);
}

// Sends plain writes with no erase before them. Long data goes out in pieces, and a failure part
// way leaves the earlier pieces written.
int16_t swr(FamilyId id, int32_t icdev, int16_t zone, int16_t addr, int16_t len,
            const uint8_t* data) noexcept {
    const Family& f = kFamilies[id];
    uint32_t absolute = 0;
    if (int16_t s = check(f, zone, addr, len, false, absolute); s != 0) return s;
    return write_pieces(icdev, kWrite, target(f, zone), absolute, data, static_cast<size_t>(len),
                        kProgramming);
}

// Uses the same limits as swr, so an erase cannot leave the zone either. Each piece waits with the
// long receive, because the card programs before the reply comes.
int16_t ser(FamilyId id, int32_t icdev, int16_t zone, int16_t addr, int16_t len) noexcept {
    const Family& f = kFamilies[id];
    uint32_t absolute = 0;
    if (int16_t s = check(f, zone, addr, len, false, absolute); s != 0) return s;
    return erase_pieces(icdev, kEraseRead, target(f, zone), absolute, static_cast<size_t>(len),
                        kProgramming);
}

// The address sent is that of the stored code: 10 for zone 0, or 1222 for zone 2 of the 1604. The
// guard is a named local so that it lives until the return, covering the whole exchange.
int16_t csc(FamilyId id, int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (int16_t s = check_code(zone, len, false); s != 0) return s;
    const Family& f = kFamilies[id];
    return card_command(icdev, kPresentCode, target(f, zone),
                        static_cast<uint32_t>(code_at(f, zone)), {code, kCodeLength});
}

// Works in two steps, erase and then write, both under the guard because the second request
// carries the new code.
int16_t wsc(FamilyId id, int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (int16_t s = check_code(zone, len, false); s != 0) return s;
    const Family& f = kFamilies[id];
    return rewrite_code(f, icdev, zone, code_at(f, zone), code);
}

// Here the code travels in the reply, so the guard has to cover the receive as well as the
// request.
int16_t rsc(FamilyId id, int32_t icdev, int16_t zone, int16_t len, uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (int16_t s = check_code(zone, len, false); s != 0) return s;
    const Family& f = kFamilies[id];
    return read_code(f, icdev, zone, code_at(f, zone), code);
}

// Zone 0 is allowed and gives the attempts left for the card code, from address 12.
int16_t rsct(FamilyId id, int32_t icdev, int16_t zone, int16_t* count) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (!is_zone(zone)) return IC_ERR_ADDRESS;
    const Family& f = kFamilies[id];
    return count_at(f, icdev, zone, counter_at(f, zone), count);
}

// Zone 0 is refused with IC_ERR_ADDRESS because it has no erase code. For zone 1 the code is
// presented at address 24 on the 1604 and 23 on the 1604B.
int16_t cesc(FamilyId id, int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (int16_t s = check_code(zone, len, true); s != 0) return s;
    const Family& f = kFamilies[id];
    return card_command(icdev, kPresentEraseCode, target(f, zone),
                        static_cast<uint32_t>(erase_code_at(f, zone)), {code, kCodeLength});
}

int16_t wesc(FamilyId id, int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (int16_t s = check_code(zone, len, true); s != 0) return s;
    const Family& f = kFamilies[id];
    return rewrite_code(f, icdev, zone, erase_code_at(f, zone), code);
}

int16_t resc(FamilyId id, int32_t icdev, int16_t zone, int16_t len, uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (int16_t s = check_code(zone, len, true); s != 0) return s;
    const Family& f = kFamilies[id];
    return read_code(f, icdev, zone, erase_code_at(f, zone), code);
}

// On the 1604 this gives the same number as rsct for the same zone, because both read the one
// shared counter.
int16_t resct(FamilyId id, int32_t icdev, int16_t zone, int16_t* count) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (!is_application_zone(zone)) return IC_ERR_ADDRESS;
    const Family& f = kFamilies[id];
    return count_at(f, icdev, zone, erase_counter_at(f, zone), count);
}

int16_t clrpr(FamilyId id, int32_t icdev, int16_t zone) noexcept {
    return clear_flag(id, icdev, zone, kWriteFlag);
}

int16_t clrrd(FamilyId id, int32_t icdev, int16_t zone) noexcept {
    return clear_flag(id, icdev, zone, kReadFlag);
}

// Any non-zero flag is sent as 0xFF, so 1 and -1 mean the same.
int16_t fakefus(FamilyId id, int32_t icdev, int16_t flag) noexcept {
    const uint8_t f = flag != 0 ? 0xFF : 0x00;
    return card_command(icdev, kFuse, Target{kFamilies[id].type}, 0, {&f, 1});
}

int16_t psnl(FamilyId id, int32_t icdev) noexcept {
    return card_command(icdev, kPersonalise, Target{kFamilies[id].type}, 0, {});
}

// Tries the family's fixed identification bytes first and consults the code table only when they
// differ. A failed read returns its own status, so IC_ERR_CARD_TYPE means the card answered with
// bytes that match neither.
int16_t chk(FamilyId id, int32_t icdev) noexcept {
    const Family& f = kFamilies[id];
    std::array<uint8_t, 2> read_id{};
    if (int16_t s = srd(id, icdev, 0, 0, 2, read_id.data()); s != 0) return s;
    if (read_id == f.id) return 0;
    return reader::matches_code(f.code_row, read_id) ? 0 : IC_ERR_CARD_TYPE;
}

}  // namespace zkic::cards::at88sc1604

// C entry points, declared and documented in include/zkic.h.
extern "C" {

// The functions from here to chk_1604 pass their arguments on unchanged with k1604; all checks are
// made in the shared functions.
int16_t swr_1604(int32_t icdev, int16_t zone, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::at88sc1604::swr(zkic::cards::at88sc1604::k1604, icdev, zone, addr, len,
                                        data);
}

int16_t srd_1604(int32_t icdev, int16_t zone, int16_t addr, int16_t len, uint8_t* out) {
    return zkic::cards::at88sc1604::srd(zkic::cards::at88sc1604::k1604, icdev, zone, addr, len,
                                        out);
}

int16_t ser_1604(int32_t icdev, int16_t zone, int16_t addr, int16_t len) {
    return zkic::cards::at88sc1604::ser(zkic::cards::at88sc1604::k1604, icdev, zone, addr, len);
}

int16_t csc_1604(int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) {
    return zkic::cards::at88sc1604::csc(zkic::cards::at88sc1604::k1604, icdev, zone, len, code);
}

int16_t wsc_1604(int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) {
    return zkic::cards::at88sc1604::wsc(zkic::cards::at88sc1604::k1604, icdev, zone, len, code);
}

int16_t cesc_1604(int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) {
    return zkic::cards::at88sc1604::cesc(zkic::cards::at88sc1604::k1604, icdev, zone, len, code);
}

int16_t wesc_1604(int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) {
    return zkic::cards::at88sc1604::wesc(zkic::cards::at88sc1604::k1604, icdev, zone, len, code);
}

int16_t rsc_1604(int32_t icdev, int16_t zone, int16_t len, uint8_t* code) {
    return zkic::cards::at88sc1604::rsc(zkic::cards::at88sc1604::k1604, icdev, zone, len, code);
}

int16_t resc_1604(int32_t icdev, int16_t zone, int16_t len, uint8_t* code) {
    return zkic::cards::at88sc1604::resc(zkic::cards::at88sc1604::k1604, icdev, zone, len, code);
}

// For zones 1 to 4 this and resct_1604 read the same card byte, but only this one accepts zone 0.
int16_t rsct_1604(int32_t icdev, int16_t zone, int16_t* count) {
    return zkic::cards::at88sc1604::rsct(zkic::cards::at88sc1604::k1604, icdev, zone, count);
}

int16_t resct_1604(int32_t icdev, int16_t zone, int16_t* count) {
    return zkic::cards::at88sc1604::resct(zkic::cards::at88sc1604::k1604, icdev, zone, count);
}

int16_t clrpr_1604(int32_t icdev, int16_t zone) {
    return zkic::cards::at88sc1604::clrpr(zkic::cards::at88sc1604::k1604, icdev, zone);
}

int16_t clrrd_1604(int32_t icdev, int16_t zone) {
    return zkic::cards::at88sc1604::clrrd(zkic::cards::at88sc1604::k1604, icdev, zone);
}

int16_t fakefus_1604(int32_t icdev, int16_t flag) {
    return zkic::cards::at88sc1604::fakefus(zkic::cards::at88sc1604::k1604, icdev, flag);
}

int16_t psnl_1604(int32_t icdev) {
    return zkic::cards::at88sc1604::psnl(zkic::cards::at88sc1604::k1604, icdev);
}

int16_t chk_1604(int32_t icdev) {
    return zkic::cards::at88sc1604::chk(zkic::cards::at88sc1604::k1604, icdev);
}

// From here on the family is k1604b, so the same zone number can mean another card address: zone 2
// starts at 545 instead of 1227.
int16_t swr_1604b(int32_t icdev, int16_t zone, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::at88sc1604::swr(zkic::cards::at88sc1604::k1604b, icdev, zone, addr, len,
                                        data);
}

int16_t srd_1604b(int32_t icdev, int16_t zone, int16_t addr, int16_t len, uint8_t* out) {
    return zkic::cards::at88sc1604::srd(zkic::cards::at88sc1604::k1604b, icdev, zone, addr, len,
                                        out);
}

int16_t ser_1604b(int32_t icdev, int16_t zone, int16_t addr, int16_t len) {
    return zkic::cards::at88sc1604::ser(zkic::cards::at88sc1604::k1604b, icdev, zone, addr, len);
}

int16_t csc_1604b(int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) {
    return zkic::cards::at88sc1604::csc(zkic::cards::at88sc1604::k1604b, icdev, zone, len, code);
}

int16_t wsc_1604b(int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) {
    return zkic::cards::at88sc1604::wsc(zkic::cards::at88sc1604::k1604b, icdev, zone, len, code);
}

int16_t cesc_1604b(int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) {
    return zkic::cards::at88sc1604::cesc(zkic::cards::at88sc1604::k1604b, icdev, zone, len, code);
}

int16_t wesc_1604b(int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) {
    return zkic::cards::at88sc1604::wesc(zkic::cards::at88sc1604::k1604b, icdev, zone, len, code);
}

int16_t rsc_1604b(int32_t icdev, int16_t zone, int16_t len, uint8_t* code) {
    return zkic::cards::at88sc1604::rsc(zkic::cards::at88sc1604::k1604b, icdev, zone, len, code);
}

int16_t resc_1604b(int32_t icdev, int16_t zone, int16_t len, uint8_t* code) {
    return zkic::cards::at88sc1604::resc(zkic::cards::at88sc1604::k1604b, icdev, zone, len, code);
}

// Unlike on the 1604, this and resct_1604b read different bytes: 25 and 26 for zone 1.
int16_t rsct_1604b(int32_t icdev, int16_t zone, int16_t* count) {
    return zkic::cards::at88sc1604::rsct(zkic::cards::at88sc1604::k1604b, icdev, zone, count);
}

int16_t resct_1604b(int32_t icdev, int16_t zone, int16_t* count) {
    return zkic::cards::at88sc1604::resct(zkic::cards::at88sc1604::k1604b, icdev, zone, count);
}

int16_t clrpr_1604b(int32_t icdev, int16_t zone) {
    return zkic::cards::at88sc1604::clrpr(zkic::cards::at88sc1604::k1604b, icdev, zone);
}

int16_t clrrd_1604b(int32_t icdev, int16_t zone) {
    return zkic::cards::at88sc1604::clrrd(zkic::cards::at88sc1604::k1604b, icdev, zone);
}

int16_t fakefus_1604b(int32_t icdev, int16_t flag) {
    return zkic::cards::at88sc1604::fakefus(zkic::cards::at88sc1604::k1604b, icdev, flag);
}

int16_t psnl_1604b(int32_t icdev) {
    return zkic::cards::at88sc1604::psnl(zkic::cards::at88sc1604::k1604b, icdev);
}

// Accepts 0x16 0x0B, or a match in row 2 of the code table.
int16_t chk_1604b(int32_t icdev) {
    return zkic::cards::at88sc1604::chk(zkic::cards::at88sc1604::k1604b, icdev);
}

}  // extern "C"
