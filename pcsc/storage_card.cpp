#include "storage_card.h"

#include <algorithm>
#include <array>
#include <optional>

#include "apdu.h"
#include "zkic.h"

namespace zkic::pcsc {
namespace {

constexpr SecurityCode kSle4442Code{3, csc_4442, wsc_4442, rsc_4442, rsct_4442};
constexpr SecurityCode kSle4428Code{2, csc_4428, wsc_4428, rsc_4428, rsct_4428};
constexpr SecurityCode kSle4404Code{2, csc_4404, wsc_4404, rsc_4404, rsct_4404};

// Card-standard bytes of the answer to reset (the contact-card values of the storage-card
// layout; 0x00 says "no information given").
constexpr uint8_t kStandardNone = 0x00;
constexpr uint8_t kStandardI2c = 0x0D;
constexpr uint8_t kStandardExtendedI2c = 0x0E;
constexpr uint8_t kStandard2Wbp = 0x0F;
constexpr uint8_t kStandard3Wbp = 0x10;

// The card-name bytes are this driver's own: 0xF0, then the family's chk_card number.
// clang-format off
constexpr StorageFamily kFamilies[] = {
    // chk_card, name, card standard, card name, size, writable end, read, write, code, protection
    {ZKIC_CARD_SLE4442, "SLE4442",               kStandard2Wbp,        {0xF0, 21}, 256,  256,  srd_4442,   swr_4442,   &kSle4442Code, Protection::FirstBytes32},
    {ZKIC_CARD_SLE2042, "SLE4432 (A2 13 10 91)", kStandard2Wbp,        {0xF0, 22}, 256,  256,  srd_4442,   swr_4442,   &kSle4442Code, Protection::FirstBytes32},
    {ZKIC_CARD_SLE4428, "SLE4428",               kStandard3Wbp,        {0xF0, 31}, 1024, 1021, srd_4428,   swr_4428,   &kSle4428Code, Protection::PerByte},
    {ZKIC_CARD_SLE4404, "SLE4404",               kStandardNone,        {0xF0, 40}, 52,   52,   srd_4404,   swr_4404,   &kSle4404Code, Protection::None},
    {ZKIC_CARD_24C01A,  "24C01A",                kStandardI2c,         {0xF0, 1},  128,  128,  srd_24c01a, swr_24c01a, nullptr,       Protection::None},
    {ZKIC_CARD_24C02,   "24C02",                 kStandardI2c,         {0xF0, 2},  256,  256,  srd_24c02,  swr_24c02,  nullptr,       Protection::None},
    {ZKIC_CARD_24C04,   "24C04",                 kStandardI2c,         {0xF0, 3},  512,  512,  srd_24c04,  swr_24c04,  nullptr,       Protection::None},
    {ZKIC_CARD_24C08,   "24C08",                 kStandardI2c,         {0xF0, 4},  1024, 1024, srd_24c08,  swr_24c08,  nullptr,       Protection::None},
    {ZKIC_CARD_24C16,   "24C16",                 kStandardI2c,         {0xF0, 5},  2048, 2048, srd_24c16,  swr_24c16,  nullptr,       Protection::None},
    {ZKIC_CARD_24C32,   "24C32",                 kStandardExtendedI2c, {0xF0, 6},  4096, 4096, srd_24c32,  swr_24c32,  nullptr,       Protection::None},
    {ZKIC_CARD_24C64,   "24C64",                 kStandardExtendedI2c, {0xF0, 7},  8192, 8192, srd_24c64,  swr_24c64,  nullptr,       Protection::None},
    {ZKIC_CARD_93C46,   "93C46",                 kStandardNone,        {0xF0, 61}, 128,  128,  srd_93c46,  swr_93c46,  nullptr,       Protection::None},
    {ZKIC_CARD_93C57,   "93C57",                 kStandardNone,        {0xF0, 62}, 256,  256,  srd_93c57,  swr_93c57,  nullptr,       Protection::None},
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
    return link_failure(s) ? Response::failed(s) : r.sw(word);
}

// The range check shared by every addressed command: 6B 00 (wrong P1 P2) when the first byte is
// not on the card (`size` bytes) or the range runs past `end`.
std::optional<uint16_t> range_refusal(size_t size, uint16_t address, size_t count,
                                      size_t end) noexcept {
    if (address >= size || address + count > end) return sw::kWrongParameters;
    return std::nullopt;
}

// An Le that runs past the card's end reads the bytes up to it, with 62 82 (90 00 for Le 00,
// which asks for whatever there is up to 256 bytes).
StorageResult read_binary(int32_t icdev, const StorageFamily& f, const Apdu& a, Response& r) {
    if (!a.has_le || a.has_data) return r.sw(sw::kWrongLength);
    const uint16_t address = a.p1p2();
    if (auto refused = range_refusal(f.size, address, 1, f.size)) return r.sw(*refused);
    const size_t count = std::min<size_t>(a.le, f.size - address);
    const int16_t s =
        f.read(icdev, static_cast<int16_t>(address), static_cast<int16_t>(count), r.data().data());
    if (s != 0) return refusal(r, s, sw::kExecutionError);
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
    const uint16_t address = a.p1p2();
    if (auto refused = range_refusal(f.size, address, a.data.size(), f.writable_end))
        return r.sw(*refused);
    if (f.code && !session.unlocked) return r.sw(sw::kSecurityNotSatisfied);
    const auto n = static_cast<int16_t>(a.data.size());
    if (int16_t s = f.write(icdev, static_cast<int16_t>(address), n, a.data.data()); s != 0)
        return refusal(r, s, sw::kMemoryFailure);
    // The chips keep protected or write-protected bytes without saying so: only reading them
    // back tells.
    std::array<uint8_t, 256> back{};
    if (int16_t s = f.read(icdev, static_cast<int16_t>(address), n, back.data()); s != 0)
        return refusal(r, s, sw::kMemoryFailure);
    if (!std::equal(a.data.begin(), a.data.end(), back.begin())) return r.sw(sw::kMemoryFailure);
    return r.sw(sw::kOk);
}

StorageResult verify(int32_t icdev, StorageSession& session, const Apdu& a, Response& r) {
    const StorageFamily& f = *session.family;
    if (a.p1p2() != 0) return r.sw(sw::kWrongParameters);
    if (!f.code) return r.sw(sw::kFunctionNotSupported);
    if (a.has_le || (a.has_data && a.data.size() != f.code->length)) return r.sw(sw::kWrongLength);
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
    if (link_failure(s)) return Response::failed(s);
    if (int16_t c = attempts_left(icdev, *f.code, left); c != 0)
        return refusal(r, c, sw::kExecutionError);
    return r.sw(sw::attempts_left(left));
}

StorageResult change_code(int32_t icdev, StorageSession& session, const Apdu& a, Response& r) {
    const StorageFamily& f = *session.family;
    if (a.p1p2() != 0) return r.sw(sw::kWrongParameters);
    if (!f.code) return r.sw(sw::kFunctionNotSupported);
    if (!a.has_data || a.has_le || a.data.size() != f.code->length) return r.sw(sw::kWrongLength);
    if (!session.unlocked) return r.sw(sw::kSecurityNotSatisfied);
    const auto n = static_cast<int16_t>(a.data.size());
    if (int16_t s = f.code->change(icdev, n, a.data.data()); s != 0)
        return refusal(r, s, sw::kMemoryFailure);
    std::array<uint8_t, 4> back{};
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
            out[i] = at >= 32 ? 1 : (bits[at / 8] >> (7 - at % 8)) & 1;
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
    const size_t end = f.protection == Protection::FirstBytes32 ? 32 : f.writable_end;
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

StorageResult read_counter(int32_t icdev, const StorageFamily& f, const Apdu& a, Response& r) {
    if (!f.code) return r.sw(sw::kFunctionNotSupported);
    if (a.p1p2() != 0) return r.sw(sw::kWrongParameters);
    if (!a.has_le || a.has_data || (a.le != 1 && !a.le_any)) return r.sw(sw::kWrongLength);
    int16_t left = 0;
    if (int16_t s = attempts_left(icdev, *f.code, left); s != 0)
        return refusal(r, s, sw::kExecutionError);
    r.data()[0] = static_cast<uint8_t>(left);
    return r.data_and_ok(1);
}

}  // namespace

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
        if (f.card_type == card_type) return &f;
    return nullptr;
}

std::span<const StorageFamily> storage_families() noexcept {
    return kFamilies;
}

void storage_atr(const StorageFamily& family, std::span<uint8_t, kStorageAtrSize> atr) noexcept {
    constexpr uint8_t kHead[] = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F,
                                 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06};
    std::fill(atr.begin(), atr.end(), 0);
    std::copy(std::begin(kHead), std::end(kHead), atr.begin());
    atr[12] = family.standard;
    atr[13] = family.card_name[0];
    atr[14] = family.card_name[1];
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
            return read_binary(icdev, *session.family, a, r);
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
        case kInsGetData:
            return r.sw(sw::kFunctionNotSupported);
        default:
            return r.sw(sw::kInsNotSupported);
    }
}

}  // namespace zkic::pcsc
