/*
 * Reads, writes, erases, unlocks and personalises two card types, the AT88SC101 as one flat area
 * and the AT88SC102 as three zones. Calls that take an address, a length or a zone check them
 * before a request goes out; the piecewise helpers and card_command then carry the transfer.
 * Reading a code or a counter is an ordinary read at a fixed address, storing a code is an erase
 * followed by a special write, and presenting a code is a command of its own. A status of 0 means
 * success, and the first other status ends a sequence and goes back to the caller. No state is
 * kept between calls; the C functions at the end only forward to the namespace.
 */
#include "cards/at88sc10x.h"

#include <array>
#include <span>

#include "cards/card_io.h"
#include "link/trace.h"
#include "reader/code_table.h"
#include "zkic.h"

namespace zkic::cards {
namespace {

// The same command bytes serve both card types; the type byte in the Target tells the reader which
// card is meant.
enum : uint8_t {
    kWriteAfterErase = 0x66,  // used only to store new codes
    kPresentCode = 0x64,
    kPresentEraseCode = 0x68,
    kPersonalise = 0x73,
    kFuse = 0x80,
};

// ---- AT88SC101: one flat area ----

constexpr Target k101{at88sc101::kType};

int16_t check_101(int16_t addr, int16_t len) noexcept {
    return check_range(addr, len, at88sc101::kSize);
}

// Shared by swr_101 and rewrite_code_101, which differ only in the command byte. The range check
// comes before the casts to unsigned types, where a negative address or length would turn into a
// huge one.
int16_t write_101(uint8_t command, int32_t icdev, int16_t addr, int16_t len,
                  const uint8_t* data) noexcept {
    if (int16_t s = check_101(addr, len); s != 0) return s;
    return write_pieces(icdev, command, k101, static_cast<uint32_t>(addr), data,
                        static_cast<size_t>(len));
}

// Erase, then (only when the erase worked) the write-after-erase of the new code.
int16_t rewrite_code_101(int32_t icdev, int16_t addr, int16_t len, const uint8_t* code) noexcept {
    // The two steps are separate requests. If the write fails after a good erase, its status is
    // returned and the old code is not put back.
    if (int16_t s = ser_101(icdev, addr, len); s != 0) return s;
    return write_101(kWriteAfterErase, icdev, addr, len, code);
}

// ---- AT88SC102: three zones ----

// How a command treats a zone number outside the table.
struct ZoneRule {
    // With true the run must end by at88sc102::kEnd, with false by the end of the zone it starts
    // in. The start address must lie inside the named zone either way.
    bool whole_card;       // reads and erases may run to the card's end, writes stay in the zone
    int16_t unknown_zone;  // the status for a zone outside the table
};
// The same bad zone gives different codes: zone -1 with a length of 1 returns IC_ERR_ADDRESS from
// a read, but IC_ERR_LENGTH from an erase or a write. Callers can see this difference, so the
// three rules cannot be merged.
constexpr ZoneRule kReadRule{true, IC_ERR_ADDRESS};
constexpr ZoneRule kEraseRule{true, IC_ERR_LENGTH};
constexpr ZoneRule kWriteRule{false, IC_ERR_LENGTH};

// Checks zone, address and length in that order of codes (length < 1 first) and gives the
// request target and absolute address.
int16_t check_102(const ZoneRule& rule, int16_t zone, int16_t addr, int16_t len, Target& target,
                  uint32_t& absolute) noexcept {
    if (len < 1) return IC_ERR_LENGTH;
    // This must come before the table is indexed, since zone is used as the index just below.
    if (zone < 0 || zone >= at88sc102::kZoneCount) return rule.unknown_zone;
    const at88sc102::Zone& z = at88sc102::kZones[zone];
    // Because addr is below the zone's size here, the room worked out next is at least 1 when the
    // run has to stay in the zone.
    if (addr < 0 || addr >= z.size) return IC_ERR_ADDRESS;
    const int16_t room = rule.whole_card ? at88sc102::kEnd - z.base - addr : z.size - addr;
    if (len > room) return IC_ERR_LENGTH;
    // Both outputs are set only once every check has passed. The target keeps the starting zone
    // even when a read or an erase runs on into later zones; the absolute address is the zone's
    // base plus addr.
    target = Target{at88sc102::kType, static_cast<uint8_t>(zone)};
    absolute = static_cast<uint32_t>(z.base + addr);
    return 0;
}

// Uses the write rule for both the plain write and the write after erase, so neither can spill
// into the next zone.
int16_t write_102(uint8_t command, int32_t icdev, int16_t zone, int16_t addr, int16_t len,
                  const uint8_t* data) noexcept {
    Target target{};
    uint32_t absolute = 0;
    if (int16_t s = check_102(kWriteRule, zone, addr, len, target, absolute); s != 0) return s;
    return write_pieces(icdev, command, target, absolute, data, static_cast<size_t>(len));
}

// The erase may run past the zone's end but the write may not. A run that crossed the end would
// therefore be erased first and refused only afterwards, so addr and len must describe a code that
// lies wholly inside its zone.
int16_t rewrite_code_102(int32_t icdev, int16_t zone, int16_t addr, int16_t len,
                         const uint8_t* code) noexcept {
    if (int16_t s = ser_102(icdev, zone, addr, len); s != 0) return s;
    return write_102(kWriteAfterErase, icdev, zone, addr, len, code);
}

// The erase-code functions of zones 1 (6 bytes) and 2 (4 bytes).
int16_t check_erase_code(int16_t zone, int16_t len) noexcept {
    // The order decides the status: zone 0 with length 0 gives IC_ERR_LENGTH, zone 0 with length 6
    // gives IC_ERR_ADDRESS, and zone 2 with length 6 gives IC_ERR_LENGTH because its code has 4
    // bytes.
    if (len < 1) return IC_ERR_LENGTH;
    if (zone != 1 && zone != 2) return IC_ERR_ADDRESS;
    if (len != at88sc102::erase_code_length(zone)) return IC_ERR_LENGTH;
    return 0;
}

// ---- shared ----

// Reads `len` (at most 16) bytes and counts their 1 bits within `mask`; the count is written
// only after a successful read.
template <size_t N>
int16_t count_read(int16_t status, const std::array<uint8_t, N>& bytes, size_t len, uint8_t mask,
                   int16_t* count) noexcept {
    // The read is made by the caller in the first argument. It fills the array, which is bound
    // here by reference, before this body starts, so the bytes are valid as soon as the status is
    // 0. The len passed must not exceed N.
    if (status != 0) return status;
    *count = count_ones(std::span(bytes).first(len), mask);
    return 0;
}

// Read, change and write back one byte, with the two accesses supplied by the caller so that both
// card types share the steps. The other bits return as they were read: 0xC0 with bit 0x80 is
// written as 0x40.
template <class Read, class Write>
int16_t clear_flag(Read read, Write write, uint8_t bit) noexcept {
    uint8_t value = 0;
    if (int16_t s = read(&value); s != 0) return s;
    // A flag that is already 0 counts as success and costs no write, so repeating the call is
    // harmless to the result.
    if ((value & bit) == 0) return 0;
    value = static_cast<uint8_t>(value & ~bit);
    // The byte goes back by a write without an erase before it; the flag only has to change from 1
    // to 0.
    return write(&value);
}

// The flag is reduced to two values: 1 and -1 both send 0xFF, and 0 sends 0x00. The one data byte
// is a local that outlives the call it is passed to.
int16_t fuse(int32_t icdev, uint8_t type, int16_t flag) noexcept {
    const uint8_t f = flag != 0 ? 0xFF : 0x00;
    return card_command(icdev, kFuse, Target{type}, 0, {&f, 1});
}

}  // namespace

// ---- AT88SC101 ----

int16_t srd_101(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept {
    if (int16_t s = check_101(addr, len); s != 0) return s;
    return read_pieces(icdev, kRead, k101, static_cast<uint32_t>(addr), static_cast<size_t>(len),
                       out);
}

int16_t swr_101(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept {
    return write_101(kWrite, icdev, addr, len, data);
}

// Also the first step of rewrite_code_101, so a refusal or failure here keeps the new code from
// being sent.
int16_t ser_101(int32_t icdev, int16_t addr, int16_t len) noexcept {
    if (int16_t s = check_101(addr, len); s != 0) return s;
    return erase_pieces(icdev, kEraseRead, k101, static_cast<uint32_t>(addr),
                        static_cast<size_t>(len));
}

int16_t csc_101(int32_t icdev, int16_t len, const uint8_t* code) noexcept {
    // The guard has to be a named local. An unnamed temporary would be destroyed at the end of
    // this statement, before the command is sent.
    const link::SecretFrames secret;  // the code never reaches the trace
    // The length must match exactly; it is not an upper limit. The request below is built from the
    // constant, so that many bytes are taken from the caller's buffer.
    if (len != at88sc101::kCodeLength) return IC_ERR_LENGTH;
    return card_command(icdev, kPresentCode, k101, 0, {code, at88sc101::kCodeLength});
}

int16_t rsc_101(int32_t icdev, int16_t len, uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != at88sc101::kCodeLength) return IC_ERR_LENGTH;
    return srd_101(icdev, at88sc101::kCode, at88sc101::kCodeLength, code);
}

// The guard made here is still alive during both the erase and the write that rewrite_code_101
// performs.
int16_t wsc_101(int32_t icdev, int16_t len, const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != at88sc101::kCodeLength) return IC_ERR_LENGTH;
    return rewrite_code_101(icdev, at88sc101::kCode, at88sc101::kCodeLength, code);
}

// All eight bits of the counter byte are counted, so the result lies between 0 and 8; a byte of
// 0x0F gives 4.
int16_t rsct_101(int32_t icdev, int16_t* count) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    std::array<uint8_t, 1> b{};
    return count_read(srd_101(icdev, at88sc101::kCodeCounter, 1, b.data()), b, 1, 0xFF, count);
}

