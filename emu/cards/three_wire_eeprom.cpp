// Three-wire EEPROM cards: "93c46a" (64 words of 16 bits), "93c46" (128 bytes), "93c57"
// (256 bytes), "93c66" (512 bytes). Plain memory, fresh 0xFF, no security logic.
//   0x61 read count units (words of the 93C46A: two bytes each, the first byte of a word first)
//   0x60 / 0x62 write the data at the address (the one-byte and the two-byte address form)
//   0x78 erase all: every byte 0xFF
// The 93C46A takes the word requests (type byte 0x68), the others the byte requests (0x69, 0x6A,
// 0x6B), whichever of them (0x68 to 0x6A send one address byte, the frame's low one; 0x6B two):
// a chip ignores the address bits above its size, so an address is
// taken modulo the chip's size and a write at 255 lands on 127 of a 93C46. A transfer runs on
// across the chip's end to its start. A word write with half a word of data is kStatusMalformed.
// Image: the chip's bytes (128, 128, 256 or 512), the words of the 93C46A as they travel.
#include <algorithm>
#include <memory>
#include <string_view>

#include "emu/cards/engine.h"

namespace zkic::emu {
namespace {

struct Chip {
    std::string_view kind;
    uint8_t type;
    uint16_t units;
    size_t unit_bytes;  // 2: 16-bit words
};

constexpr Chip k93c46a{"93c46a", 0x68, 64, 2};
constexpr Chip k93c46{"93c46", 0x69, 128, 1};
constexpr Chip k93c57{"93c57", 0x6A, 256, 1};
constexpr Chip k93c66{"93c66", 0x6B, 512, 1};

constexpr uint8_t kWriteLongAddress = 0x62;
constexpr uint8_t kEraseAll = 0x78;

struct Action {
    enum : uint8_t { Read, Write, EraseAll };
};
constexpr CardCommand kCommands[] = {
    {opcode::kRead, 2, Action::Read},
    {opcode::kWrite, 1, Action::Write},
    {kWriteLongAddress, 1, Action::Write},
    {kEraseAll, 0, Action::EraseAll},
};

class ThreeWireEeprom final : public CardEngine {
  public:
    explicit ThreeWireEeprom(const Chip& chip)
        : CardEngine(chip.kind, chip.type, kCommands,
                     std::vector<uint8_t>(chip.units * chip.unit_bytes, 0xFF)),
          chip_(chip) {}

  private:
    CardReply run(uint8_t action, const CardRequest& r) override {
        const size_t unit = chip_.unit_bytes;
        const size_t address = r.type == 0x6B ? r.address : (r.address & 0xFF);
        switch (action) {
            case Action::Read: {
                const size_t count = r.count();
                // A reply frame carries at most 65535 data bytes: more words are not read out.
                if (count == 0 || count * unit > 0xFFFF) return refuse(kStatusCardAddress);
                CardReply reply;
                reply.data.reserve(count * unit);
                for (size_t i = 0; i < count; ++i)
                    for (size_t b = 0; b < unit; ++b)
                        reply.data.push_back(storage_[byte_at(address + i, b)]);
                return reply;
            }
            case Action::Write: {
                if (r.data.size() % unit != 0) return refuse(kStatusMalformed);
                for (size_t i = 0; i < r.data.size() / unit; ++i)
                    for (size_t b = 0; b < unit; ++b)
                        storage_[byte_at(address + i, b)] = r.data[i * unit + b];
                return {};
            }
            case Action::EraseAll:
                std::fill(storage_.begin(), storage_.end(), 0xFF);
                return {};
            default:
                return refuse(kStatusCardRefused);
        }
    }

    // Byte `b` of the unit at `address`, the address taken modulo the chip's size.
    size_t byte_at(size_t address, size_t b) const {
        return (address % chip_.units) * chip_.unit_bytes + b;
    }

    void forget() override {}

    const Chip& chip_;
};

}  // namespace

std::unique_ptr<CardModel> make_93c46a() {
    return std::make_unique<ThreeWireEeprom>(k93c46a);
}
std::unique_ptr<CardModel> make_93c46() {
    return std::make_unique<ThreeWireEeprom>(k93c46);
}
std::unique_ptr<CardModel> make_93c57() {
    return std::make_unique<ThreeWireEeprom>(k93c57);
}
std::unique_ptr<CardModel> make_93c66() {
    return std::make_unique<ThreeWireEeprom>(k93c66);
}

}  // namespace zkic::emu
