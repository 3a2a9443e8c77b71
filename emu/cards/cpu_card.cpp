// The emulated microprocessor card: see emu/cards/cpu_card.h.
#include "emu/cards/cpu_card.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace zkic::emu {
namespace {

namespace sw = iso7816::sw;

// The ATR without its IFSC (TA3, offset 5) and TCK (the last byte).
constexpr uint8_t kAtr[] = {0x3B, 0x98, 0x11, 0x80, 0x31, 0xFE, 0x45, 'Z',
                            'K',  'I',  'C',  '-',  'C',  'P',  'U',  0xF3};
constexpr size_t kAtrIfsc = 5;

// T=1: what the reader negotiates after the ATR, and the standard's IFSD until an S(IFS).
constexpr uint8_t kReaderIfsd = 254;
// The card falls back to this size at power-off and after S(RESYNCH request); reset() then raises
// it to kReaderIfsd.
constexpr uint8_t kInitialIfsd = 32;
// The longest command the card puts together from a chain: an extended APDU with 65535 bytes.
constexpr size_t kMaxCommand = 65544;
// Slow commands: the card's block waiting time as it counts it, and the most it asks for at once.
constexpr uint32_t kWaitingTimeMs = 1000;
constexpr uint8_t kMostWaitingTimes = 2;

// No memory-card command reaches this card: its type byte is one no family uses, and its command
// table is empty.
constexpr uint8_t kNoMemoryType = 0x00;

// The fields lie back to back in the card image: 64 + 200 + 32 + 4 + 1 = 301 bytes. Resizing one
// means moving the ones after it, and images saved with the old layout no longer fit.
constexpr Field kEf0001{0, 64};
constexpr Field kEf0002{64, 200};
constexpr Field kEf0101{264, 32};
constexpr Field kPin{296, 4};
constexpr Field kPinCounter{300, 1};
constexpr size_t kImageSize = kPinCounter.end();
// Three set bits stand for three attempts. image_ok() refuses an image whose counter has bits
// outside this mask.
constexpr uint8_t kPinAttempts = 0x07;
constexpr uint8_t kPinReference = 0x01;

constexpr CodeRule kPinRule{kPin,
                            kPinCounter,
                            kPinAttempts,
                            SpendOrder::LowestBitFirst,
                            /*right_code_restores=*/true,
                            /*wrong_code_relocks=*/true};

constexpr uint8_t kAppName[] = {0xF0, 'Z', 'K', 'I', 'C', 'A', 'P', 'P'};

// Rows refer to each other by their index in kFiles, so a row put in before the end shifts the
// parent numbers and current_df_ values that point past it.
struct FileRow {
    uint16_t fid;
    int parent;  // row of the DF that holds it; -1 for the MF
    bool df;
    Field body;  // an EF's contents in the image
    bool pin_to_write = false;
    std::span<const uint8_t> name = {};  // a DF's name
};

// Row index of the MF, not its identifier. The MF has to stay the first row, since forget() makes
// this the current DF.
constexpr size_t kMf = 0;
constexpr uint16_t kMfFid = 0x3F00;
constexpr FileRow kFiles[] = {
    {kMfFid, -1, true, {}},
    {0x0001, 0, false, kEf0001},
    {0x0002, 0, false, kEf0002, true},
    {0x1000, 0, true, {}, false, kAppName},
    {0x0101, 3, false, kEf0101},
};

// With the fixed underlying type, respond() may cast whatever INS byte arrives to this enum; a
// value without an enumerator passes through the switch to kInsNotSupported.
enum class Ins : uint8_t {
    Select = 0xA4,
    ReadBinary = 0xB0,
    UpdateBinary = 0xD6,
    GetChallenge = 0x84,
    Verify = 0x20,
    GetResponse = 0xC0,
};

// EF 0001 counts up from 00 to 3F, EF 0002 is all zeros, and EF 0101 holds a 21-character text
// padded with zeros to its 32 bytes.
std::vector<uint8_t> fresh_image() {
    std::vector<uint8_t> image(kImageSize, 0x00);
    for (size_t i = 0; i < kEf0001.size; ++i)
        image[kEf0001.at + i] = static_cast<uint8_t>(i);
    constexpr std::string_view kAppText = "ZKIC application file";
    std::copy(kAppText.begin(), kAppText.end(), image.begin() + kEf0101.at);
    // The PIN is kept as ASCII characters, one per byte, so VERIFY has to carry it in that form.
    // The count of 4 leaves out the literal's terminating zero.
    std::copy_n("1234", kPin.size, image.begin() + kPin.at);
    image[kPinCounter.at] = kPinAttempts;
    return image;
}

// The file control parameters SELECT gives: 62 L, then for an EF its size (80), its kind (82 01
// 01, transparent) and identifier (83); for a DF its kind (82 01 38), identifier and name (84).
std::vector<uint8_t> control_parameters(const FileRow& file) {
    // The length byte is a placeholder, filled in at the end once the optional name is in. For EF
    // 0001 the objects take 4 + 3 + 4 = 11 bytes, so L becomes 0B and the whole template is 13
    // bytes long. The single length byte holds as long as the objects stay below 128 bytes.
    std::vector<uint8_t> fcp{0x62, 0x00};
    if (file.df) {
        fcp.insert(fcp.end(), {0x82, 0x01, 0x38});
    } else {
        fcp.insert(fcp.end(), {0x80, 0x02, static_cast<uint8_t>(file.body.size >> 8),
                               static_cast<uint8_t>(file.body.size), 0x82, 0x01, 0x01});
    }
    fcp.insert(fcp.end(),
               {0x83, 0x02, static_cast<uint8_t>(file.fid >> 8), static_cast<uint8_t>(file.fid)});
    if (!file.name.empty()) {
        fcp.push_back(0x84);
        fcp.push_back(static_cast<uint8_t>(file.name.size()));
        fcp.insert(fcp.end(), file.name.begin(), file.name.end());
    }
    fcp[1] = static_cast<uint8_t>(fcp.size() - 2);
    return fcp;
}

// SW2 for a count: its low byte (00 for 256).
uint16_t with_count(uint16_t sw1, size_t count) {
    // The count is ORed in, so it must fit the bits that sw1 leaves clear. For the wrong-PIN
    // status that is just the low nibble, which three attempts never exceed.
    return static_cast<uint16_t>(sw1 | (count & 0xFF));
}

}  // namespace

