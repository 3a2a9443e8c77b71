/*
 * Maps card-type bytes to protocol descriptions and works out what a command yields when no card
 * answers. Each description says how the empty bus behaves, which commands return data and how
 * much, and in one case which command announces a raw data frame. kTypes ties types to
 * descriptions in both directions: protocol_of() looks a type up, type_bytes_of() lists a
 * description's types. open_bus_reply() builds the reply from a description and the request's
 * count.
 */
#include "emu/protocols.h"

#include <array>

#include "emu/cards/engine.h"

namespace zkic::emu {
namespace {

// The second value is bytes per unit of the request's count, so a count of 16 yields 16 bytes here
// and 32 with kReadsWords.
constexpr ReplyShape kReadsBytes[] = {{opcode::kRead, 1}};
constexpr ReplyShape kReadsWords[] = {{opcode::kRead, 2}};
constexpr ReplyShape kSle4442Replies[] = {{opcode::kRead, 1},
                                          {opcode::kReadProtection, 1},
                                          {opcode::kReadSecurity, 1},
                                          {opcode::kReadCounter, 1}};
constexpr ReplyShape kSle4428Replies[] = {
    {opcode::kRead, 1}, {opcode::kReadWithBits, 2}, {opcode::kReadCounter, 1}};
constexpr uint8_t kFlashStatus = 0x77;
// With 0 per unit the third value is a fixed length: a status reply is one byte whatever the
// request's count.
constexpr ReplyShape kFlashReplies[] = {{opcode::kRead, 1}, {kFlashStatus, 0, 1}};
constexpr uint8_t kAnswerToReset = 0x63;
constexpr ReplyShape kCryptoReplies[] = {{opcode::kRead, 1}, {kAnswerToReset, 1}};
constexpr uint8_t kReadFuse153 = 0x74;
constexpr ReplyShape kCrypto153Replies[] = {
    {opcode::kRead, 1}, {kAnswerToReset, 1}, {kReadFuse153, 1}};

constexpr Protocol kTwoWire{"two-wire EEPROM", OpenBus::NoAcknowledge, {}};
constexpr Protocol kThreeWireWords{"three-wire EEPROM, 16-bit words", OpenBus::LinesHigh,
                                   kReadsWords};
constexpr Protocol kThreeWireBytes{"three-wire EEPROM, bytes", OpenBus::LinesHigh, kReadsBytes};
constexpr Protocol kAt45d041{"AT45D041 serial flash", OpenBus::LinesHigh, kFlashReplies};
// The last value is the announcement: a write here asks for a raw data frame instead of returning
// data.
constexpr Protocol kSsf1101{"SSF1101 flash", OpenBus::LinesHigh, kFlashReplies, opcode::kWrite};
constexpr Protocol kAt88sc10x{"AT88SC101 / AT88SC102", OpenBus::LinesHigh, kReadsBytes};
constexpr Protocol kAt88sc1608{"AT88SC1608 crypto memory", OpenBus::LinesHigh, kCryptoReplies};
constexpr Protocol kAt88sc153{"AT88SC153 crypto memory", OpenBus::LinesHigh, kCrypto153Replies};
constexpr Protocol kSle4428{"SLE4428 / SLE4418", OpenBus::LinesHigh, kSle4428Replies};
constexpr Protocol kSle4442{"SLE4442 / SLE4432", OpenBus::LinesHigh, kSle4442Replies};
constexpr Protocol kSle4404{"SLE4404", OpenBus::LinesHigh, kReadsBytes};
constexpr Protocol kSle4406{"SLE4406 / SLE4436", OpenBus::LinesHigh, kReadsBytes};
constexpr Protocol kAt88sc1604{"AT88SC1604", OpenBus::LinesHigh, kReadsBytes};
constexpr Protocol kAt88sc1604b{"AT88SC1604B", OpenBus::LinesHigh, kReadsBytes};
constexpr Protocol kNoMemoryCard{"no memory-card protocol", OpenBus::LinesHigh, {}};

struct TypeRow {
    uint8_t type;
    const Protocol* protocol;
};

// The one table: card-type byte to protocol.
constexpr TypeRow kTypes[] = {
    {0x60, &kTwoWire},        {0x61, &kTwoWire},        {0x62, &kTwoWire},
    {0x64, &kTwoWire},        {0x65, &kTwoWire},        {0x66, &kTwoWire},
    {0x68, &kThreeWireWords}, {0x69, &kThreeWireBytes}, {0x6A, &kThreeWireBytes},
    {0x6B, &kThreeWireBytes}, {0x6E, &kAt45d041},       {0x6F, &kSsf1101},
    {0x71, &kAt88sc10x},      {0x72, &kAt88sc10x},      {0x74, &kAt88sc1608},
    {0x75, &kAt88sc153},      {0x76, &kSle4428},        {0x77, &kSle4428},
    {0x79, &kSle4442},        {0x7A, &kSle4404},        {0x7B, &kSle4406},
    {0x7C, &kAt88sc1604},     {0x7D, &kAt88sc1604b},
};

// High byte first: 01 00 is 256. A payload too short to hold the field counts as 0, which makes a
// per-unit reply empty.
size_t count_field(std::span<const uint8_t> payload) {
    if (payload.size() < kCardRequestHeader + 2) return 0;
    return (static_cast<size_t>(payload[kCardRequestHeader]) << 8) |
           payload[kCardRequestHeader + 1];
}

}  // namespace

const Protocol* protocol_of(uint8_t type) {
    for (const TypeRow& row : kTypes)
        if (row.type == type) return row.protocol;
    // Types without a row, such as 0x63, give null, which callers must test for.
    return nullptr;
}

const Protocol& no_memory_card_protocol() {
    return kNoMemoryCard;
}

std::vector<uint8_t> type_bytes_of(const Protocol& protocol) {
    std::vector<uint8_t> types;
    // Rows are matched by address, so pass a description obtained from this table; an equal copy
    // would match none.
    for (const TypeRow& row : kTypes)
        if (row.protocol == &protocol) types.push_back(row.type);
    return types;
}

CardReply open_bus_reply(const Protocol& protocol, uint8_t opcode,
                         std::span<const uint8_t> payload) {
    // Comes before the length check, so a two-wire type gives this status even for a short
    // payload.
    if (protocol.open_bus == OpenBus::NoAcknowledge) return refuse(kStatusNoAcknowledge);
    // The reader still needs the request's header to run the command at all.
    if (payload.size() < kCardRequestHeader) return refuse(kStatusMalformed);
    CardReply reply;
    if (protocol.announcement != 0 && opcode == protocol.announcement) {
        reply.expect_raw_data = count_field(payload);
        return reply;
    }
    // A command without a shape is not refused: it falls through to a reply with no data added.
    for (const ReplyShape& shape : protocol.replies) {
        if (shape.opcode != opcode) continue;
        const size_t n = shape.per_unit != 0 ? shape.per_unit * count_field(payload) : shape.fixed;
        reply.data.assign(n, 0xFF);
        break;
    }
    return reply;
}

}  // namespace zkic::emu
