/*
 * Splits user-memory transfers of AT88SC1608 cards at zone boundaries and maps the configuration
 * functions to offsets in the card's other area. srd_1608 and swr_1608 first check the whole range
 * with check_user, then for_each_zone_part turns it into one call per zone. Codes, counters,
 * access bytes and the fuse byte are read and written through srdconfig_1608 and swrconfig_1608,
 * while csc_1608 presents a code through verify_code. No state is kept here between calls.
 */
#include "crypto_cards/at88sc1608.h"

#include <array>
#include <cstddef>

#include "cards/card_io.h"
#include "crypto_cards/crypto_io.h"
#include "link/trace.h"
#include "zkic.h"

namespace zkic::crypto_cards {
using namespace at88sc1608;

namespace {

constexpr cards::Target kConfigTarget{kType, 0x00, 0xFFFF, kConfigArea};

cards::Target user_zone(int zone) noexcept {
    return cards::Target{kType, static_cast<uint8_t>(zone), 0xFFFF, kUserArea};
}

constexpr int zone_size(int zone) noexcept {
    return zone == kLastZone ? kLastZoneSize : kZoneSize;
}

// The checks of a user-memory transfer, in order: the length, the zone, then the address, which
// must lie inside the zone, and addr + len, which must not pass `end` bytes from the zone's
// start. (An address outside its zone would make a part longer than a zone, or negative.)
int16_t check_user(int16_t zone, int16_t addr, int16_t len, int end) noexcept {
    if (len <= 0) return IC_ERR_LENGTH;
    // The caller computed `end` from a zone not yet checked, so `end` means nothing until this
    // test has passed.
    if (zone < 0 || zone > kLastZone) return IC_ERR_ADDRESS;
    // The start must lie in its own zone, but the end may lie in a later one. A read at zone 7,
    // address 200, length 100 ends at 300, within its limit of 2176 - 1792 = 384; the same write
    // has a limit of 256 and is refused.
    if (addr < 0 || addr >= zone_size(zone) || addr + len > end) return IC_ERR_ADDRESS;
    return 0;
}

// Cuts [addr, addr + len) of `zone` and the zones after it at the zone boundaries and runs
// part(zone, address, offset, count) for each part, in order; the first failure ends it. The
// checks above bound the parts: each holds 1 to 256 bytes, and there are at most 9.
template <class Part>
int16_t for_each_zone_part(int16_t zone, int16_t addr, int16_t len, Part&& part) noexcept {
    int z = zone, a = addr, remaining = len;
    size_t offset = 0;
    while (remaining > 0) {
        // Zone 0, address 250, length 20 gives a first part of 256 - 250 = 6 bytes, then 14 bytes
        // at zone 1, address 0, offset 6. The 256-byte limit also serves for zone 8, because
        // check_user has already kept a range there within 128 bytes.
        const int p = a + remaining <= kZoneSize ? remaining : kZoneSize - a;
        // Parts done before a failure are not undone, so a failed write can leave earlier zones
        // changed.
        if (int16_t s = part(z, a, offset, p); s != 0) return s;
        offset += static_cast<size_t>(p);
        remaining -= p;
        a += p;
        // A range that ends exactly on a boundary also moves z on, but remaining is then 0 and the
        // loop stops before that zone is used.
        if (a == kZoneSize) {
            ++z;
            a = 0;
        }
    }
    return 0;
}

// The configuration locations 0x00 to 0x80 (0x80 is the fuse byte).
int16_t check_config(int16_t addr, int16_t len) noexcept {
    if (len <= 0) return IC_ERR_LENGTH;
    // kConfigEnd is one past the last location: address 0x80 with length 1 reaches 0x81 and
    // passes, length 2 does not.
    if (addr < 0 || addr + len > kConfigEnd) return IC_ERR_ADDRESS;
    return 0;
}

// Code `which` of a password set: any non-zero value is the second code.
constexpr int code_offset(int16_t which) noexcept {
    return which != 0 ? 4 : 0;
}
constexpr int16_t counter_address(int16_t set, int16_t which) noexcept {
    // Set 7 with the second code gives 0x40 + 56 + 4 = 0x7C; its 3-byte code fills 0x7D to 0x7F,
    // just below the fuse byte at 0x80.
    return static_cast<int16_t>(kPasswordSets + 8 * set + code_offset(which));
}
constexpr bool set_ok(int16_t set) noexcept {
    return set >= 0 && set < kSetCount;
}
constexpr bool zone_ok(int16_t zone) noexcept {
    // Zone 8 is excluded, unlike in check_user: the access-byte functions take zones 0 to 7, which
    // map to 0x10 to 0x17.
    return zone >= 0 && zone < kLastZone;
}

}  // namespace

int16_t reset_1608(int32_t icdev, int16_t len, uint8_t* atr) noexcept {
    return reset(icdev, kType, len, atr);
}

int16_t chk_1608(int32_t icdev) noexcept {
    std::array<uint8_t, kAtrLength> atr{};
    // A successful reset is enough here; the answer bytes are not compared, unlike in chk_153. Any
    // failure of the reset becomes IC_ERR_CARD_TYPE.
    return reset_1608(icdev, kAtrLength, atr.data()) == 0 ? 0 : IC_ERR_CARD_TYPE;
}

int16_t init_auth_1608(int32_t icdev, int16_t len, const uint8_t* data) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    return init_auth(icdev, kType, len, data);
}