int16_t cesc_101(int32_t icdev, int16_t len, const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != at88sc101::kEraseCodeLength) return IC_ERR_LENGTH;
    return card_command(icdev, kPresentEraseCode, k101, 0, {code, at88sc101::kEraseCodeLength});
}

int16_t resc_101(int32_t icdev, int16_t len, uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != at88sc101::kEraseCodeLength) return IC_ERR_LENGTH;
    return srd_101(icdev, at88sc101::kEraseCode, at88sc101::kEraseCodeLength, code);
}

int16_t wesc_101(int32_t icdev, int16_t len, const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != at88sc101::kEraseCodeLength) return IC_ERR_LENGTH;
    return rewrite_code_101(icdev, at88sc101::kEraseCode, at88sc101::kEraseCodeLength, code);
}

// The 1 bits of all counter bytes are added into one figure, up to 8 for each byte.
int16_t resct_101(int32_t icdev, int16_t* count) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    std::array<uint8_t, at88sc101::kEraseCounterBytes> b{};
    return count_read(
        srd_101(icdev, at88sc101::kEraseCounter, at88sc101::kEraseCounterBytes, b.data()), b,
        at88sc101::kEraseCounterBytes, 0xFF, count);
}

// Clears bit 0x80 of the control byte, while clrrd_101 clears bit 0x40 of the same byte. They can
// be called in either order: from 0xC0, this call leaves 0x40 and clrrd_101 then leaves 0x00.
int16_t clrpr_101(int32_t icdev) noexcept {
    return clear_flag([icdev](uint8_t* v) { return srd_101(icdev, at88sc101::kControl, 1, v); },
                      [icdev](uint8_t* v) { return swr_101(icdev, at88sc101::kControl, 1, v); },
                      0x80);
}

