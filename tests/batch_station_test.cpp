// zkic batch as an operator runs it: the tool against emulated readers that the emulator's
// feeder keeps fed, with faults injected while cards are written and the batch process killed
// and started again. Afterwards every row is on exactly one card or failed with its card, every
// card image holds exactly its row's data, and no secret is anywhere but on the cards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "background_tool.h"
#include "batch/journal.h"
#include "emu_process.h"
#include "file_bytes.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zkic::testing::ControlClient;
using zkic::testing::EmuProcess;

namespace {

constexpr int kFirstCom = 3;
constexpr uint32_t kSerialAt = 8;  // where the feeder numbers each card: its identity
constexpr size_t kMemory = 256, kPscAt = 261;

std::string hex(const std::vector<uint8_t>& bytes, const char* sep = "") {
    std::string text;
    char two[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        if (i > 0) text += sep;
        text += two;
    }
    return text;
}

struct Row {
    std::string serial;        // text, written at 32
    std::vector<uint8_t> pin;  // secret: the card's new code
    std::vector<uint8_t> key;  // secret: written at 48, the script's last block
};

// A job of `count` rows with two secret columns; the data file is 0600.
std::vector<Row> write_job(const fs::path& dir, int count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<Row> rows;
    std::ofstream csv(dir / "cards.csv");
    csv << "serial:text,pin:hex:secret,key:hex:secret\r\n";
    for (int i = 1; i <= count; ++i) {
        Row r;
        char serial[16];
        std::snprintf(serial, sizeof serial, "S-%04d", i);
        r.serial = serial;
        // Every secret starts 5A A5, a pattern no other byte string of the test makes.
        r.pin = {0x5A, static_cast<uint8_t>(random()), static_cast<uint8_t>(random())};
        r.key = {0x5A, 0xA5};
        for (int k = 0; k < 94; ++k)
            r.key.push_back(static_cast<uint8_t>(random()));
        csv << r.serial << "," << hex(r.pin) << "," << hex(r.key, " ") << "\r\n";
        rows.push_back(r);
    }
    csv.close();
    ::chmod((dir / "cards.csv").c_str(), 0600);
    std::ofstream script(dir / "job.txt");
    script << "# transport code, the new code, the serial, the key (last: it tells a complete "
              "card)\n"
           << "csc_4442(0, 3) { 0xFF 0xFF 0xFF }\n"
           << "wsc_4442(0, 3) { $[pin] }\n"
           << "swr_4442(0, 32, 0) { $[serial] }\n"
           << "swr_4442(0, 48, 0) { $[key] }\n";
    return rows;
}

class BatchStationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zkic-batch-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directory(dir_ / "cards");
    }
    void TearDown() override {
        emu_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    void start_emulator(int readers) {
        std::vector<std::string> args{"--dir", dir_.string()};
        for (int i = 0; i < readers; ++i) {
            args.push_back("--port");
            args.push_back(std::to_string(kFirstCom + i));
        }
        // Paced as real readers are, so that a card spends a good part of its time in writes.
        for (const char* a : {"--pace", "--feed", "4442", "--feed-delay", "100", "--feed-serial-at",
                              "8", "--feed-keep"})
            args.push_back(a);
        args.push_back((dir_ / "cards").string());
        args.push_back("--control-socket");
        args.push_back((dir_ / "control").string());
        emu_ = std::make_unique<EmuProcess>(args);
        ASSERT_TRUE(emu_->wait_ready()) << emu_->errors();
    }

    std::string control(const std::string& command) {
        ControlClient c(dir_ / "control");
        return c.ok() ? c.command(command) : "";
    }

    fs::path dir_;
    std::unique_ptr<EmuProcess> emu_;
};

