// The cost of one status exchange through the library, the pty and the emulator, against a raw
// pty round trip of the same byte counts with a trivial responder; and the CPU used while the
// library waits for a reader that never answers. The waits run on the real clock (the tests run
// them on virtual time), so wait_ms shows the first-byte limits as they are kept: 2000 ms, and
// 8000 ms for the long receive.
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "emu/emulator.h"
#include "emu/pty_port.h"
#include "link/frame.h"
#include "link/serial.h"
#include "link/transport.h"
#include "raw_pty.h"
#include "reader/services.h"

namespace {

using Clock = std::chrono::steady_clock;

using zkic::bench::make_port_dir;

// Alternates library exchanges and raw round trips in one run, so both see the same machine.
void BM_StatusExchangeOverhead(benchmark::State& state) {
    auto dir = make_port_dir();
    setenv("ZKIC_PORT_DIR", dir.c_str(), 1);
    {
        zkic::emu::Emulator emu(dir);
        emu.add_port(1);
        int32_t icdev = zkic::link::open_port(0, 115200);
        if (icdev <= 0) {
            state.SkipWithError("cannot open the emulated reader");
            return;
        }
        // The same bytes as a status exchange: the 10-byte request, its 6-byte reply.
        zkic::bench::RawResponder raw({0xAA, 0xB9, 0, 5, 0x80, 0, 0, 0, 0, 0x96},
                                      {0x55, 0, 0, 1, 1, 0x55});
        Clock::duration library{}, reference{};
        int64_t rounds = 0;
        for (auto _ : state) {
            auto t0 = Clock::now();
            int16_t card = 0;
            if (zkic::reader::get_status0(icdev, &card) != 0) {
                state.SkipWithError("status exchange failed");
                break;
            }
            auto t1 = Clock::now();
            raw.round_trip();
            auto t2 = Clock::now();
            library += t1 - t0;
            reference += t2 - t1;
            ++rounds;
        }
        zkic::link::close_port(icdev);
        if (rounds > 0) {
            using us = std::chrono::duration<double, std::micro>;
            state.counters["library_us"] = us(library).count() / static_cast<double>(rounds);
            state.counters["raw_pty_us"] = us(reference).count() / static_cast<double>(rounds);
            state.counters["overhead_ratio"] = us(library).count() / us(reference).count();
        }
    }
    std::filesystem::remove_all(dir);
    unsetenv("ZKIC_PORT_DIR");
}
BENCHMARK(BM_StatusExchangeOverhead)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

double thread_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A reader that never answers: the 2000 ms first-byte wait must sleep, not spin.
void BM_FirstByteTimeoutIdleCpu(benchmark::State& state) {
    auto dir = make_port_dir();
    setenv("ZKIC_PORT_DIR", dir.c_str(), 1);
    {
        zkic::emu::Emulator emu(dir);
        auto& port = emu.add_port(1);
        port.set_fault({zkic::emu::Fault::Kind::NoReply, 0, -1});
        int32_t icdev = zkic::link::open_port(0, 115200);
        double cpu = 0, wall = 0;
        for (auto _ : state) {
            double c0 = thread_cpu_seconds();
            auto t0 = Clock::now();
            int16_t card = 0;
            benchmark::DoNotOptimize(zkic::reader::get_status0(icdev, &card));
            wall += std::chrono::duration<double>(Clock::now() - t0).count();
            cpu += thread_cpu_seconds() - c0;
        }
        zkic::link::close_port(icdev);
        state.counters["idle_cpu_pct"] = wall > 0 ? 100.0 * cpu / wall : 0.0;
        state.counters["wait_ms"] = 1000.0 * wall / static_cast<double>(state.iterations());
    }
    std::filesystem::remove_all(dir);
    unsetenv("ZKIC_PORT_DIR");
}
BENCHMARK(BM_FirstByteTimeoutIdleCpu)->Unit(benchmark::kMillisecond)->Iterations(2);

// The long receive of a reader that never answers: one 8000 ms first-byte wait.
void BM_LongFirstByteTimeout(benchmark::State& state) {
    auto dir = make_port_dir();
    setenv("ZKIC_PORT_DIR", dir.c_str(), 1);
    {
        zkic::emu::Emulator emu(dir);
        auto& port = emu.add_port(1);
        port.set_fault({zkic::emu::Fault::Kind::NoReply, 0, -1});
        int32_t icdev = zkic::link::open_port(0, 115200);
        const uint8_t request[] = {0xAA, 0xB9, 0x00, 0x05, 0x80, 0x00, 0x00, 0x00, 0x00, 0x96};
        zkic::link::ReplyBuffer<16> reply{};
        double wall = 0;
        for (auto _ : state) {
            auto t0 = Clock::now();
            if (zkic::link::send_frame(icdev, request) != 0 ||
                zkic::link::recv_frame_long(icdev, reply) != IC_ERR_TIMEOUT)
                state.SkipWithError("expected a time-out");
            wall += std::chrono::duration<double>(Clock::now() - t0).count();
        }
        zkic::link::close_port(icdev);
        state.counters["wait_ms"] = 1000.0 * wall / static_cast<double>(state.iterations());
    }
    std::filesystem::remove_all(dir);
    unsetenv("ZKIC_PORT_DIR");
}
BENCHMARK(BM_LongFirstByteTimeout)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