CpuCard::CpuCard() : CardEngine("cpu", kNoMemoryType, {}, fresh_image()), pin_(kPinRule) {}

CardReply CpuCard::run(uint8_t, const CardRequest&) {
    return refuse(kStatusCardRefused);
}

// A counter of 0 passes, as it is a card with its PIN blocked; 08 is refused. The index relies on
// the image having kImageSize bytes.
bool CpuCard::image_ok(std::span<const uint8_t> image) const {
    return (image[kPinCounter.at] & ~kPinAttempts) == 0;
}

// Power-off drops the session but not storage_, so file contents and spent PIN attempts survive
// it. The configured limits and the script stay too. Until the next reset(), block() answers
// kStatusNotReset unless a script is set.
void CpuCard::forget() {
    active_ = false;
    pin_.forget();
    pending_.clear();
    restart_link(kInitialIfsd);
    current_df_ = kMf;
    current_ef_.reset();
}

// Both sequence numbers 0, nothing sent, no chain and no command at work.
void CpuCard::restart_link(uint8_t ifsd) {
    // This resets the T=1 link alone: the selected files, the PIN state and pending_ outlive an
    // S(RESYNCH). The saved blocks must go with the sequence numbers, or a new block 1 could be
    // taken for a repeat and get an old answer.
    host_next_ = 0;
    send_sequence_ = 0;
    ifsd_ = ifsd;
    last_sent_.clear();
    last_i_block_.clear();
    last_answer_.clear();
    command_.clear();
    command_too_long_ = false;
    sending_.clear();
    wtx_asked_ = 0;
    work_left_ms_ = 0;
    held_.clear();
}

void CpuCard::set_ifsc(uint8_t ifsc) {
    // The host learns this size from the ATR while information() enforces the current value, so
    // set it before reset() to keep the two in step.
    ifsc_ = std::clamp<uint8_t>(ifsc, 1, iso7816::kMaxInf);
}

