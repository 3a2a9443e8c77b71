#include "crypto_cards/crypto_memory.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>

#include "cards/card_io.h"
#include "link/trace.h"
#include "zkic.h"

namespace zkic::crypto_cards {
namespace {

// What the functions below rely on a row for: zones that follow one another, run-on ends and
// configuration places that lie inside what the row describes.
constexpr bool row_is_consistent(const Family& f) {
    if (f.zone_count < 1 || f.zone_count > static_cast<int16_t>(kMaxZones)) return false;
    int16_t next = 0;
    for (int16_t z = 0; z < f.zone_count; ++z) {
        const Zone& zone = f.zones[static_cast<size_t>(z)];
        if (zone.base != next || zone.size < 1) return false;
        next = static_cast<int16_t>(zone.base + zone.size);
    }
    const auto inside_config = [&f](int16_t at, int16_t size) {
        return at == kNoLocation || (at >= 0 && at + size <= f.config_size);
    };
    return f.read_end >= 0 && f.read_end <= next && f.write_end >= 0 && f.write_end <= next &&
           f.longest_transfer >= 1 && f.access_zones <= f.zone_count &&
           inside_config(f.access_bytes, f.access_zones) && inside_config(f.device_config, 1) &&
           inside_config(f.auth_counter, 1) && inside_config(f.password_sets, 8 * f.set_count) &&
           (f.fuses == Fuses::kConfigLocation) == (f.fuse_location != kNoLocation) &&
           inside_config(f.fuse_location, 1);
}
static_assert(std::all_of(std::begin(kFamilies), std::end(kFamilies), row_is_consistent));

cards::Target user_target(const Family& f, int zone) noexcept {
    return cards::Target{f.type, static_cast<uint8_t>(zone), f.address_mask, f.user_area};
}
cards::Target config_target(const Family& f) noexcept {
    return cards::Target{f.type, f.config_zone, f.address_mask, f.config_area};
}
// The commands whose payload after the type byte is 00 00 00 00.
cards::Target card_target(const Family& f) noexcept {
    return cards::Target{f.type};
}

// The checks of a user-memory transfer, in order: the length, the zone, then the address, which
// must lie inside the zone, and addr + len, which must stay within the zone's reach. (An address
// outside its zone would make a part longer than a zone, or negative, or reach some other place
// of the card through its low byte.)
int16_t check_user(const Family& f, int16_t zone, int16_t addr, int16_t len,
                   int16_t run_end) noexcept {
    if (len <= 0 || len > f.longest_transfer) return IC_ERR_LENGTH;
    if (zone < 0 || zone >= f.zone_count) return IC_ERR_ADDRESS;
    const int size = f.zones[static_cast<size_t>(zone)].size;
    if (addr < 0 || addr >= size || addr + len > zone_reach(f, zone, run_end))
        return IC_ERR_ADDRESS;
    return 0;
}

// Cuts a checked [addr, addr + len) of `zone` and the zones after it at the zone ends and runs
// part(zone, address, offset, count) for each part, in order; the first failure ends it. The
// check bounds the parts: each lies inside one zone, and there are at most zone_count of them.
template <class Part>
int16_t for_each_zone_part(const Family& f, int16_t zone, int16_t addr, int16_t len,
                           Part&& part) noexcept {
    int z = zone, a = addr, remaining = len;
    size_t offset = 0;
    while (remaining > 0) {
        if (z >= f.zone_count) return IC_ERR_ADDRESS;  // not with a checked transfer
        const int size = f.zones[static_cast<size_t>(z)].size;
        const int p = std::min(remaining, size - a);
        if (int16_t s = part(z, a, offset, p); s != 0) return s;
        offset += static_cast<size_t>(p);
        remaining -= p;
        a += p;
        if (a == size) {
            ++z;
            a = 0;
        }
    }
    return 0;
}

// A configuration transfer: one command of 1 to longest_transfer bytes inside the zone. The
// limits keep every request and reply inside the command's fixed storage.
int16_t check_config(const Family& f, int16_t addr, int16_t len) noexcept {
    if (len <= 0 || len > f.longest_transfer) return IC_ERR_LENGTH;
    if (addr < 0 || addr + len > f.config_size) return IC_ERR_ADDRESS;
    return 0;
}

int16_t read_config(const Family& f, int32_t icdev, int16_t addr, int16_t len,
                    uint8_t* out) noexcept {
    if (int16_t s = check_config(f, addr, len); s != 0) return s;
    const auto n = static_cast<size_t>(len);
    return cards::read_command(icdev, cards::kRead, config_target(f), static_cast<uint32_t>(addr),
                               n, {out, n});
}

int16_t write_config(const Family& f, int32_t icdev, int16_t addr, int16_t len,
                     const uint8_t* data) noexcept {
    if (int16_t s = check_config(f, addr, len); s != 0) return s;
    return cards::card_command(icdev, cards::kWrite, config_target(f), static_cast<uint32_t>(addr),
                               {data, static_cast<size_t>(len)});
}

// A one-byte configuration location (`len` must be 1).
int16_t read_location(const Family& f, int32_t icdev, int16_t at, int16_t len,
                      uint8_t* out) noexcept {
    if (len != 1) return IC_ERR_LENGTH;
    return read_config(f, icdev, at, 1, out);
}
int16_t write_location(const Family& f, int32_t icdev, int16_t at, int16_t len,
                       const uint8_t* data) noexcept {
    if (len != 1) return IC_ERR_LENGTH;
    return write_config(f, icdev, at, 1, data);
}

constexpr bool set_ok(const Family& f, int16_t set) noexcept {
    return set >= 0 && set < f.set_count;
}
constexpr bool access_zone_ok(const Family& f, int16_t zone) noexcept {
    return zone >= 0 && zone < f.access_zones;
}
// The counter byte of code `which` of a password set: any non-zero `which` is the second code,
// so no `which` reaches past the set's own bytes.
constexpr int16_t counter_address(const Family& f, int16_t set, int16_t which) noexcept {
    return static_cast<int16_t>(f.password_sets + 8 * set + (which != 0 ? 4 : 0));
}
constexpr uint8_t set_byte(const Family& f, int16_t set, int16_t which) noexcept {
    return static_cast<uint8_t>(f.set_byte_base | (set << f.set_shift) |
                                (which != 0 ? kSecondCodeFlag : 0));
}

// The fuse byte a fuse write of `fuse` must leave: its bits are cleared one at a time, the bit
// of value 1 first, then 2, then 4. Any other value has no expected result.
constexpr int fuse_after(uint8_t fuse) noexcept {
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

int16_t reset(FamilyId id, int32_t icdev, int16_t len, uint8_t* atr) noexcept {
    if (len != kAtrLength) return IC_ERR_LENGTH;
    // The request asks for 4 bytes, but how much the card answers is the card's: a longer
    // answer is a reset all the same, and only its first 4 bytes are taken.
    return cards::read_command_leading(icdev, kReset, card_target(kFamilies[id]), 0, kAtrLength,
                                       {atr, kAtrLength});
}

int16_t chk(FamilyId id, int32_t icdev) noexcept {
    const Family& f = kFamilies[id];
    std::array<uint8_t, kAtrLength> atr{};
    if (reset(id, icdev, kAtrLength, atr.data()) != 0) return IC_ERR_CARD_TYPE;
    return !f.atr_identifies || atr == f.atr ? 0 : IC_ERR_CARD_TYPE;
}

int16_t init_auth(FamilyId id, int32_t icdev, int16_t len, const uint8_t* data) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    if (len != kAuthLength) return IC_ERR_LENGTH;
    return cards::card_command(icdev, kAuthValues, card_target(kFamilies[id]), 0,
                               {data, kAuthLength});
}

int16_t srd(FamilyId id, int32_t icdev, int16_t zone, int16_t addr, int16_t len,
            uint8_t* out) noexcept {
    const Family& f = kFamilies[id];
    if (int16_t s = check_user(f, zone, addr, len, f.read_end); s != 0) return s;
    return for_each_zone_part(f, zone, addr, len, [&](int z, int a, size_t offset, int p) {
        return cards::read_pieces(icdev, cards::kRead, user_target(f, z), static_cast<uint32_t>(a),
                                  static_cast<size_t>(p), out + offset);
    });
}

int16_t swr(FamilyId id, int32_t icdev, int16_t zone, int16_t addr, int16_t len,
            const uint8_t* data) noexcept {
    const Family& f = kFamilies[id];
    if (int16_t s = check_user(f, zone, addr, len, f.write_end); s != 0) return s;
    return for_each_zone_part(f, zone, addr, len, [&](int z, int a, size_t offset, int p) {
        return cards::write_pieces(icdev, cards::kWrite, user_target(f, z),
                                   static_cast<uint32_t>(a), data + offset, static_cast<size_t>(p));
    });
}

int16_t srdconfig(FamilyId id, int32_t icdev, int16_t addr, int16_t len, uint8_t* out) noexcept {
    return read_config(kFamilies[id], icdev, addr, len, out);
}

int16_t swrconfig(FamilyId id, int32_t icdev, int16_t addr, int16_t len,
                  const uint8_t* data) noexcept {
    return write_config(kFamilies[id], icdev, addr, len, data);
}

int16_t rac(FamilyId id, int32_t icdev, int16_t zone, int16_t len, uint8_t* out) noexcept {
    const Family& f = kFamilies[id];
    if (!access_zone_ok(f, zone)) return IC_ERR_ADDRESS;
    return read_location(f, icdev, static_cast<int16_t>(f.access_bytes + zone), len, out);
}

int16_t wac(FamilyId id, int32_t icdev, int16_t zone, int16_t len, const uint8_t* data) noexcept {
    const Family& f = kFamilies[id];
    if (!access_zone_ok(f, zone)) return IC_ERR_ADDRESS;
    return write_location(f, icdev, static_cast<int16_t>(f.access_bytes + zone), len, data);
}

int16_t csc(FamilyId id, int32_t icdev, int16_t set, int16_t which, int16_t len,
            const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    const Family& f = kFamilies[id];
    if (len != kCodeLength) return IC_ERR_LENGTH;
    if (!set_ok(f, set)) return IC_ERR_ADDRESS;
    const uint8_t tail[2 + kCodeLength] = {static_cast<uint8_t>(counter_address(f, set, which)),
                                           set_byte(f, set, which), code[0], code[1], code[2]};
    return cards::card_command(icdev, kVerifyCode, card_target(f), 0, tail);
}

int16_t wsc(FamilyId id, int32_t icdev, int16_t set, int16_t which, int16_t len,
            const uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    const Family& f = kFamilies[id];
    if (!set_ok(f, set)) return IC_ERR_ADDRESS;
    if (len != kCodeLength) return IC_ERR_LENGTH;
    return write_config(f, icdev, static_cast<int16_t>(counter_address(f, set, which) + 1),
                        kCodeLength, code);
}

int16_t rsc(FamilyId id, int32_t icdev, int16_t set, int16_t which, int16_t len,
            uint8_t* code) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    const Family& f = kFamilies[id];
    if (!set_ok(f, set)) return IC_ERR_ADDRESS;
    if (len != kCodeLength) return IC_ERR_LENGTH;
    return read_config(f, icdev, static_cast<int16_t>(counter_address(f, set, which) + 1),
                       kCodeLength, code);
}

int16_t rsct(FamilyId id, int32_t icdev, int16_t set, int16_t which, int16_t len,
             uint8_t* out) noexcept {
    const link::SecretFrames secret;  // the code never reaches the trace
    const Family& f = kFamilies[id];
    if (!set_ok(f, set)) return IC_ERR_ADDRESS;
    return read_location(f, icdev, counter_address(f, set, which), len, out);
}

int16_t srfus(FamilyId id, int32_t icdev, int16_t len, uint8_t* out) noexcept {
    const Family& f = kFamilies[id];
    if (f.fuses == Fuses::kConfigLocation)
        return read_location(f, icdev, f.fuse_location, len, out);
    if (len != 1) return IC_ERR_LENGTH;
    return cards::read_command(icdev, kReadFuse, card_target(f), 0, 1, {out, 1});
}

int16_t swfus(FamilyId id, int32_t icdev, uint8_t fuse) noexcept {
    const Family& f = kFamilies[id];
    if (f.fuses != Fuses::kOwnCommands) return IC_ERR_CARD_TYPE;
    if (int16_t s = cards::card_command(icdev, kPersonalise, card_target(f), 0, {&fuse, 1}); s != 0)
        return s;
    uint8_t now = 0;
    if (int16_t s = srfus(id, icdev, 1, &now); s != 0) return s;
    return fuse_after(fuse) == now ? 0 : IC_ERR_WRITE;
}

int16_t psnl(FamilyId id, int32_t icdev) noexcept {
    const Family& f = kFamilies[id];
    if (f.fuses == Fuses::kOwnCommands) return swfus(id, icdev, kPersonalisationFuse);
    return cards::card_command(icdev, kPersonalise, card_target(f), 0, {});
}

int16_t rautht(FamilyId id, int32_t icdev, int16_t len, uint8_t* out) noexcept {
    const Family& f = kFamilies[id];
    return read_location(f, icdev, f.auth_counter, len, out);
}

int16_t rdcr(FamilyId id, int32_t icdev, int16_t len, uint8_t* out) noexcept {
    const Family& f = kFamilies[id];
    return read_location(f, icdev, f.device_config, len, out);
}

int16_t wdcr(FamilyId id, int32_t icdev, int16_t len, const uint8_t* data) noexcept {
    const Family& f = kFamilies[id];
    return write_location(f, icdev, f.device_config, len, data);
}

}  // namespace zkic::crypto_cards

