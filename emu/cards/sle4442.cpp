// SLE4442 ("sle4442") and SLE4432 ("sle4432"), card-type byte 0x79.
//
// SLE4442: 256 bytes; protection bits for bytes 0 to 31 (1 = writable); an error counter of 3
// attempts (0x07) and the PSC (factory FF FF FF).
//   0x61 read n bytes          0x60 write               0x74 read the 4 protection bytes
//   0x75 write and protect     0x64 compare the PSC     0x66 write the PSC
//   0x65 / 0x67 read the security memory: 4 bytes, the error counter, then the PSC (zeros while
//   locked)
// Compare (emu/cards/security_code.h, lowest bit first): no attempts left -> kStatusCardLocked
// (for good); a wrong code clears one counter bit and locks the card again -> kStatusWrongCode;
// the right one restores 0x07 and unlocks writing until power-off. While locked, 0x60, 0x75 and
// 0x66 give kStatusCodeRequired. A write leaves protected bytes as they are and answers
// kStatusProtected when one of them was to change (the writable bytes of the request are
// written).
// SLE4432: the same memory without security memory: writes need no code, and the security
// commands 0x64 to 0x67 give kStatusCardRefused.
//
// Fresh card: A2 13 10 91 FF FF 81 15 at the start, every other byte 0xFF, every byte writable.
// Image, 264 bytes: memory, the 4 protection bytes, the error counter (at most 0x07), the PSC.
#include <algorithm>
#include <memory>

#include "emu/cards/engine.h"
#include "emu/cards/security_code.h"

namespace zkic::emu {
namespace {

constexpr uint8_t kType = 0x79;
constexpr Field kMain{0, 256};
constexpr Field kProtectable{0, 32};
constexpr Field kProtectionBits{256, 4};
constexpr Field kErrorCounter{260, 1};
constexpr Field kPsc{261, 3};
constexpr Field kSecurityMemory{260, 4};  // the counter and the PSC, as 0x65 / 0x67 read them
constexpr size_t kImageSize = kPsc.end();
constexpr uint8_t kCounterBits = 0x07;

constexpr CodeRule kPscRule{kPsc,
                            kErrorCounter,
                            kCounterBits,
                            SpendOrder::LowestBitFirst,
                            /*right_code_restores=*/true,
                            /*wrong_code_relocks=*/true};

struct Action {
    enum : uint8_t { Read, Write, ReadProtection, WriteProtect, Compare, ReadSecurity, WritePsc };
};

constexpr CardCommand kCommands4442[] = {
    {opcode::kRead, 2, Action::Read},
    {opcode::kWrite, 1, Action::Write},
    {opcode::kReadProtection, 2, Action::ReadProtection},
    {opcode::kWriteProtect, 1, Action::WriteProtect},
    {opcode::kPresentCode, 0, Action::Compare},
    {opcode::kReadSecurity, 2, Action::ReadSecurity},
    {opcode::kReadCounter, 2, Action::ReadSecurity},
    {opcode::kWriteCode, kPsc.size, Action::WritePsc},
};
// The SLE4432 takes the memory commands only.
constexpr CardCommand kCommands4432[] = {
    {opcode::kRead, 2, Action::Read},
    {opcode::kWrite, 1, Action::Write},
    {opcode::kReadProtection, 2, Action::ReadProtection},
    {opcode::kWriteProtect, 1, Action::WriteProtect},
};

std::vector<uint8_t> fresh_image() {
    std::vector<uint8_t> image(kImageSize, 0xFF);
    constexpr uint8_t kIdentification[] = {0xA2, 0x13, 0x10, 0x91, 0xFF, 0xFF, 0x81, 0x15};
    std::copy(std::begin(kIdentification), std::end(kIdentification), image.begin());
    image[kErrorCounter.at] = kCounterBits;
    return image;
}

class Sle4442Card final : public CardEngine {
  public:
    explicit Sle4442Card(bool has_code)
        : CardEngine(has_code ? "sle4442" : "sle4432", kType,
                     has_code ? std::span<const CardCommand>(kCommands4442)
                              : std::span<const CardCommand>(kCommands4432),
                     fresh_image()),
          has_code_(has_code),
          psc_(kPscRule) {}

  private:
    CardReply run(uint8_t action, const CardRequest& r) override {
        switch (action) {
            case Action::Read:
                if (!range_inside(r.address, r.count(), kMain)) return refuse(kStatusCardAddress);
                return {kStatusOk,
                        {storage_.begin() + r.address,
                         storage_.begin() + static_cast<long>(r.address + r.count())}};
            case Action::Write:
                return write(r.address, r.data, false);
            case Action::WriteProtect:
                return write(r.address, r.data, true);
            case Action::ReadProtection: {
                const auto bits = bytes(kProtectionBits);
                return {kStatusOk, {bits.begin(), bits.end()}};
            }
            case Action::Compare:
                return refuse(psc_.present(storage_, r.data));
            case Action::ReadSecurity: {
                std::vector<uint8_t> memory(kSecurityMemory.size, 0x00);
                memory[0] = storage_[kErrorCounter.at];
                if (psc_.unlocked()) std::ranges::copy(bytes(kPsc), memory.begin() + 1);
                return {kStatusOk, std::move(memory)};
            }
            case Action::WritePsc:
                if (!psc_.unlocked()) return refuse(kStatusCodeRequired);
                std::copy_n(r.data.begin(), kPsc.size, bytes(kPsc).begin());
                return {};
            default:
                return refuse(kStatusCardRefused);
        }
    }

    bool image_ok(std::span<const uint8_t> image) const override {
        return (image[kErrorCounter.at] & ~kCounterBits) == 0;
    }
    void forget() override { psc_.forget(); }
    // The security memory (counter and PSC) travels only in these requests.
    bool secret(const CardRequest& r) const override {
        return r.opcode == opcode::kPresentCode || r.opcode == opcode::kReadSecurity ||
               r.opcode == opcode::kReadCounter || r.opcode == opcode::kWriteCode;
    }

    bool writable(size_t address) const {
        return !kProtectable.contains(address) || flag_bit(storage_, kProtectionBits, address);
    }

    // A plain write, or (protect) a write that also clears the protection bits of its bytes.
    CardReply write(size_t address, std::span<const uint8_t> data, bool protect) {
        if (!range_inside(address, data.size(), protect ? kProtectable : kMain))
            return refuse(kStatusCardAddress);
        if (has_code_ && !psc_.unlocked()) return refuse(kStatusCodeRequired);
        bool refused = false;
        for (size_t i = 0; i < data.size(); ++i) {
            const size_t a = address + i;
            if (!writable(a)) {
                refused = refused || storage_[a] != data[i];
                continue;
            }
            storage_[a] = data[i];
            if (protect) clear_flag_bit(storage_, kProtectionBits, a);
        }
        return refuse(refused ? kStatusProtected : kStatusOk);
    }

    const bool has_code_;
    SecurityCode psc_;
};

}  // namespace

std::unique_ptr<CardModel> make_sle4442() {
    return std::make_unique<Sle4442Card>(true);
}
std::unique_ptr<CardModel> make_sle4432() {
    return std::make_unique<Sle4442Card>(false);
}

}  // namespace zkic::emu
