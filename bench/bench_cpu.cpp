// One short APDU through cpu_protocol: a 5-byte READ BINARY answered with 16 bytes and 90 00,
// against the unpaced emulator, next to a raw pty round trip of the same bytes (the 19-byte
// card-command frame out, the 27-byte reply in) with a trivial responder, alternated in one run.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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

void BM_ApduOverhead(benchmark::State& state) {
    const auto dir = zkic::bench::make_port_dir();
    setenv("ZKIC_PORT_DIR", dir.c_str(), 1);
    {
        zkic::emu::Emulator emu(dir);
        auto& port = emu.add_port(1);
        port.with_reader([](zkic::emu::Reader& r) {
            auto card = std::make_unique<zkic::emu::CpuCard>();
            card->reset();
            const auto select =
                with_lrc({0x00, 0x00, 0x07, 0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x01});
            card->block(select);
            r.insert_card(std::move(card));
        });
        const int32_t icdev = zkic::link::open_port(0, 115200);
        if (icdev <= 0) {
            state.SkipWithError("cannot open the emulated reader");
            return;
        }
        const std::vector<uint8_t> read =
            with_lrc({0x00, 0x00, 0x05, 0x00, 0xB0, 0x00, 0x00, 0x10});
        uint8_t answer[258];
        if (cpu_protocol(icdev, static_cast<int16_t>(read.size()), read.data(), answer) != 0 ||
            answer[2] != 18 || answer[3 + 16] != 0x90) {
            state.SkipWithError("the READ BINARY did not give 16 bytes and 90 00");
            zkic::link::close_port(icdev);
            return;
        }

        // The card-command frame: AA 21 80 0E 20 00 00 00 00, the block, its BCC; the reply
        // frame: 55 00 00 16, the 22-byte reply block, its BCC.
        std::vector<uint8_t> request_body = {0x20, 0x00, 0x00, 0x00, 0x00};
        request_body.insert(request_body.end(), read.begin(), read.end());
        std::vector<uint8_t> reply_block(answer, answer + 22);
        zkic::bench::RawResponder raw(frame(0xAA, 0x21, 0x80, request_body),
                                      frame(0x55, 0x00, 0x00, reply_block));

        // Medians of the two series: one exchange that the scheduler holds up on a busy machine
        // moves a sum, not a median.
        std::vector<double> library, reference;
        library.reserve(1 << 20);
        reference.reserve(1 << 20);
        using us = std::chrono::duration<double, std::micro>;
        for (auto _ : state) {
            const auto t0 = Clock::now();
            if (cpu_protocol(icdev, static_cast<int16_t>(read.size()), read.data(), answer) != 0) {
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
            state.counters["apdu_overhead_ratio"] = lib / ref;
        }
    }
    std::filesystem::remove_all(dir);
    unsetenv("ZKIC_PORT_DIR");
}
BENCHMARK(BM_ApduOverhead)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
