// Whatever a card (or the line) answers, the APDU layer's T=1 exchange must end within its
// bounds, send only blocks that fit a card-command frame, wait at most what its limits allow, and
// never write a response past its storage; the 61xx / 6Cxx chain above it must end too.
//
// Input: a flags byte (bit 0 the link in step, bit 1 S(IFS) done, bit 2 N(S), bit 3 N(R)), the
// IFSC, a 16-bit command length (mod 600, plus 1) and the command's bytes; then the answers, each
// a kind byte (mod 4) and its bytes:
//   0  a block: a length byte and that many bytes
//   1  a failure: one byte choosing IC_ERR_TIMEOUT, BCC, FRAME, LENGTH, READ or WRITE
//   2  a reply status: one byte (0 taken as 1)
//   3  the outcome of a reset: an even byte and an ATR (length byte, bytes), or an odd byte (a
//      time-out)
// An answer of the wrong kind for what the library asked is taken as the nearest one.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cpu/apdu_chain.h"
#include "cpu/t1.h"
#include "cpu/t1_link.h"
#include "zkic.h"

namespace {

using namespace zkic::cpu;

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    bool empty() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    std::span<const uint8_t> bytes(size_t n) {
        const size_t got = std::min(n, size - std::min(at, size));
        std::span<const uint8_t> out(data + at, got);
        at += got;
        return out;
    }
};

constexpr int16_t kFailures[] = {IC_ERR_TIMEOUT, IC_ERR_BCC,  IC_ERR_FRAME,
                                 IC_ERR_LENGTH,  IC_ERR_READ, IC_ERR_WRITE};

void check_block(std::span<const uint8_t> block) {
    if (block.size() < kMinRequestBlock || block.size() > kMaxRequestBlock) __builtin_trap();
    if (block[2] + 4u != block.size() || block[2] > t1::kMaxSentInf) __builtin_trap();
    if (lrc(block) != 0) __builtin_trap();
}

// Runs one exchange as far as the input goes; returns false when the input ran out first.
bool run(t1::Exchange& exchange, Input& in, size_t command_size, size_t capacity) {
    // Each step either moves the exchange on (a part of the command or of the response, which
    // holds a byte at least, a WTX grant, the card's IFS request) or counts a transmission of
    // at most kMaxTries; the recovery adds its RESYNCH and reset, and a restart doubles it all.
    const size_t progress =
        command_size + capacity + t1::kMaxWtxCallWaits + t1::kMaxCardIfsRequests + 3;
    const size_t bound = (t1::kMaxRestarts + 1) * (t1::kMaxTries * progress + t1::kMaxResynchs + 1);
    for (size_t steps = 0;; ++steps) {
        if (steps > bound) __builtin_trap();
        const t1::Exchange::Step step = exchange.next();
        if (step.action == t1::Exchange::Action::Done) break;
        if (in.empty()) return false;
        const uint8_t kind = in.byte() % 4;
        if (step.action == t1::Exchange::Action::Reset) {
            if (kind == 3 && in.byte() % 2 == 0) {
                exchange.take_reset(0, in.bytes(in.byte()));
            } else {
                exchange.take_reset(IC_ERR_TIMEOUT, {});
            }
            continue;
        }
        check_block(step.block);
        if (step.waits < 1 || step.waits > t1::kMaxWtxBlockWaits) __builtin_trap();
        switch (kind) {
            case 0:
                exchange.take_block(in.bytes(in.byte()));
                break;
            case 1:
                exchange.take_failure(kFailures[in.byte() % std::size(kFailures)]);
                break;
            case 2:
                exchange.take_reader_status(static_cast<int16_t>(-std::max<uint8_t>(in.byte(), 1)));
                break;
            default:
                in.byte();
                exchange.take_failure(IC_ERR_TIMEOUT);
                break;
        }
    }
    if (exchange.response_size() > capacity) __builtin_trap();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    const uint8_t flags = in.byte();
    t1::LinkState link;
    link.synced = flags & 0x01;
    link.ifs_done = flags & 0x02;
    link.ns = (flags >> 2) & 1;
    link.nr = (flags >> 3) & 1;
    link.ifsc = link.atr_ifsc = in.byte();
    const size_t length = ((static_cast<size_t>(in.byte()) << 8 | in.byte()) % 600) + 1;
    std::vector<uint8_t> command(length, 0x00);
    const auto given = in.bytes(length);
    std::copy(given.begin(), given.end(), command.begin());

    ApduChain chain(command);
    int exchanges = 0;
    while (!chain.done()) {
        const auto space = chain.space();
        const size_t before = space.size();
        t1::Exchange exchange(link, chain.command(), space);
        if (!run(exchange, in, chain.command().size(), before)) return 0;
        if (++exchanges > kMaxFollowUps + 1) __builtin_trap();
        if (exchange.result() != 0) return 0;
        if (chain.take(exchange.response_size()) != 0) return 0;
        if (chain.follow_ups() > kMaxFollowUps) __builtin_trap();
    }
    if (chain.answer().size() > ZKIC_RESPONSE_MAX) __builtin_trap();
    return 0;
}
