// zkic_transmit: one command APDU over T=1 (cpu/t1_link.h), its 61xx / 6Cxx follow-ups
// (cpu/apdu_chain.h), the link state of the handle and slot (cpu/link_table.h), and every block
// in one card-command frame sent once (block_once).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "cpu/apdu_chain.h"
#include "cpu/exchange.h"
#include "cpu/link_table.h"
#include "cpu/t1_link.h"
#include "link/frame.h"
#include "link/trace.h"
#include "zkic.h"

namespace zkic::cpu {
namespace {

// zkic_transmit takes slot numbers 0 (the user card) to 5, as sam_slt_protocol.
constexpr uint8_t kLastSlot = 5;

// Carries one T=1 exchange to its end: each block once, the reset when it comes to that.
int16_t run(int32_t icdev, uint8_t slot, t1::Exchange& exchange) noexcept {
    link::ReplyBuffer<kMaxBlock> reply{};
    for (;;) {
        const t1::Exchange::Step step = exchange.next();
        switch (step.action) {
            case t1::Exchange::Action::Done:
                return exchange.result();
            case t1::Exchange::Action::Send: {
                const link::SecretFrames secret(
                    link::card_block_secret_from(icdev, slot, step.block));
                const int16_t s = block_once(icdev, slot, step.block, reply, step.waits);
                if (s != 0) {
                    exchange.take_failure(s);
                } else if (reply[1] != 0) {
                    exchange.take_reader_status(link::status_result(reply));
                } else {
                    exchange.take_block(link::reply_data(reply));
                }
                break;
            }
            case t1::Exchange::Action::Reset: {
                std::array<uint8_t, kMaxAtr> atr{};
                size_t size = 0;
                const int16_t s = reset_card(icdev, slot, 1, atr.data(), size);
                exchange.take_reset(s, {atr.data(), size});
                break;
            }
        }
    }
}

}  // namespace

int16_t transmit(int32_t icdev, uint8_t slot, const uint8_t* apdu, int32_t apdu_len, uint8_t* resp,
                 int32_t resp_cap, int32_t* resp_len) noexcept {
    if (resp_len) *resp_len = 0;
    const auto code = slot_code(slot, kLastSlot);
    if (!code) return IC_ERR_SLOT;
    if (!apdu || apdu_len < 1 || apdu_len > ZKIC_APDU_MAX || !resp || resp_cap < 0 || !resp_len)
        return IC_ERR_LENGTH;

    t1::LinkState link = load_link(icdev, *code);
    ApduChain chain({apdu, static_cast<size_t>(apdu_len)});
    int16_t s = 0;
    while (s == 0 && !chain.done()) {
        t1::Exchange exchange(link, chain.command(), chain.space());
        s = run(icdev, *code, exchange);
        if (s == 0) s = chain.take(exchange.response_size());
    }
    store_link(icdev, *code, link);
    if (s != 0) return s;

    const auto answer = chain.answer();
    *resp_len = static_cast<int32_t>(answer.size());
    if (answer.size() > static_cast<size_t>(resp_cap)) return IC_ERR_LENGTH;
    std::copy(answer.begin(), answer.end(), resp);
    return 0;
}

}  // namespace zkic::cpu

// C entry point, declared and documented in include/zkic.h.
extern "C" {

int16_t zkic_transmit(int32_t icdev, uint8_t slot, const uint8_t* apdu, int32_t apdu_len,
                      uint8_t* resp, int32_t resp_cap, int32_t* resp_len) {
    return zkic::cpu::transmit(icdev, slot, apdu, apdu_len, resp, resp_cap, resp_len);
}

}  // extern "C"
