// Crypto-memory cards: AT88SC1608 ("at88sc1608", card-type byte 0x74) and AT88SC153
// ("at88sc153", 0x75). One model on the card engine, configured per chip by a layout table
// (emu/cards/crypto_card.cpp), that authenticates with the cards' cipher
// (crypto_cards/cipher.h, the same unit the library exports as SetInit / Authenticate).
//
// Memory: user zones (1608: 8 of 256 bytes, 153: 3 of 64), the configuration zone (1608: 128
// bytes, 153: 64) and the fuse byte. Requests as the library frames them: payload byte 1 is the
// area (1608: 0 user memory, 1 the configuration zone with the fuse byte after it; 153: always
// 0), byte 2 the zone (the configuration zone is also zone 8 of the 1608's user memory and zone
// 3 of the 153's), 3..4 the address inside the zone. A range must stay inside its zone.
//
// Configuration zone (both chips, addresses inside the zone):
//   00-03          the answer to reset (0x63 returns these; 153: 2C AA 55 A1)
//   00-0F / 00-0B  manufacturer bytes (1608 / 153): no command changes them
//   10-17 / 0C-0E  access byte of each user zone (below)
//   153: 18        the configuration byte
//   19-1F          the identification number Nc
//   20             the authentication attempts counter, also the first byte of the cryptogram
//   20-27          the cryptogram Ci
//   28-2F          the secret Gc: reads as FF, always
//   40 + 8i / 30 + 8i   password set i (1608: 0-7, 153: 0-1): the first code's counter byte and
//                  its 3 bytes, then at +4 the second code's counter byte and 3 bytes
//   1608: 80       the fuse byte (area 1 only)
// Issuer bytes (from the access bytes to 2F) are read-only once the card is personalised; code
// and counter bytes of a set are then readable and writable only after that set's first code was
// presented (they read as FF otherwise).
//
// Access byte of a zone (1 bits are the fresh state, free access):
//   bits 7-6 password mode: 11 none; 10 writes need the set's first code; 0x reads need its
//            first or second code, writes the first
//   bits 5-4 authentication: 11 none; 10 writes need a mutual authentication; 0x reads and
//            writes need one
//   bit 3    not used
//   bits 2-0 (1608) / bit 0 (153): the password set
// A zone the access byte closes gives kStatusCodeRequired (a code is missing) or
// kStatusAuthRequired (the authentication is).
//
// Codes (0x64: counter address, set byte, 3 code bytes; the two must name the same code, else
// kStatusMalformed) follow emu/cards/security_code.h: each wrong code clears the lowest 1 bit of
// its counter byte (8 attempts), an empty counter refuses the code for good, a right code
// restores FF. The first code is the set's write code, the second its read code.
//
// Mutual authentication (0x6D with Q, then Ch: 16 bytes): the card runs the cipher on its own
// cryptogram, secret and Q (SetInit(Ci, Gc, Q), Authenticate(Ch', Ci_next)). When Ch' = Ch it
// writes Ci_next over the cryptogram, sets the counter byte back to FF and opens the zones that
// ask for authentication; otherwise it clears the counter's lowest 1 bit and answers
// kStatusAuthRefused. With the counter at 00 every attempt is kStatusCardLocked and changes
// nothing. Every attempt first withdraws an earlier authentication.
//
// Fuses: bits 1, 2 and 4 of the fuse byte (fresh: 07), cleared in that order for good. The 153
// writes them with 0x71 (the fuse value: its bits are cleared in order; a bit whose lower bits
// are still set is kStatusProtected, a value above 7 kStatusMalformed) and reads the byte with
// 0x74 (count 1). The 1608 personalises with 0x71 (no data): every fuse is blown at once. The
// card is personalised once bit 4 is cleared.
//
// Presented codes and the authentication are lost at power-off and at a reset (0x63).
//
// A fresh card: user memory FF, except zone 1, which holds a greeting and whose access byte
// (CF) asks for authentication for reads and writes; every other access byte FF; Ci = FF 00 00
// 00 00 00 00 00; Gc = 01 23 45 67 89 AB CD EF (the emulated cards' development secret); every
// code FF FF FF with its counter FF; fuses 07 (not personalised).
// Image: the user memory, the configuration zone, then the fuse byte (1608: 2177 bytes, 153:
// 257 bytes). An image whose fuse byte is not 07, 06, 04 or 00 is refused.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "emu/cards/engine.h"
#include "emu/cards/security_code.h"

namespace zkic::emu {

struct CryptoLayout {
    std::string_view kind;
    uint8_t type;
    uint8_t zones;           // user zones
    uint16_t zone_size;      // bytes of each user zone
    uint16_t config_size;    // bytes of the configuration zone
    uint8_t config_zone;     // the zone byte that reaches the configuration zone in area 0
    bool config_area;        // area 1 reaches the configuration zone and the fuse byte after it
    uint8_t sets;            // password sets (a power of two)
    Field rom;               // configuration bytes no command changes
    uint16_t access_bytes;   // configuration address of zone 0's access byte
    uint16_t password_sets;  // configuration address of set 0's first counter byte
    uint8_t set_byte_base;   // the set byte of 0x64: base | set << set_shift | 8 for code 2
    uint8_t set_shift;
    bool fuse_commands;  // 0x71 writes a fuse value and 0x74 reads (153); else 0x71 blows all
    std::span<const CodeRule> codes;  // code w of set i at 2i + w (storage fields)
    std::span<const CardCommand> commands;
    std::span<const uint8_t> factory_rom;     // the manufacturer bytes of a fresh card
    std::span<const uint8_t> identification;  // Nc of a fresh card (7 bytes)
};

class CryptoCard final : public CardEngine {
  public:
    explicit CryptoCard(const CryptoLayout& layout);

    // The configuration zone as stored (Gc included, unlike what a read shows).
    std::span<const uint8_t> config() const { return bytes(config_field()); }
    uint8_t fuse() const { return storage_[fuse_at()]; }
    bool authenticated() const { return authenticated_; }

    // Where the configuration zone starts in the image.
    size_t config_offset() const { return size_t{layout_.zones} * layout_.zone_size; }

  private:
    struct Place;

    CardReply run(uint8_t action, const CardRequest& request) override;
    bool image_ok(std::span<const uint8_t> image) const override;
    void forget() override;
    bool secret(const CardRequest& request) const override;

    Field config_field() const {
        return {static_cast<uint16_t>(config_offset()), layout_.config_size};
    }
    size_t fuse_at() const { return config_offset() + layout_.config_size; }
    bool personalised() const { return (fuse() & 0x04) == 0; }
    bool write_code_open(int set) const { return codes_[2 * set].unlocked(); }
    bool read_code_open(int set) const {
        return write_code_open(set) || codes_[2 * set + 1].unlocked();
    }
    // The password set that a configuration address belongs to, or -1.
    int set_of(size_t config_address) const;

    uint8_t find_place(const CardRequest& request, size_t count, Place& place) const;
    uint8_t zone_gate(int zone, bool write) const;
    uint8_t config_write_gate(size_t config_address) const;
    CardReply read(const CardRequest& request);
    CardReply write(const CardRequest& request);
    CardReply answer_to_reset(const CardRequest& request);
    CardReply verify(const CardRequest& request);
    CardReply authenticate(const CardRequest& request);
    CardReply write_fuse(const CardRequest& request);
    CardReply read_fuse(const CardRequest& request);

    const CryptoLayout& layout_;
    std::vector<SecurityCode> codes_;
    bool authenticated_ = false;
};

}  // namespace zkic::emu
