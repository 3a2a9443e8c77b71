// The emulated reader without any transport: it takes a parsed request frame and returns the reply
// frame's bytes. The pty port (emu/pty_port.h) and the register-level parallel reader
// (emu/lpt_reader.h) sit in front of it, with the fault layer (emu/faults.h) in between.
//
// Reader memory (0x0000..0x019F, kept in a raw 416-byte reader image):
//   0x0000..0x017F  user EEPROM (fresh reader: 0xFF)
//   0x0180          mode byte: low four bits = serial rate code, high four bits = parallel reply
//                   mode (0xF byte mode, anything else nibble mode)
//   0x0181          setting byte (fresh: 0x00)
//   0x0182..0x0184  device code (fresh: 00 00 00)
//   0x0185..0x0188  counter, least significant byte first (fresh: 0)
//   0x0189..0x018F  unused, stored like the rest (fresh: 0x00)
//   0x0190..0x019F  serial number (fresh: "ZKIC-EMU-0000001")
//
// Reader commands (payload[0] == 0x80; payload[3..4] address, payload[5..] command data):
//   0xB0 version text: min(payload[6], text length) bytes
//   0xB1 write the mode byte (payload[5]); a low nibble 1..9 (1200, 2400, 4800, 9600, 19200,
//        28800, 38400, 57600, 115200) changes the rate from the next frame on, the reply to the
//        0xB1 itself still goes out at the old rate; other low nibbles store the byte and keep the
//        rate. Writing 0x0180 with 0xB6 acts the same.
//   0xB2 / 0xB3 contact power on / off: the user slot and every SAM slot (their card models are
//        told)
//   0xB4 beep for payload[5..6] (16 bits, high byte first) x 10 ms; recorded, not slept
//   0xB5 compare payload[5..7] with the device code: kStatusOk or kStatusDeviceCodeMismatch
//   0xB6 write payload[5..] at the address; 0xB7 read payload[5..6] bytes from the address
//   0xB8 card pull: recorded, the card leaves the slot (and is kept as the pulled card until
//        take_pulled_card() or the next pull)
//   0xB9 status: one data byte, the card-state bits (bit 0: card in the slot) or the forced value
// Every reader command needs a payload of at least 5 bytes (0xB0, 0xB4, 0xB7: 7; 0xB1: 6;
// 0xB5: 8), else kStatusMalformed. Address ranges outside the memory give kStatusBadAddress and
// change nothing.
//
// Contact-unit commands, payload: slot code (0x20 the user slot, 0x21..0x25 SAM slots 1..5),
// 00 00 00 00, then:
//   0x20 reset (card-command frame)  -> the slot gets power, then the card's reset(): its ATR
//   0x21 block (card-command frame)  -> the card's block(payload[5..]): the reply block, held
//                                       back for the card's working time (reply_delay)
//   0x22 rate code (slot 0x20..0x23) -> recorded per slot (card_rate_code)
//   0x23 selector (slot code 0x21)   -> recorded (sam_selector)
// An empty slot gives kStatusNoCard; another slot code, or a payload too short, kStatusMalformed;
// another card-command frame kStatusUnknownCommand.
//
// Other frames:
//   bad BCC                          -> kStatusBadBcc (nothing is done)
//   card-command frame (0x20, 0x21)  -> kStatusUnsupported
//   raw data frame                   -> the card's raw_data() (no card: kStatusNoCard), or status
//                                       0 after an announcement that no chip took
//   empty payload                    -> kStatusMalformed
//   anything else                    -> a memory-card request (no card: kStatusNoCard). Its
//                                       type byte selects the protocol (emu/protocols.h): the
//                                       card model answers the requests of its own protocol, a
//                                       request of another meets a bus with no such chip, and a
//                                       type byte of no protocol is kStatusUnknownCardType
// Refusals carry no data.
//
// Reader models: a version text starting with "VTQXA" makes the newer model (newer_model()),
// whose firmware moves a whole 264-byte page of the flash card (card-type byte 0x6E) in one
// frame; the older model takes at most 144 of its bytes per frame (written, or asked for by a
// read's count) and refuses a longer one with kStatusTooLong before the card sees it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "emu/card.h"
#include "emu/frame_parser.h"

namespace zkic::emu {

struct ReaderConfig {
    uint32_t baud = 115200;                 // one of the nine reader rates
    std::string version = "ZKIC-EMU V1.0";  // at most 18 bytes
    std::optional<uint8_t> card_state =
        std::nullopt;  // forced 0xB9 state byte, else derived from the slot
};

inline constexpr size_t kReaderMemorySize = 0x01A0;
inline constexpr uint16_t kModeByteAddress = 0x0180;
inline constexpr uint16_t kSettingAddress = 0x0181;
inline constexpr uint16_t kDeviceCodeAddress = 0x0182;
inline constexpr uint16_t kCounterAddress = 0x0185;
inline constexpr uint16_t kSerialNumberAddress = 0x0190;
inline constexpr size_t kMaxVersionLength = 18;
inline constexpr int kSamSlots = 5;   // SAM slots 1..5 besides the user slot (slot 0)
inline constexpr int kRateSlots = 4;  // slots 0..3 take a card rate code (0x22)

// The rate of a mode-byte rate code 1..9, or 0 for any other code; and back (0 for a rate the
// reader does not know).
uint32_t rate_of_code(uint8_t code);
uint8_t code_of_rate(uint32_t baud);

class Reader {
  public:
    // Throws std::invalid_argument for a rate outside the nine or a version text over 18 bytes.
    explicit Reader(ReaderConfig config = {});

    // The reply frame (0x55, status, length, data, BCC) for one request. Empty when nothing is
    // to be sent (reserved for card models that stay silent; the reader core always answers).
    std::optional<std::vector<uint8_t>> handle(const RequestFrame& frame);

