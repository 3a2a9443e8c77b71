/*
 * Turns zone, address and length arguments into AT88SC153 card commands. User memory is addressed
 * by zone number, while reads and writes of access bytes, counters, codes and the configuration
 * byte go through srdconfig_153 and swrconfig_153, which fix the zone at 3. Zones, password sets
 * and ranges are checked before a command is sent. The fuse byte has its own commands and is read
 * back after a write. No state is kept here between calls, and the C functions at the end only
 * forward.
 */
#include "crypto_cards/at88sc153.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>

#include "cards/card_io.h"
#include "crypto_cards/crypto_io.h"
#include "link/trace.h"
#include "zkic.h"

namespace zkic::crypto_cards {
using namespace at88sc153;

namespace {

// One address byte after a 0x00 byte.
cards::Target zone_target(int zone) noexcept {
    return cards::Target{kType, static_cast<uint8_t>(zone), 0x00FF};
}

// A transfer inside one 64-byte zone: the length (1 to 64), then the range. A negative address
// is refused too: its low byte would reach some other place of the card.
int16_t check_range(int16_t addr, int16_t len) noexcept {
    if (len <= 0 || len > kZoneSize) return IC_ERR_LENGTH;
    // The sum is computed as int, so it cannot wrap at 16 bits. A transfer may end exactly at the
    // zone's end: address 60 with length 4 gives 64 and passes, length 5 gives 65 and is refused.
    if (addr < 0 || addr + len > kZoneSize) return IC_ERR_ADDRESS;
    return 0;
}

constexpr bool set_ok(int16_t set) noexcept {
    return set >= 0 && set < kSetCount;
}
constexpr bool zone_ok(int16_t zone) noexcept {
    return zone >= 0 && zone < kZoneCount;
}
// Code `which` of a password set: any non-zero value is the second code, so no `which` reaches
// past the set's own bytes.
constexpr int16_t counter_address(int16_t set, int16_t which) noexcept {
    // Each set takes 8 bytes: two groups of a counter byte and a 3-byte code. Set 1 with the
    // second code gives 0x30 + 8 + 4 = 0x3C, so its code fills 0x3D to 0x3F, the last bytes of the
    // zone. The set must have passed set_ok first.
    return static_cast<int16_t>(kPasswordSets + 8 * set + (which != 0 ? 4 : 0));
}

// The fuse byte a fuse write of `fuse` must leave: its bits are cleared one at a time, the bit
// of value 1 first, then 2, then 4. Any other value has no expected result.
constexpr int fuse_after(uint8_t fuse) noexcept {
    // The results hold for the order 1, 2, 4 from a starting value of 7. Clearing 2 while the bit
    // of value 1 is still set would leave 5, which does not match the 4 expected here.
    switch (fuse) {
        case 1:
            return 6;
        case 2:
            return 4;
        case 4:
            return 0;
        default:
            return -1;
    }
}

}  // namespace

int16_t reset_153(int32_t icdev, int16_t len, uint8_t* atr) noexcept {
    return reset(icdev, kType, len, atr);
}

int16_t chk_153(int32_t icdev) noexcept {
    std::array<uint8_t, kAtrLength> atr{};
    // A failed reset and an unexpected answer give the same code, so the caller cannot tell a
    // communication failure from another card type.
    if (reset_153(icdev, kAtrLength, atr.data()) != 0) return IC_ERR_CARD_TYPE;
    return std::equal(atr.begin(), atr.end(), std::begin(kAtr)) ? 0 : IC_ERR_CARD_TYPE;
}

int16_t init_auth_153(int32_t icdev, int16_t len, const uint8_t* data) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    return init_auth(icdev, kType, len, data);
}

int16_t srd_153(int32_t icdev, int16_t zone, int16_t addr, int16_t len, uint8_t* out) noexcept {
    // check_range tests the length again, but testing it here first makes a bad length win over a
    // bad zone: length 0 with zone 9 gives IC_ERR_LENGTH.
    if (len <= 0 || len > kZoneSize) return IC_ERR_LENGTH;
    if (!zone_ok(zone)) return IC_ERR_ADDRESS;
    if (int16_t s = check_range(addr, len); s != 0) return s;
    const auto n = static_cast<size_t>(len);
    return cards::read_command(icdev, cards::kRead, zone_target(zone), static_cast<uint32_t>(addr),
                               n, {out, n});
}

int16_t swr_153(int32_t icdev, int16_t zone, int16_t addr, int16_t len,
                const uint8_t* data) noexcept {
    if (len <= 0 || len > kZoneSize) return IC_ERR_LENGTH;
    if (!zone_ok(zone)) return IC_ERR_ADDRESS;
    if (int16_t s = check_range(addr, len); s != 0) return s;
    return cards::card_command(icdev, cards::kWrite, zone_target(zone), static_cast<uint32_t>(addr),
                               {data, static_cast<size_t>(len)});
}

