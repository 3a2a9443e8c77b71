/*
 * Answers parsed request frames the way a card reader does. handle() checks the frame, sends it to
 * the raw data, contact, reader or card branch, and wraps the resulting status and data with
 * make_reply(). Some state lasts beyond a frame: the memory image with the mode byte that sets the
 * line rate, the cards and their power, and the note that a raw data block was announced to an
 * absent chip. After handle() the caller asks for the raw data length and the reply delay, which
 * the next frame resets. There is no locking here, so callers have to serialise their calls.
 */
#include "emu/reader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "emu/cards/registry.h"
#include "emu/protocols.h"
#include "link/trace.h"

namespace zkic::emu {

namespace {

// The position gives the rate code, counted from 1: 9600 is at index 3 and has code 4. Reordering
// the table would change the meaning of stored mode bytes.
constexpr uint32_t kRates[] = {1200, 2400, 4800, 9600, 19200, 28800, 38400, 57600, 115200};
// Exactly 16 characters, the number the constructor copies; the terminating zero is not stored.
constexpr char kFreshSerialNumber[] = "ZKIC-EMU-0000001";
constexpr size_t kMaxBeepsKept = 1024;

// As the first payload byte this addresses the reader itself; other values there name a card type
// or, in contact commands, a slot.
constexpr uint8_t kReaderSubCode = 0x80;

// Contact-unit commands and their slot codes (0x20 the user slot, 0x21.. the SAM slots).
enum : uint8_t { kCardReset = 0x20, kCardBlock = 0x21, kCardRate = 0x22, kSamSelect = 0x23 };
constexpr uint8_t kUserSlotCode = 0x20;
constexpr size_t kContactHeader = 5;  // slot code, 00 00 00 00

// With five SAM slots this accepts 0x20 to 0x25.
bool is_slot_code(uint8_t b) {
    return b >= kUserSlotCode && b <= kUserSlotCode + kSamSlots;
}

// The card-command frames, and the ordinary frames 0x22 / 0x23 that start with a slot code.
bool is_contact_command(const RequestFrame& frame) {
    if (frame.card_command) return true;
    return (frame.command == kCardRate || frame.command == kSamSelect) && !frame.payload.empty() &&
           is_slot_code(frame.payload[0]);
}

void check_sam_slot(int slot) {
    if (slot < 1 || slot > kSamSlots)
        throw std::out_of_range("SAM slot " + std::to_string(slot) + " (1 to 5)");
}

// Reads a big-endian 16-bit value: 01 90 gives 400. It does no bounds check, so the caller must
// know that at + 1 lies inside the payload.
size_t field16(std::span<const uint8_t> payload, size_t at) {
    return (static_cast<size_t>(payload[at]) << 8) | payload[at + 1];
}

// The card bytes one frame may move, by card-type byte and reader model (older, newer). Cards
// not listed are limited by the frame alone.
struct FrameLimit {
    uint8_t type;
    size_t older;
    size_t newer;
};
constexpr FrameLimit kFrameLimits[] = {{0x6E, 144, 264}};  // the AT45D041 flash card

// The card bytes a write (its data) or a read (its count) moves; 0 for other requests.
size_t card_bytes_moved(uint8_t command, std::span<const uint8_t> payload) {
    constexpr size_t kHeader = 5;
    if (payload.size() < kHeader) return 0;
    if (command == 0x60) return payload.size() - kHeader;
    if (command == 0x61 && payload.size() >= kHeader + 2) return field16(payload, kHeader);
    return 0;
}

}  // namespace

// Returns 0 for codes outside 1 to 9, which callers take as "no such rate".
uint32_t rate_of_code(uint8_t code) {
    return code >= 1 && code <= 9 ? kRates[code - 1] : 0;
}

uint8_t code_of_rate(uint32_t baud) {
    for (size_t i = 0; i < std::size(kRates); ++i)
        if (kRates[i] == baud) return static_cast<uint8_t>(i + 1);
    return 0;
}

// Builds start byte, status, 16-bit length with the high byte first, data and check byte. 300 data
// bytes give the length 01 2C and a frame of 305 bytes.
std::vector<uint8_t> make_reply(uint8_t status, std::span<const uint8_t> data) {
    // The length field has 16 bits, so longer data is cut to 65535 bytes to keep length and
    // content in agreement.
    size_t length = std::min<size_t>(data.size(), 0xFFFF);
    std::vector<uint8_t> frame;
    frame.reserve(length + 5);
    frame.push_back(kReplyStart);
    frame.push_back(status);
    frame.push_back(static_cast<uint8_t>(length >> 8));
    frame.push_back(static_cast<uint8_t>(length));
    frame.insert(frame.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
    // The check byte is the XOR of all bytes before it, start byte included, so the XOR over the
    // complete frame is 0.
    uint8_t bcc = 0;
    for (uint8_t b : frame)
        bcc ^= b;
    frame.push_back(bcc);
    return frame;
}

Reader::Reader(ReaderConfig config) : config_(std::move(config)), rate_(config_.baud) {
    // An unsupported rate is refused here, so rate_ starts valid; write_memory() later ignores
    // unknown codes and keeps it that way.
    uint8_t code = code_of_rate(config_.baud);
    if (code == 0)
        throw std::invalid_argument("unsupported reader rate " + std::to_string(config_.baud));
    if (config_.version.size() > kMaxVersionLength)
        throw std::invalid_argument("reader version text longer than 18 bytes");
    std::fill(memory_.begin(), memory_.begin() + kModeByteAddress, 0xFF);
    // The mode byte has to match rate_ from the start, since a host can read it back with 0xB7.
    memory_[kModeByteAddress] = code;
    std::memcpy(&memory_[kSerialNumberAddress], kFreshSerialNumber, 16);
}

// The order of the branches matters. A frame with a bad check byte is refused before its content
// is looked at, and raw data comes before the tests on the first payload byte, because there that
// byte is data and no address or type.
std::optional<std::vector<uint8_t>> Reader::handle(const RequestFrame& frame) {
    ++frames_handled_;
    raw_expected_ = 0;
    reply_delay_ = std::chrono::milliseconds(0);
    // Fetched and cleared together, so the note applies to the very next frame only, whatever kind
    // of frame that is.
    const bool raw_to_open_bus = std::exchange(raw_to_open_bus_, false);
    Reply reply;
    if (!frame.check_ok) {
        reply.status = kStatusBadBcc;
    } else if (frame.raw_data) {
        if (raw_to_open_bus) {
            // The data went out on a bus with no chip of the announcing protocol.
        } else if (!card_) {
            reply.status = kStatusNoCard;
        } else {
            CardReply r = card_->raw_data(frame.payload);
            reply = {r.status, std::move(r.data)};
            // A card may ask for a further raw block after this one.
            raw_expected_ = r.expect_raw_data;
        }
    } else if (is_contact_command(frame)) {
        reply = contact_command(frame.command, frame.payload);
    } else if (frame.payload.empty()) {
        reply.status = kStatusMalformed;
    } else if (frame.payload[0] == kReaderSubCode) {
        reply = reader_command(frame.command, frame.payload);
    } else {
        reply = card_command(frame.command, frame.payload);
    }
    return make_reply(reply.status, reply.data);
}

// Returns the offset from which a trace must hide the frame, or kNotSecret. It judges by the
// reader's present state, such as the card inserted, so it is called before handle() gets the
// frame.
size_t Reader::secret_from(const RequestFrame& frame) {
    const std::span<const uint8_t> payload = frame.payload;
    if (frame.raw_data || payload.empty()) return link::kNotSecret;
    if (frame.card_command) {
        if (payload.size() <= 5) return link::kNotSecret;  // slot code and four zero bytes
        // The chain state is kept per slot code, so blocks to one slot do not mix with those to
        // another.
        return link::card_block_secret_from(payload.subspan(5), secret_chains_[payload[0]]);
    }
    if (is_contact_command(frame)) return link::kNotSecret;
    if (payload[0] == kReaderSubCode) {
        // The payload of 0xB5 holds the device code to compare, so it is hidden whether or not it
        // matches.
        if (frame.command == 0xB5) return link::kCardCodeOffset;
        if ((frame.command == 0xB6 || frame.command == 0xB7) && payload.size() >= 5) {
            // Memory writes and reads are hidden when their range touches the three device code
            // bytes; other memory traffic stays visible.
            const size_t at = field16(payload, 3);
            const size_t count = frame.command == 0xB7
                                     ? (payload.size() >= 7 ? field16(payload, 5) : 0)
                                     : payload.size() - 5;
            const size_t code_end = kDeviceCodeAddress + 3;
            // Tests two half-open ranges for overlap. A read that starts 2 bytes before the code
            // is hidden with count 3 but not with count 2. A count of 0, also used when the count
            // is missing, is treated as 1, so a request aimed at the code itself is still hidden.
            if (at < code_end && at + std::max<size_t>(count, 1) > kDeviceCodeAddress)
                return link::kCardCodeOffset;
        }
        return link::kNotSecret;
    }
    return card_ && card_->carries_secret(frame.command, payload) ? link::kCardCodeOffset
                                                                  : link::kNotSecret;
}

// The type byte selects the protocol, as on a real reader; the chip answers the requests of its
// own protocol, and the others meet a bus with no such chip (emu/protocols.h).
Reader::Reply Reader::card_command(uint8_t command, std::span<const uint8_t> payload) {
    // The caller has made sure that the payload is not empty, so payload[0] can be read below.
    if (!card_) return {kStatusNoCard, {}};
    for (const FrameLimit& limit : kFrameLimits)
        if (payload[0] == limit.type &&
            card_bytes_moved(command, payload) > (newer_model() ? limit.newer : limit.older))
            return {kStatusTooLong, {}};
    const Protocol* spoken = card_->protocol();
    CardReply r;
    // A card that names no protocol gets the command whatever its type byte says.
    if (!spoken) {
        r = card_->command(command, payload);
    } else if (const Protocol* asked = protocol_of(payload[0]); !asked) {
        r.status = kStatusUnknownCardType;
    } else if (asked == spoken) {
        r = card_->command(command, payload);
    } else {
        r = open_bus_reply(*asked, command, payload);
        // Remembered for the next frame: the raw data that follows was announced to an absent chip
        // and must not reach the inserted card.
        raw_to_open_bus_ = r.expect_raw_data != 0;
    }
    raw_expected_ = r.expect_raw_data;
    return {r.status, std::move(r.data)};
}

Reader::Reply Reader::contact_command(uint8_t command, std::span<const uint8_t> payload) {
    if (payload.size() < kContactHeader || !is_slot_code(payload[0])) return {kStatusMalformed, {}};
    // Slot 0 is the user slot and slot n is sams_[n - 1], so code 0x22 is SAM slot 2 at index 1.
    const int slot = payload[0] - kUserSlotCode;
    CardModel* card = slot == 0 ? card_.get() : sams_[static_cast<size_t>(slot - 1)].card.get();
    switch (command) {
        case kCardReset: {
            if (!card) return {kStatusNoCard, {}};
            if (slot == 0) {
                // A reset also powers the contacts, so the slot counts as powered without an
                // earlier 0xB2.
                powered_ = true;
            } else {
                sams_[static_cast<size_t>(slot - 1)].powered = true;
            }
            CardReply r = card->reset();
            return {r.status, std::move(r.data)};
        }
        case kCardBlock: {
            if (!card) return {kStatusNoCard, {}};
            CardReply r = card->block(payload.subspan(kContactHeader));
            // The card's working time is passed on through reply_delay_; the port adds it to the
            // due time of the reply, so nothing sleeps here.
            reply_delay_ = r.delay;
            return {r.status, std::move(r.data)};
        }
        case kCardRate:
            // Rates are kept for slots 0 to 3 only, so a valid code of a higher SAM slot is still
            // malformed for this command. No card needs to be present.
            if (slot >= kRateSlots || payload.size() < kContactHeader + 1)
                return {kStatusMalformed, {}};
            card_rates_[static_cast<size_t>(slot)] = payload[kContactHeader];
            return {};
        case kSamSelect:
            if (payload.size() < kContactHeader + 1) return {kStatusMalformed, {}};
            sam_selector_ = payload[kContactHeader];
            return {};
        default:
            return {kStatusUnknownCommand, {}};
    }
}

void Reader::set_contact_power(bool on) {
    powered_ = on;
    // Acts on the user slot and all SAM slots together. Empty slots are marked too, but a card put
    // in later starts unpowered, because inserting clears the mark.
    if (card_) on ? card_->power_on() : card_->power_off();
    for (SamSlot& sam : sams_) {
        sam.powered = on;
        if (sam.card) on ? sam.card->power_on() : sam.card->power_off();
    }
}

Reader::Reply Reader::reader_command(uint8_t command, std::span<const uint8_t> payload) {
    // Each minimum covers the last fixed field the command reads, and 5 covers the address at
    // offsets 3 and 4 that is read for all commands. Lowering one would let the code below read
    // past the payload.
    size_t minimum = 5;
    switch (command) {
        case 0xB0:
        case 0xB4:
        case 0xB7:
            minimum = 7;
            break;
        case 0xB1:
            minimum = 6;
            break;
        case 0xB5:
            minimum = 8;
            break;
        default:
            break;
    }
    if (payload.size() < minimum) return {kStatusMalformed, {}};
    size_t address = field16(payload, 3);

    switch (command) {
        case 0xB0: {
            // The host states how many characters it wants; a shorter version text is returned
            // whole, without padding.
            size_t count = std::min<size_t>(payload[6], config_.version.size());
            return {kStatusOk, {config_.version.begin(), config_.version.begin() + count}};
        }
        case 0xB1:
            // Goes through write_memory() so that the new mode byte also changes the line rate.
            write_memory(kModeByteAddress, payload.subspan(5, 1));
            return {};
        case 0xB2:
            set_contact_power(true);
            return {};
        case 0xB3:
            set_contact_power(false);
            return {};
        case 0xB4:
            // At 1024 entries the older 512 are dropped, so a long-running emulator does not grow
            // without end. beeps_ keeps the full count and can exceed the size of this list.
            if (beeps_ms_.size() >= kMaxBeepsKept)
                beeps_ms_.erase(beeps_ms_.begin(), beeps_ms_.begin() + kMaxBeepsKept / 2);
            // The field counts units of 10 ms: 00 14 is 20, a beep of 200 ms.
            beeps_ms_.push_back(static_cast<uint32_t>(field16(payload, 5)) * 10);
            ++beeps_;
            return {};
        case 0xB5:
            if (std::equal(payload.begin() + 5, payload.begin() + 8,
                           memory_.begin() + kDeviceCodeAddress))
                return {};
            return {kStatusDeviceCodeMismatch, {}};
        case 0xB6: {
            std::span<const uint8_t> data = payload.subspan(5);
            // The whole range is checked before anything is written, so a refused write changes
            // nothing. In 416 bytes, 16 bytes at address 400 fit and 17 do not. The sum of two
            // 16-bit values cannot overflow size_t.
            if (address + data.size() > kReaderMemorySize) return {kStatusBadAddress, {}};
            write_memory(address, data);
            return {};
        }
        case 0xB7: {
            size_t count = field16(payload, 5);
            if (address + count > kReaderMemorySize) return {kStatusBadAddress, {}};
            return {kStatusOk, {memory_.begin() + address, memory_.begin() + address + count}};
        }
        case 0xB8:
            // Counted even when the slot is empty, so the count tells of commands, not of cards. A
            // card pulled earlier stays in pulled_ until another one replaces it.
            ++pulls_;
            // The card is out of the reader, not gone: its owner may still save it.
            if (std::unique_ptr<CardModel> card = remove_card()) pulled_ = std::move(card);
            return {};
        case 0xB9: {
            // A configured state overrides the real one, so a host can be shown a card status that
            // differs from the slot.
            uint8_t state = config_.card_state.value_or(card_ ? 0x01 : 0x00);
            return {kStatusOk, {state}};
        }
        default:
            return {kStatusUnknownCommand, {}};
    }
}

// The caller must have checked the range. When the written bytes include the mode byte, its low
// four bits select the rate: 0x84 gives code 4, 9600 baud. An unknown code is stored but leaves
// the rate as it was.
void Reader::write_memory(size_t address, std::span<const uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), memory_.begin() + address);
    if (address <= kModeByteAddress && kModeByteAddress < address + bytes.size()) {
        uint32_t rate = rate_of_code(memory_[kModeByteAddress] & 0x0F);
        if (rate != 0) rate_ = rate;
    }
}

