// The emulated microprocessor card ("cpu"), for the user slot and the SAM slots alike.
//
// Reset (card-command 0x20) gives its ATR, 3B 98 11 80 31 FE 45 "ZKIC-CPU" F3: direct
// convention, TA1 0x11, T=0 and T=1 offered (TA3 IFSC 254, TB3 BWI 4 / CWI 5), 8 historical bytes,
// TCK. A reset activates the card: it drops the PIN verification, the pending response and the
// file selection (the MF is selected), and starts its block numbering again. A card that lost
// power (0xB3, a card pull, leaving the slot) or never had a reset answers every block with
// kStatusNotReset.
//
// T=1 (card-command 0x21 carries one block): an I-block holds one command APDU, and is answered
// by an I-block holding the response data and SW1 SW2 (the card's own send sequence bit, 0x00
// then 0x40 and so on; NAD with the two addresses swapped). A block with a wrong LRC, or whose LEN
// disagrees with its length, gets an R-block 0x81; chaining (bit 0x20) and S-block responses an
// R-block 0x82; an R-block the last block again; an S-block request its response (0x20 set, the
// same INF; a resynchronisation also restarts the numbering).
//
// The ISO/IEC 7816-4 responder (CLA 0x00; another CLA 6E00, another INS 6D00):
//   A4 SELECT       P1 00: by file identifier (3F00 the MF, else a file of the current DF);
//                   P1 04: a DF by name. P2 00 gives the file control parameters (62 ...) when
//                   Le is there, P2 0C nothing. 6A82 no such file, 6A86 other P1 / P2.
//   B0 READ BINARY  the current EF from offset P1 P2 (P1 bit 8 set: 6A81): Le bytes; Le 00 up to
//                   256, whatever the file still holds. No current EF 6986, an offset at or past
//                   the end 6B00.
//   D6 UPDATE BINARY  the data at offset P1 P2 of the current EF; EF 0002 needs the PIN (6982).
//   84 GET CHALLENGE  Le 4 or 8 pseudo-random bytes.
//   20 VERIFY       P2 01, the 4-byte PIN (factory "1234"): 9000, 63Cx with x attempts left,
//                   6983 with none left (for good); no data: 9000 when verified, else 63Cx. Three
//                   attempts; a right PIN restores them. The verification lasts until reset or
//                   power-off; a wrong PIN withdraws it.
//   C0 GET RESPONSE the next Le bytes of a pending response; nothing pending 6985.
// Lengths as cards check them: a Le that asks for more than there is gives 6Cxx with the exact
// length (READ BINARY: what the file holds from the offset; SELECT: the parameters' size; GET
// CHALLENGE: 08; GET RESPONSE: what is pending), and a missing Le where data come back 6700. A
// response longer than the block_data_limit (32 bytes by default) goes out in parts: the first
// part with 61xx (xx what is still waiting, 00 for 256 or more), the rest by GET RESPONSE. Any
// command but GET RESPONSE drops a pending response.
//
// Files: the MF 3F00 holds EF 0001 (64 bytes, 00 01 .. 3F), EF 0002 (200 bytes of 00; writing
// needs the PIN) and the DF 1000 named F0 "ZKICAPP", which holds EF 0101 (32 bytes, "ZKIC
// application file" and zeros).
// Image, 301 bytes: EF 0001, EF 0002, EF 0101, the PIN (4 bytes), its attempt counter (at most
// 0x07, one bit per attempt).
//
// Scripted mode (tests): set_script lists reply frames (reader status and data) to give, in order,
// to the blocks that follow, whatever they hold and whether or not the card was reset; the
// responder answers again once the list is used up, unless the last entry is to repeat for ever.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "emu/cards/engine.h"
#include "emu/cards/iso7816.h"
#include "emu/cards/security_code.h"

namespace zkic::emu {

class CpuCard final : public CardEngine {
  public:
    CpuCard();

    CardReply reset() override;
    CardReply block(std::span<const uint8_t> block) override;

    // Scripted mode: the reply frames to give to the blocks that follow (see above).
    void set_script(std::vector<CardReply> replies, bool repeat_last = false);
    // The entries of the script not given yet (a repeated last entry counts as one).
    size_t script_left() const { return script_.size(); }
    // The most response data bytes one block carries (1 to 254; the default is 32).
    void set_block_data_limit(size_t bytes);
    // Whether the card was reset since it last got power, and the resets so far.
    bool active() const { return active_; }
    unsigned resets() const { return resets_; }

  private:
    struct Response {
        std::vector<uint8_t> data;
        uint16_t sw = iso7816::sw::kOk;
    };

    CardReply run(uint8_t action, const CardRequest& request) override;
    bool image_ok(std::span<const uint8_t> image) const override;
    void forget() override;

    CardReply send(std::vector<uint8_t> block);
    CardReply information(const iso7816::T1Block& block);
    Response respond(const iso7816::Apdu& apdu);
    Response select(const iso7816::Apdu& apdu);
    Response read_binary(const iso7816::Apdu& apdu);
    Response update_binary(const iso7816::Apdu& apdu);
    Response get_challenge(const iso7816::Apdu& apdu);
    Response verify(const iso7816::Apdu& apdu);
    Response get_response(const iso7816::Apdu& apdu);
    Response in_parts(std::vector<uint8_t> data);

    SecurityCode pin_;
    std::deque<CardReply> script_;
    bool repeat_last_ = false;
    size_t block_data_limit_ = 32;
    bool active_ = false;
    unsigned resets_ = 0;
    uint8_t send_sequence_ = 0;
    std::vector<uint8_t> last_sent_;
    size_t current_df_ = 0;             // row of the file table
    std::optional<size_t> current_ef_;  // row of the file table
    std::vector<uint8_t> pending_;      // response data waiting for GET RESPONSE
    uint64_t random_ = 0x5A4B4943u;     // the challenge generator's state
};

std::unique_ptr<CardModel> make_cpu_card();

}  // namespace zkic::emu
