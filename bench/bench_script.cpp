// The script runner's cost: a script of 1000 blocks, each an 8-byte swr_4442, run by exp_dis
// against the unpaced emulator, next to the same 1000 swr_4442 calls made directly, alternated
// in one run (each going first in every other round). The figure is the median, over pairs of
// rounds, of the ratio of the two series' times.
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

        std::vector<double> by_script, direct, ratios;
        using ms = std::chrono::duration<double, std::milli>;
        // The two series take turns at going first, so that neither gains from the other's
        // warm-up (caches, the emulator's thread, the scheduler).
        auto run_script = [&] {
            int16_t failed = 0;
            return exp_dis(icdev, script_path.c_str(), &failed) == 0;
        };
        auto run_direct = [&] {
            for (int i = 0; i < kBlocks; ++i)
                if (swr_4442(icdev, static_cast<int16_t>(32 + i % 200), 8,
                             data[static_cast<size_t>(i)].data()) != 0)
                    return false;
            return true;
        };
        bool script_first = true;
        for (auto _ : state) {
            double times[2] = {0, 0};  // script, direct
            bool ok = true;
            for (int turn = 0; turn < 2 && ok; ++turn) {
                const bool script = (turn == 0) == script_first;
                const auto t0 = Clock::now();
                ok = script ? run_script() : run_direct();
                times[script ? 0 : 1] = ms(Clock::now() - t0).count();
            }
            if (!ok) {
                state.SkipWithError("a block or a direct write failed");
                break;
            }
            by_script.push_back(times[0]);
            direct.push_back(times[1]);
            // One ratio per two rounds, one with each order: whichever goes first may pay for the
            // pause before it, and a pair holds that once for each series.
            if (!script_first) {
                const size_t n = by_script.size();
                ratios.push_back((by_script[n - 1] + by_script[n - 2]) /
                                 (direct[n - 1] + direct[n - 2]));
            }
            script_first = !script_first;
        }
        zkic::link::close_port(icdev);
        if (!ratios.empty()) {
            const double s = median(by_script), d = median(direct);
            state.counters["script_ms"] = s;
            state.counters["direct_ms"] = d;
            // The median of the pairs' own ratios: a pair's four runs follow one another, so a
            // change in the machine's load between pairs moves both series alike.
            state.counters["script_overhead_ratio"] = median(ratios);
        }
    }
    std::filesystem::remove_all(dir);
    unsetenv("ZKIC_PORT_DIR");
}
BENCHMARK(BM_ScriptOverhead)->Unit(benchmark::kMillisecond)->Iterations(64);

}  // namespace
