// The T=1 block protocol of ISO/IEC 7816-3 as the APDU layer (zkic_transmit) runs it: one command
// APDU out in I-blocks, its response in I-blocks, with sequence numbers, chaining, waiting time
// extension, the IFS negotiation and error recovery. Pure code without I/O, so tests and the
// fuzzer drive it directly; cpu/transmit.cpp sends each block in a card-command frame, once.
//
// Blocks: NAD, PCB, LEN, INF (LEN bytes), LRC. The library sends NAD 0x00.
//   I-block  0 N(S) M 00000   N(S) the sender's sequence bit, M "more data follows"
//   R-block  100 N(R) 00 ee   N(R) the sequence bit of the I-block the sender expects next;
//                             ee 01 an LRC or parity error, 10 another error
//   S-block  11 r 000 tt      r set in a response; tt 00 RESYNCH, 01 IFS, 10 ABORT, 11 WTX
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "cpu/t1.h"

namespace zkic::cpu::t1 {

// What the library can take in one block, and asks the card for after every reset or
// resynchronisation (S(IFS request) with IFSD 254).
inline constexpr uint8_t kIfsd = 254;
// IFSC and IFSD until an ATR or an S(IFS) says otherwise.
inline constexpr uint8_t kDefaultIfs = 32;
// The card-command frame's length byte holds 5 + the block's length: the INF of a block the
// library sends has at most 246 bytes, whatever the card's IFSC.
inline constexpr size_t kMaxSentInf = kMaxRequestBlock - 4;

// Error recovery, in the order of ISO/IEC 7816-3. A block that awaits an answer goes out once
// and, while no valid answer comes (a time-out, a garbled or cut reply frame, a reader status, a
// block that is not valid T=1 or not the one expected), the library asks again up to twice more
// (kMaxTries transmissions in all): with an R-block asking for the card's block (after an I-,
// R- or S-response block), or with the same S(request). An I-block goes out again only when the
// card asks for it with an R-block naming it (it did not take it). Then up to kMaxResynchs
// S(RESYNCH request); then the card is reset. An R-block that answers the command's last
// I-block but names the other sequence bit shows the two sides out of step: S(RESYNCH) at once.
inline constexpr int kMaxTries = 3;
inline constexpr int kMaxResynchs = 3;
// After a resynchronisation that recovered the link before the command's last block went out
// (the command cannot have run), the command starts again, at most this often in one call.
inline constexpr int kMaxRestarts = 1;
// Waiting time extension: an S(WTX request) with multiplier m lets the card's next block take m
// base waits (the first-byte limit of a receive: 2000 ms on a serial port, 3000 ms on the
// parallel one), at most kMaxWtxBlockWaits for one block; one call grants at most
// kMaxWtxCallWaits base waits in all (300 s on a serial port), then ends with IC_ERR_T1_WTX.
inline constexpr int kMaxWtxBlockWaits = 30;
inline constexpr int kMaxWtxCallWaits = 150;
// S(IFS request) blocks from the card that one call answers; a further one is an invalid block.
inline constexpr int kMaxCardIfsRequests = 4;

// PCB bits and values.
inline constexpr uint8_t kNotIBlock = 0x80;
inline constexpr uint8_t kSBlock = 0xC0;
inline constexpr uint8_t kSequence = 0x40;   // I-block N(S)
inline constexpr uint8_t kMore = 0x20;       // I-block M
inline constexpr uint8_t kRSequence = 0x10;  // R-block N(R)
inline constexpr uint8_t kRErrorLrc = 0x01;
inline constexpr uint8_t kRErrorOther = 0x02;
inline constexpr uint8_t kSResponse = 0x20;
inline constexpr uint8_t kResynch = 0xC0;
inline constexpr uint8_t kIfs = 0xC1;
inline constexpr uint8_t kAbort = 0xC2;
inline constexpr uint8_t kWtx = 0xC3;

// The IFSC an ATR announces: TAi (i of 3 or more) after the first TD(i-1) that names T=1. Its
// absence, a reserved value (0x00, 0xFF) or an ATR cut short gives kDefaultIfs.
uint8_t ifsc_of_atr(std::span<const uint8_t> atr) noexcept;

// What a handle knows of the T=1 link to one slot, kept between calls (cpu/link_table.h).
struct LinkState {
    bool synced = false;    // the sequence numbers are known; false: S(RESYNCH) first
    bool ifs_done = false;  // S(IFS) exchanged since the last reset or resynchronisation
    uint8_t ns = 0;         // N(S) of the library's next I-block
    uint8_t nr = 0;         // N(S) of the card's next I-block
    uint8_t ifsc = kDefaultIfs;
    uint8_t atr_ifsc = kDefaultIfs;  // the IFSC of the card's last ATR (after a resynchronisation)
};

// The state after a reset that gave `atr`.
LinkState state_after_reset(std::span<const uint8_t> atr) noexcept;

// One command's T=1 exchange. It starts from `link` (updated as the exchange goes) and writes the
// response's INF bytes, in order, to `response`. The caller asks next() what to do, does it, and
// hands the outcome back with one of the take functions, until next() says Done:
//   Send   send `block` in one card-command frame (sent once: never again by the caller), wait
//          for the reply `waits` base waits, and give the reply data to take_block, a reply
//          status s to take_reader_status (as -s), or a transport failure to take_failure;
//   Reset  reset the card in the slot (one attempt) and give the outcome to take_reset.
// result() is then 0 (the response is response_size() bytes) or:
//   IC_ERR_STATUS_83, IC_ERR_READ, IC_ERR_WRITE  at once, for a reader that reports no card (reply
//                       status 0x83) or a port that fails (the link is then unknown: the next call
//                       resynchronises);
//   IC_ERR_T1_ABORTED  the card sent S(ABORT request) (not answered; the link is unknown);
//   IC_ERR_T1_WTX      the card asked for more than kMaxWtxCallWaits (the link is unknown);
//   IC_ERR_LENGTH      a response longer than `response` (the link is unknown);
//   IC_ERR_T1_RESYNCH  no valid answer after the command's last block went out; S(RESYNCH)
//                       brought the link back (in step again);
//   IC_ERR_T1_RESET    the resynchronisation failed too, and the reset worked (the link is the
//                       fresh card's); or the failure of that reset;
//   -s                 the reader answered the last S(RESYNCH request) with reply status s: it
//                       refuses the slot's blocks (a card that was not reset answers so), and the
//                       card is not reset behind the caller's back (the link is unknown).
class Exchange {
  public:
    enum class Action { Send, Reset, Done };
    struct Step {
        Action action = Action::Done;
        std::span<const uint8_t> block;
        int waits = 1;
    };

