// One short APDU, a 5-byte READ BINARY answered with 16 bytes and 90 00, against the unpaced
// emulator, next to a raw pty round trip of the same bytes (the 19-byte card-command frame out,
// the 27-byte reply in) with a trivial responder, alternated in one run: through the APDU layer
// (zkic_transmit: one I-block per APDU once the link is up) and through the block exchange
// (cpu_protocol, the caller numbering its blocks).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "emu/cards/cpu_card.h"
#include "emu/emulator.h"
#include "emu/pty_port.h"
#include "link/serial.h"
#include "raw_pty.h"
#include "zkic.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> with_lrc(std::vector<uint8_t> block) {
    uint8_t x = 0;
    for (uint8_t b : block)
        x ^= b;
    block.push_back(x);
    return block;
}

double median(std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// The same bytes on the wire as the library's exchange, framed by hand.
std::vector<uint8_t> frame(uint8_t start, uint8_t second, uint8_t third,
                           const std::vector<uint8_t>& body) {
    std::vector<uint8_t> f = {start, second, third, static_cast<uint8_t>(body.size())};
    f.insert(f.end(), body.begin(), body.end());
    return with_lrc(f);
}

const std::vector<uint8_t> kRead = {0x00, 0xB0, 0x00, 0x00, 0x10};

// One READ BINARY; false when it did not give 16 bytes and 90 00.
using Apdu = std::function<bool(int32_t icdev, uint64_t round)>;

// Sets up the emulated card (reset through the library, EF 0001 selected by the APDU layer, so
// that the card waits for N(S) 1), then measures `apdu` (rounds 1, 2, ...) and the raw round trip
// alternately; the counters are the medians.
void measure(benchmark::State& state, const Apdu& apdu, const char* ratio_name) {
    const auto dir = zkic::bench::make_port_dir();
    setenv("ZKIC_PORT_DIR", dir.c_str(), 1);
    {
        zkic::emu::Emulator emu(dir);
        auto& port = emu.add_port(1);
        port.with_reader(
            [](zkic::emu::Reader& r) { r.insert_card(std::make_unique<zkic::emu::CpuCard>()); });
        const int32_t icdev = zkic::link::open_port(0, 115200);
        uint8_t atr[33];
        if (icdev <= 0 || cpu_reset(icdev, atr) != 0) {
            state.SkipWithError("cannot open and reset the emulated card");
            return;
        }
        const std::vector<uint8_t> select = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x01};
        uint8_t selected[2];
        int32_t length = 0;
        uint64_t round = 1;
        if (zkic_transmit(icdev, 0, select.data(), static_cast<int32_t>(select.size()), selected,
                          sizeof selected, &length) != 0 ||
            !apdu(icdev, round++)) {
            state.SkipWithError("the READ BINARY did not give 16 bytes and 90 00");
            zkic::link::close_port(icdev);
            return;
        }

        // The card-command frame: AA 21 80 0E 20 00 00 00 00, the 9-byte block, its BCC; the
        // reply frame: 55 00 00 16, the 22-byte reply block, its BCC.
        std::vector<uint8_t> request_body = {0x20, 0x00, 0x00, 0x00, 0x00};
        const std::vector<uint8_t> block =
            with_lrc({0x00, 0x00, 0x05, 0x00, 0xB0, 0x00, 0x00, 0x10});
        request_body.insert(request_body.end(), block.begin(), block.end());
        std::vector<uint8_t> reply_inf(16, 0x00);
        reply_inf.push_back(0x90);
        reply_inf.push_back(0x00);
        std::vector<uint8_t> reply_block = {0x00, 0x00, 0x12};
        reply_block.insert(reply_block.end(), reply_inf.begin(), reply_inf.end());
        zkic::bench::RawResponder raw(frame(0xAA, 0x21, 0x80, request_body),
                                      frame(0x55, 0x00, 0x00, with_lrc(reply_block)));

        // Medians of the two series: one exchange that the scheduler holds up on a busy machine
        // moves a sum, not a median.
        std::vector<double> library, reference;
        library.reserve(1 << 20);
        reference.reserve(1 << 20);
        using us = std::chrono::duration<double, std::micro>;
        for (auto _ : state) {
            const auto t0 = Clock::now();
            if (!apdu(icdev, round++)) {
                state.SkipWithError("the APDU exchange failed");
                break;
            }
            const auto t1 = Clock::now();
            raw.round_trip();
            const auto t2 = Clock::now();
            if (library.size() < library.capacity()) {
                library.push_back(us(t1 - t0).count());
                reference.push_back(us(t2 - t1).count());
            }
        }
        zkic::link::close_port(icdev);
        if (!library.empty()) {
            const double lib = median(library), ref = median(reference);
            state.counters["library_us"] = lib;
            state.counters["raw_pty_us"] = ref;
            state.counters[ratio_name] = lib / ref;
        }
    }
    std::filesystem::remove_all(dir);
    unsetenv("ZKIC_PORT_DIR");
}

void BM_ApduOverhead(benchmark::State& state) {
    measure(
        state,
        [](int32_t icdev, uint64_t) {
            uint8_t response[32];
            int32_t length = 0;
            return zkic_transmit(icdev, 0, kRead.data(), static_cast<int32_t>(kRead.size()),
                                 response, sizeof response, &length) == 0 &&
                   length == 18 && response[16] == 0x90;
        },
        "apdu_overhead_ratio");
}
BENCHMARK(BM_ApduOverhead)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_BlockOverhead(benchmark::State& state) {
    measure(
        state,
        [](int32_t icdev, uint64_t round) {
            // The caller numbers its blocks: N(S) 0, 1, 0, ... (a card answers a block with the
            // last one's sequence bit without running it).
            std::vector<uint8_t> block = {0x00, static_cast<uint8_t>(round % 2 ? 0x40 : 0x00),
                                          0x05};
            block.insert(block.end(), kRead.begin(), kRead.end());
            block = with_lrc(block);
            uint8_t answer[258];
            return cpu_protocol(icdev, static_cast<int16_t>(block.size()), block.data(), answer) ==
                       0 &&
                   answer[2] == 18 && answer[3 + 16] == 0x90;
        },
        "block_overhead_ratio");
}
BENCHMARK(BM_BlockOverhead)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
