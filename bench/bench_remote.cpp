// A status exchange with a reader behind ser2net over RFC 2217 on loopback, against the same
// exchange with a reader on a local pty, alternated in one run. remote_overhead_ratio is the
// remote time over the local time with the emulator keeping the line's time at 115200 baud (as a
// real reader does); remote_overhead_ratio_unpaced the same with replies as fast as the pty
// carries them, which leaves only the cost of the extra hop through the server.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "../tests/remote_server.h"
#include "emu/emulator.h"
#include "emu/pty_port.h"
#include "raw_pty.h"
#include "reader/services.h"
#include "zkic.h"

namespace {

using Clock = std::chrono::steady_clock;
using zkic::testing::Line;

void BM_RemoteStatusExchange(benchmark::State& state) {
    const bool paced = state.range(0) != 0;
    if (zkic::testing::ser2net_program().empty()) {
        state.SkipWithError("ser2net is not installed");
        return;
    }
    const auto dir = zkic::bench::make_port_dir();
    {
        zkic::emu::Emulator emu(dir);
        zkic::emu::PtyPort& local_port = emu.add_port(1);
        zkic::emu::PtyPort& remote_port = emu.add_port(2);
        local_port.set_pacing(paced);
        remote_port.set_pacing(paced);
        zkic::testing::Ser2net server;
        std::string why;
        if (!server.start(dir, remote_port.link_path(), Line::Rfc2217, why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        const auto entry = dir / "remote-COM2";
        zkic::testing::write_file(entry, zkic::testing::endpoint_url(Line::Rfc2217, server.port()));
        const int32_t local = zkic_open(local_port.link_path().c_str(), 115200);
        const int32_t remote = zkic_open(entry.c_str(), 115200);
        if (local <= 0 || remote <= 0) {
            state.SkipWithError("cannot open the readers");
            if (local > 0) ic_exit(local);
            if (remote > 0) ic_exit(remote);
            return;
        }
        Clock::duration local_time{}, remote_time{};
        int64_t rounds = 0;
        for (auto _ : state) {
            int16_t card = 0;
            const auto t0 = Clock::now();
            const int16_t a = zkic::reader::get_status0(local, &card);
            const auto t1 = Clock::now();
            const int16_t b = zkic::reader::get_status0(remote, &card);
            const auto t2 = Clock::now();
            if (a != 0 || b != 0) {
                state.SkipWithError("status exchange failed");
                break;
            }
            local_time += t1 - t0;
            remote_time += t2 - t1;
            ++rounds;
        }
        ic_exit(local);
        ic_exit(remote);
        if (rounds > 0) {
            using us = std::chrono::duration<double, std::micro>;
            const double n = static_cast<double>(rounds);
            state.counters["local_us"] = us(local_time).count() / n;
            state.counters["remote_us"] = us(remote_time).count() / n;
            state.counters[paced ? "remote_overhead_ratio" : "remote_overhead_ratio_unpaced"] =
                us(remote_time).count() / us(local_time).count();
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RemoteStatusExchange)
    ->ArgName("paced")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

}  // namespace