int16_t clrrd_101(int32_t icdev) noexcept {
    return clear_flag([icdev](uint8_t* v) { return srd_101(icdev, at88sc101::kControl, 1, v); },
                      [icdev](uint8_t* v) { return swr_101(icdev, at88sc101::kControl, 1, v); },
                      0x40);
}

int16_t fakefus_101(int32_t icdev, int16_t flag) noexcept {
    return fuse(icdev, at88sc101::kType, flag);
}

int16_t psnl_101(int32_t icdev) noexcept {
    return card_command(icdev, kPersonalise, k101, 0x00, {});
}

// Both of the card's first two bytes must be 0x0F. A failed read returns its own status, so
// IC_ERR_CARD_TYPE means that the read worked but the bytes differ.
int16_t chk_101(int32_t icdev) noexcept {
    std::array<uint8_t, 2> id{};
    if (int16_t s = srd_101(icdev, 0, 2, id.data()); s != 0) return s;
    return id[0] == 0x0F && id[1] == 0x0F ? 0 : IC_ERR_CARD_TYPE;
}

// ---- AT88SC102 ----

int16_t srd_102(int32_t icdev, int16_t zone, int16_t addr, int16_t len, uint8_t* out) noexcept {
    Target target{};
    uint32_t absolute = 0;
    if (int16_t s = check_102(kReadRule, zone, addr, len, target, absolute); s != 0) return s;
    return read_pieces(icdev, kRead, target, absolute, static_cast<size_t>(len), out);
}

