#include "storage_card.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <optional>

#include "apdu.h"
#include "zkic.h"

namespace zkic::pcsc {
namespace {

constexpr SecurityCode kSle4442Code{csc_4442, wsc_4442, rsc_4442, rsct_4442};
constexpr SecurityCode kSle4428Code{csc_4428, wsc_4428, rsc_4428, rsct_4428};
constexpr SecurityCode kSle4404Code{csc_4404, wsc_4404, rsc_4404, rsct_4404};
// csc_4406 also reads the code back: IC_ERR_WRITE when it differs (see verify()).
constexpr SecurityCode kSle4406Code{csc_4406, wsc_4406, rsc_4406, rsct_4406};
constexpr SecurityCode kAt88sc102Code{csc_102, wsc_102, rsc_102, rsct_102};

// The families chk_card never reports have numbers of the driver's own, for their ATR.
constexpr int16_t kSle4436 = 42;
constexpr int16_t kAt88sc1608 = 70;
constexpr int16_t kAt88sc153 = 71;
constexpr int16_t kTwoWireNamedByClient = 8;

// The functions that reach a zone's bytes.
struct ZoneFunctions {
    ZoneReadFn read;
    ZoneWriteFn write;
};
constexpr ZoneFunctions kAt88sc102Zones{srd_102, swr_102};

// The crypto-memory cards: their user zones, and their configuration zone, numbered as the
// family table numbers it (AT88SC1608 8, AT88SC153 3) and reached with the configuration
// functions.
int16_t read_config_1608(int32_t icdev, int16_t, int16_t addr, int16_t len, uint8_t* out) {
    return srdconfig_1608(icdev, addr, len, out);
}
int16_t write_config_1608(int32_t icdev, int16_t, int16_t addr, int16_t len, const uint8_t* in) {
    return swrconfig_1608(icdev, addr, len, in);
}
int16_t read_config_153(int32_t icdev, int16_t, int16_t addr, int16_t len, uint8_t* out) {
    return srdconfig_153(icdev, addr, len, out);
}
int16_t write_config_153(int32_t icdev, int16_t, int16_t addr, int16_t len, const uint8_t* in) {
    return swrconfig_153(icdev, addr, len, in);
}
constexpr ZoneFunctions kUser1608{srd_1608, swr_1608};
constexpr ZoneFunctions kConfig1608{read_config_1608, write_config_1608};
constexpr ZoneFunctions kUser153{srd_153, swr_153};
constexpr ZoneFunctions kConfig153{read_config_153, write_config_153};

// The counter byte of a code is one byte, a code as long as the table's set_code_length says.
int16_t verify_1608(int32_t icdev, int16_t set, int16_t which, int16_t len, const uint8_t* code) {
    return csc_1608(icdev, set, len, which, code);
}
int16_t counter_1608(int32_t icdev, int16_t set, int16_t which, uint8_t* byte) {
    return rsct_1608(icdev, set, 1, which, byte);
}
int16_t verify_153(int32_t icdev, int16_t set, int16_t which, int16_t len, const uint8_t* code) {
    return csc_153(icdev, set, which, len, code);
}
int16_t counter_153(int32_t icdev, int16_t set, int16_t which, uint8_t* byte) {
    return rsct_153(icdev, set, which, 1, byte);
}
constexpr PasswordSets kAt88sc1608Passwords{verify_1608, counter_1608};
constexpr PasswordSets kAt88sc153Passwords{verify_153, counter_153};
constexpr MutualAuthentication kAt88sc1608Authentication{init_auth_1608, srdconfig_1608};
constexpr MutualAuthentication kAt88sc153Authentication{init_auth_153, srdconfig_153};
// The cards' convention (include/zkic.h, the authentication cipher): both take Q and Ch, 16
// bytes, and keep the cryptogram Ci at configuration 0x20, its first byte the attempts counter
// (FF after an accepted authentication, one bit fewer for each refused one).
constexpr size_t kAuthenticationSize = 16;
constexpr int16_t kCryptogramAt = 0x20;
constexpr size_t kCryptogramSize = 8;

// Probes for the families chk_card never reports.
// chk_1608 takes any answer to reset, and contacts without a card answer FF: an AT88SC1608's
// answer to reset starts with 3B.
int16_t probe_1608(int32_t icdev) {
    uint8_t atr[4] = {};
    const int16_t s = reset_1608(icdev, sizeof atr, atr);
    return s != 0 ? s : atr[0] == 0x3B ? 0 : IC_ERR_CARD_TYPE;
}
// A two-wire chip acknowledges a read at address 0 whatever its size; one whose writes do not
// take passes none of the size checks, which write a byte.
int16_t probe_two_wire(int32_t icdev) {
    uint8_t byte = 0;
    return srd_24c01a(icdev, 0, 1, &byte);
}
// chk_card's 51 is an AT88SC102, or an AT88SC101 (bytes 0F 0F), which has no zones: not served.
int16_t not_at88sc101(int32_t icdev) {
    return chk_101(icdev) == 0 ? IC_ERR_CARD_TYPE : 0;
}

// Card-standard bytes of the answer to reset (the contact-card values of the storage-card
// layout; 0x00 says "no information given").
constexpr uint8_t kStandardNone = 0x00;
constexpr uint8_t kStandardI2c = 0x0D;
constexpr uint8_t kStandardExtendedI2c = 0x0E;
constexpr uint8_t kStandard2Wbp = 0x0F;
constexpr uint8_t kStandard3Wbp = 0x10;

// A served family: the driver's part `f`, with the facts of the family table's row `suffix`
// (the family whose functions the driver calls). A zoned family's zones are the row's, through
// `user`, and its configuration zone, where it has one, through `config`, numbered as the row
// numbers it.
StorageFamily served(const char* suffix, StorageFamily f, ZoneFunctions user = {},
                     ZoneFunctions config = {}) noexcept {
    const zkic_family* row = zkic_family_named(suffix);
    if (!row) return f;
    f.size = static_cast<uint16_t>(row->size);
    f.writable_end = static_cast<uint16_t>(row->zones[0].write_reach);
    f.protect_end = static_cast<uint16_t>(row->protect_end);
    f.code_length = static_cast<uint8_t>(row->zones[0].code_length);
    f.code_sets = static_cast<uint8_t>(row->code_sets);
    f.set_code_length = static_cast<uint8_t>(row->set_code_length);
    if (!user.read) return f;
    const auto zones =
        static_cast<size_t>(std::clamp<int16_t>(row->zone_count, 0, ZKIC_FAMILY_MAX_ZONES));
    for (size_t z = 0; z < zones; ++z) {
        const zkic_zone& zone = row->zones[z];
        // A transfer stays in its zone here: SELECT ZONE picks the next one.
        const auto size = static_cast<uint16_t>(zone.size);
        f.zones[z] = {user.read, user.write, size,
                      static_cast<uint16_t>(std::min(zone.size, zone.write_reach))};
    }
    f.zone_count = static_cast<uint8_t>(zones);
    // The configuration zone's fields came after the others: a library with shorter rows has no
    // configuration zone to offer.
    const bool row_has_config = offsetof(zkic_family, config_zone) < row->struct_size;
    if (config.read && row_has_config && row->config_size > 0 && row->config_zone >= 0 &&
        static_cast<size_t>(row->config_zone) <= zones) {
        const auto at = static_cast<size_t>(row->config_zone);
        const auto size = static_cast<uint16_t>(row->config_size);
        f.zones[at] = {config.read, config.write, size, size};
        f.zone_count = static_cast<uint8_t>(std::max(zones, at + 1));
    }
    return f;
}

// A family without zones: its part as the other rows give it.
StorageFamily flat(int16_t card_type, const char* name, const char* suffix, uint8_t standard,
                   ReadFn read, WriteFn write, const SecurityCode* code,
                   Protection protection) noexcept {
    return served(suffix, {.card_type = card_type,
                           .name = name,
                           .standard = standard,
                           .read = read,
                           .write = write,
                           .code = code,
                           .protection = protection});
}

// The card-name bytes are this driver's own: 0xF0, then the family's number (storage_atr()).
// clang-format off
const StorageFamily kFamilies[] = {
    //   chk_card,          name,                    table,    card standard,        read,       write,      code,          protection
    flat(ZKIC_CARD_SLE4442, "SLE4442",               "4442",   kStandard2Wbp,        srd_4442,   swr_4442,   &kSle4442Code, Protection::FirstBytes32),
    flat(ZKIC_CARD_SLE2042, "SLE4432 (A2 13 10 91)", "4442",   kStandard2Wbp,        srd_4442,   swr_4442,   &kSle4442Code, Protection::FirstBytes32),
    flat(ZKIC_CARD_SLE4428, "SLE4428",               "4428",   kStandard3Wbp,        srd_4428,   swr_4428,   &kSle4428Code, Protection::PerByte),
    flat(ZKIC_CARD_SLE4404, "SLE4404",               "4404",   kStandardNone,        srd_4404,   swr_4404,   &kSle4404Code, Protection::None),
    flat(ZKIC_CARD_24C01A,  "24C01A",                "24c01a", kStandardI2c,         srd_24c01a, swr_24c01a, nullptr,       Protection::None),
    flat(ZKIC_CARD_24C02,   "24C02",                 "24c02",  kStandardI2c,         srd_24c02,  swr_24c02,  nullptr,       Protection::None),
    flat(ZKIC_CARD_24C04,   "24C04",                 "24c04",  kStandardI2c,         srd_24c04,  swr_24c04,  nullptr,       Protection::None),
    flat(ZKIC_CARD_24C08,   "24C08",                 "24c08",  kStandardI2c,         srd_24c08,  swr_24c08,  nullptr,       Protection::None),
    flat(ZKIC_CARD_24C16,   "24C16",                 "24c16",  kStandardI2c,         srd_24c16,  swr_24c16,  nullptr,       Protection::None),
    flat(ZKIC_CARD_24C32,   "24C32",                 "24c32",  kStandardExtendedI2c, srd_24c32,  swr_24c32,  nullptr,       Protection::None),
    flat(ZKIC_CARD_24C64,   "24C64",                 "24c64",  kStandardExtendedI2c, srd_24c64,  swr_24c64,  nullptr,       Protection::None),
    flat(ZKIC_CARD_93C46,   "93C46",                 "93c46",  kStandardNone,        srd_93c46,  swr_93c46,  nullptr,       Protection::None),
    flat(ZKIC_CARD_93C57,   "93C57",                 "93c57",  kStandardNone,        srd_93c57,  swr_93c57,  nullptr,       Protection::None),
    flat(ZKIC_CARD_SLE4406, "SLE4406",               "4406",   kStandardNone,        srd_4406,   swr_4406,   &kSle4406Code, Protection::None),
    served("102", {.card_type = ZKIC_CARD_AT88SC102, .name = "AT88SC102", .standard = kStandardNone,
                   .read = nullptr, .write = nullptr, .code = &kAt88sc102Code, .protection = Protection::None,
                   .detection = Detection::ChkCard, .probe = not_at88sc101},
           kAt88sc102Zones),
    // The families chk_card never reports, probed in this order after it found nothing.
    served("4436", {.card_type = kSle4436, .name = "SLE4436", .standard = kStandardNone,
                    .read = srd_4406, .write = swr_4406, .code = &kSle4406Code, .protection = Protection::None,
                    .detection = Detection::Probe, .probe = chk_4436}),
    served("153", {.card_type = kAt88sc153, .name = "AT88SC153", .standard = kStandardNone,
                   .read = nullptr, .write = nullptr, .code = nullptr, .protection = Protection::None,
                   .detection = Detection::Probe, .probe = chk_153,
                   .passwords = &kAt88sc153Passwords, .authentication = &kAt88sc153Authentication, .access_by_card = true},
           kUser153, kConfig153),
    served("1608", {.card_type = kAt88sc1608, .name = "AT88SC1608", .standard = kStandardNone,
                    .read = nullptr, .write = nullptr, .code = nullptr, .protection = Protection::None,
                    .detection = Detection::Probe, .probe = probe_1608,
                    .passwords = &kAt88sc1608Passwords, .authentication = &kAt88sc1608Authentication, .access_by_card = true},
           kUser1608, kConfig1608),
    // Served as a 24C01A (the part every two-wire chip has) until SELECT CHIP names the chip.
    {.card_type = kTwoWireNamedByClient, .name = "24Cxx (writes do not take)", .standard = kStandardI2c,
     .read = nullptr, .write = nullptr, .code = nullptr, .protection = Protection::None,
     .detection = Detection::Probe, .probe = probe_two_wire, .chip_named_by_client = true},
};
// clang-format on

// Builds responses in the caller's buffer.
class Response {
  public:
    explicit Response(std::span<uint8_t, kMaxStorageResponse> out) : out_(out) {}
    StorageResult sw(uint16_t word) noexcept {
        out_[length_++] = static_cast<uint8_t>(word >> 8);
        out_[length_++] = static_cast<uint8_t>(word);
        return {length_, 0};
    }
    // Data bytes already written at data(); `n` at most 256.
    StorageResult data_and_ok(size_t n) noexcept { return data_and(n, sw::kOk); }
    StorageResult data_and(size_t n, uint16_t word) noexcept {
        length_ = n;
        return sw(word);
    }
    std::span<uint8_t> data() noexcept { return out_.first(256); }
    static StorageResult failed(int16_t status) noexcept { return {0, status}; }