int16_t srd_1608(int32_t icdev, int16_t zone, int16_t addr, int16_t len, uint8_t* out) noexcept {
    // Reads may run on into zone 8, so the limit is the end of all user memory counted from the
    // start of this zone: 2176 for zone 0, 128 for zone 8.
    if (int16_t s = check_user(zone, addr, len, kUserEnd - kZoneSize * zone); s != 0) return s;
    return for_each_zone_part(zone, addr, len, [&](int z, int a, size_t offset, int p) {
        return cards::read_pieces(icdev, cards::kRead, user_zone(z), static_cast<uint32_t>(a),
                                  static_cast<size_t>(p), out + offset);
    });
}

int16_t swr_1608(int32_t icdev, int16_t zone, int16_t addr, int16_t len,
                 const uint8_t* data) noexcept {
    // Zone 8 can be written only by a transfer that starts in it. Without its own case the limit
    // would be 2048 - 2048 = 0 and no write there would pass.
    const int end = zone == kLastZone ? kLastZoneSize : kWriteEnd - kZoneSize * zone;
    if (int16_t s = check_user(zone, addr, len, end); s != 0) return s;
    return for_each_zone_part(zone, addr, len, [&](int z, int a, size_t offset, int p) {
        return cards::write_pieces(icdev, cards::kWrite, user_zone(z), static_cast<uint32_t>(a),
                                   data + offset, static_cast<size_t>(p));
    });
}

int16_t srdconfig_1608(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept {
    if (int16_t s = check_config(addr, len); s != 0) return s;
    const auto n = static_cast<size_t>(len);
    return cards::read_command(icdev, cards::kRead, kConfigTarget, static_cast<uint32_t>(addr), n,
                               {out, n});
}

int16_t swrconfig_1608(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) noexcept {
    if (int16_t s = check_config(addr, len); s != 0) return s;
    return cards::card_command(icdev, cards::kWrite, kConfigTarget, static_cast<uint32_t>(addr),
                               {data, static_cast<size_t>(len)});
}

int16_t srfus_1608(int32_t icdev, int16_t len, uint8_t* out) noexcept {
    if (len != 1) return IC_ERR_LENGTH;
    // The fuse byte is the last configuration location, so it needs no read command of its own,
    // unlike in srfus_153.
    return srdconfig_1608(icdev, kFuse, 1, out);
}

int16_t csc_1608(int32_t icdev, int16_t set, int16_t len, int16_t which,
                 const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != kCodeLength) return IC_ERR_LENGTH;
    if (!set_ok(set)) return IC_ERR_ADDRESS;
    // The set fills bits 0 to 2 and bit 3 picks the second code: set 5 gives 0x05 or 0x0D. An
    // unchecked set 8 would look like the second code of set 0, so set_ok comes first.
    const auto set_byte = static_cast<uint8_t>(set | (which != 0 ? 0x08 : 0x00));
    return verify_code(icdev, kType, static_cast<uint8_t>(counter_address(set, which)), set_byte,
                       code);
}

int16_t wsc_1608(int32_t icdev, int16_t set, int16_t len, int16_t which,
                 const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (!set_ok(set)) return IC_ERR_ADDRESS;
    if (len != kCodeLength) return IC_ERR_LENGTH;
    // The code starts one byte after its counter; rsct_1608 reads that counter by leaving out the
    // 1.
    return swrconfig_1608(icdev, static_cast<int16_t>(counter_address(set, which) + 1), kCodeLength,
                          code);
}

