// Two-wire (I2C) EEPROM cards: "24c01a" (128 bytes), "24c02" (256), "24c04" (512), "24c08"
// (1024), "24c16" (2048), "24c32" (4096), "24c64" (8192), and their write-protected variants
// "24c01a-wp" ... "24c64-wp" (the chip's WP pin tied high: it acknowledges every write and
// stores nothing). Plain memory, fresh 0xFF, no security logic.
//   0x61 read count bytes        0x62 write the data
// Every type byte of the two-wire protocol (0x60 to 0x66) reaches every chip, and the chip takes
// the address the way the real one does:
//   * 0x60 and 0x61 send one address byte (the frame's low address byte), 0x62 and 0x64 the
//     block bits and a byte: the chip takes the address modulo its size, so a write at 511 lands
//     on 255 of a 24C02, and the size tests see the wrap-around they look for;
//   * 0x65 and 0x66 send two address bytes. The 24C32 and 24C64 take them as the address
//     (modulo the size). A chip with one-byte addresses (24C01A to 24C16) takes the first as its
//     address and the second as a data byte: a read returns the bytes from that address plus
//     one (the data byte moved the chip's address on before the read began), and the write of
//     a byte at address A stores the second address byte at A >> 8 and the byte after it.
// A read runs on across the chip's end to its start, as the chip's address counter does. The
// reader writes byte by byte and handles each write cycle itself.
// Image: the chip's memory, nothing else.
#include <memory>
#include <string_view>

#include "emu/cards/engine.h"

namespace zkic::emu {
namespace {

struct Chip {
    std::string_view kind;
    uint16_t size;
    bool two_byte_address;
    bool write_protected;
};

constexpr Chip kChips[] = {
    {"24c01a", 128, false, false},   {"24c02", 256, false, false},
    {"24c04", 512, false, false},    {"24c08", 1024, false, false},
    {"24c16", 2048, false, false},   {"24c32", 4096, true, false},
    {"24c64", 8192, true, false},    {"24c01a-wp", 128, false, true},
    {"24c02-wp", 256, false, true},  {"24c04-wp", 512, false, true},
    {"24c08-wp", 1024, false, true}, {"24c16-wp", 2048, false, true},
    {"24c32-wp", 4096, true, true},  {"24c64-wp", 8192, true, true},
};

// The chip's own commands go with the type byte of its size; any two-wire one reaches it.
constexpr uint8_t type_of(const Chip& c) {
    switch (c.size) {
        case 128:
            return 0x60;
        case 256:
            return 0x61;
        case 512:
        case 1024:
            return 0x62;
        case 2048:
            return 0x64;
        case 4096:
            return 0x65;
        default:
            return 0x66;
    }
}

// How the reader sends the address for a type byte.
enum class Addressing { OneByte, TwoBytes, Other };
Addressing addressing_of(uint8_t type) {
    if (type == 0x60 || type == 0x61) return Addressing::OneByte;
    if (type == 0x65 || type == 0x66) return Addressing::TwoBytes;
    return Addressing::Other;
}

constexpr uint8_t kWrite = 0x62;

struct Action {
    enum : uint8_t { Read, Write };
};
constexpr CardCommand kCommands[] = {
    {opcode::kRead, 2, Action::Read},
    {kWrite, 1, Action::Write},
};

class I2cEeprom final : public CardEngine {
  public:
    explicit I2cEeprom(const Chip& chip)
        : CardEngine(chip.kind, type_of(chip), kCommands, std::vector<uint8_t>(chip.size, 0xFF)),
          chip_(chip) {}

  private:
    CardReply run(uint8_t action, const CardRequest& r) override {
        const Addressing mode = addressing_of(r.type);
        const size_t address = mode == Addressing::OneByte ? (r.address & 0xFF) : r.address;
        // Two address bytes on a chip that takes one: the second is a data byte.
        const bool split = mode == Addressing::TwoBytes && !chip_.two_byte_address;
        if (action == Action::Read) {
            const size_t count = r.count();
            if (count == 0) return refuse(kStatusCardAddress);
            size_t at = split ? (address >> 8) + 1 : address;
            CardReply reply;
            reply.data.reserve(count);
            for (size_t i = 0; i < count; ++i)
                reply.data.push_back(storage_[(at + i) % chip_.size]);
            return reply;
        }
        for (size_t i = 0; i < r.data.size(); ++i) {
            const size_t a = (address + i) & 0xFFFF;
            if (split) {
                store(a >> 8, static_cast<uint8_t>(a));
                store((a >> 8) + 1, r.data[i]);
            } else {
                store(a, r.data[i]);
            }
        }
        return {};
    }

    void store(size_t address, uint8_t value) {
        if (!chip_.write_protected) storage_[address % chip_.size] = value;
    }

    void forget() override {}

    const Chip& chip_;
};

std::unique_ptr<CardModel> make(std::string_view kind) {
    for (const Chip& c : kChips)
        if (c.kind == kind) return std::make_unique<I2cEeprom>(c);
    return nullptr;
}

}  // namespace

std::unique_ptr<CardModel> make_24c01a() {
    return make("24c01a");
}
std::unique_ptr<CardModel> make_24c02() {
    return make("24c02");
}
std::unique_ptr<CardModel> make_24c04() {
    return make("24c04");
}
std::unique_ptr<CardModel> make_24c08() {
    return make("24c08");
}
std::unique_ptr<CardModel> make_24c16() {
    return make("24c16");
}
std::unique_ptr<CardModel> make_24c32() {
    return make("24c32");
}
std::unique_ptr<CardModel> make_24c64() {
    return make("24c64");
}
std::unique_ptr<CardModel> make_24c01a_wp() {
    return make("24c01a-wp");
}
std::unique_ptr<CardModel> make_24c02_wp() {
    return make("24c02-wp");
}
std::unique_ptr<CardModel> make_24c04_wp() {
    return make("24c04-wp");
}
std::unique_ptr<CardModel> make_24c08_wp() {
    return make("24c08-wp");
}
std::unique_ptr<CardModel> make_24c16_wp() {
    return make("24c16-wp");
}
std::unique_ptr<CardModel> make_24c32_wp() {
    return make("24c32-wp");
}
std::unique_ptr<CardModel> make_24c64_wp() {
    return make("24c64-wp");
}

}  // namespace zkic::emu