void CpuCard::set_send_block_limit(size_t bytes) {
    // The lower bound of 1 makes send_part() advance with every block; with 0 a response would be
    // chained into empty blocks without end.
    send_block_limit_ = std::clamp<size_t>(bytes, 1, iso7816::kMaxInf);
}

std::vector<uint8_t> CpuCard::atr() const {
    std::vector<uint8_t> atr(std::begin(kAtr), std::end(kAtr));
    atr[kAtrIfsc] = ifsc_;
    // TCK is the XOR of everything between TS and TCK itself, so it is recomputed after the IFSC
    // is patched in. With IFSC FE it comes to F3, the byte in the table; with IFSC 20 it is F3 ^
    // FE ^ 20 = 2D.
    atr.back() = 0;
    for (size_t i = 1; i + 1 < atr.size(); ++i)
        atr.back() ^= atr[i];
    return atr;
}

void CpuCard::set_script(std::vector<CardReply> replies, bool repeat_last) {
    script_.assign(replies.begin(), replies.end());
    repeat_last_ = repeat_last;
}

void CpuCard::set_block_data_limit(size_t bytes) {
    // Two bytes are kept back so that a full portion and its SW1 SW2 still fit into one I-block.
    block_data_limit_ = std::clamp<size_t>(bytes, 1, iso7816::kMaxInf - 2);
}

// forget() leaves the IFSD at 32, so the second restart_link() has to come after it. The ATR does
// not go through send(): last_sent_ stays empty, and an R-block right after the reset is answered
// with an R-block instead of the ATR.
CardReply CpuCard::reset() {
    forget();
    active_ = true;
    ++resets_;
    restart_link(kReaderIfsd);
    return {kStatusOk, atr()};
}

CardReply CpuCard::send(std::vector<uint8_t> block, std::chrono::milliseconds delay) {
    // The copy has to be taken before the block is moved into the reply. It is what send_again()
    // repeats, without the delay.
    last_sent_ = block;
    CardReply reply{kStatusOk, std::move(block)};
    reply.delay = delay;
    return reply;
}

// The last block once more (a host that did not get it asks so).
CardReply CpuCard::send_again() {
    return {kStatusOk, last_sent_};
}

// An R-block naming the host's I-block the card expects.
CardReply CpuCard::receive_ready(uint8_t error) {
    // With error 0 this acknowledges a part of a chain: information() has already advanced
    // host_next_, so the R-block names the following part. After a bad block host_next_ is
    // unchanged, and the same number asks for a repeat.
    const uint8_t pcb = static_cast<uint8_t>(
        iso7816::kReceiveReady | (host_next_ ? iso7816::kReceiveSequenceBit : 0) | error);
    return send(iso7816::t1_block(nad_, pcb, {}));
}

CardReply CpuCard::block(std::span<const uint8_t> bytes) {
    // A script takes precedence over everything, even the check for a reset, and leaves the link
    // state untouched. With repeat_last_ the final reply stays in the queue and answers all
    // further blocks; otherwise the card returns to normal once the queue is empty.
    if (!script_.empty()) {
        CardReply reply = script_.front();
        if (script_.size() > 1 || !repeat_last_) script_.pop_front();
        return reply;
    }
    if (!active_) return refuse(kStatusNotReset);
    const auto block = iso7816::parse_t1_block(bytes);
    // The answering NAD is taken from the raw bytes, since a block that fails to parse is answered
    // as well.
    nad_ = iso7816::answer_nad(bytes.empty() ? 0 : bytes[0]);
    if (!block) return receive_ready(iso7816::kLrcError);
    switch (iso7816::kind_of(block->pcb)) {
        case iso7816::BlockKind::Information:
            return information(*block);
        case iso7816::BlockKind::Receive:
            return receive(*block);
        case iso7816::BlockKind::Supervisory:
            return supervisory(*block);
    }
    return refuse(kStatusMalformed);
}