void Reader::insert_card(std::unique_ptr<CardModel> card) {
    if (card_ && powered_) card_->power_off();
    card_ = std::move(card);
    // The new card starts without power, even if the one it replaces was powered.
    powered_ = false;
    ++card_changes_;
}

std::unique_ptr<CardModel> Reader::remove_card() {
    // A card taken out loses its contacts, whether or not the reader had switched it on: a
    // memory card is powered by every command, and its unlock must not survive the removal.
    if (card_) {
        card_->power_off();
        ++card_changes_;
    }
    powered_ = false;
    // The explicit move is needed because card_ is a member; it leaves the slot empty. An empty
    // slot gives null and does not count as a change.
    return std::move(card_);
}

void Reader::insert_sam(int slot, std::unique_ptr<CardModel> card) {
    // Checks the slot number, switches off a card already there and clears the power mark. That
    // old card is destroyed here, as the returned pointer is not kept.
    remove_sam(slot);
    sams_[static_cast<size_t>(slot - 1)].card = std::move(card);
}

std::unique_ptr<CardModel> Reader::remove_sam(int slot) {
    check_sam_slot(slot);
    SamSlot& sam = sams_[static_cast<size_t>(slot - 1)];
    if (sam.card) sam.card->power_off();
    sam.powered = false;
    return std::move(sam.card);
}

