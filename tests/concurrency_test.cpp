// Concurrent use: several processes running discovery and card commands on different emulated
// readers at once, and two handles in two threads of one process.
//
// Processes: each child opens "its" reader by discovery (the port it names first; a port that
// another child holds is busy, so discovery moves on to a free one), writes a pattern of its own
// to the card, reads it back and closes the handle, many times. Nothing may be torn: every
// read-back equals what that child wrote, no reader saw a byte it could not parse as part of a
// frame (two processes writing to one port would interleave), and the port record is whole (500
// bytes, a port where a reader was found).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "discovery_fixture.h"
#include "emu/cards/registry.h"
#include "emu_fixture.h"
#include "session/port_record.h"
#include "tests/test_clock.h"
#include "zkic.h"

namespace {

using Bytes = std::vector<uint8_t>;

int env_count(const char* name, int fallback, int most) {
    const char* v = std::getenv(name);
    const int n = v && *v ? std::atoi(v) : fallback;
    return n >= 1 && n <= most ? n : fallback;
}

class ConcurrencyTest : public EmulatorTest {
  protected:
    // Readers on COM3 to COM<2+n>, each with a 24C64 card.
    void add_readers(int n) {
        for (int i = 0; i < n; ++i) {
            auto& port = add_reader(3 + i);
            port.with_reader(
                [](zkic::emu::Reader& r) { r.insert_card(zkic::emu::make_card("24c64")); });
            ports_.push_back(&port);
        }
    }
    std::vector<zkic::emu::PtyPort*> ports_;
};

// One child's work: `rounds` of discovery, a write of its own pattern, a read-back, close.
// Returns 0, or the round (from 1) that failed plus 100 times what failed.
int child_work(int index, int rounds) {
    std::mt19937 rng(static_cast<unsigned>(index) * 7919u);
    for (int round = 1; round <= rounds; ++round) {
        const int32_t icdev = ic_init(2 + index, 115200);
        if (icdev <= 0) return 100 + round;
        Bytes data(32);
        for (uint8_t& b : data)
            b = static_cast<uint8_t>(rng());
        const auto addr = static_cast<int16_t>(32 * (rng() % 200));
        int failed = 0;
        Bytes back(data.size());
        int16_t state = -1;
        if (swr_24c64(icdev, addr, 32, data.data()) != 0)
            failed = 2;
        else if (srd_24c64(icdev, addr, 32, back.data()) != 0)
            failed = 3;
        else if (back != data)
            failed = 4;
        else if (get_status(icdev, &state) != 0 || state != 1)
            failed = 5;
        if (ic_exit(icdev) != 0 && failed == 0) failed = 6;
        if (failed) return failed * 100 + round;
    }
    return 0;
}

TEST_F(ConcurrencyTest, ProcessesRunDiscoveryAndCommandsOnTheirReadersAtOnce) {
    // ZKIC_CONCURRENCY_PROCESSES and ZKIC_CONCURRENCY_ROUNDS make a longer run by hand.
    const int processes = env_count("ZKIC_CONCURRENCY_PROCESSES", 4, 12);
    const int rounds = env_count("ZKIC_CONCURRENCY_ROUNDS", 100, 100000);
    add_readers(processes);
    // Discovery waits for the record's lock in real time, as a child holds it in real time.
    zkic::testing::RealTime real;
    // The record exists before the children start, so that each finds its port at once.
    const int32_t first = ic_init(2, 115200);
    ASSERT_GT(first, 0);
    ASSERT_EQ(ic_exit(first), 0);

    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i)
        children.push_back(spawn([i, rounds] { return child_work(i, rounds); }));
    for (int i = 0; i < processes; ++i) {
        const int status = wait_status(children[static_cast<size_t>(i)]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child " << i << ": " << how_it_ended(status);
    }
    size_t frames = 0;
    for (zkic::emu::PtyPort* port : ports_) {
        EXPECT_EQ(port->discarded_bytes(), 0u) << port->link_path();
        frames += port->log().size();
    }
    std::printf("concurrency: %d processes, %d rounds each, %zu frames\n", processes, rounds,
                frames);
    // Each round: a status probe, a write, a read, a status request at least.
    // (A port's log keeps its last kMaxLogged frames.)
    EXPECT_GE(frames, std::min(static_cast<size_t>(processes * rounds * 4),
                               ports_.size() * zkic::emu::PtyPort::kMaxLogged));

    struct stat st {};
    const std::string record = (state_dir() / "ZkUdpConfig.dat").string();
    ASSERT_EQ(::stat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 500);
    std::array<uint8_t, 2> head{};
    FILE* f = std::fopen(record.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(head.data(), 1, 2, f), 2u);
    std::fclose(f);
    EXPECT_GE(head[1], 2);
    EXPECT_LT(head[1], 2 + processes);
}

// Two handles on two ports, each used by its own thread at the same time: every read-back
// equals what that thread wrote, and each reader saw only its own thread's frames.
TEST_F(ConcurrencyTest, TwoHandlesInTwoThreadsWorkIndependently) {
    add_readers(2);
    constexpr int rounds = 150;
    std::atomic<int> failures{0};
    auto work = [&](int index) {
        const int32_t icdev = zkic_open_port(2 + index, 115200);
        if (icdev <= 0) {
            ++failures;
            return;
        }
        std::mt19937 rng(static_cast<unsigned>(index) + 99u);
        for (int round = 0; round < rounds; ++round) {
            Bytes data(40, static_cast<uint8_t>(0x10 * (index + 1)));
            for (size_t i = 1; i < data.size(); ++i)
                data[i] = static_cast<uint8_t>(rng());
            const auto addr = static_cast<int16_t>(rng() % 8000);
            Bytes back(data.size());
            if (swr_24c64(icdev, addr, 40, data.data()) != 0 ||
                srd_24c64(icdev, addr, 40, back.data()) != 0 || back != data)
                ++failures;
        }
        if (ic_exit(icdev) != 0) ++failures;
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    for (zkic::emu::PtyPort* port : ports_) {
        EXPECT_EQ(port->discarded_bytes(), 0u);
        EXPECT_GE(port->log().size(), static_cast<size_t>(2 * rounds));
    }
}

// Discovery in two threads of one process at once: each opens the record with a descriptor of its
// own, so the record's lock serialises them as it does processes; each finds a free reader.
TEST_F(ConcurrencyTest, DiscoveryInTwoThreadsAtOnceFindsAReaderEach) {
    add_readers(2);
    const int32_t first = ic_init(2, 115200);
    ASSERT_GT(first, 0);
    ASSERT_EQ(ic_exit(first), 0);
    constexpr int rounds = 100;
    std::atomic<int> failures{0};
    auto work = [&](int index) {
        for (int round = 0; round < rounds; ++round) {
            const int32_t icdev = ic_init(2 + index, 115200);
            int16_t state = -1;
            if (icdev <= 0 || get_status(icdev, &state) != 0 || state != 1) ++failures;
            if (icdev > 0 && ic_exit(icdev) != 0) ++failures;
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    for (zkic::emu::PtyPort* port : ports_)
        EXPECT_EQ(port->discarded_bytes(), 0u);
}

}  // namespace
