#include "cpu/t1_link.h"

#include <algorithm>

#include "zkic.h"

namespace zkic::cpu::t1 {
namespace {

constexpr size_t kPrologue = 3;  // NAD, PCB, LEN
constexpr uint8_t kNad = 0x00;

constexpr bool is_i_block(uint8_t pcb) noexcept {
    return (pcb & kNotIBlock) == 0;
}
constexpr bool is_r_block(uint8_t pcb) noexcept {
    return (pcb & kSBlock) == kNotIBlock;
}
constexpr uint8_t bit(bool set, uint8_t mask) noexcept {
    return set ? mask : 0;
}

}  // namespace

uint8_t ifsc_of_atr(std::span<const uint8_t> atr) noexcept {
    // TS, T0, then groups of interface bytes, each announced by the Y nibble of T0 or of the TD
    // byte before it; TDi's low nibble names the protocol the next group belongs to.
    if (atr.size() < 2) return kDefaultIfs;
    size_t at = 2;
    uint8_t y = atr[1] >> 4;
    bool t1_group = false;  // the group being read follows a TD that names T=1
    for (int group = 1; at <= atr.size(); ++group) {
        const auto take = [&](uint8_t mask) -> int {
            if ((y & mask) == 0) return -1;
            if (at >= atr.size()) return -2;
            return atr[at++];
        };
        const int ta = take(0x1);
        if (ta == -2) return kDefaultIfs;
        if (t1_group && group >= 3 && ta >= 0) {
            if (ta == 0x00 || ta == 0xFF) return kDefaultIfs;
            return static_cast<uint8_t>(ta);
        }
        if (take(0x2) == -2 || take(0x4) == -2) return kDefaultIfs;
        const int td = take(0x8);
        if (td < 0) return kDefaultIfs;
        // Only the first group for T=1 from the third on carries the IFSC.
        if (t1_group && group >= 3) return kDefaultIfs;
        t1_group = (td & 0x0F) == 1;
        y = static_cast<uint8_t>(td >> 4);
    }
    return kDefaultIfs;
}

LinkState state_after_reset(std::span<const uint8_t> atr) noexcept {
    LinkState s;
    s.synced = true;
    s.atr_ifsc = ifsc_of_atr(atr);
    s.ifsc = s.atr_ifsc;
    return s;
}

Exchange::Exchange(LinkState& link, std::span<const uint8_t> command,
                   std::span<uint8_t> response) noexcept
    : link_(link), command_(command), response_(response) {
    if (!link_.synced) {
        start_resynch(false);
    } else if (!link_.ifs_done) {
        send_ifs();
    } else {
        send_chunk();
    }
}

Exchange::Step Exchange::next() const noexcept {
    if (done_) return {Action::Done, {}, 1};
    if (reset_) return {Action::Reset, {}, 1};
    return {Action::Send, {block_.data(), block_size_}, waits_};
}

void Exchange::build(uint8_t pcb, std::span<const uint8_t> inf, Sent kind) noexcept {
    const size_t len = std::min(inf.size(), kMaxSentInf);
    block_[0] = kNad;
    block_[1] = pcb;
    block_[2] = static_cast<uint8_t>(len);
    std::copy_n(inf.begin(), len, block_.begin() + kPrologue);
    block_size_ = kPrologue + len + 1;
    block_[block_size_ - 1] = lrc({block_.data(), block_size_ - 1});
    sent_kind_ = kind;
}

// The next piece of the command: as much as the card's IFSC (and the frame) takes.
void Exchange::send_chunk() noexcept {
    const size_t room = std::min<size_t>(std::max<uint8_t>(link_.ifsc, 1), kMaxSentInf);
    chunk_ = std::min(command_.size() - sent_, room);
    const bool more = sent_ + chunk_ < command_.size();
    build(static_cast<uint8_t>(bit(link_.ns != 0, kSequence) | bit(more, kMore)),
          command_.subspan(sent_, chunk_), Sent::IBlock);
    await_ = more ? Await::CommandAck : Await::Response;
    if (!more) {
        command_sent_ = true;
        awaiting_first_ = true;
    }
}

void Exchange::send_ifs() noexcept {
    const uint8_t ifsd[] = {kIfsd};
    build(kIfs, ifsd, Sent::SRequest);
    await_ = Await::Ifs;
}

void Exchange::start_resynch(bool recovering) noexcept {
    recovering_ = recovering;
    resynchs_ = 0;
    await_ = Await::Resynch;
    resynch_again();
}

void Exchange::resynch_again() noexcept {
    if (resynchs_ >= kMaxResynchs) {
        if (reader_status_ != 0) return fail_unsynced(reader_status_);
        reset_ = true;
        return;
    }
    ++resynchs_;
    build(kResynch, {}, Sent::SRequest);
}

void Exchange::resynched() noexcept {
    const uint8_t atr_ifsc = link_.atr_ifsc;
    link_ = LinkState{};
    link_.synced = true;
    link_.atr_ifsc = atr_ifsc;
    link_.ifsc = atr_ifsc;
    tries_ = 0;
    if (recovering_) {
        // The card may have run the command: it is not sent again.
        if (command_sent_ || restarts_ >= kMaxRestarts) return finish(IC_ERR_T1_RESYNCH);
        ++restarts_;
        sent_ = 0;
        received_ = 0;
    }
    send_ifs();
}

// No valid answer to the block just sent: ask again, or go on to the next recovery step.
void Exchange::retry(uint8_t error) noexcept {
    if (await_ == Await::Resynch) return resynch_again();
    if (++tries_ >= kMaxTries) return start_resynch(true);
    if (sent_kind_ == Sent::SRequest) return;  // the same S(request) goes again
    build(static_cast<uint8_t>(kNotIBlock | bit(link_.nr != 0, kRSequence) | error), {},
          Sent::RBlock);
}

// The card asks for the I-block in flight: it did not take it.
void Exchange::resend_chunk() noexcept {
    const bool more = await_ == Await::CommandAck;
    if (!more) command_sent_ = false;
    if (++tries_ >= kMaxTries) return start_resynch(true);
    build(static_cast<uint8_t>(bit(link_.ns != 0, kSequence) | bit(more, kMore)),
          command_.subspan(sent_, chunk_), Sent::IBlock);
    if (!more) command_sent_ = true;
}

void Exchange::take_block(std::span<const uint8_t> reply) noexcept {
    waits_ = 1;
    reader_status_ = 0;
    if (done_ || reset_) return;
    if (reply.size() < kPrologue + 1 || reply[2] > kMaxInf ||
        reply.size() != kPrologue + reply[2] + 1u)
        return retry(kRErrorOther);
    if (lrc(reply) != 0) return retry(kRErrorLrc);
    const uint8_t pcb = reply[1];
    const std::span<const uint8_t> inf = reply.subspan(kPrologue, reply[2]);
    if (is_i_block(pcb)) return receive_i_block(pcb, inf);
    if (is_r_block(pcb)) {
        // 100 N(R) 00 ee with no INF.
        if ((pcb & 0x2C) != 0 || !inf.empty()) return retry(kRErrorOther);
        return receive_r_block(pcb);
    }
    receive_s_block(pcb, inf);
}

void Exchange::receive_i_block(uint8_t pcb, std::span<const uint8_t> inf) noexcept {
    const bool more = (pcb & kMore) != 0;
    // Only the I-block the library waits for counts; a chained block carries data. An I-block
    // with the other sequence bit is an old one the card sent again: it is no answer.
    if (await_ != Await::Response || ((pcb & kSequence) != 0) != (link_.nr != 0) ||
        (pcb & 0x1F) != 0 || (more && inf.empty()))
        return retry(kRErrorOther);
    if (inf.size() > response_.size() - received_) return fail_unsynced(IC_ERR_LENGTH);
    std::copy(inf.begin(), inf.end(), response_.begin() + static_cast<long>(received_));
    received_ += inf.size();
    link_.nr ^= 1;
    if (awaiting_first_) {
        // The card's I-block acknowledges the command's last one.
        link_.ns ^= 1;
        awaiting_first_ = false;
    }
    tries_ = 0;
    if (!more) return finish(0);
    // The next piece, please.
    build(static_cast<uint8_t>(kNotIBlock | bit(link_.nr != 0, kRSequence)), {}, Sent::RBlock);
}

void Exchange::receive_r_block(uint8_t pcb) noexcept {
    const bool names_ours = ((pcb & kRSequence) != 0) == (link_.ns != 0);
    switch (await_) {
        case Await::CommandAck:
            if (names_ours) return resend_chunk();
            // The card took the piece and asks for the next one.
            link_.ns ^= 1;
            sent_ += chunk_;
            tries_ = 0;
            return send_chunk();
        case Await::Response:
            if (awaiting_first_ && names_ours) return resend_chunk();
            if (awaiting_first_ && sent_kind_ == Sent::IBlock) {
                // An R-block answers the command's last block only when the card did not take
                // it; naming the other sequence bit, it waits for a block the library has not
                // sent: the two sides are out of step (a handle number used again after its
                // link changed, say). The command has not run.
                command_sent_ = false;
                return start_resynch(true);
            }
            return retry(kRErrorOther);
        case Await::Ifs:
            // The card takes no S(IFS): it keeps IFSD 32, which the library can take too.
            link_.ifs_done = true;
            tries_ = 0;
            return send_chunk();
        case Await::Resynch:
            return resynch_again();
    }
}

void Exchange::receive_s_block(uint8_t pcb, std::span<const uint8_t> inf) noexcept {
    const bool cards_turn = await_ == Await::CommandAck || await_ == Await::Response;
    switch (pcb) {
        case kResynch | kSResponse:
            if (await_ == Await::Resynch && inf.empty()) return resynched();
            break;
        case kIfs | kSResponse:
            if (await_ == Await::Ifs && inf.size() == 1 && inf[0] == kIfsd) {
                link_.ifs_done = true;
                tries_ = 0;
                return send_chunk();
            }
            break;
        case kIfs:
            if (cards_turn && inf.size() == 1 && inf[0] != 0x00 && inf[0] != 0xFF &&
                card_ifs_requests_ < kMaxCardIfsRequests) {
                ++card_ifs_requests_;
                link_.ifsc = inf[0];
                return build(kIfs | kSResponse, inf, Sent::SResponse);
            }
            break;
        case kWtx:
            if (cards_turn && inf.size() == 1 && inf[0] != 0) {
                const int grant = std::min<int>(inf[0], kMaxWtxBlockWaits);
                if (wtx_waits_ + grant > kMaxWtxCallWaits) return fail_unsynced(IC_ERR_T1_WTX);
                wtx_waits_ += grant;
                tries_ = 0;
                build(kWtx | kSResponse, inf, Sent::SResponse);
                waits_ = grant;
                return;
            }
            break;
        case kAbort:
            if (cards_turn) return fail_unsynced(IC_ERR_T1_ABORTED);
            break;
        default:
            break;
    }
    retry(kRErrorOther);
}

void Exchange::take_reader_status(int16_t status) noexcept {
    waits_ = 1;
    reader_status_ = status;
    if (done_ || reset_) return;
    // No card in the slot: nothing more can be learned from it.
    if (status == IC_ERR_STATUS_83) return fail_unsynced(status);
    retry(kRErrorOther);
}

void Exchange::take_failure(int16_t status) noexcept {
    waits_ = 1;
    reader_status_ = 0;
    if (done_ || reset_) return;
    // A port that no longer works: nothing more can be learned on this line.
    if (status == IC_ERR_READ || status == IC_ERR_WRITE) return fail_unsynced(status);
    retry(status == IC_ERR_BCC ? kRErrorLrc : kRErrorOther);
}

void Exchange::take_reset(int16_t status, std::span<const uint8_t> atr) noexcept {
    if (done_ || !reset_) return;
    reset_ = false;
    if (status != 0) return fail_unsynced(status);
    link_ = state_after_reset(atr);
    finish(IC_ERR_T1_RESET);
}

void Exchange::finish(int16_t result) noexcept {
    done_ = true;
    result_ = result;
}

void Exchange::fail_unsynced(int16_t result) noexcept {
    link_.synced = false;
    finish(result);
}

}  // namespace zkic::cpu::t1
