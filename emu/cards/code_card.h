// Memory chips whose writes are unlocked by a security code: SLE4404, SLE4406 / SLE4436,
// AT88SC101 and AT88SC102. One engine, configured per chip by a layout table:
//
//   * Cells are EEPROM bits: a write (0x60) can only turn bits from 1 to 0 (the new byte is
//     old AND data), an erase (0x76) sets bytes back to 0xFF where the chip allows it, and the
//     write after erase (0x66) does both for each byte. Code bytes marked rewritable take the
//     written byte as it is (the chip erases them itself before programming).
//   * Writes, erases and personalisation need the user code presented (0x64) in this power
//     cycle; erasing a region guarded by an erase code also needs that erase code (0x68).
//   * A wrong user code clears one bit of its attempt counter; when no bit is left the card is
//     locked: every presentation, write and erase is refused with kStatusCardLocked (reads still
//     work). A right code unlocks and restores the counter. A wrong erase code clears one bit of
//     its counter (which a right one does not restore); an empty counter refuses that code.
//   * Control bytes: bit 7 = 0 protects the region they govern against writes and erases, bit 6
//     = 0 hides it from reads (0x00) unless the user code was presented. Erasing a range leaves
//     a control byte as it is: cleared flags stay cleared.
//   * Code bytes read as 0x00 until the user code has been presented.
//   * Issuer bytes become read-only once the card is personalised, or while the fuse signal
//     (0x80 with 0xFF) makes it behave as personalised. Manufacturer bytes never change.
//
// Card image: the chip's bytes followed by one state byte (1 = personalised, 0 = not).
// Presentations and the fuse signal are forgotten at power on and power off.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "emu/card.h"

namespace zkic::emu {

enum CellAttr : uint8_t {
    kRom = 1,         // manufacturer bytes: never written or erased
    kIssuer = 2,      // read-only once personalised
    kSecret = 4,      // reads as 0x00 until the user code is presented
    kNoErase = 8,     // the erase command refuses it
    kControl = 16,    // a control byte (erases leave it unchanged)
    kRewritable = 32  // a write replaces the byte
};

struct Region {
    uint16_t begin, end;  // [begin, end)
    uint8_t attrs = 0;
    int8_t erase_key = -1;  // index of the erase code its erase needs (-1: the user code only)
    int8_t control = -1;    // index of the control byte that governs it (-1: none)
};

struct CodeKey {
    uint16_t at;  // first code byte
    uint8_t length;
    uint16_t counter_at;  // attempt counter bytes (counter_length 0: attempts unlimited)
    uint8_t counter_length;
    uint8_t counter_mask;  // bits of each counter byte that count
};

struct ChipLayout {
    std::string_view kind;
    uint8_t type;                      // card-type byte of its commands
    std::span<const uint8_t> factory;  // bytes of a fresh card (its size is the card's)
    std::span<const Region> regions;   // bytes outside every region are plain memory
    CodeKey user;
    std::span<const CodeKey> erase_keys;
    std::span<const uint16_t> controls;  // control byte addresses
    bool has_erase;                      // 0x76 / 0x66 exist
    uint8_t personalise_command;         // 0: none
};

class CodeCard : public CardModel {
  public:
    explicit CodeCard(const ChipLayout& layout);

    std::string_view kind() const override { return layout_.kind; }
    CardReply command(uint8_t command, std::span<const uint8_t> payload) override;
    void power_on() override { forget(); }
    void power_off() override { forget(); }
    std::vector<uint8_t> save_image() const override;
    bool load_image(std::span<const uint8_t> image) override;

    std::span<const uint8_t> memory() const { return memory_; }
    bool unlocked() const { return unlocked_; }

  protected:
    // Commands the engine does not know (chip specials); default: kStatusCardRefused.
    virtual CardReply special(uint8_t command, std::span<const uint8_t> payload);
    // Which erase code a 0x68 presents; -1 refuses it. Default: the first.
    virtual int erase_key_of(std::span<const uint8_t> payload) const;
    virtual bool personalised() const { return personalised_; }

    uint8_t attrs_at(size_t address) const;
    const Region* region_at(size_t address) const;
    bool locked() const;

    const ChipLayout& layout_;
    std::vector<uint8_t> memory_;
    bool unlocked_ = false;
    bool personalised_ = false;
    bool fuse_ = false;
    std::array<bool, 4> erase_unlocked_{};

  private:
    enum class Op { Write, EraseWrite, Erase };
    CardReply read(size_t address, size_t count) const;
    CardReply change(Op op, size_t address, std::span<const uint8_t> data, size_t count);
    uint8_t check_change(Op op, size_t address) const;
    CardReply present(const CodeKey& key, std::span<const uint8_t> code, bool restore);
    void forget();
};

// The chip models, for the registry.
std::unique_ptr<CardModel> make_sle4404();
std::unique_ptr<CardModel> make_sle4406();
std::unique_ptr<CardModel> make_sle4436();
std::unique_ptr<CardModel> make_at88sc101();
std::unique_ptr<CardModel> make_at88sc102();

}  // namespace zkic::emu
