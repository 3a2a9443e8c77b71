// The emulated microprocessor card ("cpu"), for the user slot and the SAM slots alike.
//
// Reset (card-command 0x20) gives its ATR, 3B 98 11 80 31 FE 45 "ZKIC-CPU" F3: direct
// convention, TA1 0x11, T=0 and T=1 offered (TA3 IFSC 254, set_ifsc changes it and the TCK;
// TB3 BWI 4 / CWI 5), 8 historical bytes, TCK. A reset activates the card: it drops the PIN
// verification, the pending response and the file selection (the MF is selected), and starts its
// block numbering again. A card that lost power (0xB3, a card pull, leaving the slot) or never
// had a reset answers every block with kStatusNotReset.
//
// T=1 as ISO/IEC 7816-3 has a card take it (card-command 0x21 carries one block; the answer NAD
// has the two addresses swapped):
//   I-block  the host's sequence bit N(S) must be the one the card expects (0 after a reset,
//            then alternating). A command APDU comes in one I-block or in a chain (M bit 0x20:
//            each part is acknowledged with an R-block naming the next N(S)); an INF longer than
//            the IFSC gets an R-block 0x82 and is not taken. The whole APDU runs once, and its
//            response data and SW1 SW2 go out in I-blocks with the card's own N(S), chained into
//            parts of at most the IFSD (254 after a reset, which the reader negotiates after the
//            ATR; 32 after a resynchronisation until an S(IFS)) or set_send_block_limit. An
//            I-block with the other N(S) is the host's last one again: the card never runs it a
//            second time and sends its answer to it again (an R-block naming the N(S) it
//            expects when there is none).
//   R-block  its N(R) names the I-block the host expects: the card's last I-block again when
//            it names that one, the next part when that was part of a chained response;
//            otherwise, after a last block of another kind (an acknowledgement, an R-block, an
//            S-block), that block again, and after an I-block an R-block naming the N(S) the
//            card expects (the host's I-block did not arrive).
//   S-block  RESYNCH: both sequence numbers 0, IFSD 32, any chain and any command at work
//            dropped; IFS: the new IFSD (1 to 254); ABORT: the chain under way dropped; each
//            answered with its response (0x20 set, the same INF). WTX response: see slow
//            commands. Any other S-block gets an R-block 0x82.
//   A block with a wrong LRC, or whose LEN disagrees with its length, gets an R-block 0x81.
//   R-blocks the card sends carry N(R), the sequence bit of the host's I-block it expects.
//
// Slow commands (set_slow): every command APDU then takes that many milliseconds of work. The
// card counts its block waiting time as 1 s (its ATR's BWI 4: 1.6 s at 3.57 MHz, rounded down):
// a command of at most 1 s answers that late; a longer one sends S(WTX request) after 1 s,
// asking for m = the seconds left (at most 2) times its waiting time, works m seconds (or what is
// left) once the host's S(WTX response) came, and so on until the response goes out. While it
// works it answers every other block but S(RESYNCH) with its S(WTX request) again. The command
// itself runs when its last block comes, so only its answer is late.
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

#include <chrono>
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

    // The IFSC its ATR announces (1 to 254; the default is 254) from the next reset on.
    void set_ifsc(uint8_t ifsc);
    // The longest INF the card sends in one block, below the IFSD (1 to 254; default 254).
    void set_send_block_limit(size_t bytes);
    // How long every command works, in milliseconds (0: at once).
    void set_slow(uint32_t ms) { slow_ms_ = ms; }
    uint32_t slow() const { return slow_ms_; }
    // Command APDUs run (each once, whatever the line did), the S(WTX request) blocks sent, and
    // the IFSD the host set (254 after a reset).
    unsigned commands_run() const { return commands_run_; }
    unsigned wtx_requests() const { return wtx_requests_; }
    uint8_t ifsd() const { return ifsd_; }
    std::vector<uint8_t> atr() const;

  private:
    struct Response {
        std::vector<uint8_t> data;
        uint16_t sw = iso7816::sw::kOk;
    };

    CardReply run(uint8_t action, const CardRequest& request) override;
    bool image_ok(std::span<const uint8_t> image) const override;
    void forget() override;

    CardReply send(std::vector<uint8_t> block,
                   std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    CardReply send_again();
    CardReply receive_ready(uint8_t error);
    CardReply send_response(std::vector<uint8_t> inf, std::chrono::milliseconds delay);
    CardReply send_part(std::chrono::milliseconds delay);
    CardReply ask_for_time(std::chrono::milliseconds delay);
    CardReply information(const iso7816::T1Block& block);
    CardReply take_command(bool more);
    CardReply receive(const iso7816::T1Block& block);
    CardReply supervisory(const iso7816::T1Block& block);
    void restart_link(uint8_t ifsd);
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
    // T=1
    uint8_t ifsc_ = 254;
    size_t send_block_limit_ = iso7816::kMaxInf;
    uint8_t nad_ = 0;            // of the answers
    uint8_t host_next_ = 0;      // N(S) of the host's next I-block
    uint8_t send_sequence_ = 0;  // N(S) of the card's next I-block
    uint8_t ifsd_ = 254;
    std::vector<uint8_t> last_sent_;     // the card's last block
    std::vector<uint8_t> last_i_block_;  // its last I-block
    std::vector<uint8_t> last_answer_;   // its answer to the host's last I-block
    std::vector<uint8_t> command_;       // the parts of a chained command so far
    bool command_too_long_ = false;
    std::vector<uint8_t> sending_;  // the parts of a chained response not sent yet
    // Slow commands
    uint32_t slow_ms_ = 0;
    uint32_t work_left_ms_ = 0;
    uint8_t wtx_asked_ = 0;      // the multiplier of the S(WTX request) out; 0: not at work
    std::vector<uint8_t> held_;  // the response that waits for the work to end
    unsigned commands_run_ = 0;
    unsigned wtx_requests_ = 0;
    size_t current_df_ = 0;             // row of the file table
    std::optional<size_t> current_ef_;  // row of the file table
    std::vector<uint8_t> pending_;      // response data waiting for GET RESPONSE
    uint64_t random_ = 0x5A4B4943u;     // the challenge generator's state
};

std::unique_ptr<CardModel> make_cpu_card();

}  // namespace zkic::emu