int16_t rsc_1608(int32_t icdev, int16_t set, int16_t len, int16_t which, uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (!set_ok(set)) return IC_ERR_ADDRESS;
    if (len != kCodeLength) return IC_ERR_LENGTH;
    return srdconfig_1608(icdev, static_cast<int16_t>(counter_address(set, which) + 1), kCodeLength,
                          code);
}

int16_t rsct_1608(int32_t icdev, int16_t set, int16_t len, int16_t which, uint8_t* out) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (!set_ok(set)) return IC_ERR_ADDRESS;
    if (len != 1) return IC_ERR_LENGTH;
    return srdconfig_1608(icdev, counter_address(set, which), 1, out);
}

int16_t rac_1608(int32_t icdev, int16_t zone, int16_t len, uint8_t* out) noexcept {
    if (!zone_ok(zone)) return IC_ERR_ADDRESS;
    if (len != 1) return IC_ERR_LENGTH;
    return srdconfig_1608(icdev, static_cast<int16_t>(kAccessBytes + zone), 1, out);
}

int16_t wac_1608(int32_t icdev, int16_t zone, int16_t len, const uint8_t* data) noexcept {
    if (!zone_ok(zone)) return IC_ERR_ADDRESS;
    if (len != 1) return IC_ERR_LENGTH;
    return swrconfig_1608(icdev, static_cast<int16_t>(kAccessBytes + zone), 1, data);
}

int16_t psnl_1608(int32_t icdev) noexcept {
    // Sends no data and reads nothing back, so the result is the command's status alone; psnl_153
    // also compares the fuse byte.
    return cards::card_command(icdev, kPersonalise, cards::Target{kType}, 0, {});
}

}  // namespace zkic::crypto_cards

// C entry points, declared and documented in include/zkic.h.
extern "C" {

int16_t reset_1608(int32_t icdev, int16_t len, uint8_t* atr) {
    return zkic::crypto_cards::reset_1608(icdev, len, atr);
}

int16_t chk_1608(int32_t icdev) {
    return zkic::crypto_cards::chk_1608(icdev);
}

int16_t init_auth_1608(int32_t icdev, int16_t len, const uint8_t* data) {
    return zkic::crypto_cards::init_auth_1608(icdev, len, data);
}

int16_t srd_1608(int32_t icdev, int16_t zone, int16_t addr, int16_t len, uint8_t* out) {
    return zkic::crypto_cards::srd_1608(icdev, zone, addr, len, out);
}

int16_t swr_1608(int32_t icdev, int16_t zone, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::crypto_cards::swr_1608(icdev, zone, addr, len, data);
}

int16_t srdconfig_1608(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) {
    return zkic::crypto_cards::srdconfig_1608(icdev, addr, len, out);
}

int16_t swrconfig_1608(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return zkic::crypto_cards::swrconfig_1608(icdev, addr, len, data);
}

int16_t srfus_1608(int32_t icdev, int16_t len, uint8_t* out) {
    return zkic::crypto_cards::srfus_1608(icdev, len, out);
}

int16_t csc_1608(int32_t icdev, int16_t set, int16_t len, int16_t which, const uint8_t* code) {
    // The order is len, then which, the reverse of csc_153; a call copied from one card type to
    // the other still compiles.
    return zkic::crypto_cards::csc_1608(icdev, set, len, which, code);
}

int16_t wsc_1608(int32_t icdev, int16_t set, int16_t len, int16_t which, const uint8_t* code) {
    return zkic::crypto_cards::wsc_1608(icdev, set, len, which, code);
}

int16_t rsc_1608(int32_t icdev, int16_t set, int16_t len, int16_t which, uint8_t* code) {
    return zkic::crypto_cards::rsc_1608(icdev, set, len, which, code);
}

int16_t rsct_1608(int32_t icdev, int16_t set, int16_t len, int16_t which, uint8_t* out) {
    return zkic::crypto_cards::rsct_1608(icdev, set, len, which, out);
}

int16_t rac_1608(int32_t icdev, int16_t zone, int16_t len, uint8_t* out) {
    return zkic::crypto_cards::rac_1608(icdev, zone, len, out);
}

int16_t wac_1608(int32_t icdev, int16_t zone, int16_t len, const uint8_t* data) {
    return zkic::crypto_cards::wac_1608(icdev, zone, len, data);
}

int16_t psnl_1608(int32_t icdev) {
    return zkic::crypto_cards::psnl_1608(icdev);
}

}  // extern "C"