CardReply CpuCard::information(const iso7816::T1Block& block) {
    // At work: the host is to answer the S(WTX request) first.
    if (wtx_asked_ != 0) return send_again();
    const uint8_t sequence = (block.pcb & iso7816::kSequenceBit) ? 1 : 0;
    if (sequence != host_next_) {
        // The host's last I-block again: the answer did not arrive. Never run twice.
        if (!last_answer_.empty()) return send(last_answer_);
        return receive_ready(iso7816::kOtherError);
    }
    // The size is checked before host_next_ changes, so the host can send the block again,
    // corrected, under the same number.
    if (block.inf.size() > ifsc_) return receive_ready(iso7816::kOtherError);
    host_next_ ^= 1;
    sending_.clear();  // a new command ends a response the host stopped taking
    if (command_.size() + block.inf.size() > kMaxCommand) {
        // The excess bytes are dropped, but the chain goes on being acknowledged; the host gets
        // kWrongLength after its last part. The flag also keeps take_command() from decoding the
        // truncated command.
        command_too_long_ = true;
    } else {
        command_.insert(command_.end(), block.inf.begin(), block.inf.end());
    }
    CardReply reply = take_command(block.pcb & iso7816::kMoreBit);
    // Kept for a host that repeats this I-block. It may be a response, an R-block inside a chain
    // or an S(WTX request); the last is replaced in supervisory() once the real answer goes out.
    last_answer_ = reply.data;
    return reply;
}

CardReply CpuCard::take_command(bool more) {
    if (more) return receive_ready(0);

    const auto apdu = command_too_long_ ? std::nullopt : iso7816::decode_apdu(command_);
    // The command takes effect here, even when it is a slow one: an UPDATE BINARY has changed the
    // file before the first S(WTX request) goes out, and only the answer is held back.
    Response r = apdu ? respond(*apdu) : Response{{}, sw::kWrongLength};
    command_.clear();
    command_too_long_ = false;
    ++commands_run_;
    r.data.push_back(static_cast<uint8_t>(r.sw >> 8));
    r.data.push_back(static_cast<uint8_t>(r.sw));
    if (slow_ms_ == 0) return send_response(std::move(r.data), std::chrono::milliseconds(0));
    // A slow command: the answer waits until the work is done.
    const uint32_t first = std::min(slow_ms_, kWaitingTimeMs);
    work_left_ms_ = slow_ms_ - first;
    if (work_left_ms_ == 0)
        return send_response(std::move(r.data), std::chrono::milliseconds(first));
    held_ = std::move(r.data);
    return ask_for_time(std::chrono::milliseconds(first));
}

CardReply CpuCard::ask_for_time(std::chrono::milliseconds delay) {
    // Rounded up to whole waiting times, then capped. A command of 4000 ms runs so: S(WTX request)
    // after 1000 ms with 3000 left, which asks for 2; after 2000 ms another one asks for 1; after
    // the last 1000 ms the response goes out.
    const uint32_t times = (work_left_ms_ + kWaitingTimeMs - 1) / kWaitingTimeMs;
    wtx_asked_ = static_cast<uint8_t>(std::min<uint32_t>(times, kMostWaitingTimes));
    ++wtx_requests_;
    const uint8_t multiplier[] = {wtx_asked_};
    return send(iso7816::t1_block(nad_, iso7816::kWtxRequest, multiplier), delay);
}

// The response INF, in one I-block or chained into parts the host takes.
CardReply CpuCard::send_response(std::vector<uint8_t> inf, std::chrono::milliseconds delay) {
    sending_ = std::move(inf);
    return send_part(delay);
}

CardReply CpuCard::send_part(std::chrono::milliseconds delay) {
    // A response of 50 bytes with an IFSD of 32 goes out as 32 bytes with the more bit set, then,
    // after the host's R-block, as 18 bytes without it.
    const size_t part = std::min<size_t>({sending_.size(), ifsd_, send_block_limit_});
    const bool more = part < sending_.size();
    const std::vector<uint8_t> inf(sending_.begin(), sending_.begin() + static_cast<long>(part));
    sending_.erase(sending_.begin(), sending_.begin() + static_cast<long>(part));
    const uint8_t pcb = static_cast<uint8_t>((send_sequence_ ? iso7816::kSequenceBit : 0) |
                                             (more ? iso7816::kMoreBit : 0));
    send_sequence_ ^= 1;
    CardReply reply = send(iso7816::t1_block(nad_, pcb, inf), delay);
    // Kept apart from last_sent_, because an R- or S-block may go out afterwards while the host
    // can still ask for this I-block.
    last_i_block_ = reply.data;
    return reply;
}

