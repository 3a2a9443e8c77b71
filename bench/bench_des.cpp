// DES against OpenSSL's libcrypto single DES, measured in the same run: each benchmark iteration
// times a batch of our calls and a batch of libcrypto's calls, alternating which goes first, and
// the counters report our time divided by libcrypto's (below 1.0: we are faster).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>

#include "zkic.h"

// libcrypto marks its DES interface deprecated; it is the reference here, so silence that locally.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>

namespace {

// The same work as one DES_Encrypt call: key setup, then every block of the data.
void openssl_encrypt(const uint8_t* key, uint8_t* data, size_t len) {
    DES_key_schedule schedule;
    DES_cblock k;
    for (int i = 0; i < 8; ++i)
        k[i] = key[i];
    DES_set_key_unchecked(&k, &schedule);
    for (size_t i = 0; i < len; i += 8) {
        auto* block = reinterpret_cast<DES_cblock*>(data + i);
        DES_ecb_encrypt(block, block, &schedule, DES_ENCRYPT);
    }
}

}  // namespace
#pragma GCC diagnostic pop

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<uint8_t, 8> kKey = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};

template <size_t Len>
void compare_with_openssl(benchmark::State& state, const char* counter, int calls_per_batch) {
    std::array<uint8_t, Len> ours{}, theirs{};
    for (size_t i = 0; i < Len; ++i)
        ours[i] = theirs[i] = static_cast<uint8_t>(i * 13);
    double our_ns = 0, their_ns = 0;
    bool ours_first = true;
    auto run_ours = [&] {
        auto start = Clock::now();
        for (int i = 0; i < calls_per_batch; ++i) {
            DES_Encrypt(kKey.data(), 8, ours.data(), Len, ours.data());
            benchmark::DoNotOptimize(ours.data());
        }
        our_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    };
    auto run_theirs = [&] {
        auto start = Clock::now();
        for (int i = 0; i < calls_per_batch; ++i) {
            openssl_encrypt(kKey.data(), theirs.data(), Len);
            benchmark::DoNotOptimize(theirs.data());
        }
        their_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    };
    for (auto _ : state) {
        if (ours_first) {
            run_ours();
            run_theirs();
        } else {
            run_theirs();
            run_ours();
        }
        ours_first = !ours_first;
    }
    if (ours != theirs) state.SkipWithError("the two implementations disagree");
    const double calls = static_cast<double>(state.iterations()) * calls_per_batch;
    state.counters[counter] = our_ns / their_ns;
    state.counters["zkic_ns_per_call"] = our_ns / calls;
    state.counters["openssl_ns_per_call"] = their_ns / calls;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * calls_per_batch * Len * 2);
}

// One block with its key setup: the cost of a typical card-key computation.
void BM_des_small(benchmark::State& state) {
    compare_with_openssl<8>(state, "des_small_vs_openssl", 512);
}
BENCHMARK(BM_des_small)->Unit(benchmark::kMicrosecond);

// 7984 bytes (998 blocks) with one key setup.
void BM_des_bulk(benchmark::State& state) {
    compare_with_openssl<7984>(state, "des_bulk_vs_openssl", 4);
}
BENCHMARK(BM_des_bulk)->Unit(benchmark::kMicrosecond);

}  // namespace
