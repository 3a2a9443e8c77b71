// The engine every emulated card model stands on.
//
//   * The request decoder: a memory-card request as the library's frames carry it. Payload byte 0
//     is the card-type byte, 1 is 0x00, 2 the zone (0x00 on cards without zones), 3..4 the card
//     address (high byte first), then the command data: a 16-bit count (high byte first) for
//     reads, erases and counter reads, else the bytes to write or to compare. (The flash card
//     puts a page number into bytes 1..2.)
//   * The names of the request opcodes (the request frame's command byte).
//   * Named fields of a card's storage. A model keeps its whole state in one byte vector laid out
//     exactly as its image file (memory, then flag memories, counters, codes, state bytes), so
//     saving and loading the image is a copy and every part of it has a name.
//   * CardEngine, the base class of every model. It speaks the protocol of its card-type byte
//     (emu/protocols.h: the reader hands it every request of that protocol, whatever type byte
//     of the protocol came with it, and answers the others itself), finds the opcode in the
//     model's command table, checks the length of the command data, and keeps the storage.
//
// One rule for refusals, the same in every model:
//   an opcode of the protocol that the chip cannot carry out       kStatusCardRefused
//   a payload shorter than the 5-byte header or than its command   kStatusMalformed
//   a range that is empty or runs outside the card's memory        kStatusCardAddress
// Refusals carry no data and change nothing.
//
// The security codes of the chips and their attempt counters are one component as well:
// emu/cards/security_code.h.
//
// A new card family is one model file in emu/cards/ (its layout as named fields, its command
// table, a make_ function) and one row in the table of emu/cards/registry.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "emu/card.h"

namespace zkic::emu {

// Request opcodes of the memory cards. A family may name further ones in its model file.
namespace opcode {
inline constexpr uint8_t kWrite = 0x60;             // write bytes
inline constexpr uint8_t kRead = 0x61;              // read a count of bytes
inline constexpr uint8_t kPresentCode = 0x64;       // compare the (user) security code
inline constexpr uint8_t kReadSecurity = 0x65;      // SLE4442: read the security memory
inline constexpr uint8_t kWriteCode = 0x66;         // SLE4442: write the PSC
inline constexpr uint8_t kEraseWrite = 0x66;        // code-protected chips: write after erase
inline constexpr uint8_t kReadCounter = 0x67;       // read the error counter
inline constexpr uint8_t kPresentEraseCode = 0x68;  // compare an erase code
inline constexpr uint8_t kWriteProtectEach = 0x6D;  // SLE4428: write and protect
inline constexpr uint8_t kReadWithBits = 0x6E;      // SLE4428: read with the protection bits
inline constexpr uint8_t kProtectIfEqual = 0x6F;    // SLE4428: protect bytes holding the data
inline constexpr uint8_t kEraseWithCarry = 0x70;    // SLE4406: count down one counter stage
inline constexpr uint8_t kPersonalise4404 = 0x71;   // SLE4404: personalise
inline constexpr uint8_t kPersonalise10x = 0x73;    // AT88SC101/102: personalise
inline constexpr uint8_t kReadProtection = 0x74;    // SLE4442: read the protection memory
inline constexpr uint8_t kWriteProtect = 0x75;      // SLE4442: write and protect
inline constexpr uint8_t kErase = 0x76;             // erase a count of bytes
inline constexpr uint8_t kFuse = 0x80;              // the fuse signal
}  // namespace opcode

inline constexpr size_t kCardRequestHeader = 5;  // type, 0x00, zone, address high, address low

struct CardRequest {
    uint8_t opcode = 0;
    uint8_t type = 0;
    uint8_t zone = 0;   // byte 2
    uint16_t page = 0;  // bytes 1..2 as one number (the flash card's page; elsewhere 0, zone)
    uint16_t address = 0;
    std::span<const uint8_t> data;  // the command data after the header

    // The first two data bytes as a count (high byte first); 0 when there are fewer.
    size_t count() const {
        return data.size() < 2 ? 0 : (static_cast<size_t>(data[0]) << 8) | data[1];
    }
};

// The request in `payload`, or std::nullopt when it is shorter than the header.
std::optional<CardRequest> decode_card_request(uint8_t opcode, std::span<const uint8_t> payload);

// A named part of a card's storage: `size` bytes from `at`.
struct Field {
    uint16_t at = 0;
    uint16_t size = 0;
    constexpr size_t end() const { return size_t{at} + size; }
    constexpr bool contains(size_t address) const { return address >= at && address < end(); }
};

// Whether [address, address + count) is a non-empty range inside `memory`.
constexpr bool range_inside(size_t address, size_t count, Field memory) {
    return count != 0 && address >= memory.at && address < memory.end() &&
           count <= memory.end() - address;
}

// Whether the bytes a request reads or writes may overlap `f`. The bytes are counted from the
// larger of the count field and the data: for a trace, a guess too far is safe.
bool may_touch(const CardRequest& request, Field f);

// Flag memories of one bit per byte (the SLE4442 and SLE4428 protection bits): the bit of byte
// index i is bit 7 - i % 8 of byte i / 8 of the field.
bool flag_bit(std::span<const uint8_t> storage, Field flags, size_t index);
void clear_flag_bit(std::span<uint8_t> storage, Field flags, size_t index);

inline CardReply refuse(uint8_t status) {
    return CardReply{status, {}, 0};
}

// One row of a model's command table: the opcode, the command data bytes it needs at least
// (fewer: kStatusMalformed), and the model's own action number for it.
struct CardCommand {
    uint8_t opcode;
    uint8_t min_data;
    uint8_t action;
};

class CardEngine : public CardModel {
  public:
    std::string_view kind() const override { return kind_; }
    const Protocol* protocol() const override;
    // The card-type byte of the chip's own commands.
    uint8_t type() const { return type_; }
    CardReply command(uint8_t opcode, std::span<const uint8_t> payload) final;
    // A chip loses every presented code and signal when it loses power (not at power-on: a
    // reader switching on a card that is already on does not reset it).
    void power_off() override { forget(); }
    std::vector<uint8_t> save_image() const override { return storage_; }
    // An image of another size, or one the model finds no chip could hold, is refused.
    bool load_image(std::span<const uint8_t> image) final;

    // The card's state as its image holds it.
    std::span<const uint8_t> storage() const { return storage_; }

    bool carries_secret(uint8_t opcode, std::span<const uint8_t> payload) const final;

  protected:
    CardEngine(std::string_view kind, uint8_t type, std::span<const CardCommand> commands,
               std::vector<uint8_t> fresh);

    // Runs one row of the command table; the header and the data length are checked already.
    virtual CardReply run(uint8_t action, const CardRequest& request) = 0;
    virtual bool image_ok(std::span<const uint8_t>) const { return true; }
    // The model's own answer to carries_secret, for a request with a whole header.
    virtual bool secret(const CardRequest&) const { return false; }
    virtual void forget() = 0;

    std::span<uint8_t> bytes(Field f) { return std::span(storage_).subspan(f.at, f.size); }
    std::span<const uint8_t> bytes(Field f) const {
        return std::span(storage_).subspan(f.at, f.size);
    }

    std::vector<uint8_t> storage_;

  private:
    std::string_view kind_;
    uint8_t type_;
    std::span<const CardCommand> commands_;
};

}  // namespace zkic::emu
