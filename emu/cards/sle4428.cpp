#include <algorithm>
#include <array>
#include <bitset>

#include "emu/cards/sle44x2.h"

namespace zkic::emu {
namespace {

constexpr size_t kSize = 1024;
constexpr size_t kCounterAddress = 1021;
constexpr size_t kCodeAddress = 1022;
constexpr uint8_t kFreshCounter = 0xFF;
constexpr size_t kImageSize = kSize + kSize / 8;
constexpr size_t kHeader = 5;  // type, 0x00, zone, address high, address low

class Sle4428Card final : public CardModel {
  public:
    explicit Sle4428Card(bool has_code) : has_code_(has_code) {
        memory_.fill(0xFF);
        constexpr uint8_t kIdentification[] = {0x92, 0x23, 0x10, 0x91};
        std::copy(std::begin(kIdentification), std::end(kIdentification), memory_.begin());
        writable_.set();
    }

    std::string_view kind() const override { return has_code_ ? "sle4428" : "sle4418"; }

    CardReply command(uint8_t command, std::span<const uint8_t> payload) override {
        if (payload[0] != (has_code_ ? 0x77 : 0x76)) return {kStatusCardRefused, {}};
        if (payload.size() < kHeader) return {kStatusMalformed, {}};
        const size_t address = (size_t{payload[3]} << 8) | payload[4];
        const auto tail = payload.subspan(kHeader);
        if ((command == 0x64 || command == 0x67) && !has_code_) return {kStatusCardRefused, {}};
        switch (command) {
            case 0x61:
                return read(address, tail, false);
            case 0x6E:
                return read(address, tail, true);
            case 0x60:
                return write(address, tail, Write::Plain);
            case 0x6D:
                return write(address, tail, Write::AndProtect);
            case 0x6F:
                return write(address, tail, Write::ProtectIfEqual);
            case 0x64:
                return compare(tail);
            case 0x67:
                if (tail.size() < 2) return {kStatusMalformed, {}};
                return {kStatusOk, {memory_[kCounterAddress]}};
            default:
                return {kStatusCardRefused, {}};
        }
    }

    void power_off() override { unlocked_ = false; }

    std::vector<uint8_t> save_image() const override {
        std::vector<uint8_t> image(memory_.begin(), memory_.end());
        image.resize(kImageSize, 0);
        for (size_t a = 0; a < kSize; ++a)
            if (writable_[a]) image[kSize + a / 8] |= static_cast<uint8_t>(0x80u >> (a % 8));
        return image;
    }

    bool load_image(std::span<const uint8_t> image) override {
        if (image.size() != kImageSize) return false;
        std::copy_n(image.begin(), kSize, memory_.begin());
        for (size_t a = 0; a < kSize; ++a)
            writable_[a] = (image[kSize + a / 8] >> (7 - a % 8)) & 1;
        unlocked_ = false;
        return true;
    }

  private:
    enum class Write { Plain, AndProtect, ProtectIfEqual };

    bool may_write() const { return unlocked_ || !has_code_; }
    // The counter byte changes only through compare().
    bool writable(size_t a) const { return writable_[a] && !(has_code_ && a == kCounterAddress); }
    uint8_t shown(size_t a) const {
        return has_code_ && a >= kCodeAddress && !unlocked_ ? 0x00 : memory_[a];
    }

    CardReply read(size_t address, std::span<const uint8_t> tail, bool with_bits) const {
        if (tail.size() < 2) return {kStatusMalformed, {}};
        const size_t count = (size_t{tail[0]} << 8) | tail[1];
        if (address >= kSize || count > kSize - address) return {kStatusCardAddress, {}};
        CardReply reply;
        for (size_t a = address; a < address + count; ++a) {
            reply.data.push_back(shown(a));
            if (with_bits) reply.data.push_back(writable_[a] ? 0x01 : 0x00);
        }
        return reply;
    }

    CardReply write(size_t address, std::span<const uint8_t> data, Write kind) {
        if (data.empty()) return {kStatusMalformed, {}};
        if (address >= kSize || data.size() > kSize - address) return {kStatusCardAddress, {}};
        if (!may_write()) return {kStatusCodeRequired, {}};
        uint8_t status = kStatusOk;
        for (size_t i = 0; i < data.size(); ++i) {
            const size_t a = address + i;
            if (!writable(a)) {
                if (memory_[a] != data[i]) status = kStatusProtected;
                continue;
            }
            if (kind == Write::ProtectIfEqual) {
                if (memory_[a] == data[i])
                    writable_[a] = false;
                else if (status == kStatusOk)
                    status = kStatusDataMismatch;
                continue;
            }
            memory_[a] = data[i];
            if (kind == Write::AndProtect) writable_[a] = false;
        }
        return {status, {}};
    }

    CardReply compare(std::span<const uint8_t> tail) {
        if (tail.size() < 2) return {kStatusMalformed, {}};
        uint8_t& counter = memory_[kCounterAddress];
        if (counter == 0) return {kStatusCardLocked, {}};
        // The chip spends an attempt before it compares, and gives it back on a match.
        counter = static_cast<uint8_t>(counter & (counter - 1));
        if (memory_[kCodeAddress] != tail[0] || memory_[kCodeAddress + 1] != tail[1]) {
            unlocked_ = false;
            return {kStatusWrongCode, {}};
        }
        counter = kFreshCounter;
        unlocked_ = true;
        return {};
    }

    const bool has_code_;
    std::array<uint8_t, kSize> memory_{};
    std::bitset<kSize> writable_;
    bool unlocked_ = false;
};

}  // namespace

std::unique_ptr<CardModel> make_sle4428() {
    return std::make_unique<Sle4428Card>(true);
}
std::unique_ptr<CardModel> make_sle4418() {
    return std::make_unique<Sle4428Card>(false);
}

}  // namespace zkic::emu