// C entry points, declared and documented in include/zkic.h: each names its family's row. The
// AT88SC1608 code functions take (set, len, which), the AT88SC153 ones (set, which, len).
namespace crypto = zkic::crypto_cards;
extern "C" {

// ---- AT88SC1608 ----

int16_t reset_1608(int32_t icdev, int16_t len, uint8_t* atr) {
    return crypto::reset(crypto::k1608, icdev, len, atr);
}

int16_t chk_1608(int32_t icdev) {
    return crypto::chk(crypto::k1608, icdev);
}

int16_t init_auth_1608(int32_t icdev, int16_t len, const uint8_t* data) {
    return crypto::init_auth(crypto::k1608, icdev, len, data);
}

int16_t srd_1608(int32_t icdev, int16_t zone, int16_t addr, int16_t len, uint8_t* out) {
    return crypto::srd(crypto::k1608, icdev, zone, addr, len, out);
}

int16_t swr_1608(int32_t icdev, int16_t zone, int16_t addr, int16_t len, const uint8_t* data) {
    return crypto::swr(crypto::k1608, icdev, zone, addr, len, data);
}

int16_t srdconfig_1608(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) {
    return crypto::srdconfig(crypto::k1608, icdev, addr, len, out);
}

int16_t swrconfig_1608(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return crypto::swrconfig(crypto::k1608, icdev, addr, len, data);
}

int16_t srfus_1608(int32_t icdev, int16_t len, uint8_t* out) {
    return crypto::srfus(crypto::k1608, icdev, len, out);
}

int16_t csc_1608(int32_t icdev, int16_t set, int16_t len, int16_t which, const uint8_t* code) {
    return crypto::csc(crypto::k1608, icdev, set, which, len, code);
}

int16_t wsc_1608(int32_t icdev, int16_t set, int16_t len, int16_t which, const uint8_t* code) {
    return crypto::wsc(crypto::k1608, icdev, set, which, len, code);
}

int16_t rsc_1608(int32_t icdev, int16_t set, int16_t len, int16_t which, uint8_t* code) {
    return crypto::rsc(crypto::k1608, icdev, set, which, len, code);
}

int16_t rsct_1608(int32_t icdev, int16_t set, int16_t len, int16_t which, uint8_t* out) {
    return crypto::rsct(crypto::k1608, icdev, set, which, len, out);
}

int16_t rac_1608(int32_t icdev, int16_t zone, int16_t len, uint8_t* out) {
    return crypto::rac(crypto::k1608, icdev, zone, len, out);
}

int16_t wac_1608(int32_t icdev, int16_t zone, int16_t len, const uint8_t* data) {
    return crypto::wac(crypto::k1608, icdev, zone, len, data);
}

int16_t psnl_1608(int32_t icdev) {
    return crypto::psnl(crypto::k1608, icdev);
}

// ---- AT88SC153 ----

int16_t reset_153(int32_t icdev, int16_t len, uint8_t* atr) {
    return crypto::reset(crypto::k153, icdev, len, atr);
}

int16_t chk_153(int32_t icdev) {
    return crypto::chk(crypto::k153, icdev);
}

int16_t init_auth_153(int32_t icdev, int16_t len, const uint8_t* data) {
    return crypto::init_auth(crypto::k153, icdev, len, data);
}

int16_t srd_153(int32_t icdev, int16_t zone, int16_t addr, int16_t len, uint8_t* out) {
    return crypto::srd(crypto::k153, icdev, zone, addr, len, out);
}

int16_t swr_153(int32_t icdev, int16_t zone, int16_t addr, int16_t len, const uint8_t* data) {
    return crypto::swr(crypto::k153, icdev, zone, addr, len, data);
}

int16_t srdconfig_153(int32_t icdev, int16_t addr, int16_t len, uint8_t* out) {
    return crypto::srdconfig(crypto::k153, icdev, addr, len, out);
}

int16_t swrconfig_153(int32_t icdev, int16_t addr, int16_t len, const uint8_t* data) {
    return crypto::swrconfig(crypto::k153, icdev, addr, len, data);
}

int16_t rac_153(int32_t icdev, int16_t zone, int16_t len, uint8_t* out) {
    return crypto::rac(crypto::k153, icdev, zone, len, out);
}

int16_t wac_153(int32_t icdev, int16_t zone, int16_t len, const uint8_t* data) {
    return crypto::wac(crypto::k153, icdev, zone, len, data);
}

int16_t rautht_153(int32_t icdev, int16_t len, uint8_t* out) {
    return crypto::rautht(crypto::k153, icdev, len, out);
}

int16_t rdcr_153(int32_t icdev, int16_t len, uint8_t* out) {
    return crypto::rdcr(crypto::k153, icdev, len, out);
}

int16_t wdcr_153(int32_t icdev, int16_t len, const uint8_t* data) {
    return crypto::wdcr(crypto::k153, icdev, len, data);
}

int16_t csc_153(int32_t icdev, int16_t set, int16_t which, int16_t len, const uint8_t* code) {
    return crypto::csc(crypto::k153, icdev, set, which, len, code);
}

int16_t wsc_153(int32_t icdev, int16_t set, int16_t which, int16_t len, const uint8_t* code) {
    return crypto::wsc(crypto::k153, icdev, set, which, len, code);
}

int16_t rsc_153(int32_t icdev, int16_t set, int16_t which, int16_t len, uint8_t* code) {
    return crypto::rsc(crypto::k153, icdev, set, which, len, code);
}

int16_t rsct_153(int32_t icdev, int16_t set, int16_t which, int16_t len, uint8_t* out) {
    return crypto::rsct(crypto::k153, icdev, set, which, len, out);
}

int16_t srfus_153(int32_t icdev, int16_t len, uint8_t* out) {
    return crypto::srfus(crypto::k153, icdev, len, out);
}

int16_t swfus_153(int32_t icdev, uint8_t fuse) {
    return crypto::swfus(crypto::k153, icdev, fuse);
}

int16_t psnl_153(int32_t icdev) {
    return crypto::psnl(crypto::k153, icdev);
}

}  // extern "C"
