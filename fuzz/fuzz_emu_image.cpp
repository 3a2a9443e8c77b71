// Card image files are outside input to the emulator: every model fed any bytes as its image.
// The first input byte picks the model, the rest is the image. Checked: a refused image leaves the
// card as it was; an accepted one saves as an image of the model's size that loads again to the
// same image; either way the card then still answers a power cycle and a command of its protocol.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "emu/cards/registry.h"
#include "emu/protocols.h"
#include "emu/statuses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace emu = zkic::emu;
    if (size == 0) return 0;
    static const std::vector<std::string> kinds = emu::card_kinds();
    auto card = emu::make_card(kinds[data[0] % kinds.size()]);
    if (!card) std::abort();
    const std::vector<uint8_t> factory = card->save_image();
    const std::span<const uint8_t> image(data + 1, size - 1);

    if (!card->load_image(image)) {
        if (card->save_image() != factory) std::abort();
    } else {
        const std::vector<uint8_t> saved = card->save_image();
        if (saved.size() != factory.size()) std::abort();
        auto again = emu::make_card(card->kind());
        if (!again->load_image(saved) || again->save_image() != saved) std::abort();
    }

    card->power_off();
    card->power_on();
    const emu::Protocol* protocol = card->protocol();
    if (!protocol) std::abort();
    const std::vector<uint8_t> types = emu::type_bytes_of(*protocol);
    if (types.empty()) {
        const emu::CardReply atr = card->reset();
        if (!emu::status_info(atr.status)) std::abort();
        return 0;
    }
    // A read of the first bytes (opcode 0x10 is a read in most families; whatever the card makes
    // of it, its answer must be a status of the table).
    const std::vector<uint8_t> payload = {types[0], 0x00, 0x00, 0x00, 0x10};
    const emu::CardReply reply = card->command(0x10, payload);
    if (!emu::status_info(reply.status)) std::abort();
    return 0;
}