int16_t swr_102(int32_t icdev, int16_t zone, int16_t addr, int16_t len,
                const uint8_t* data) noexcept {
    return write_102(kWrite, icdev, zone, addr, len, data);
}

int16_t ser_102(int32_t icdev, int16_t zone, int16_t addr, int16_t len) noexcept {
    Target target{};
    uint32_t absolute = 0;
    if (int16_t s = check_102(kEraseRule, zone, addr, len, target, absolute); s != 0) return s;
    return erase_pieces(icdev, kEraseRead, target, absolute, static_cast<size_t>(len));
}

int16_t csc_102(int32_t icdev, int16_t len, const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != at88sc102::kCodeLength) return IC_ERR_LENGTH;
    // kCode is sent here without a zone base, while rsc_102 and wsc_102 pass it as an address
    // within zone 0. The two name the same bytes only as long as zone 0 starts at address 0.
    return card_command(icdev, kPresentCode, Target{at88sc102::kType},
                        static_cast<uint32_t>(at88sc102::kCode), {code, at88sc102::kCodeLength});
}

int16_t rsc_102(int32_t icdev, int16_t len, uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != at88sc102::kCodeLength) return IC_ERR_LENGTH;
    return srd_102(icdev, 0, at88sc102::kCode, at88sc102::kCodeLength, code);
}

int16_t wsc_102(int32_t icdev, int16_t len, const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != at88sc102::kCodeLength) return IC_ERR_LENGTH;
    return rewrite_code_102(icdev, 0, at88sc102::kCode, at88sc102::kCodeLength, code);
}

// Unlike the AT88SC101 counter, only the bits in kCodeCounterMask count; the rest of the byte is
// ignored.
int16_t rsct_102(int32_t icdev, int16_t* count) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    std::array<uint8_t, 1> b{};
    return count_read(srd_102(icdev, 0, at88sc102::kCodeCounter, 1, b.data()), b, 1,
                      at88sc102::kCodeCounterMask, count);
}

int16_t cesc_102(int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    // Passing this check means that zone is 1 or 2, which makes it a valid index into the zone
    // table below, and that len is that zone's code length.
    if (int16_t s = check_erase_code(zone, len); s != 0) return s;
    // The code address byte is the absolute address of the zone's erase code.
    const auto& z = at88sc102::kZones[zone];
    return card_command(icdev, kPresentEraseCode,
                        Target{at88sc102::kType, static_cast<uint8_t>(zone)},
                        static_cast<uint32_t>(z.base + at88sc102::kZoneEraseCode),
                        {code, static_cast<size_t>(len)});
}

