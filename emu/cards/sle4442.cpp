#include <algorithm>
#include <array>
#include <bit>

#include "emu/cards/sle44x2.h"

namespace zkic::emu {
namespace {

constexpr uint8_t kType = 0x79;
constexpr size_t kSize = 256;
constexpr size_t kProtectedBytes = 32;
constexpr uint8_t kFreshCounter = 0x07;
constexpr size_t kImageSize = kSize + 4 + 1 + 3;
constexpr size_t kHeader = 5;  // type, 0x00, zone, address high, address low

class Sle4442Card final : public CardModel {
  public:
    explicit Sle4442Card(bool has_code) : has_code_(has_code) {
        memory_.fill(0xFF);
        constexpr uint8_t kIdentification[] = {0xA2, 0x13, 0x10, 0x91, 0xFF, 0xFF, 0x81, 0x15};
        std::copy(std::begin(kIdentification), std::end(kIdentification), memory_.begin());
        protection_.fill(0xFF);
        code_.fill(0xFF);
    }

    std::string_view kind() const override { return has_code_ ? "sle4442" : "sle4432"; }

    CardReply command(uint8_t command, std::span<const uint8_t> payload) override {
        if (payload[0] != kType) return {kStatusCardRefused, {}};
        if (payload.size() < kHeader) return {kStatusMalformed, {}};
        const size_t address = (size_t{payload[3]} << 8) | payload[4];
        const auto tail = payload.subspan(kHeader);
        const bool security = command >= 0x64 && command <= 0x67;
        if (security && !has_code_) return {kStatusCardRefused, {}};
        switch (command) {
            case 0x61:
                return read(address, tail);
            case 0x60:
                return write(address, tail, false);
            case 0x74:
                if (tail.size() < 2) return {kStatusMalformed, {}};
                return {kStatusOk, {protection_.begin(), protection_.end()}};
            case 0x75:
                return write(address, tail, true);
            case 0x64:
                return compare(tail);
            case 0x65:
            case 0x67:
                if (tail.size() < 2) return {kStatusMalformed, {}};
                return {kStatusOk, security_memory()};
            case 0x66:
                if (tail.size() < code_.size()) return {kStatusMalformed, {}};
                if (!unlocked_) return {kStatusCodeRequired, {}};
                std::copy_n(tail.begin(), code_.size(), code_.begin());
                return {};
            default:
                return {kStatusCardRefused, {}};
        }
    }

    void power_off() override { unlocked_ = false; }

    std::vector<uint8_t> save_image() const override {
        std::vector<uint8_t> image(memory_.begin(), memory_.end());
        image.insert(image.end(), protection_.begin(), protection_.end());
        image.push_back(counter_);
        image.insert(image.end(), code_.begin(), code_.end());
        return image;
    }

    bool load_image(std::span<const uint8_t> image) override {
        if (image.size() != kImageSize || image[kSize + 4] > kFreshCounter) return false;
        std::copy_n(image.begin(), kSize, memory_.begin());
        std::copy_n(image.begin() + kSize, 4, protection_.begin());
        counter_ = image[kSize + 4];
        std::copy_n(image.begin() + kSize + 5, 3, code_.begin());
        unlocked_ = false;
        return true;
    }

  private:
    bool writable(size_t address) const {
        return address >= kProtectedBytes || ((protection_[address / 8] >> (7 - address % 8)) & 1);
    }
    bool may_write() const { return unlocked_ || !has_code_; }

    CardReply read(size_t address, std::span<const uint8_t> tail) const {
        if (tail.size() < 2) return {kStatusMalformed, {}};
        const size_t count = (size_t{tail[0]} << 8) | tail[1];
        if (address >= kSize || count > kSize - address) return {kStatusCardAddress, {}};
        return {kStatusOk, {memory_.begin() + address, memory_.begin() + address + count}};
    }

    // A plain write, or (protect) a write that also clears the protection bits of its bytes.
    CardReply write(size_t address, std::span<const uint8_t> data, bool protect) {
        const size_t end = protect ? kProtectedBytes : kSize;
        if (data.empty()) return {kStatusMalformed, {}};
        if (address >= end || data.size() > end - address) return {kStatusCardAddress, {}};
        if (!may_write()) return {kStatusCodeRequired, {}};
        bool refused = false;
        for (size_t i = 0; i < data.size(); ++i) {
            const size_t a = address + i;
            if (!writable(a)) {
                refused = refused || memory_[a] != data[i];
                continue;
            }
            memory_[a] = data[i];
            if (protect) protection_[a / 8] &= static_cast<uint8_t>(~(0x80u >> (a % 8)));
        }
        return {refused ? kStatusProtected : kStatusOk, {}};
    }

    CardReply compare(std::span<const uint8_t> tail) {
        if (tail.size() < code_.size()) return {kStatusMalformed, {}};
        if (counter_ == 0) return {kStatusCardLocked, {}};
        // The chip spends an attempt before it compares, and gives it back on a match.
        counter_ = static_cast<uint8_t>(counter_ & (counter_ - 1));
        if (!std::equal(code_.begin(), code_.end(), tail.begin())) {
            unlocked_ = false;
            return {kStatusWrongCode, {}};
        }
        counter_ = kFreshCounter;
        unlocked_ = true;
        return {};
    }

    std::vector<uint8_t> security_memory() const {
        std::vector<uint8_t> bytes = {counter_, 0, 0, 0};
        if (unlocked_) std::copy(code_.begin(), code_.end(), bytes.begin() + 1);
        return bytes;
    }

    const bool has_code_;
    std::array<uint8_t, kSize> memory_{};
    std::array<uint8_t, 4> protection_{};
    uint8_t counter_ = kFreshCounter;
    std::array<uint8_t, 3> code_{};
    bool unlocked_ = false;
};

}  // namespace

std::unique_ptr<CardModel> make_sle4442() {
    return std::make_unique<Sle4442Card>(true);
}
std::unique_ptr<CardModel> make_sle4432() {
    return std::make_unique<Sle4442Card>(false);
}

}  // namespace zkic::emu
