// The script runner's cost: a script of 1000 blocks, each an 8-byte swr_4442, run by exp_dis
// against the unpaced emulator, next to the same 1000 swr_4442 calls made directly, alternated
// in one run. The figure is the ratio of the medians of the two series.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "emu/cards/registry.h"
#include "emu/emulator.h"
#include "emu/pty_port.h"
#include "link/serial.h"
#include "raw_pty.h"
#include "zkic.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBlocks = 1000;

double median(std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

void BM_ScriptOverhead(benchmark::State& state) {
    const auto dir = zkic::bench::make_port_dir();
    setenv("ZKIC_PORT_DIR", dir.c_str(), 1);
    {
        zkic::emu::Emulator emu(dir);
        auto& port = emu.add_port(1);
        port.with_reader(
            [](zkic::emu::Reader& r) { r.insert_card(zkic::emu::make_card("sle4442")); });
        const int32_t icdev = zkic::link::open_port(0, 115200);
        const uint8_t code[] = {0xFF, 0xFF, 0xFF};
        if (icdev <= 0 || csc_4442(icdev, 3, code) != 0) {
            state.SkipWithError("cannot open and unlock the emulated SLE4442");
            if (icdev > 0) zkic::link::close_port(icdev);
            return;
        }

        // Block i writes 8 bytes at 32 + (i mod 200); the direct calls write the same.
        const std::string script_path = (dir / "bench.txt").string();
        std::vector<std::vector<uint8_t>> data(kBlocks);
        {
            std::ofstream script(script_path);
            for (int i = 0; i < kBlocks; ++i) {
                script << "swr_4442(0, " << 32 + i % 200 << ", 0) {";
                for (int k = 0; k < 8; ++k) {
                    const uint8_t b = static_cast<uint8_t>(i + k);
                    data[static_cast<size_t>(i)].push_back(b);
                    script << " 0x" << std::hex << int{b} << std::dec;
                }
                script << " }\n";
            }
        }

        std::vector<double> by_script, direct;
        using ms = std::chrono::duration<double, std::milli>;
        for (auto _ : state) {
            const auto t0 = Clock::now();
            int16_t failed = 0;
            if (exp_dis(icdev, script_path.c_str(), &failed) != 0) {
                state.SkipWithError("the script failed");
                break;
            }
            const auto t1 = Clock::now();
            for (int i = 0; i < kBlocks; ++i) {
                if (swr_4442(icdev, static_cast<int16_t>(32 + i % 200), 8,
                             data[static_cast<size_t>(i)].data()) != 0) {
                    state.SkipWithError("a direct write failed");
                    break;
                }
            }
            const auto t2 = Clock::now();
            by_script.push_back(ms(t1 - t0).count());
            direct.push_back(ms(t2 - t1).count());
        }
        zkic::link::close_port(icdev);
        if (!by_script.empty()) {
            const double s = median(by_script), d = median(direct);
            state.counters["script_ms"] = s;
            state.counters["direct_ms"] = d;
            state.counters["script_overhead_ratio"] = s / d;
        }
    }
    std::filesystem::remove_all(dir);
    unsetenv("ZKIC_PORT_DIR");
}
BENCHMARK(BM_ScriptOverhead)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
