// The card-model interface: what a card in the emulated reader's slot must do. The reader core
// hands every memory-card command to the model in its slot and frames whatever it answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "emu/statuses.h"

namespace zkic::emu {

struct Protocol;  // emu/protocols.h

struct CardReply {
    uint8_t status = kStatusOk;  // reply status byte; refusals come from emu/statuses.h
    std::vector<uint8_t> data;   // reply data (at most 65535 bytes are framed, the rest is cut)
    // Non-zero: the next frame from the host is a raw data frame of this many data bytes
    // (0x66, data, check), delivered to raw_data(). Used by write announcements.
    size_t expect_raw_data = 0;
    // How long the card works before its reply goes out (a slow microprocessor-card command).
    std::chrono::milliseconds delay{0};
};

class CardModel {
  public:
    virtual ~CardModel();

    // The registry name of the model ("4442", "24c16" ...).
    virtual std::string_view kind() const = 0;

    // The protocol the chip speaks (emu/protocols.h): the reader hands it every request of that
    // protocol and answers the others as a bus with no such chip would. nullptr: a model that
    // takes every request, whatever its type byte (the test doubles).
    virtual const Protocol* protocol() const { return nullptr; }

    // One memory-card command: the request's command byte and its payload; payload[0] is the
    // card-type byte, one of the model's protocol (never empty, never 0x80: those are the
    // reader's own commands).
    virtual CardReply command(uint8_t command, std::span<const uint8_t> payload) = 0;

    // The raw data frame that a reply with expect_raw_data announced (the n data bytes).
    virtual CardReply raw_data(std::span<const uint8_t> data);

    // Microprocessor cards (card-command frames): the answer to reset for a reset (0x20), and
    // the reply block to one T=1 block (0x21). Memory cards keep these: kStatusUnsupported.
    virtual CardReply reset();
    virtual CardReply block(std::span<const uint8_t> block);

    virtual void power_on() {}
    virtual void power_off() {}

    // Whether a memory-card request presents, writes or reads back a code or a key: the reader's
    // frame trace then shows none of its bytes after the request header, and no reply data.
    virtual bool carries_secret(uint8_t, std::span<const uint8_t>) const { return false; }

    // The card's persistent state as a file image, and back. load_image returns false (and keeps
    // the current state) for an image of the wrong size or contents.
    virtual std::vector<uint8_t> save_image() const = 0;
    virtual bool load_image(std::span<const uint8_t> image) = 0;
};

}  // namespace zkic::emu