// Every card the feeder kept, by its number: the image's bytes.
std::map<uint32_t, std::vector<uint8_t>> kept_cards(const fs::path& dir) {
    std::map<uint32_t, std::vector<uint8_t>> cards;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::vector<uint8_t> image = zkic::testing::read_file(entry.path());
        if (image.size() < kPscAt + 3) continue;
        const uint32_t n = static_cast<uint32_t>(image[kSerialAt]) << 24 |
                           static_cast<uint32_t>(image[kSerialAt + 1]) << 16 |
                           static_cast<uint32_t>(image[kSerialAt + 2]) << 8 | image[kSerialAt + 3];
        cards[n] = image;
    }
    return cards;
}

std::string identity_of(uint32_t n) {
    return hex({static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
}

bool holds(const std::vector<uint8_t>& image, const Row& row) {
    const std::vector<uint8_t> serial(image.begin() + 32, image.begin() + 32 + row.serial.size());
    const std::vector<uint8_t> key(image.begin() + 48, image.begin() + 48 + row.key.size());
    const std::vector<uint8_t> psc(image.begin() + kPscAt, image.begin() + kPscAt + 3);
    return std::string(serial.begin(), serial.end()) == row.serial && key == row.key &&
           psc == row.pin;
}

// Whether a secret shows in `haystack` as its bytes or as hexadecimal text. A 3-byte code is
// looked for as the trace and the tool would write it (spaced hexadecimal): three bytes, or six
// digits, turn up by chance in a megabyte of other bytes.
bool contains(const std::string& haystack, const std::vector<uint8_t>& secret) {
    if (haystack.find(hex(secret, " ")) != std::string::npos) return true;
    if (secret.size() < 8) return false;
    const std::string raw(secret.begin(), secret.end());
    return haystack.find(raw) != std::string::npos ||
           haystack.find(hex(secret)) != std::string::npos;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// 8 readers, 200 rows; cards taken out mid-write, replies that never come, a reader unplugged;
// the batch process killed twice with SIGKILL and started again.
TEST_F(BatchStationTest, EveryRowOnExactlyOneCardThroughFaultsAndKills) {
    constexpr int kReaders = 8, kRows = 200;
    ASSERT_NO_FATAL_FAILURE(start_emulator(kReaders));
    const std::vector<Row> rows = write_job(dir_, kRows, 2027);
    const std::vector<std::string> args{"--trace=" + (dir_ / "host.trace").string(),
                                        "batch",
                                        "run",
                                        "job.db",
                                        "--script",
                                        "job.txt",
                                        "--data",
                                        "cards.csv",
                                        "--family",
                                        "4442",
                                        "--identity",
                                        "8:4",
                                        "--readers",
                                        "3-10",
                                        "--interrupted",
                                        "again",
                                        "--poll",
                                        "20",
                                        "--json"};

    // Faults while the batch runs: one every 150 ms on a random reader.
    std::atomic<bool> faults_on{true};
    std::thread faults([&] {
        std::mt19937 random(7);
        while (faults_on.load()) {
            std::this_thread::sleep_for(150ms);
            const std::string com =
                "--com " + std::to_string(kFirstCom + random() % kReaders) + " ";
            switch (random() % 3) {
                case 0:  // the card pulled, often mid-write
                    control(com + "remove");
                    break;
                case 1:  // the next write on the reader gets no reply
                    control(com + "fault on NoReply command 0x60");
                    std::this_thread::sleep_for(400ms);
                    control(com + "fault off NoReply");
                    break;
                case 2:  // the reader is unplugged as it answers the next write
                    control(com + "fault on Unplug command 0x60");
                    std::this_thread::sleep_for(400ms);
                    control(com + "fault off Unplug");
                    control(com + "replug");
                    break;
            }
        }
    });

    int round = 0;
    int kills = 0;
    int status = -1;
    while (round < 12) {
        zkic::testing::BackgroundTool batch(dir_, args, "run" + std::to_string(round++));
        if (kills < 2) {
            // Killed once it has done some cards (or after 20 s, whatever it did).
            const auto end = std::chrono::steady_clock::now() + 20s;
            while (batch.lines_with("\"event\": \"done\"") < 25 &&
                   std::chrono::steady_clock::now() < end && batch.wait(0ms) < 0)
                std::this_thread::sleep_for(20ms);
            batch.kill();
            ++kills;
            continue;
        }
        status = batch.wait(120s);
        ASSERT_GE(status, 0) << "the batch did not end: " << batch.errors();
        std::string error;
        auto journal = zkic::batch::Journal::open((dir_ / "job.db").string(), error);
        ASSERT_TRUE(journal) << error;
        const zkic::batch::Counts c = journal->counts();
        if (c.pending == 0 && c.in_progress == 0 && c.interrupted == 0) break;
        // Rows whose card was pulled while their run was killed wait for it: the operator
        // settles those as failed (their card is recorded), and the batch goes on.
        if (c.pending == 0)
            for (const auto& r : journal->rows())
                if (r.interrupted)
                    journal->resolve(r.row, zkic::batch::Resolution::Failed, "operator", r.card,
                                     "card lost", error);
        faults_on = round < 6;
    }
    faults_on = false;
    faults.join();
    ASSERT_EQ(kills, 2);
    for (int i = 0; i < kReaders; ++i) {  // the cards still in the readers
        const std::string saved = control("--com " + std::to_string(kFirstCom + i) + " save");
        ASSERT_EQ(saved.rfind("ok", 0), 0u) << saved << emu_->errors();
    }

    std::string error;
    auto journal = zkic::batch::Journal::open((dir_ / "job.db").string(), error);
    ASSERT_TRUE(journal) << error;
    const zkic::batch::Counts c = journal->counts();
    EXPECT_EQ(c.pending, 0);
    EXPECT_EQ(c.in_progress, 0);
    EXPECT_EQ(c.interrupted, 0);
    EXPECT_EQ(c.done + c.failed, kRows);
    EXPECT_GT(c.done, kRows / 2);
    EXPECT_GT(c.failed, 0) << "no fault reached a card";

    const auto cards = kept_cards(dir_ / "cards");
    std::map<std::string, uint32_t> card_of_identity;
    for (const auto& [n, image] : cards)
        card_of_identity[identity_of(n)] = n;
    int done = 0, failed = 0;
    for (const auto& r : journal->rows()) {
        ASSERT_GE(r.row, 1);
        const Row& row = rows[static_cast<size_t>(r.row - 1)];
        ASSERT_FALSE(r.card.empty()) << "row " << r.row << " has no card";
        ASSERT_TRUE(card_of_identity.count(r.card)) << "row " << r.row << " card " << r.card;
        const auto& image = cards.at(card_of_identity.at(r.card));
        if (r.state == zkic::batch::RowState::Done) {
            ++done;
            EXPECT_TRUE(holds(image, row)) << "row " << r.row << " card " << r.card;
        } else {
            ++failed;
            EXPECT_EQ(r.state, zkic::batch::RowState::Failed) << r.row;
        }
        // No other card holds the row whole.
        for (const auto& [n, other] : cards) {
            if (identity_of(n) == r.card) continue;
            EXPECT_FALSE(holds(other, row)) << r.row << " on " << n;
        }
    }
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(failed, c.failed);

    // The secrets: on the cards only. Not in the journal's files, the trace or any output.
    std::string everything;
    for (const auto& entry : fs::directory_iterator(dir_))
        if (entry.is_regular_file() && entry.path().filename() != "cards.csv")
            everything += read_all(entry.path());
    ASSERT_NE(everything.find("csc_4442"), std::string::npos);     // the script is among them
    ASSERT_NE(everything.find("reader>host"), std::string::npos);  // and the trace
    for (const Row& row : rows) {
        EXPECT_FALSE(contains(everything, row.pin)) << row.serial;
        EXPECT_FALSE(contains(everything, row.key)) << row.serial;
    }
}