CardReply CpuCard::receive(const iso7816::T1Block& block) {
    if (wtx_asked_ != 0) return send_again();
    const uint8_t named = (block.pcb & iso7816::kReceiveSequenceBit) ? 1 : 0;
    if (!last_i_block_.empty()) {
        // Byte 0 of a block is the NAD, byte 1 the PCB. An R-block names the I-block the host
        // expects next: after the card's I(0), R(0) asks for it again, while R(1) confirms it and
        // fetches the next part of a chain.
        const uint8_t last_pcb = last_i_block_[1];
        const uint8_t last_sequence = (last_pcb & iso7816::kSequenceBit) ? 1 : 0;
        if (named == last_sequence) return send(last_i_block_);
        // The next part of a chained response, once the host has the one before.
        if ((last_pcb & iso7816::kMoreBit) && !sending_.empty() && last_sent_ == last_i_block_)
            return send_part(std::chrono::milliseconds(0));
    }
    // The last thing sent was an R- or S-block, and the host's R-block means that this one got
    // lost, so it is repeated as it was.
    if (!last_sent_.empty() && iso7816::kind_of(last_sent_[1]) != iso7816::BlockKind::Information)
        return send_again();
    // The host waits for an I-block the card has not sent: its own did not arrive.
    return receive_ready(iso7816::kOtherError);
}

CardReply CpuCard::supervisory(const iso7816::T1Block& block) {
    const auto answer = [&](std::span<const uint8_t> inf) {
        return send(
            iso7816::t1_block(nad_, static_cast<uint8_t>(block.pcb | iso7816::kResponseBit), inf));
    };
    // A case that breaks out has found a malformed request and falls to the error answer below.
    // Apart from S(RESYNCH), requests that arrive while the card is at work get the S(WTX request)
    // again.
    switch (block.pcb) {
        case iso7816::kResynchRequest:
            if (!block.inf.empty()) break;
            // This is accepted even while a slow command is at work: its held answer is discarded,
            // though what the command did stays done.
            restart_link(kInitialIfsd);
            return answer({});
        case iso7816::kIfsRequest:
            if (wtx_asked_ != 0) return send_again();
            if (block.inf.size() != 1 || block.inf[0] == 0x00 || block.inf[0] == 0xFF) break;
            ifsd_ = block.inf[0];
            return answer(block.inf);
        case iso7816::kAbortRequest:
            if (wtx_asked_ != 0) return send_again();
            // An abort ends a chain in either direction but keeps both sequence numbers.
            command_.clear();
            command_too_long_ = false;
            sending_.clear();
            return answer({});
        case iso7816::kWtxRequest | iso7816::kResponseBit: {
            if (wtx_asked_ == 0 || block.inf.size() != 1) break;
            // Work advances by the time asked for, but by no more than is left, so the delays add
            // up to exactly slow_ms_.
            const uint32_t step = std::min(work_left_ms_, wtx_asked_ * kWaitingTimeMs);
            work_left_ms_ -= step;
            if (work_left_ms_ != 0) return ask_for_time(std::chrono::milliseconds(step));
            // Must be 0 before the host's next block, or information() and receive() would go on
            // repeating the S(WTX request).
            wtx_asked_ = 0;
            CardReply reply = send_response(std::move(held_), std::chrono::milliseconds(step));
            // Replaces the S(WTX request) that information() stored for this command, so that a
            // repeated I-block gets the real response.
            last_answer_ = reply.data;
            return reply;
        }
        default:
            break;
    }
    if (wtx_asked_ != 0) return send_again();
    return receive_ready(iso7816::kOtherError);
}

CpuCard::Response CpuCard::respond(const iso7816::Apdu& apdu) {
    // Any other command gives up the rest of an earlier answer, even one that is then refused for
    // its class or instruction.
    if (apdu.ins != static_cast<uint8_t>(Ins::GetResponse)) pending_.clear();
    if (apdu.cla != 0x00) return {{}, sw::kClaNotSupported};
    switch (static_cast<Ins>(apdu.ins)) {
        case Ins::Select:
            return select(apdu);
        case Ins::ReadBinary:
            return read_binary(apdu);
        case Ins::UpdateBinary:
            return update_binary(apdu);
        case Ins::GetChallenge:
            return get_challenge(apdu);
        case Ins::Verify:
            return verify(apdu);
        case Ins::GetResponse:
            return get_response(apdu);
    }
    return {{}, sw::kInsNotSupported};
}

