// Flash-card reads through the emulator paced at 115200 baud, against the time on the wire of
// the frames they exchanged: every request and reply byte at 10 bits, and the reader's
// turnaround between a request and its reply, as the paced emulator keeps them. A figure near 1
// means the library adds next to nothing to what the line itself costs.
//
//   BM_flash_read/at45_older  srd_45d041 of 64 pages (16896 bytes) on the older reader: the
//                             presence check, then 144 + 120 bytes per page
//   BM_flash_read/at45_newer  Read_45 of the same on the newer reader: each page asked twice
//   BM_flash_read/ssf         srd_ssf1101 of 16 blocks (16384 bytes): one block per frame
//   BM_flash_whole_card/...   the same loops over the whole card, once (32 times longer)
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cards/at45d041.h"
#include "cards/ssf1101.h"
#include "emu/cards/registry.h"
#include "emu/emulator.h"
#include "emu/pty_port.h"
#include "link/serial.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kBaud = 115200;

enum Case { At45Older, At45Newer, Ssf };

struct Setup {
    const char* card;
    const char* version;
    int32_t bytes;  // of the 64-page / 16-block read
    int32_t card_bytes;
    const char* counter;
};
constexpr Setup kSetups[] = {
    {"at45d041", "ZKIC-EMU V1.0", 64 * 264, 2048 * 264, "wire_efficiency_at45"},
    {"at45d041", "VTQXA-2.0 EMU", 64 * 264, 2048 * 264, "wire_efficiency_at45"},
    {"ssf1101", "ZKIC-EMU V1.0", 16 * 1024, 512 * 1024, "wire_efficiency_ssf"},
};

int16_t read_card(Case c, int32_t icdev, int32_t bytes, uint8_t* out) {
    switch (c) {
        case At45Older:
            return zkic::cards::srd_45d041(icdev, 0, 0, bytes, out);
        case At45Newer:
            return zkic::cards::Read_45(icdev, 0, 0, bytes, out);
        case Ssf:
            return zkic::cards::srd_ssf1101(icdev, 0, 0, bytes, out);
    }
    return -1;
}

std::filesystem::path make_port_dir() {
    char tmpl[] = "/tmp/zkic-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    return tmpl;
}

// The time the logged frames need on the wire: request and reply bytes at 10 bits each, and the
// turnaround the paced reader keeps before every reply.
double wire_seconds(const std::vector<zkic::emu::LoggedFrame>& log,
                    std::chrono::nanoseconds turnaround) {
    size_t bytes = 0;
    for (const auto& entry : log)
        bytes += entry.frame.bytes.size() + entry.reply_bytes;
    return static_cast<double>(bytes) * 10.0 / kBaud +
           std::chrono::duration<double>(turnaround).count() * static_cast<double>(log.size());
}

void run(benchmark::State& state, Case c, bool whole_card) {
    const Setup& setup = kSetups[c];
    const int32_t bytes = whole_card ? setup.card_bytes : setup.bytes;
    auto dir = make_port_dir();
    setenv("ZKIC_PORT_DIR", dir.c_str(), 1);
    {
        zkic::emu::Emulator emu(dir);
        auto& port = emu.add_port(1, {.baud = kBaud, .version = setup.version});
        port.with_reader(
            [&](zkic::emu::Reader& r) { r.insert_card(zkic::emu::make_card(setup.card)); });
        port.set_pacing(true);
        int32_t icdev = zkic::link::open_port(0, kBaud);
        if (icdev <= 0) {
            state.SkipWithError("cannot open the emulated reader");
            return;
        }
        std::vector<uint8_t> buf(static_cast<size_t>(bytes));
        double measured = 0, wire = 0;
        size_t frames = 0;
        for (auto _ : state) {
            port.clear_log();
            const auto t0 = Clock::now();
            const int16_t s = read_card(c, icdev, bytes, buf.data());
            const auto t1 = Clock::now();
            if (s != 0) {
                state.SkipWithError(("read failed: " + std::to_string(s)).c_str());
                break;
            }
            const auto log = port.log();
            measured += std::chrono::duration<double>(t1 - t0).count();
            wire += wire_seconds(log, port.turnaround());
            frames += log.size();
        }
        zkic::link::close_port(icdev);
        if (measured > 0) {
            state.counters[setup.counter] = wire / measured;
            state.counters["read_s"] = measured / static_cast<double>(state.iterations());
            state.counters["wire_s"] = wire / static_cast<double>(state.iterations());
            state.counters["frames"] =
                static_cast<double>(frames) / static_cast<double>(state.iterations());
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
    }
    std::filesystem::remove_all(dir);
    unsetenv("ZKIC_PORT_DIR");
}

void BM_flash_read(benchmark::State& state) {
    run(state, static_cast<Case>(state.range(0)), false);
}
BENCHMARK(BM_flash_read)
    ->ArgName("case")
    ->Arg(At45Older)
    ->Arg(At45Newer)
    ->Arg(Ssf)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_flash_whole_card(benchmark::State& state) {
    run(state, static_cast<Case>(state.range(0)), true);
}
BENCHMARK(BM_flash_whole_card)
    ->ArgName("case")
    ->Arg(At45Older)
    ->Arg(At45Newer)
    ->Arg(Ssf)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