// The zone is fixed, so only the range needs checking. The single-byte and password functions
// below add their own offsets and pass through this same check.
int16_t srdconfig_153(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept {
    if (int16_t s = check_range(addr, len); s != 0) return s;
    const auto n = static_cast<size_t>(len);
    return cards::read_command(icdev, cards::kRead, zone_target(kConfigZone),
                               static_cast<uint32_t>(addr), n, {out, n});
}

int16_t swrconfig_153(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept {
    if (int16_t s = check_range(addr, len); s != 0) return s;
    return cards::card_command(icdev, cards::kWrite, zone_target(kConfigZone),
                               static_cast<uint32_t>(addr), {data, static_cast<size_t>(len)});
}

int16_t rac_153(int32_t icdev, int16_t zone, int16_t len, uint8_t* out) noexcept {
    // The zone must be checked before kAccessBytes is added: zone 3 would give 0x0F, which still
    // lies inside the configuration zone and would pass check_range.
    if (!zone_ok(zone)) return IC_ERR_ADDRESS;
    if (len != 1) return IC_ERR_LENGTH;
    return srdconfig_153(icdev, static_cast<int16_t>(kAccessBytes + zone), 1, out);
}

int16_t wac_153(int32_t icdev, int16_t zone, int16_t len, const uint8_t* data) noexcept {
    if (!zone_ok(zone)) return IC_ERR_ADDRESS;
    if (len != 1) return IC_ERR_LENGTH;
    return swrconfig_153(icdev, static_cast<int16_t>(kAccessBytes + zone), 1, data);
}

int16_t rautht_153(int32_t icdev, int16_t len, uint8_t* out) noexcept {
    if (len != 1) return IC_ERR_LENGTH;
    return srdconfig_153(icdev, kAuthCounter, 1, out);
}

int16_t rdcr_153(int32_t icdev, int16_t len, uint8_t* out) noexcept {
    if (len != 1) return IC_ERR_LENGTH;
    return srdconfig_153(icdev, kDeviceConfig, 1, out);
}

int16_t wdcr_153(int32_t icdev, int16_t len, const uint8_t* data) noexcept {
    if (len != 1) return IC_ERR_LENGTH;
    return swrconfig_153(icdev, kDeviceConfig, 1, data);
}

int16_t csc_153(int32_t icdev, int16_t set, int16_t which, int16_t len,
                const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != kCodeLength) return IC_ERR_LENGTH;
    if (!set_ok(set)) return IC_ERR_ADDRESS;
    // 0xB3 has bits 2 and 3 clear; bit 2 takes the set and bit 3 the choice of code. Set 0 gives
    // 0xB3 or 0xBB, set 1 gives 0xB7 or 0xBF. Set 2 would spill into bit 3, so set_ok must come
    // first.
    const auto set_byte = static_cast<uint8_t>(0xB3 | (which != 0 ? 0x08 : 0) | (set << 2));
    return verify_code(icdev, kType, static_cast<uint8_t>(counter_address(set, which)), set_byte,
                       code);
}

int16_t wsc_153(int32_t icdev, int16_t set, int16_t which, int16_t len,
                const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (!set_ok(set)) return IC_ERR_ADDRESS;
    if (len != kCodeLength) return IC_ERR_LENGTH;
    // Adding 1 steps over the counter, so a code write leaves it alone. The guard is a named local
    // and therefore lives until this nested call has returned; an unnamed temporary would end at
    // once.
    return swrconfig_153(icdev, static_cast<int16_t>(counter_address(set, which) + 1), kCodeLength,
                         code);
}

int16_t rsc_153(int32_t icdev, int16_t set, int16_t which, int16_t len, uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (!set_ok(set)) return IC_ERR_ADDRESS;
    if (len != kCodeLength) return IC_ERR_LENGTH;
    return srdconfig_153(icdev, static_cast<int16_t>(counter_address(set, which) + 1), kCodeLength,
                         code);
}

int16_t rsct_153(int32_t icdev, int16_t set, int16_t which, int16_t len, uint8_t* out) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (!set_ok(set)) return IC_ERR_ADDRESS;
    if (len != 1) return IC_ERR_LENGTH;
    // No 1 is added here, so this reads the counter itself: 0x30 for the first code of set 0, 0x34
    // for the second.
    return srdconfig_153(icdev, counter_address(set, which), 1, out);
}