    Exchange(LinkState& link, std::span<const uint8_t> command,
             std::span<uint8_t> response) noexcept;

    Step next() const noexcept;
    void take_block(std::span<const uint8_t> reply) noexcept;
    void take_reader_status(int16_t status) noexcept;
    void take_failure(int16_t status) noexcept;
    void take_reset(int16_t status, std::span<const uint8_t> atr) noexcept;

    bool done() const noexcept { return done_; }
    int16_t result() const noexcept { return result_; }
    size_t response_size() const noexcept { return received_; }
    // Whether the card may have taken the command's last block: it went out, and no R-block
    // since has shown that the card did not take it.
    bool command_sent() const noexcept { return command_sent_; }

  private:
    enum class Await { Resynch, Ifs, CommandAck, Response };
    enum class Sent { IBlock, RBlock, SRequest, SResponse };

    void build(uint8_t pcb, std::span<const uint8_t> inf, Sent kind) noexcept;
    void send_chunk() noexcept;
    void send_ifs() noexcept;
    void start_resynch(bool recovering) noexcept;
    void resynch_again() noexcept;
    void resynched() noexcept;
    void retry(uint8_t error) noexcept;
    void resend_chunk() noexcept;
    void receive_i_block(uint8_t pcb, std::span<const uint8_t> inf) noexcept;
    void receive_r_block(uint8_t pcb) noexcept;
    void receive_s_block(uint8_t pcb, std::span<const uint8_t> inf) noexcept;
    void finish(int16_t result) noexcept;
    void fail_unsynced(int16_t result) noexcept;

    LinkState& link_;
    std::span<const uint8_t> command_;
    std::span<uint8_t> response_;
    size_t sent_ = 0;   // command bytes the card has taken
    size_t chunk_ = 0;  // command bytes in the I-block in flight
    size_t received_ = 0;
    bool awaiting_first_ = false;  // the command's last I-block is not answered yet
    bool command_sent_ = false;

    Await await_ = Await::Ifs;
    std::array<uint8_t, kMaxBlock> block_{};
    size_t block_size_ = 0;
    Sent sent_kind_ = Sent::IBlock;
    int waits_ = 1;
    bool reset_ = false;

    bool recovering_ = false;  // the resynchronisation under way is an error recovery
    int tries_ = 0;
    int resynchs_ = 0;
    int restarts_ = 0;
    int wtx_waits_ = 0;
    int card_ifs_requests_ = 0;
    int16_t reader_status_ = 0;  // the reader's refusal of the last block, if it refused it

    bool done_ = false;
    int16_t result_ = 0;
};

}  // namespace zkic::cpu::t1
