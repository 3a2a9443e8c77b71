// The parallel channel against the emulated parallel reader (the simulated register backend):
//   lpt_idle_wait      one recv_frame on a reader that never raises its handshake line, the whole
//                      3000 ms first-byte wait. lpt_idle_cpu_pct: processor time (getrusage, this
//                      thread, user + system) as a share of the wall time of the wait.
//   lpt_exchange/N/M   a read of N bytes of reader memory (reply of N + 5 bytes) in nibble (M=0)
//                      or byte mode (M=1); port_accesses_per_byte counts register reads and writes
//                      per reply byte, the figure that sets the speed on a real port.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>

#include "emu/lpt_reader.h"
#include "link/frame.h"
#include "link/parallel.h"
#include "link/transport.h"
#include "platform/lpt_port.h"
#include "reader/services.h"
#include "zkic.h"

namespace {

namespace link = zkic::link;

double thread_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Counts register accesses on their way to the emulated reader.
class CountingPort final : public zkic::platform::LptPort {
  public:
    explicit CountingPort(zkic::platform::LptPort& inner) : inner_(inner) {}
    uint8_t in(uint16_t a) noexcept override {
        ++count;
        return inner_.in(a);
    }
    void out(uint16_t a, uint8_t v) noexcept override {
        ++count;
        inner_.out(a, v);
    }
    std::string_view kind() const noexcept override { return inner_.kind(); }
    uint64_t count = 0;

  private:
    zkic::platform::LptPort& inner_;
};

// Every parallel open reaches `port` (kept alive by the caller) until the next install.
void serve(zkic::platform::LptPort& port) {
    zkic::platform::lpt_install_opener([&port](uint16_t) {
        return std::shared_ptr<zkic::platform::LptPort>(&port, [](zkic::platform::LptPort*) {});
    });
}

void lpt_idle_wait(benchmark::State& state) {
    zkic::emu::LptReader sim;
    sim.set_fault({zkic::emu::LptFault::Silent});
    serve(sim);
    const int32_t icdev = link::lpt_open(0x378, 1);
    link::ReplyBuffer<8> reply{};
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double cpu0 = thread_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(link::recv_frame(icdev, reply));
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += thread_cpu_seconds() - cpu0;
    }
    state.counters["lpt_idle_cpu_pct"] = wall > 0 ? 100.0 * cpu / wall : 0;
    // The real-time check of the limit: one wait lasts 3000 ms and not much more.
    state.counters["lpt_wait_ms"] = 1000.0 * wall / static_cast<double>(state.iterations());
    zkic::platform::lpt_install_opener({});
}
BENCHMARK(lpt_idle_wait)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void lpt_exchange(benchmark::State& state) {
    const auto length = static_cast<uint16_t>(state.range(0));
    const bool byte_mode = state.range(1) != 0;
    zkic::emu::LptReader sim;
    sim.set_byte_mode(byte_mode);
    CountingPort counting(sim);
    serve(counting);
    const int32_t icdev = link::lpt_open(0x378, byte_mode ? 1 : 0);
    link::Request<8> read(zkic::reader::kReadMemory,
                          {0x80, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(length >> 8),
                           static_cast<uint8_t>(length)});
    link::ReplyBuffer<400> reply{};
    uint64_t accesses = 0;
    for (auto _ : state) {
        counting.count = 0;
        if (link::send_frame(icdev, read.view()) != 0) state.SkipWithError("send failed");
        if (link::recv_frame(icdev, reply) != 0) state.SkipWithError("receive failed");
        accesses += counting.count;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (length + 5));
    state.counters["port_accesses_per_byte"] =
        static_cast<double>(accesses) / static_cast<double>(state.iterations() * (length + 5));
    zkic::platform::lpt_install_opener({});
}
BENCHMARK(lpt_exchange)
    ->Args({300, 0})
    ->Args({300, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
