// The card protocols of the emulated reader: the one table by card-type byte.
//
// A real reader cannot see which chip is inserted. The card-type byte of a memory-card request
// only chooses how the reader talks to the contacts: the bus, the command format, the timing.
// So the emulated reader does the same:
//
//   * a chip answers every request of its own protocol, whatever type byte of that protocol came
//     with it (an AT88SC101 answers a read sent with the AT88SC102's byte 0x72, an SLE4418 the
//     SLE4428's reads; a 24C02 takes a 24C64 command the way the chip takes two address bytes);
//   * a request of another protocol meets a bus with no such chip, and gets what that bus gives
//     (open_bus_reply): no refusal that only an emulator could make;
//   * a type byte that no protocol has is refused by the reader (kStatusUnknownCardType);
//   * a microprocessor card speaks none of them: every memory-card request meets an empty bus.
//
// What an empty bus gives:
//   LinesHigh      the synchronous and three-wire buses: nothing drives the data line, which
//                  reads 1. A command whose reply carries data gets 0xFF bytes (the count the
//                  request asks for, times the bytes per unit of the protocol's shape); every
//                  other command completes with status 0 and changes nothing. A write
//                  announcement takes its raw data frame and answers it with status 0.
//   NoAcknowledge  the two-wire (I2C) bus: no chip acknowledges its address, which the reader
//                  sees and reports: kStatusNoAcknowledge, for every command.
//
//   type bytes               protocol
//   0x60 0x61 0x62 0x64 0x65 0x66  two-wire EEPROM (24C01A to 24C64)
//   0x68                     three-wire EEPROM, 16-bit words (93C46A)
//   0x69 0x6A 0x6B           three-wire EEPROM, bytes (93C46, 93C57, 93C66)
//   0x6E                     AT45D041 serial flash
//   0x6F                     SSF1101 flash
//   0x71 0x72                AT88SC101 / AT88SC102
//   0x74                     AT88SC1608 crypto memory
//   0x75                     AT88SC153 crypto memory
//   0x76 0x77                SLE4418 / SLE4428
//   0x79                     SLE4442 / SLE4432
//   0x7A                     SLE4404
//   0x7B                     SLE4406 / SLE4436
//   0x7C                     AT88SC1604
//   0x7D                     AT88SC1604B
// The word and byte organisations of the three-wire chips are different command formats (a
// word command is one address bit short for a byte chip and the other way round), so a chip of
// one never completes a command of the other: they are two protocols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "emu/card.h"

namespace zkic::emu {

enum class OpenBus : uint8_t { LinesHigh, NoAcknowledge };

// A command whose reply carries data: `per_unit` reply bytes for each unit of the request's
// count (the two bytes after the header, high byte first), or, with per_unit 0, `fixed` bytes.
struct ReplyShape {
    uint8_t opcode;
    uint8_t per_unit;
    uint8_t fixed = 0;
};

struct Protocol {
    std::string_view name;
    OpenBus open_bus;
    std::span<const ReplyShape> replies;
    // The opcode whose request announces a raw data frame of `count` bytes (0: none).
    uint8_t announcement = 0;
};

// The protocol a card-type byte selects, or nullptr when the reader has none for it.
const Protocol* protocol_of(uint8_t type);

// The protocol of a chip that speaks none of the memory-card protocols (a microprocessor card):
// no type byte selects it, so every memory-card request meets an empty bus.
const Protocol& no_memory_card_protocol();

// Every type byte that selects `protocol`, in increasing order.
std::vector<uint8_t> type_bytes_of(const Protocol& protocol);

// What the reader gets for a request of `protocol` when no chip of that protocol is in the slot.
// `payload` holds at least the card-type byte.
CardReply open_bus_reply(const Protocol& protocol, uint8_t opcode,
                         std::span<const uint8_t> payload);

}  // namespace zkic::emu