int16_t wesc_102(int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (int16_t s = check_erase_code(zone, len); s != 0) return s;
    // kZoneEraseCode is relative to the zone, and check_102 adds the base. cesc_102 has no such
    // step and adds it itself.
    return rewrite_code_102(icdev, zone, at88sc102::kZoneEraseCode, len, code);
}

int16_t resc_102(int32_t icdev, int16_t zone, int16_t len, uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (int16_t s = check_erase_code(zone, len); s != 0) return s;
    return srd_102(icdev, zone, at88sc102::kZoneEraseCode, len, code);
}

int16_t resct_102(int32_t icdev, int16_t zone, int16_t* count) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    // Zone 1 is refused here although the erase-code functions accept it.
    if (zone != 2) return IC_ERR_ADDRESS;
    std::array<uint8_t, at88sc102::kEraseCounterBytes> b{};
    return count_read(
        srd_102(icdev, 2, at88sc102::kZoneEraseCounter, at88sc102::kEraseCounterBytes, b.data()), b,
        at88sc102::kEraseCounterBytes, 0xFF, count);
}

int16_t clrpr_102(int32_t icdev, int16_t zone) noexcept {
    // Needed because srd_102 and swr_102 also accept zone 0, where the same offset would not be
    // refused as an unknown zone and a bit of other data could be cleared.
    if (zone != 1 && zone != 2) return IC_ERR_ADDRESS;
    return clear_flag(
        [=](uint8_t* v) { return srd_102(icdev, zone, at88sc102::kZoneControl, 1, v); },
        [=](uint8_t* v) { return swr_102(icdev, zone, at88sc102::kZoneControl, 1, v); }, 0x80);
}

int16_t clrrd_102(int32_t icdev, int16_t zone) noexcept {
    if (zone != 1 && zone != 2) return IC_ERR_ADDRESS;
    return clear_flag(
        [=](uint8_t* v) { return srd_102(icdev, zone, at88sc102::kZoneControl, 1, v); },
        [=](uint8_t* v) { return swr_102(icdev, zone, at88sc102::kZoneControl, 1, v); }, 0x40);
}

int16_t fakefus_102(int32_t icdev, int16_t flag) noexcept {
    return fuse(icdev, at88sc102::kType, flag);
}

int16_t psnl_102(int32_t icdev) noexcept {
    return card_command(icdev, kPersonalise, Target{at88sc102::kType}, 0xC2, {});
}

// Recognises the card by its first two bytes, first against the fixed pairs and then against the
// reader's code table. A failed read returns its own status before either comparison.
int16_t chk_102(int32_t icdev) noexcept {
    static constexpr std::array<uint8_t, 2> kKnown[] = {
        {0x0F, 0x0F}, {0x71, 0x55}, {0x17, 0xAA}, {0x77, 0x57}};
    std::array<uint8_t, 2> id{};
    if (int16_t s = srd_102(icdev, 0, 0, 2, id.data()); s != 0) return s;
    // The bytes are compared as a pair: 0x71 0x55 matches, but 0x71 0xAA does not, although each
    // byte occurs in the list, and is left to the code table.
    for (const auto& k : kKnown)
        if (id == k) return 0;
    return reader::matches_code(reader::kRowAT88SC102, id) ? 0 : IC_ERR_CARD_TYPE;
}

}  // namespace zkic::cards

