// Every emulated card model against arbitrary requests. The first input byte picks the model; the
// rest is a sequence of requests: opcode, length byte, payload. A length byte with bit 7 set puts
// a type byte of the card's protocol first (the requests the reader hands it) and takes its low
// seven bits as the count of payload bytes that follow; opcode 0xFF is a power-off instead. A
// reply that announces a raw data frame gets the input's next bytes as that frame.
// Checked: refusals carry no data, every status is one of the emulator's table, the image keeps
// its size and reloads as it was saved.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "emu/cards/registry.h"
#include "emu/protocols.h"
#include "emu/statuses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const std::vector<std::string> kinds = zkic::emu::card_kinds();
    auto card = zkic::emu::make_card(kinds[data[0] % kinds.size()]);
    if (!card) std::abort();
    const size_t image_size = card->save_image().size();
    // The type bytes of the card's protocol; the input picks one per request.
    const zkic::emu::Protocol* protocol = card->protocol();
    if (!protocol) std::abort();
    const std::vector<uint8_t> types = zkic::emu::type_bytes_of(*protocol);
    // A microprocessor card speaks no memory-card protocol (fuzz_emu_cpu_card drives it).
    if (types.empty()) return 0;

    size_t at = 1;
    std::vector<uint8_t> payload;
    while (at + 2 <= size) {
        const uint8_t opcode = data[at];
        const uint8_t length = data[at + 1];
        at += 2;
        if (opcode == 0xFF) {
            card->power_off();
            continue;
        }
        payload.clear();
        if (length & 0x80) payload.push_back(types[opcode % types.size()]);
        const size_t n = std::min<size_t>(length & 0x7F, size - at);
        payload.insert(payload.end(), data + at, data + at + n);
        at += n;
        if (payload.empty()) continue;  // the reader never hands an empty payload to a card

        const zkic::emu::CardReply reply = card->command(opcode, payload);
        if (!zkic::emu::status_info(reply.status)) std::abort();
        if (reply.status != zkic::emu::kStatusOk &&
            (!reply.data.empty() || reply.expect_raw_data != 0))
            std::abort();
        if (reply.data.size() > 0xFFFF) std::abort();
        // An announcement: the next bytes of the input are the raw data frame it asked for (as
        // many as are left, so a short one is tried as well).
        if (reply.expect_raw_data != 0) {
            const size_t m = std::min(reply.expect_raw_data, size - at);
            const zkic::emu::CardReply raw = card->raw_data({data + at, m});
            at += m;
            if (!zkic::emu::status_info(raw.status)) std::abort();
            if (!raw.data.empty() || raw.expect_raw_data != 0) std::abort();
        }
    }

    const std::vector<uint8_t> image = card->save_image();
    if (image.size() != image_size) std::abort();
    auto again = zkic::emu::make_card(card->kind());
    if (!again->load_image(image) || again->save_image() != image) std::abort();
    return 0;
}
