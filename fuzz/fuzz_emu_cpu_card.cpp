// The emulated microprocessor card against arbitrary T=1 blocks from the host. Each input part is
// a length byte and that many block bytes; a length of 0xFF resets the card instead, 0xFE takes
// its power away. A block of the right shape is built around the bytes when the length byte's
// value is even (so the fuzzer reaches the APDU responder past the LRC check). Checked: every
// reply is a status of the emulator's table; a successful reply is a whole T=1 block of at most
// 258 bytes with a right LRC; the image keeps its size and reloads as it was saved.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "emu/cards/cpu_card.h"
#include "emu/cards/iso7816.h"
#include "emu/statuses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace emu = zkic::emu;
    emu::CpuCard card;
    card.reset();
    if (size > 0) card.set_block_data_limit(data[0]);
    size_t at = 1;
    while (at < size) {
        const uint8_t length = data[at++];
        if (length == 0xFF) {
            card.reset();
            continue;
        }
        if (length == 0xFE) {
            card.power_off();
            continue;
        }
        const size_t n = std::min<size_t>(length, size - at);
        const std::vector<uint8_t> bytes(data + at, data + at + n);
        at += n;
        const std::vector<uint8_t> block =
            length % 2 == 0 && n >= 2
                ? emu::iso7816::t1_block(bytes[0], bytes[1] & 0x7F, {bytes.data() + 2, n - 2})
                : bytes;
        const emu::CardReply reply = card.block(block);
        if (!emu::status_info(reply.status)) std::abort();
        if (reply.status != emu::kStatusOk) {
            if (!reply.data.empty()) std::abort();
            continue;
        }
        if (reply.data.size() > 258 || !emu::iso7816::parse_t1_block(reply.data)) std::abort();
    }
    const std::vector<uint8_t> image = card.save_image();
    emu::CpuCard again;
    if (image.size() != 301 || !again.load_image(image) || again.save_image() != image)
        std::abort();
    return 0;
}