  private:
    std::span<uint8_t, kMaxStorageResponse> out_;
    size_t length_ = 0;
};

// A refusal of the card or reader (not of the link) while reading or writing.
StorageResult refusal(Response& r, int16_t s, uint16_t word) noexcept {
    // Callers come here with a nonzero status only. A lost link goes up with length 0 and the
    // library status; anything else becomes the status word the caller chose.
    return link_failure(s) ? Response::failed(s) : r.sw(word);
}

// The range check shared by every addressed command: 6B 00 (wrong P1 P2) when the first byte is
// not on the card (`size` bytes) or the range runs past `end`.
std::optional<uint16_t> range_refusal(size_t size, uint16_t address, size_t count,
                                      size_t end) noexcept {
    if (address >= size || address + count > end) return sw::kWrongParameters;
    return std::nullopt;
}

// The bytes READ BINARY and UPDATE BINARY address: the card's, or those of the selected zone.
struct Window {
    const StorageFamily& family;
    int16_t zone;  // -1: a card without zones
    size_t size;
    size_t writable_end;

    int16_t read(int32_t icdev, uint16_t at, size_t n, uint8_t* out) const {
        const auto a = static_cast<int16_t>(at);
        const auto len = static_cast<int16_t>(n);
        return zone < 0 ? family.read(icdev, a, len, out)
                        : family.zones[static_cast<size_t>(zone)].read(icdev, zone, a, len, out);
    }
    int16_t write(int32_t icdev, uint16_t at, std::span<const uint8_t> data) const {
        const auto a = static_cast<int16_t>(at);
        const auto len = static_cast<int16_t>(data.size());
        return zone < 0 ? family.write(icdev, a, len, data.data())
                        : family.zones[static_cast<size_t>(zone)].write(icdev, zone, a, len,
                                                                        data.data());
    }
};

Window window_of(const StorageSession& session) {
    const StorageFamily& f = *session.family;
    if (f.zone_count == 0) return {f, -1, f.size, f.writable_end};
    const Zone& z = f.zones[session.zone];
    return {f, session.zone, z.size, z.writable_end};
}

// The status word of a read or write the card or reader refused.
uint16_t refused_word(const StorageFamily& f, uint16_t otherwise) {
    return f.access_by_card ? sw::kSecurityNotSatisfied : otherwise;
}

// An Le that runs past the end reads the bytes up to it, with 62 82 (90 00 for Le 00, which
// asks for whatever there is up to 256 bytes).
StorageResult read_binary(int32_t icdev, const StorageSession& session, const Apdu& a,
                          Response& r) {
    if (!a.has_le || a.has_data) return r.sw(sw::kWrongLength);
    const Window w = window_of(session);
    const uint16_t address = a.p1p2();
    if (auto refused = range_refusal(w.size, address, 1, w.size)) return r.sw(*refused);
    const size_t count = std::min<size_t>(a.le, w.size - address);
    if (int16_t s = w.read(icdev, address, count, r.data().data()); s != 0)
        return refusal(r, s, refused_word(w.family, sw::kExecutionError));
    return r.data_and(count, count == a.le || a.le_any ? sw::kOk : sw::kEndReached);
}

// The attempts left for the family's code, or a library status.
int16_t attempts_left(int32_t icdev, const SecurityCode& code, int16_t& left) noexcept {
    left = 0;
    return code.counter(icdev, &left);
}

StorageResult update_binary(int32_t icdev, StorageSession& session, const Apdu& a, Response& r) {
    const StorageFamily& f = *session.family;
    if (!a.has_data || a.has_le) return r.sw(sw::kWrongLength);
    const Window w = window_of(session);
    const uint16_t address = a.p1p2();
    if (auto refused = range_refusal(w.size, address, a.data.size(), w.writable_end))
        return r.sw(*refused);
    if (f.code && !session.unlocked) return r.sw(sw::kSecurityNotSatisfied);
    if (int16_t s = w.write(icdev, address, a.data); s != 0)
        return refusal(r, s, refused_word(f, sw::kMemoryFailure));
    if (f.access_by_card) return r.sw(sw::kOk);
    // The other chips keep protected or write-protected bytes without saying so: only reading
    // them back tells.
    std::array<uint8_t, 256> back{};
    if (int16_t s = w.read(icdev, address, a.data.size(), back.data()); s != 0)
        return refusal(r, s, sw::kMemoryFailure);
    if (!std::equal(a.data.begin(), a.data.end(), back.begin())) return r.sw(sw::kMemoryFailure);
    return r.sw(sw::kOk);
}

// VERIFY of a crypto-memory card: P2 names the code, bits 0-2 the password set and bit 3 its
// second code; 63 Cx counts the 1 bits of the code's counter byte.
StorageResult verify_password(int32_t icdev, StorageSession& session, const Apdu& a, Response& r) {
    const StorageFamily& f = *session.family;
    const PasswordSets& p = *f.passwords;
    const int set = a.p2 & 0x07;
    const int which = a.p2 >> 3;
    if (a.p1 != 0 || which > 1 || set >= f.code_sets) return r.sw(sw::kWrongParameters);
    if (a.has_le || (a.has_data && a.data.size() != f.set_code_length))
        return r.sw(sw::kWrongLength);
    const auto bit = static_cast<uint16_t>(1u << (2 * set + which));
    if (a.has_data) {
        const int16_t s = p.verify(icdev, static_cast<int16_t>(set), static_cast<int16_t>(which),
                                   static_cast<int16_t>(a.data.size()), a.data.data());
        if (s == 0) {
            session.presented |= bit;
            return r.sw(sw::kOk);
        }
        session.presented &= static_cast<uint16_t>(~bit);
        if (link_failure(s)) return Response::failed(s);
    } else if (session.presented & bit) {
        return r.sw(sw::kOk);
    }
    uint8_t counter = 0;
    if (int16_t s =
            p.counter(icdev, static_cast<int16_t>(set), static_cast<int16_t>(which), &counter);
        s != 0)
        return refusal(r, s, sw::kExecutionError);
    const int left = std::popcount(counter);
    return r.sw(left == 0 ? sw::kBlocked : sw::attempts_left(left));
}

StorageResult verify(int32_t icdev, StorageSession& session, const Apdu& a, Response& r) {
    const StorageFamily& f = *session.family;
    if (f.passwords) return verify_password(icdev, session, a, r);
    if (a.p1p2() != 0) return r.sw(sw::kWrongParameters);
    if (!f.code) return r.sw(sw::kFunctionNotSupported);
    if (a.has_le || (a.has_data && a.data.size() != f.code_length)) return r.sw(sw::kWrongLength);
    int16_t left = 0;
    if (int16_t s = attempts_left(icdev, *f.code, left); s != 0)
        return refusal(r, s, sw::kExecutionError);
    if (!a.has_data) {  // no code: how things stand
        if (session.unlocked) return r.sw(sw::kOk);
        return r.sw(left == 0 ? sw::kBlocked : sw::attempts_left(left));
    }
    if (left == 0) return r.sw(sw::kBlocked);
    const int16_t s = f.code->present(icdev, static_cast<int16_t>(a.data.size()), a.data.data());
    if (s == 0) {
        session.unlocked = true;
        return r.sw(sw::kOk);
    }
    session.unlocked = false;
    // csc_4406 says IC_ERR_WRITE for a code that did not read back, as a failed write to the
    // port would: the counter's read tells a refusal from a lost line.
    if (link_failure(s) && s != IC_ERR_WRITE) return Response::failed(s);
    if (int16_t c = attempts_left(icdev, *f.code, left); c != 0)
        return refusal(r, c, sw::kExecutionError);
    return r.sw(sw::attempts_left(left));
}

StorageResult change_code(int32_t icdev, StorageSession& session, const Apdu& a, Response& r) {
    const StorageFamily& f = *session.family;
    if (a.p1p2() != 0) return r.sw(sw::kWrongParameters);
    if (!f.code) return r.sw(sw::kFunctionNotSupported);
    if (!a.has_data || a.has_le || a.data.size() != f.code_length) return r.sw(sw::kWrongLength);
    if (!session.unlocked) return r.sw(sw::kSecurityNotSatisfied);
    const auto n = static_cast<int16_t>(a.data.size());
    if (int16_t s = f.code->change(icdev, n, a.data.data()); s != 0)
        return refusal(r, s, sw::kMemoryFailure);
    // As long as any code an APDU carries: the code's length is the family table's.
    std::array<uint8_t, 255> back{};
    if (int16_t s = f.code->read(icdev, n, back.data()); s != 0)
        return refusal(r, s, sw::kMemoryFailure);
    if (!std::equal(a.data.begin(), a.data.end(), back.begin())) return r.sw(sw::kMemoryFailure);
    return r.sw(sw::kOk);
}

// One byte per card byte: 01 writable, 00 protected for good.
StorageResult read_protection(int32_t icdev, const StorageFamily& f, const Apdu& a, Response& r) {
    if (f.protection == Protection::None) return r.sw(sw::kFunctionNotSupported);
    if (!a.has_le || a.has_data) return r.sw(sw::kWrongLength);
    const uint16_t address = a.p1p2();
    // The SLE4428 reads its protection bits up to its code bytes only.
    const size_t end = f.protection == Protection::PerByte ? f.writable_end : f.size;
    size_t count = a.le;
    if (a.le_any && address < end) count = std::min<size_t>(count, end - address);
    if (auto refused = range_refusal(f.size, address, count, end)) return r.sw(*refused);
    std::span<uint8_t> out = r.data();
    if (f.protection == Protection::FirstBytes32) {
        std::array<uint8_t, 4> bits{};
        if (int16_t s = prd_4442(icdev, 4, bits.data()); s != 0)
            return refusal(r, s, sw::kExecutionError);
        for (size_t i = 0; i < count; ++i) {
            const size_t at = address + i;
            out[i] = at >= f.protect_end ? 1 : (bits[at / 8] >> (7 - at % 8)) & 1;
        }
        return r.data_and_ok(count);
    }
    // rdwpb gives a data byte and a protection byte per card byte; the protection bytes are
    // kept, 0x00 meaning protected.
    std::array<uint8_t, 2 * 256> pairs{};
    if (int16_t s = rdwpb_4428(icdev, static_cast<int16_t>(address), static_cast<int16_t>(count),
                               pairs.data());
        s != 0)
        return refusal(r, s, sw::kExecutionError);
    for (size_t i = 0; i < count; ++i)
        out[i] = pairs[2 * i + 1] == 0 ? 0 : 1;
    return r.data_and_ok(count);
}

StorageResult write_protect(int32_t icdev, StorageSession& session, const Apdu& a, Response& r) {
    const StorageFamily& f = *session.family;
    if (f.protection == Protection::None) return r.sw(sw::kFunctionNotSupported);
    if (!a.has_data || a.has_le) return r.sw(sw::kWrongLength);
    const uint16_t address = a.p1p2();
    const size_t end = f.protect_end;
    if (auto refused = range_refusal(f.size, address, a.data.size(), end)) return r.sw(*refused);
    if (!session.unlocked) return r.sw(sw::kSecurityNotSatisfied);
    const auto n = static_cast<int16_t>(a.data.size());
    const auto at = static_cast<int16_t>(address);
    if (f.protection == Protection::FirstBytes32) {
        // pwr_4442 reads the bits and bytes back itself: IC_ERR_WRITE when they did not take.
        const int16_t s = pwr_4442(icdev, at, n, a.data.data());
        if (s == IC_ERR_WRITE) return r.sw(sw::kMemoryFailure);
        if (s != 0) return refusal(r, s, sw::kMemoryFailure);
        return r.sw(sw::kOk);
    }
    if (int16_t s = wrwpb_4428(icdev, at, n, a.data.data()); s != 0)
        return refusal(r, s, sw::kMemoryFailure);
    std::array<uint8_t, 2 * 256> pairs{};
    if (int16_t s = rdwpb_4428(icdev, at, n, pairs.data()); s != 0)
        return refusal(r, s, sw::kMemoryFailure);
    for (size_t i = 0; i < a.data.size(); ++i)
        if (pairs[2 * i] != a.data[i] || pairs[2 * i + 1] != 0) return r.sw(sw::kMemoryFailure);
    return r.sw(sw::kOk);
}

// The mutual authentication: FF 82 00 00 10, Q and Ch as the client computed them with the cards'
// cipher, [Le 08]. The card's new cryptogram comes back with 90 00 when it counts the attempt as
// accepted (the client compares it with the Ci_next of its own computation: the card's half of
// the authentication); 63 Cx (x: the attempts left) when it refused, 69 83 with none left.
StorageResult authenticate(int32_t icdev, const StorageFamily& f, const Apdu& a, Response& r) {
    if (!f.authentication) return r.sw(sw::kFunctionNotSupported);
    if (a.p1p2() != 0) return r.sw(sw::kWrongParameters);
    if (!a.has_data || a.data.size() != kAuthenticationSize ||
        (a.has_le && !a.le_any && a.le != kCryptogramSize))
        return r.sw(sw::kWrongLength);
    const int16_t s =
        f.authentication->send(icdev, static_cast<int16_t>(a.data.size()), a.data.data());
    if (s != 0 && link_failure(s)) return Response::failed(s);
    std::span<uint8_t> cryptogram = r.data().first(kCryptogramSize);
    if (int16_t c =
            f.authentication->read_config(icdev, kCryptogramAt, kCryptogramSize, cryptogram.data());
        c != 0)
        return refusal(r, c, sw::kExecutionError);
    if (s == 0 && cryptogram[0] == 0xFF)
        return a.has_le ? r.data_and_ok(kCryptogramSize) : r.sw(sw::kOk);
    const int left = std::popcount(cryptogram[0]);
    return r.sw(left == 0 ? sw::kBlocked : sw::attempts_left(left));
}

// The family that SELECT CHIP `number` names: a two-wire chip's.
const StorageFamily* two_wire_family(uint8_t number) noexcept {
    for (const StorageFamily& f : kFamilies)
        if ((f.standard == kStandardI2c || f.standard == kStandardExtendedI2c) &&
            !f.chip_named_by_client && f.card_type == number)
            return &f;
    return nullptr;
}

// SELECT ZONE (P1 00, P2 the zone) and SELECT CHIP (P1 01, P2 the two-wire chip's number), no
// data and no Le.
StorageResult select(StorageSession& session, const Apdu& a, Response& r) {
    if (a.has_data || a.has_le) return r.sw(sw::kWrongLength);
    if (a.p1 == 0x00) {
        const std::span<const Zone> zones = session.family->served_zones();
        if (zones.empty()) return r.sw(sw::kFunctionNotSupported);
        if (a.p2 >= zones.size()) return r.sw(sw::kWrongParameters);
        session.zone = a.p2;
        return r.sw(sw::kOk);
    }
    if (a.p1 == 0x01) {
        if (!session.detected || !session.detected->chip_named_by_client)
            return r.sw(sw::kFunctionNotSupported);
        const StorageFamily* chip = two_wire_family(a.p2);
        if (!chip) return r.sw(sw::kWrongParameters);
        session.family = chip;
        return r.sw(sw::kOk);
    }
    return r.sw(sw::kWrongParameters);
}

StorageResult read_counter(int32_t icdev, const StorageFamily& f, const Apdu& a, Response& r) {
    if (!f.code) return r.sw(sw::kFunctionNotSupported);
    if (a.p1p2() != 0) return r.sw(sw::kWrongParameters);
    // Le may be 1 or 00, and both return a single byte.
    if (!a.has_le || a.has_data || (a.le != 1 && !a.le_any)) return r.sw(sw::kWrongLength);
    int16_t left = 0;
    if (int16_t s = attempts_left(icdev, *f.code, left); s != 0)
        return refusal(r, s, sw::kExecutionError);
    r.data()[0] = static_cast<uint8_t>(left);
    return r.data_and_ok(1);
}

}  // namespace

// Decides for all handlers whether a status ends as a transport failure or as a status word. A
// status not listed counts as a refusal, so a new library status for a lost link has to be added
// here.
bool link_failure(int16_t s) noexcept {
    switch (s) {
        case IC_ERR_READ:
        case IC_ERR_WRITE:
        case IC_ERR_TIMEOUT:
        case IC_ERR_BCC:
        case IC_ERR_NO_READER:
        case IC_ERR_FRAME:
        case IC_ERR_PORT:
        case IC_ERR_PORT_BUSY:
        case IC_ERR_STATUS_83:  // the card left the reader
            return true;
        default:
            return false;
    }
}

const StorageFamily* storage_family(int16_t card_type) noexcept {
    for (const StorageFamily& f : kFamilies)
        if (f.detection == Detection::ChkCard && f.card_type == card_type) return &f;
    return nullptr;
}

StorageSession start_session(const StorageFamily& family) noexcept {
    StorageSession session;
    session.detected = &family;
    session.family = family.chip_named_by_client ? two_wire_family(ZKIC_CARD_24C01A) : &family;
    return session;
}

const StorageFamily* detect_storage_family(int32_t icdev) noexcept {
    if (const int16_t type = chk_card(icdev); type != ZKIC_CARD_UNKNOWN) {
        const StorageFamily* f = storage_family(type);
        return f && (!f->probe || f->probe(icdev) == 0) ? f : nullptr;
    }
    for (const StorageFamily& f : kFamilies) {
        if (f.detection != Detection::Probe) continue;
        turn_off(icdev);
        if (f.probe(icdev) == 0) return &f;
    }
    turn_off(icdev);
    return nullptr;
}

std::span<const StorageFamily> storage_families() noexcept {
    return kFamilies;
}

void storage_atr(const StorageFamily& family, std::span<uint8_t, kStorageAtrSize> atr) noexcept {
    constexpr uint8_t kCardNameFirst = 0xF0;
    constexpr uint8_t kHead[] = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F,
                                 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06};
    std::fill(atr.begin(), atr.end(), 0);
    std::copy(std::begin(kHead), std::end(kHead), atr.begin());
    atr[12] = family.standard;
    atr[13] = kCardNameFirst;
    atr[14] = static_cast<uint8_t>(family.card_type);
    // TCK: the exclusive OR of every byte from T0 to the one before it.
    uint8_t tck = 0;
    for (size_t i = 1; i + 1 < kStorageAtrSize; ++i)
        tck ^= atr[i];
    atr[kStorageAtrSize - 1] = tck;
}

