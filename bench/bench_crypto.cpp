// The crypto-memory cards' authentication cipher: one SetInit + Authenticate pair, through the
// exported entries (lock included), so that an authentication's time is the card's, never the
// host's. Each benchmark iteration times a batch of pairs; the counter is the median over the
// batches of the time per pair, which a busy machine's outliers do not move. One DES block
// (DES_Encrypt of 8 bytes) timed the same way in the same run is the reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "zkic.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPairsPerBatch = 64;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

void BM_auth_cipher(benchmark::State& state) {
    std::array<uint8_t, 8> ci = {0xFF, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    const std::array<uint8_t, 8> gc = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    std::array<uint8_t, 8> q = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58};
    std::array<uint8_t, 8> ch{}, next{}, block{};
    const std::array<uint8_t, 8> key = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    std::vector<double> cipher_ns, des_ns;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kPairsPerBatch; ++i) {
            SetInit(ci.data(), gc.data(), q.data());
            Authenticate(ch.data(), next.data());
            // Each pair starts from the last one's outputs, as a card's next cryptogram does.
            ci = next;
            q[0] = ch[0];
            benchmark::DoNotOptimize(ch.data());
        }
        const auto mid = Clock::now();
        for (int i = 0; i < kPairsPerBatch; ++i) {
            DES_Encrypt(key.data(), 8, block.data(), 8, block.data());
            benchmark::DoNotOptimize(block.data());
        }
        const auto end = Clock::now();
        cipher_ns.push_back(std::chrono::duration<double, std::nano>(mid - start).count() /
                            kPairsPerBatch);
        des_ns.push_back(std::chrono::duration<double, std::nano>(end - mid).count() /
                         kPairsPerBatch);
    }
    const double cipher = median(cipher_ns), des = median(des_ns);
    state.counters["auth_cipher_ns"] = cipher;
    state.counters["des_block_ns"] = des;
    state.counters["auth_cipher_vs_des_block"] = des > 0 ? cipher / des : 0;
}
BENCHMARK(BM_auth_cipher);

}  // namespace
