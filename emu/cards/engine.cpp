#include "emu/cards/engine.h"

#include <algorithm>

#include "emu/protocols.h"

namespace zkic::emu {

std::optional<CardRequest> decode_card_request(uint8_t opcode, std::span<const uint8_t> payload) {
    if (payload.size() < kCardRequestHeader) return std::nullopt;
    CardRequest request;
    request.opcode = opcode;
    request.type = payload[0];
    request.zone = payload[2];
    request.page = static_cast<uint16_t>((payload[1] << 8) | payload[2]);
    request.address = static_cast<uint16_t>((payload[3] << 8) | payload[4]);
    request.data = payload.subspan(kCardRequestHeader);
    return request;
}

bool may_touch(const CardRequest& request, Field f) {
    const size_t count = std::max<size_t>({request.count(), request.data.size(), 1});
    return request.address < f.end() && size_t{request.address} + count > f.at;
}

bool flag_bit(std::span<const uint8_t> storage, Field flags, size_t index) {
    return (storage[flags.at + index / 8] >> (7 - index % 8)) & 1;
}

void clear_flag_bit(std::span<uint8_t> storage, Field flags, size_t index) {
    storage[flags.at + index / 8] &= static_cast<uint8_t>(~(0x80u >> (index % 8)));
}

CardEngine::CardEngine(std::string_view kind, uint8_t type, std::span<const CardCommand> commands,
                       std::vector<uint8_t> fresh)
    : storage_(std::move(fresh)), kind_(kind), type_(type), commands_(commands) {}

// A type byte of no memory-card protocol (the microprocessor card's): the chip takes none of
// their requests.
const Protocol* CardEngine::protocol() const {
    const Protocol* p = protocol_of(type_);
    return p ? p : &no_memory_card_protocol();
}

CardReply CardEngine::command(uint8_t opcode, std::span<const uint8_t> payload) {
    // The reader hands a model the requests of its protocol only; which type byte of the
    // protocol came with one is the model's to look at (the address width it implies).
    const std::optional<CardRequest> request = decode_card_request(opcode, payload);
    if (!request) return refuse(kStatusMalformed);
    for (const CardCommand& row : commands_) {
        if (row.opcode != opcode) continue;
        if (request->data.size() < row.min_data) return refuse(kStatusMalformed);
        return run(row.action, *request);
    }
    return refuse(kStatusCardRefused);
}

bool CardEngine::carries_secret(uint8_t opcode, std::span<const uint8_t> payload) const {
    const std::optional<CardRequest> request = decode_card_request(opcode, payload);
    return request && secret(*request);
}

bool CardEngine::load_image(std::span<const uint8_t> image) {
    if (image.size() != storage_.size() || !image_ok(image)) return false;
    std::copy(image.begin(), image.end(), storage_.begin());
    forget();
    return true;
}

}  // namespace zkic::emu