int16_t srfus_153(int32_t icdev, int16_t len, uint8_t* out) noexcept {
    if (len != 1) return IC_ERR_LENGTH;
    return cards::read_command(icdev, kReadFuse153, cards::Target{kType}, 0, 1, {out, 1});
}

int16_t swfus_153(int32_t icdev, uint8_t fuse) noexcept {
    // The command's own status does not settle the result, because the fuse byte is read back and
    // compared below. A value other than 1, 2 or 4 is still sent, and ends in IC_ERR_WRITE even
    // when both commands succeed, since -1 equals no byte.
    if (int16_t s = cards::card_command(icdev, kPersonalise, cards::Target{kType}, 0, {&fuse, 1});
        s != 0)
        return s;
    uint8_t now = 0;
    if (int16_t s = srfus_153(icdev, 1, &now); s != 0) return s;
    return fuse_after(fuse) == now ? 0 : IC_ERR_WRITE;
}

int16_t psnl_153(int32_t icdev) noexcept {
    // For fuse 4 the byte read back must be 0, so fuses 1 and 2 have to be cleared before this can
    // succeed.
    return swfus_153(icdev, kPersonalisationFuse);
}

}  // namespace zkic::crypto_cards

// C entry points, declared and documented in include/zkic.h.
extern "C" {

int16_t reset_153(int32_t icdev, int16_t len, uint8_t* atr) {
    // The qualified name is needed: a plain reset_153 here would name this C function itself and
    // recurse without end.
    return zkic::crypto_cards::reset_153(icdev, len, atr);
}

int16_t chk_153(int32_t icdev) {
    return zkic::crypto_cards::chk_153(icdev);
}

int16_t init_auth_153(int32_t icdev, int16_t len, const uint8_t* data) {
    return zkic::crypto_cards::init_auth_153(icdev, len, data);
}

int16_t srd_153(int32_t icdev, int16_t zone, int16_t addr, int16_t len, uint8_t* out) {
    return zkic::crypto_cards::srd_153(icdev, zone, addr, len, out);
}

int16_t swr_153(int32_t icdev, int16_t zone, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::crypto_cards::swr_153(icdev, zone, addr, len, data);
}

int16_t srdconfig_153(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) {
    return zkic::crypto_cards::srdconfig_153(icdev, addr, len, out);
}

int16_t swrconfig_153(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::crypto_cards::swrconfig_153(icdev, addr, len, data);
}

int16_t rac_153(int32_t icdev, int16_t zone, int16_t len, uint8_t* out) {
    return zkic::crypto_cards::rac_153(icdev, zone, len, out);
}

int16_t wac_153(int32_t icdev, int16_t zone, int16_t len, const uint8_t* data) {
    return zkic::crypto_cards::wac_153(icdev, zone, len, data);
}

int16_t rautht_153(int32_t icdev, int16_t len, uint8_t* out) {
    return zkic::crypto_cards::rautht_153(icdev, len, out);
}

int16_t rdcr_153(int32_t icdev, int16_t len, uint8_t* out) {
    return zkic::crypto_cards::rdcr_153(icdev, len, out);
}

int16_t wdcr_153(int32_t icdev, int16_t len, const uint8_t* data) {
    return zkic::crypto_cards::wdcr_153(icdev, len, data);
}

int16_t csc_153(int32_t icdev, int16_t set, int16_t which, int16_t len, const uint8_t* code) {
    // The order is which, then len; csc_1608 and its companions take len first. Both are int16_t,
    // so the compiler accepts a swap silently.
    return zkic::crypto_cards::csc_153(icdev, set, which, len, code);
}

int16_t wsc_153(int32_t icdev, int16_t set, int16_t which, int16_t len, const uint8_t* code) {
    return zkic::crypto_cards::wsc_153(icdev, set, which, len, code);
}

int16_t rsc_153(int32_t icdev, int16_t set, int16_t which, int16_t len, uint8_t* code) {
    return zkic::crypto_cards::rsc_153(icdev, set, which, len, code);
}

int16_t rsct_153(int32_t icdev, int16_t set, int16_t which, int16_t len, uint8_t* out) {
    return zkic::crypto_cards::rsct_153(icdev, set, which, len, out);
}

int16_t srfus_153(int32_t icdev, int16_t len, uint8_t* out) {
    return zkic::crypto_cards::srfus_153(icdev, len, out);
}

int16_t swfus_153(int32_t icdev, uint8_t fuse) {
    return zkic::crypto_cards::swfus_153(icdev, fuse);
}

int16_t psnl_153(int32_t icdev) {
    return zkic::crypto_cards::psnl_153(icdev);
}

}  // extern "C"