CardModel* Reader::sam(int slot) const {
    check_sam_slot(slot);
    // The reader keeps ownership. The pointer is null for an empty slot and must not be used after
    // the card is removed or replaced.
    return sams_[static_cast<size_t>(slot - 1)].card.get();
}

bool Reader::sam_powered(int slot) const {
    check_sam_slot(slot);
    return sams_[static_cast<size_t>(slot - 1)].powered;
}

std::optional<uint8_t> Reader::card_rate_code(int slot) const {
    if (slot < 0 || slot >= kRateSlots)
        throw std::out_of_range("card rate slot " + std::to_string(slot) + " (0 to 3)");
    return card_rates_[static_cast<size_t>(slot)];
}

std::vector<uint8_t> Reader::save_image() const {
    return {memory_.begin(), memory_.end()};
}

bool Reader::load_image(std::span<const uint8_t> image) {
    // An image of another size is refused before anything is copied, so the memory stays as it
    // was.
    if (image.size() != kReaderMemorySize) return false;
    std::copy(image.begin(), image.end(), memory_.begin());
    // Loading an image does not change the line rate, so the low four bits are set to the current
    // rate and the high four come from the image. A loaded 0x84 becomes 0x89 on a reader running
    // at 115200, which keeps the mode byte and rate_ in step.
    memory_[kModeByteAddress] =
        static_cast<uint8_t>((memory_[kModeByteAddress] & 0xF0) | code_of_rate(rate_));
    return true;
}

void Reader::load_image_file(const std::filesystem::path& path) {
    if (!load_image(read_image_file(path, kReaderMemorySize)))
        throw std::runtime_error("a reader image must be 416 bytes: " + path.string());
}

void Reader::save_image_file(const std::filesystem::path& path) const {
    write_image_file(path, save_image());
}

}  // namespace zkic::emu
