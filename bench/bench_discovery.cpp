// Discovery with a valid port record: what ic_init costs beyond the pauses it must keep.
//
// With the reader on the recorded port and port 0 from the caller, ic_init pauses 100 ms, probes
// that port once and returns: the second 100 ms pause comes only after a record probe that
// failed, so it is not part of this call. discovery_overhead_ms is the wall time minus the one
// pause; probe_ms is a bare probe (open the port, one status exchange, close) measured in the same
// run, the reference for the overhead.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "emu/emulator.h"
#include "link/serial.h"
#include "zkic.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMandatedWaitMs = 100.0;  // the pause before the record probe

struct Setup {
    std::filesystem::path dir;
    std::unique_ptr<zkic::emu::Emulator> emulator;

    Setup() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zkic-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        ::setenv("ZKIC_PORT_DIR", dir.c_str(), 1);
        ::setenv("ZKIC_STATE_DIR", (dir / "state").c_str(), 1);
        emulator = std::make_unique<zkic::emu::Emulator>(dir);
        emulator->add_port(4);           // index 3, where the scan finds it
        int32_t h = ic_init(0, 115200);  // the first call writes the record
        if (h <= 0) std::abort();
        ic_exit(h);
    }
    ~Setup() {
        emulator.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_discovery_with_record(benchmark::State& state) {
    Setup setup;
    double discovery_ms = 0, probe_ms = 0;
    int64_t n = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        int32_t h = ic_init(0, 115200);
        const double took = ms_since(start);
        if (h <= 0) {
            state.SkipWithError("ic_init found no reader");
            return;
        }
        ic_exit(h);
        state.SetIterationTime(took / 1000.0);
        discovery_ms += took;

        start = Clock::now();
        h = zkic::link::open_port(3, 115200);
        int16_t card = 0;
        if (h <= 0 || get_status0(h, &card) != 0) {
            state.SkipWithError("probe failed");
            return;
        }
        ic_exit(h);
        probe_ms += ms_since(start);
        ++n;
    }
    const double avg = discovery_ms / static_cast<double>(n);
    state.counters["discovery_ms"] = avg;
    state.counters["discovery_overhead_ms"] = avg - kMandatedWaitMs;
    state.counters["probe_ms"] = probe_ms / static_cast<double>(n);
    state.counters["overhead_per_probe"] =
        (avg - kMandatedWaitMs) / (probe_ms / static_cast<double>(n));
}
BENCHMARK(BM_discovery_with_record)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
