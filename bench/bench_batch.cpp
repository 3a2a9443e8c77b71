// A batch station's throughput on N readers against N times its throughput on one, measured in
// the same run: the emulator (a program of its own, paced at 115200 baud as real readers are)
// feeds every port with fresh SLE4442 cards, and a station personalises 10 cards per reader
// (the transport code, a new code from a secret column, 64 bytes of data, every write read
// back). batch_scaling_N is the N-reader rate over N x the one-reader rate: 1.0 when readers
// never wait for each other (the journal, the workers' threads, the emulator's). The journal's
// cost per card is the time spent in its claim and finish transactions, divided by the cards.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/emu_process.h"
#include "batch/data_file.h"
#include "batch/job_script.h"
#include "batch/journal.h"
#include "batch/station.h"
#include "raw_pty.h"
#include "zkic.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCardsPerReader = 10;

struct Measured {
    double cards_per_second = 0;
    double journal_ms_per_card = 0;
    int done = 0;
};

// One station of `readers` readers personalising kCardsPerReader cards each; nothing when a
// step fails (`why` says which).
std::optional<Measured> run_station(int readers, std::string& why) {
    const fs::path dir = zkic::bench::make_port_dir();
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } cleanup{dir};

    std::vector<std::string> args{"--dir", dir.string(), "--pace", "--control", "none"};
    for (int i = 1; i <= readers; ++i) {
        args.push_back("--port");
        args.push_back(std::to_string(i));
    }
    for (const char* a : {"--feed", "4442", "--feed-delay", "50", "--feed-serial-at", "8"})
        args.push_back(a);
    zkic::testing::EmuProcess emu(args);
    if (!emu.wait_ready()) {
        why = "the emulator did not start: " + emu.errors();
        return std::nullopt;
    }

    const int rows = readers * kCardsPerReader;
    {
        std::ofstream csv(dir / "cards.csv");
        csv << "serial:text,pin:hex:secret,data:hex\n";
        for (int i = 1; i <= rows; ++i) {
            char line[200];
            std::snprintf(line, sizeof line, "S-%05d,%06X,", i, 0x100000 + i);
            csv << line;
            for (int b = 0; b < 64; ++b) {
                char two[3];
                std::snprintf(two, sizeof two, "%02X", (i + b) & 0xFF);
                csv << two;
            }
            csv << "\n";
        }
        std::ofstream script(dir / "job.txt");
        script << "csc_4442(0, 3) { 0xFF 0xFF 0xFF }\n"
                  "wsc_4442(0, 3) { $[pin] }\n"
                  "swr_4442(0, 64, 0) { $[data] }\n"
                  "swr_4442(0, 32, 0) { $[serial] }\n";
    }
    ::chmod((dir / "cards.csv").c_str(), 0600);

    std::string error;
    std::optional<zkic::batch::DataFile> data =
        zkic::batch::DataFile::load((dir / "cards.csv").string(), error);
    if (!data) {
        why = error;
        return std::nullopt;
    }
    std::optional<zkic::batch::JobScript> script =
        zkic::batch::JobScript::load((dir / "job.txt").string(), *data, error);
    if (!script) {
        why = error;
        return std::nullopt;
    }
    zkic::batch::JobInfo job{.script_path = (dir / "job.txt").string(),
                             .script_fingerprint = script->fingerprint(),
                             .data_path = (dir / "cards.csv").string(),
                             .data_fingerprint = data->fingerprint(),
                             .family = "4442",
                             .blank = "",
                             .identity = "8:4"};
    std::vector<zkic::batch::RowSeed> seeds;
    for (size_t i = 0; i < data->rows(); ++i)
        seeds.push_back({static_cast<int32_t>(i + 1), data->line_of(i), data->label(i)});
    auto journal = zkic::batch::Journal::create((dir / "job.db").string(), job, seeds, error);
    if (!journal || !journal->begin_run("bench", error)) {
        why = error;
        return std::nullopt;
    }

    zkic::batch::StationConfig config;
    for (int i = 1; i <= readers; ++i)
        config.readers.push_back({.name = "COM" + std::to_string(i),
                                  .port = -1,
                                  .path = (dir / ("COM" + std::to_string(i))).string()});
    config.chip = "SLE4442";
    config.check = [](int32_t icdev) { return chk_4442(icdev); };
    config.read = [](int32_t icdev, int32_t addr, int32_t len, uint8_t* out) {
        return srd_4442(icdev, static_cast<int16_t>(addr), static_cast<int16_t>(len), out);
    };
    config.identity_addr = 8;
    config.identity_len = 4;
    config.poll_ms = 20;
    int failed = 0;
    zkic::batch::Station station(config, *data, *script, *journal,
                                 [&failed](const zkic::batch::Event& e) {
                                     if (e.kind == zkic::batch::Event::Kind::Failed ||
                                         e.kind == zkic::batch::Event::Kind::Refused)
                                         ++failed;
                                 });
    const auto t0 = Clock::now();
    station.run();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    journal->end_run();
    const zkic::batch::Counts c = journal->counts();
    if (c.done != rows || failed > 0) {
        why = "the batch did not do every card: " + std::to_string(c.done) + " of " +
              std::to_string(rows) + ", " + std::to_string(failed) + " failed or refused";
        return std::nullopt;
    }
    Measured m;
    m.done = c.done;
    m.cards_per_second = c.done / seconds;
    m.journal_ms_per_card = journal->seconds_in_transactions() * 1000 / c.done;
    return m;
}

void BM_BatchScaling(benchmark::State& state) {
    const int readers = static_cast<int>(state.range(0));
    std::string why;
    for (auto _ : state) {
        std::optional<Measured> one = run_station(1, why);
        std::optional<Measured> many = one ? run_station(readers, why) : std::nullopt;
        if (!one || !many) {
            state.SkipWithError(why.c_str());
            return;
        }
        state.counters["batch_scaling_" + std::to_string(readers)] =
            many->cards_per_second / (readers * one->cards_per_second);
        state.counters["cards_per_minute_1"] = one->cards_per_second * 60;
        state.counters["cards_per_minute_" + std::to_string(readers)] = many->cards_per_second * 60;
        state.counters["journal_ms_per_card"] = many->journal_ms_per_card;
    }
}

BENCHMARK(BM_BatchScaling)
    ->Arg(8)
    ->Arg(32)
    ->ArgName("readers")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