// The data go out at most block_data_limit_ bytes at a time; what is left waits for GET RESPONSE.
CpuCard::Response CpuCard::in_parts(std::vector<uint8_t> data) {
    if (data.size() > block_data_limit_) {
        // The excess goes to the front because get_response() may have taken it from there. With a
        // limit of 50, a read of 200 leaves 150 pending; GET RESPONSE for 100 takes 100 off, sends
        // 50 and puts 50 back ahead of the other 50, so the order holds and 100 are reported as
        // left.
        pending_.insert(pending_.begin(), data.begin() + static_cast<long>(block_data_limit_),
                        data.end());
        data.resize(block_data_limit_);
    }
    return {std::move(data),
            pending_.empty() ? sw::kOk : with_count(sw::kMoreData, pending_.size())};
}

CpuCard::Response CpuCard::select(const iso7816::Apdu& apdu) {
    if ((apdu.p1 != 0x00 && apdu.p1 != 0x04) || (apdu.p2 != 0x00 && apdu.p2 != 0x0C))
        return {{}, sw::kWrongP1P2};
    std::optional<size_t> found;
    for (size_t row = 0; row < std::size(kFiles) && !found; ++row) {
        const FileRow& f = kFiles[row];
        if (apdu.p1 == 0x04) {
            if (f.df && !f.name.empty() && std::ranges::equal(f.name, apdu.data)) found = row;
        } else if (apdu.data.size() == 2) {
            const uint16_t fid = static_cast<uint16_t>((apdu.data[0] << 8) | apdu.data[1]);
            // The MF can be selected from anywhere, other files just from the DF that holds them.
            // EF 0101 thus needs DF 1000 selected first, and the way back out of that DF is
            // through 3F00.
            if (f.fid == fid && (fid == kMfFid || f.parent == static_cast<int>(current_df_)))
                found = row;
        }
    }
    if (apdu.p1 == 0x00 && apdu.data.size() != 2) return {{}, sw::kWrongData};
    if (!found) return {{}, sw::kFileNotFound};
    const std::vector<uint8_t> fcp = control_parameters(kFiles[*found]);
    const bool wants_fcp = apdu.p2 == 0x00 && apdu.le;
    // An Le below 256 must match the template's size exactly; 256 or more accepts any size. The
    // check precedes the change of current file, so a refused SELECT leaves the selection as it
    // was.
    if (wants_fcp && *apdu.le < 256 && *apdu.le != fcp.size())
        return {{}, with_count(sw::kExactLength, fcp.size())};
    if (kFiles[*found].df) {
        current_df_ = *found;
        // A new DF leaves no EF selected, so a read or update before the next EF is chosen gets
        // kNoCurrentEf.
        current_ef_.reset();
    } else {
        current_ef_ = *found;
    }
    if (!wants_fcp) return {};
    return in_parts(fcp);
}

CpuCard::Response CpuCard::read_binary(const iso7816::Apdu& apdu) {
    if (apdu.p1 & 0x80) return {{}, sw::kFunctionNotSupported};
    if (!current_ef_) return {{}, sw::kNoCurrentEf};
    if (!apdu.le) return {{}, sw::kWrongLength};
    const Field body = kFiles[*current_ef_].body;
    const size_t offset = static_cast<size_t>((apdu.p1 << 8) | apdu.p2);
    // Checked first so that the subtraction below cannot wrap around.
    if (offset >= body.size) return {{}, sw::kOffsetOutside};
    const size_t available = body.size - offset;
    // In EF 0001 at offset 60, 4 bytes are left: an Le of 8 is refused with the count 4 in SW2,
    // while an Le of 256 simply returns those 4.
    if (*apdu.le < 256 && *apdu.le > available)
        return {{}, with_count(sw::kExactLength, available)};
    const auto from = storage_.begin() + static_cast<long>(body.at + offset);
    return in_parts({from, from + static_cast<long>(std::min(*apdu.le, available))});
}