// C entry points, declared and documented in include/zkic.h.
extern "C" {

// The qualified name matters in all of these forwarders: a plain srd_101 here would find this
// global function and call itself without end. The namespace functions are noexcept, so no
// exception reaches a C caller.
int16_t srd_101(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) {
    return zkic::cards::srd_101(icdev, addr, len, out);
}

int16_t swr_101(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::swr_101(icdev, addr, len, data);
}

int16_t ser_101(int32_t icdev, int16_t addr, int16_t len) {
    return zkic::cards::ser_101(icdev, addr, len);
}

int16_t csc_101(int32_t icdev, int16_t len, const uint8_t* code) {
    return zkic::cards::csc_101(icdev, len, code);
}

int16_t rsc_101(int32_t icdev, int16_t len, uint8_t* code) {
    return zkic::cards::rsc_101(icdev, len, code);
}

int16_t wsc_101(int32_t icdev, int16_t len, const uint8_t* code) {
    return zkic::cards::wsc_101(icdev, len, code);
}

int16_t rsct_101(int32_t icdev, int16_t* count) {
    return zkic::cards::rsct_101(icdev, count);
}

int16_t cesc_101(int32_t icdev, int16_t len, const uint8_t* code) {
    return zkic::cards::cesc_101(icdev, len, code);
}

int16_t resc_101(int32_t icdev, int16_t len, uint8_t* code) {
    return zkic::cards::resc_101(icdev, len, code);
}

int16_t wesc_101(int32_t icdev, int16_t len, const uint8_t* code) {
    return zkic::cards::wesc_101(icdev, len, code);
}

int16_t resct_101(int32_t icdev, int16_t* count) {
    return zkic::cards::resct_101(icdev, count);
}

int16_t clrpr_101(int32_t icdev) {
    return zkic::cards::clrpr_101(icdev);
}

int16_t clrrd_101(int32_t icdev) {
    return zkic::cards::clrrd_101(icdev);
}

int16_t fakefus_101(int32_t icdev, int16_t flag) {
    return zkic::cards::fakefus_101(icdev, flag);
}

int16_t psnl_101(int32_t icdev) {
    return zkic::cards::psnl_101(icdev);
}

int16_t chk_101(int32_t icdev) {
    return zkic::cards::chk_101(icdev);
}

int16_t srd_102(int32_t icdev, int16_t zone, int16_t addr, int16_t len, uint8_t* out) {
    return zkic::cards::srd_102(icdev, zone, addr, len, out);
}

int16_t swr_102(int32_t icdev, int16_t zone, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::cards::swr_102(icdev, zone, addr, len, data);
}

int16_t ser_102(int32_t icdev, int16_t zone, int16_t addr, int16_t len) {
    return zkic::cards::ser_102(icdev, zone, addr, len);
}

int16_t csc_102(int32_t icdev, int16_t len, const uint8_t* code) {
    return zkic::cards::csc_102(icdev, len, code);
}

int16_t rsc_102(int32_t icdev, int16_t len, uint8_t* code) {
    return zkic::cards::rsc_102(icdev, len, code);
}

int16_t wsc_102(int32_t icdev, int16_t len, const uint8_t* code) {
    return zkic::cards::wsc_102(icdev, len, code);
}

int16_t rsct_102(int32_t icdev, int16_t* count) {
    return zkic::cards::rsct_102(icdev, count);
}

// Zone and length have the same type, so swapping them still compiles. For zone 1 and length 6,
// the swapped call asks for zone 6 and gets IC_ERR_ADDRESS.
int16_t cesc_102(int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) {
    return zkic::cards::cesc_102(icdev, zone, len, code);
}

int16_t wesc_102(int32_t icdev, int16_t zone, int16_t len, const uint8_t* code) {
    return zkic::cards::wesc_102(icdev, zone, len, code);
}

int16_t resc_102(int32_t icdev, int16_t zone, int16_t len, uint8_t* code) {
    return zkic::cards::resc_102(icdev, zone, len, code);
}

int16_t resct_102(int32_t icdev, int16_t zone, int16_t* count) {
    return zkic::cards::resct_102(icdev, zone, count);
}

int16_t clrpr_102(int32_t icdev, int16_t zone) {
    return zkic::cards::clrpr_102(icdev, zone);
}

int16_t clrrd_102(int32_t icdev, int16_t zone) {
    return zkic::cards::clrrd_102(icdev, zone);
}

int16_t fakefus_102(int32_t icdev, int16_t flag) {
    return zkic::cards::fakefus_102(icdev, flag);
}

int16_t psnl_102(int32_t icdev) {
    return zkic::cards::psnl_102(icdev);
}

int16_t chk_102(int32_t icdev) {
    return zkic::cards::chk_102(icdev);
}

}  // extern "C"