    // The frame offset from which `frame` carries a code or a key (link::kNotSecret: none), for
    // the reader's side of the frame trace: reference data (PINs) in T=1 blocks, by the library's
    // rule (link::card_block_secret_from, following each slot's chain of blocks), the device
    // code compared, written or read, and the code-carrying requests of the card in the slot.
    // Asked before handle(), as the request finds the reader, once for every request.
    size_t secret_from(const RequestFrame& frame);

    // After handle(): the number of data bytes of the raw data frame the reader now expects
    // (0: none). The transport passes it to its FrameParser.
    size_t raw_data_expected() const { return raw_expected_; }
    // After handle(): how long the card worked on the request before its reply (a slow T=1
    // command), which the transport holds the reply back; taking it clears it, so a reply that
    // the reader never made (a refusal of the fault layer) is not held back.
    std::chrono::milliseconds take_reply_delay() { return std::exchange(reply_delay_, {}); }

    // The rate the reader listens and answers at for the next request.
    uint32_t rate() const { return rate_; }
    bool parallel_byte_mode() const { return (memory_[kModeByteAddress] >> 4) == 0xF; }

    void insert_card(std::unique_ptr<CardModel> card);
    std::unique_ptr<CardModel> remove_card();  // the card that was in the slot, or nullptr
    CardModel* card() const { return card_.get(); }
    bool card_powered() const { return powered_; }
    // Counts every change of the user slot (a card put in, or taken out of a slot that held
    // one): a card is still the one that was there when the count was read while it is unchanged.
    uint64_t card_changes() const { return card_changes_; }
    // The card the host's last card pull (0xB8) took out, once: so that whoever put it in can
    // still save its image. nullptr when none was pulled since.
    std::unique_ptr<CardModel> take_pulled_card() { return std::move(pulled_); }

    // SAM slots 1..kSamSlots, with the contact power of each; another slot number throws
    // std::out_of_range. A card inserted or removed loses power.
    void insert_sam(int slot, std::unique_ptr<CardModel> card);
    std::unique_ptr<CardModel> remove_sam(int slot);
    CardModel* sam(int slot) const;
    bool sam_powered(int slot) const;

    // What the contact-unit commands 0x22 and 0x23 set: the rate code of slots 0..3 (nothing
    // before the first; another slot throws std::out_of_range) and the last SAM selector.
    std::optional<uint8_t> card_rate_code(int slot) const;
    std::optional<uint8_t> sam_selector() const { return sam_selector_; }

    const ReaderConfig& config() const { return config_; }
    // The newer reader model: the version text starts with "VTQXA".
    bool newer_model() const { return config_.version.starts_with("VTQXA"); }
    void set_forced_card_state(std::optional<uint8_t> state) { config_.card_state = state; }

    std::span<const uint8_t, kReaderMemorySize> memory() const { return memory_; }
    std::span<uint8_t, kReaderMemorySize> memory() { return memory_; }

    // The reader image is the raw memory. load_image refuses (false, nothing changed) an image
    // that is not exactly 416 bytes; the loaded mode byte's rate code is set to the current rate,
    // so the port keeps answering at the rate it was configured with.
    std::vector<uint8_t> save_image() const;
    bool load_image(std::span<const uint8_t> image);
    // Files: load_image_file throws std::runtime_error when the file cannot be read or is
    // refused; save_image_file writes atomically and throws when it cannot.
    void load_image_file(const std::filesystem::path& path);
    void save_image_file(const std::filesystem::path& path) const;

    // What the reader did that has no other trace: the lengths of the last beeps (the oldest
    // are dropped beyond 1024) and how many came in all, the card pulls, the frames.
    const std::vector<uint32_t>& beeps_ms() const { return beeps_ms_; }
    uint64_t beeps() const { return beeps_; }
    unsigned pulls() const { return pulls_; }
    unsigned frames_handled() const { return frames_handled_; }

  private:
    struct Reply {
        uint8_t status = kStatusOk;
        std::vector<uint8_t> data;
    };
    Reply reader_command(uint8_t command, std::span<const uint8_t> payload);
    Reply card_command(uint8_t command, std::span<const uint8_t> payload);
    Reply contact_command(uint8_t command, std::span<const uint8_t> payload);
    void set_contact_power(bool on);
    void write_memory(size_t address, std::span<const uint8_t> bytes);

    ReaderConfig config_;
    uint32_t rate_;
    std::array<uint8_t, kReaderMemorySize> memory_{};
    std::unique_ptr<CardModel> card_;
    bool powered_ = false;
    uint64_t card_changes_ = 0;
    std::unique_ptr<CardModel> pulled_;
    struct SamSlot {
        std::unique_ptr<CardModel> card;
        bool powered = false;
    };
    std::array<SamSlot, kSamSlots> sams_;
    std::array<std::optional<uint8_t>, kRateSlots> card_rates_{};
    std::optional<uint8_t> sam_selector_;
    size_t raw_expected_ = 0;
    std::chrono::milliseconds reply_delay_{0};
    bool raw_to_open_bus_ = false;  // the raw data frame expected goes to no chip
    std::vector<uint32_t> beeps_ms_;
    uint64_t beeps_ = 0;
    unsigned pulls_ = 0;
    unsigned frames_handled_ = 0;
    // By slot code: the last block to that slot left a chain carrying reference data open.
    std::array<bool, 256> secret_chains_{};
};

// Builds a reply frame: 0x55, status, data length (high byte first), data, BCC. Data beyond
// 65535 bytes are cut.
std::vector<uint8_t> make_reply(uint8_t status, std::span<const uint8_t> data);

}  // namespace zkic::emu