CpuCard::Response CpuCard::update_binary(const iso7816::Apdu& apdu) {
    if (apdu.p1 & 0x80) return {{}, sw::kFunctionNotSupported};
    if (!current_ef_) return {{}, sw::kNoCurrentEf};
    if (apdu.data.empty()) return {{}, sw::kWrongLength};
    const FileRow& file = kFiles[*current_ef_];
    const size_t offset = static_cast<size_t>((apdu.p1 << 8) | apdu.p2);
    if (offset >= file.body.size) return {{}, sw::kOffsetOutside};
    if (apdu.data.size() > file.body.size - offset) return {{}, sw::kWrongLength};
    // This comes after the checks of offset and length, so those errors are reported even without
    // the PIN. Nothing is written until all checks have passed, so an update is done whole or not
    // at all.
    if (file.pin_to_write && !pin_.unlocked()) return {{}, sw::kSecurityNotSatisfied};
    std::ranges::copy(apdu.data, storage_.begin() + static_cast<long>(file.body.at + offset));
    return {};
}

CpuCard::Response CpuCard::get_challenge(const iso7816::Apdu& apdu) {
    if (apdu.p1 != 0 || apdu.p2 != 0) return {{}, sw::kWrongP1P2};
    if (!apdu.le) return {{}, sw::kWrongLength};
    if (*apdu.le != 4 && *apdu.le != 8) return {{}, with_count(sw::kExactLength, 8)};
    std::vector<uint8_t> challenge(*apdu.le);
    // One xorshift round per byte. A state of 0 would stay 0, so random_ has to start nonzero.
    for (uint8_t& b : challenge) {
        random_ ^= random_ << 13;
        random_ ^= random_ >> 7;
        random_ ^= random_ << 17;
        b = static_cast<uint8_t>(random_ >> 24);
    }
    return in_parts(std::move(challenge));
}

CpuCard::Response CpuCard::verify(const iso7816::Apdu& apdu) {
    if (apdu.p1 != 0x00) return {{}, sw::kWrongP1P2};
    if (apdu.p2 != kPinReference) return {{}, sw::kReferenceNotFound};
    const auto left = [&] {
        const unsigned n = pin_.attempts_left(storage_);
        return Response{{}, n == 0 ? sw::kPinBlocked : with_count(sw::kPinWrong, n)};
    };
    // VERIFY without data asks for the state and spends no attempt: success if the PIN is already
    // verified, otherwise the attempts left, 3 on a fresh card.
    if (apdu.data.empty()) return pin_.unlocked() ? Response{} : left();
    // A PIN of the wrong length is turned away before present(), so it costs no attempt.
    if (apdu.data.size() != kPin.size) return {{}, sw::kWrongLength};
    switch (pin_.present(storage_, apdu.data)) {
        case kStatusOk:
            return {};
        case kStatusCardLocked:
            return {{}, sw::kPinBlocked};
        default:
            // The counter is read after present() has spent the attempt, so the wrong PIN that
            // uses up the last one is already answered with kPinBlocked.
            return left();
    }
}

CpuCard::Response CpuCard::get_response(const iso7816::Apdu& apdu) {
    if (apdu.p1 != 0 || apdu.p2 != 0) return {{}, sw::kWrongP1P2};
    if (pending_.empty()) return {{}, sw::kConditionsNotSatisfied};
    if (!apdu.le) return {{}, sw::kWrongLength};
    // Unlike READ BINARY, an Le of 256 is no wildcard here: asking for more than is pending is
    // refused with the exact count, and the data stay pending.
    if (*apdu.le > pending_.size()) return {{}, with_count(sw::kExactLength, pending_.size())};
    std::vector<uint8_t> part(pending_.begin(), pending_.begin() + static_cast<long>(*apdu.le));
    // The part must be off the queue before in_parts() runs, since that may put an excess back and
    // derives the status word from what pending_ still holds.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(*apdu.le));
    return in_parts(std::move(part));
}

std::unique_ptr<CardModel> make_cpu_card() {
    return std::make_unique<CpuCard>();
}

}  // namespace zkic::emu
