// Memory chips whose writes are unlocked by a security code: SLE4404, SLE4406 / SLE4436,
// AT88SC101 and AT88SC102. One model on the card engine, configured per chip by a layout table
// (emu/cards/sle4404.cpp, sle4406.cpp, at88sc10x.cpp):
//
//   * Cells are EEPROM bits: a write (0x60) can only turn bits from 1 to 0 (the new byte is
//     old AND data), an erase (0x76) sets bytes back to 0xFF where the chip allows it, and the
//     write after erase (0x66) does both for each byte. Code bytes marked rewritable take the
//     written byte as it is (the chip erases them itself before programming).
//   * Writes, erases and personalisation need the user code presented (0x64) in this power
//     cycle; erasing a region guarded by an erase code also needs that erase code (0x68). A chip
//     with zone codes (0x64 with the zone byte) needs a zone's code too for that zone's bytes.
//   * The codes and their attempt counters follow emu/cards/security_code.h (highest bit first):
//     a wrong user code clears one bit of its counter; when no bit is left the card is locked:
//     every presentation, write and erase is refused with kStatusCardLocked (reads still work).
//     A right code unlocks and restores the counter. A wrong erase code clears one bit of its
//     counter (which a right one does not restore); an empty counter refuses that code.
//   * Control bytes: bit 7 = 0 protects the region they govern against writes and erases, bit 6
//     = 0 hides it from reads (0x00) unless the user code was presented. Erasing a range leaves
//     a control byte as it is: cleared flags stay cleared.
//   * Code bytes read as 0x00 until the user code has been presented.
//   * Issuer bytes become read-only once the card is personalised, or while the fuse signal
//     (0x80 with 0xFF) makes it behave as personalised. Manufacturer bytes never change.
//   * Erase with carry (SLE4406, 0x70 at a counter stage A): clears the highest 1 bit of byte A
//     and erases byte A + 1 (the carry into the lower stage); a stage at 0 is kStatusProtected.
//
// Requests and refusals as every card engine model (emu/cards/engine.h); a write without data is
// kStatusMalformed. Card image: the chip's bytes followed by one state byte (1 = personalised, 0
// = not; the SLE4406 keeps its personalisation in byte 8 instead and leaves the state byte 0).
// Presentations and the fuse signal are forgotten at power-off.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "emu/cards/engine.h"
#include "emu/cards/security_code.h"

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
    Field bytes;
    uint8_t attrs = 0;
    int8_t erase_code = -1;  // index of the erase code its erase needs (-1: the user code only)
    int8_t control = -1;     // index of the control byte that governs it (-1: none)
    int8_t zone_code = -1;   // index of the zone code its writes and erases need as well
};

// What a command-table row of a code-protected chip does.
struct CodeAction {
    enum : uint8_t {
        Read,              // count bytes
        Write,             // AND the data into the bytes
        EraseWrite,        // erase, then write, byte by byte
        Erase,             // count bytes back to 0xFF
        PresentCode,       // the user code
        PresentEraseCode,  // an erase code (see ChipLayout::erase_code_by_zone)
        Fuse,              // data byte 0xFF: behave as personalised until withdrawn
        Personalise,       // for good (needs the user code)
        EraseWithCarry,    // one step of the counter stages
    };
};

// Where a chip keeps its personalisation: bit `mask` of byte `at` of the storage, which means
// "personalised" when set (or, with on_when_clear, when cleared).
struct StateFlag {
    uint16_t at;
    uint8_t mask;
    bool on_when_clear = false;
};

struct ChipLayout {
    std::string_view kind;
    uint8_t type;                      // card-type byte of its requests
    std::span<const uint8_t> factory;  // bytes of a fresh card (its size is the card's)
    std::span<const Region> regions;   // bytes outside every region are plain memory
    CodeRule user;
    std::span<const CodeRule> erase_codes;
    std::span<const uint16_t> controls;  // control byte addresses
    std::span<const CardCommand> commands;
    StateFlag personalised;
    bool erase_code_by_zone = false;  // 0x68 with zone z presents erase code z - 1; else the first
    Field carry_stages{};             // erase with carry: the counter stages
    // Codes of the zones (AT88SC1604): 0x64 with zone z >= 1 presents zone code z - 1, which
    // writes and erases of the regions it guards need besides the user code.
    std::span<const CodeRule> zone_codes = {};
};

class CodeCard final : public CardEngine {
  public:
    explicit CodeCard(const ChipLayout& layout);

    // The chip's bytes (the image without its state byte).
    std::span<const uint8_t> memory() const { return storage().first(layout_.factory.size()); }
    bool unlocked() const { return user_.unlocked(); }

  private:
    enum class Change { Write, EraseWrite, Erase };

    CardReply run(uint8_t action, const CardRequest& request) override;
    bool image_ok(std::span<const uint8_t> image) const override;
    void forget() override;
    bool secret(const CardRequest& request) const override;

    Field chip() const { return {0, static_cast<uint16_t>(layout_.factory.size())}; }
    const Region* region_at(size_t address) const;
    uint8_t control_of(const Region& region) const;
    bool personalised() const;
    CardReply read(size_t address, size_t count) const;
    CardReply change(Change op, size_t address, std::span<const uint8_t> data, size_t count);
    uint8_t check_change(Change op, size_t address) const;
    CardReply present_erase_code(const CardRequest& request);
    CardReply present_code(const CardRequest& request);
    CardReply personalise();
    CardReply erase_with_carry(const CardRequest& request);
    uint8_t user_gate() const;

    const ChipLayout& layout_;
    SecurityCode user_;
    std::vector<SecurityCode> erase_codes_;
    std::vector<SecurityCode> zone_codes_;
    bool fuse_ = false;
};

}  // namespace zkic::emu
