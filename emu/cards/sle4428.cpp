// SLE4428 ("sle4428", card-type byte 0x77) and SLE4418 ("sle4418", 0x76).
//
// SLE4428: 1024 bytes, a protection bit per byte; byte 1021 is the error counter (8 attempts,
// 0xFF) and bytes 1022-1023 the PSC (factory FF FF), which read as zeros while locked.
//   0x61 read     0x60 write     0x6D write and protect     0x6F protect bytes holding the data
//   0x6E read with protection: two bytes per card byte, the data, then 0x01 (writable) or 0x00
//        (protected)
//   0x64 compare the 2-byte PSC (as the SLE4442, 8 attempts)     0x67 read the counter (1 byte)
// While locked every write gives kStatusCodeRequired. The counter byte is written by the chip
// alone (a write there is a protected byte). 0x6F leaves a byte holding other data writable and
// answers kStatusDataMismatch.
// SLE4418: the same without PSC and counter: bytes 1021-1023 are ordinary bytes, 0x64 and 0x67
// give kStatusCardRefused.
//
// Fresh cards: 92 23 10 91 at the start, every other byte 0xFF, every byte writable.
// Image, 1152 bytes: memory, then 128 protection bytes (bit 7 - a % 8 of byte a / 8, 1 =
// writable).
#include <algorithm>
#include <memory>

#include "emu/cards/engine.h"
#include "emu/cards/security_code.h"

namespace zkic::emu {
namespace {

constexpr Field kMain{0, 1024};
constexpr Field kProtectionBits{1024, 128};
constexpr Field kErrorCounter{1021, 1};
constexpr Field kPsc{1022, 2};
constexpr size_t kImageSize = kProtectionBits.end();

constexpr CodeRule kPscRule{kPsc,
                            kErrorCounter,
                            0xFF,
                            SpendOrder::LowestBitFirst,
                            /*right_code_restores=*/true,
                            /*wrong_code_relocks=*/true};

struct Action {
    enum : uint8_t { Read, ReadWithBits, Write, WriteProtect, ProtectIfEqual, Compare, Counter };
};

constexpr CardCommand kCommands4418[] = {
    {opcode::kRead, 2, Action::Read},
    {opcode::kReadWithBits, 2, Action::ReadWithBits},
    {opcode::kWrite, 1, Action::Write},
    {opcode::kWriteProtectEach, 1, Action::WriteProtect},
    {opcode::kProtectIfEqual, 1, Action::ProtectIfEqual},
};
constexpr CardCommand kCommands4428[] = {
    {opcode::kRead, 2, Action::Read},
    {opcode::kReadWithBits, 2, Action::ReadWithBits},
    {opcode::kWrite, 1, Action::Write},
    {opcode::kWriteProtectEach, 1, Action::WriteProtect},
    {opcode::kProtectIfEqual, 1, Action::ProtectIfEqual},
    {opcode::kPresentCode, 0, Action::Compare},
    {opcode::kReadCounter, 2, Action::Counter},
};

std::vector<uint8_t> fresh_image() {
    std::vector<uint8_t> image(kImageSize, 0xFF);
    constexpr uint8_t kIdentification[] = {0x92, 0x23, 0x10, 0x91};
    std::copy(std::begin(kIdentification), std::end(kIdentification), image.begin());
    return image;
}

class Sle4428Card final : public CardEngine {
  public:
    explicit Sle4428Card(bool has_code)
        : CardEngine(has_code ? "sle4428" : "sle4418", has_code ? 0x77 : 0x76,
                     has_code ? std::span<const CardCommand>(kCommands4428)
                              : std::span<const CardCommand>(kCommands4418),
                     fresh_image()),
          has_code_(has_code),
          psc_(kPscRule) {}

  private:
    CardReply run(uint8_t action, const CardRequest& r) override {
        switch (action) {
            case Action::Read:
                return read(r.address, r.count(), false);
            case Action::ReadWithBits:
                return read(r.address, r.count(), true);
            case Action::Write:
                return write(r.address, r.data, Action::Write);
            case Action::WriteProtect:
                return write(r.address, r.data, Action::WriteProtect);
            case Action::ProtectIfEqual:
                return write(r.address, r.data, Action::ProtectIfEqual);
            case Action::Compare:
                return refuse(psc_.present(storage_, r.data));
            case Action::Counter:
                return {kStatusOk, {storage_[kErrorCounter.at]}};
            default:
                return refuse(kStatusCardRefused);
        }
    }

    void forget() override { psc_.forget(); }
    // The PSC and its counter are card bytes: reads and writes that reach them count too.
    bool secret(const CardRequest& r) const override {
        if (!has_code_) return false;
        return r.opcode == opcode::kPresentCode || r.opcode == opcode::kReadCounter ||
               may_touch(r, Field{kErrorCounter.at, kErrorCounter.size + kPsc.size});
    }

    bool may_write() const { return !has_code_ || psc_.unlocked(); }
    bool writable(size_t a) const {
        return flag_bit(storage_, kProtectionBits, a) && !(has_code_ && kErrorCounter.contains(a));
    }
    uint8_t shown(size_t a) const {
        return has_code_ && kPsc.contains(a) && !psc_.unlocked() ? 0x00 : storage_[a];
    }

    CardReply read(size_t address, size_t count, bool with_bits) const {
        if (!range_inside(address, count, kMain)) return refuse(kStatusCardAddress);
        CardReply reply;
        reply.data.reserve(with_bits ? 2 * count : count);
        for (size_t a = address; a < address + count; ++a) {
            reply.data.push_back(shown(a));
            if (with_bits) reply.data.push_back(flag_bit(storage_, kProtectionBits, a) ? 1 : 0);
        }
        return reply;
    }

    CardReply write(size_t address, std::span<const uint8_t> data, uint8_t kind) {
        if (!range_inside(address, data.size(), kMain)) return refuse(kStatusCardAddress);
        if (!may_write()) return refuse(kStatusCodeRequired);
        uint8_t status = kStatusOk;
        for (size_t i = 0; i < data.size(); ++i) {
            const size_t a = address + i;
            if (!writable(a)) {
                if (storage_[a] != data[i]) status = kStatusProtected;
                continue;
            }
            if (kind == Action::ProtectIfEqual) {
                if (storage_[a] == data[i])
                    clear_flag_bit(storage_, kProtectionBits, a);
                else if (status == kStatusOk)
                    status = kStatusDataMismatch;
                continue;
            }
            storage_[a] = data[i];
            if (kind == Action::WriteProtect) clear_flag_bit(storage_, kProtectionBits, a);
        }
        return refuse(status);
    }

    const bool has_code_;
    SecurityCode psc_;
};

}  // namespace

std::unique_ptr<CardModel> make_sle4428() {
    return std::make_unique<Sle4428Card>(true);
}
std::unique_ptr<CardModel> make_sle4418() {
    return std::make_unique<Sle4428Card>(false);
}

}  // namespace zkic::emu