StorageResult storage_transmit(int32_t icdev, StorageSession& session,
                               std::span<const uint8_t> apdu,
                               std::span<uint8_t, kMaxStorageResponse> out) noexcept {
    Response r(out);
    if (!session.family) return r.sw(sw::kConditionsNotSatisfied);
    const std::optional<Apdu> parsed = parse_short_apdu(apdu);
    if (!parsed) return r.sw(sw::kWrongLength);
    const Apdu& a = *parsed;
    if (a.cla != 0xFF) return r.sw(sw::kClassNotSupported);
    switch (a.ins) {
        case kInsReadBinary:
            return read_binary(icdev, session, a, r);
        case kInsUpdateBinary:
            return update_binary(icdev, session, a, r);
        case kInsVerify:
            return verify(icdev, session, a, r);
        case kInsChangeCode:
            return change_code(icdev, session, a, r);
        case kInsReadProtection:
            return read_protection(icdev, *session.family, a, r);
        case kInsWriteProtect:
            return write_protect(icdev, session, a, r);
        case kInsReadCounter:
            return read_counter(icdev, *session.family, a, r);
        case kInsSelect:
            return select(session, a, r);
        case kInsAuthenticate:
            return authenticate(icdev, *session.family, a, r);
        case kInsGetData:
            return r.sw(sw::kFunctionNotSupported);
        default:
            return r.sw(sw::kInsNotSupported);
    }
}

}  // namespace zkic::pcsc
