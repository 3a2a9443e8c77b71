// The shared port record across processes: its lock serialises discovery, a held lock is waited
// for only so long, the record is never torn, and a symlink in its place is not followed.
//
// The lock's retries are pauses on the test clock. A child that holds the record holds it until
// it is told to let go; a releaser thread tells it once the holding time has passed on the test
// clock and keeps time standing still until the child has let go, as a holder would that really
// took that long.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "discovery_fixture.h"
#include "tests/test_clock.h"
#include "zkic.h"

using std::chrono::milliseconds;
using zkic::session::PortRecord;
using zkic::testing::TestClock;

namespace {

// A child that takes the record, signals `ready`, holds it until `release` is signalled, then
// writes `port` and lets go.
pid_t hold_record(Pipe& ready, Pipe& release, uint8_t port) {
    return spawn([&] {
        PortRecord rec = PortRecord::open();
        if (!rec.held()) return 1;
        ready.signal();
        release.wait();
        rec.record_port(port);
        return 0;
    });
}

// Signals `release` once `hold` has passed on the test clock, then waits for the holder to end.
// Until then it is a participant of the clock that is busy: time runs at its real pace while
// the holder lets go.
class Releaser {
  public:
    Releaser(milliseconds hold, Pipe& release, pid_t holder) {
        const auto until = zkic::platform::now() + hold;
        std::promise<void> joined;
        std::future<void> started = joined.get_future();
        thread_ = std::thread([this, until, &release, holder, &joined] {
            TestClock::get().join_current_thread();
            joined.set_value();
            zkic::platform::poll_until(nullptr, 0, until);  // a wait of the test, no pause
            release.signal();
            exit_code_ = wait_exit(holder);
        });
        started.wait();  // a participant before the caller goes on
    }
    ~Releaser() {
        if (thread_.joinable()) thread_.join();
    }
    // The holder's exit code.
    int join() {
        thread_.join();
        return exit_code_;
    }

  private:
    std::thread thread_;
    int exit_code_ = -1;
};

}  // namespace

TEST_F(DiscoveryTest, TheRecordLockSerialisesProcesses) {
    Pipe ready, release;
    pid_t child = hold_record(ready, release, 9);
    ASSERT_TRUE(ready.wait());
    Releaser releaser(milliseconds(400), release, child);
    const auto start = zkic::platform::now();
    PortRecord rec = PortRecord::open();
    EXPECT_GE(zkic::platform::now() - start, milliseconds(300));
    ASSERT_TRUE(rec.held());
    EXPECT_TRUE(rec.existed_before());  // the other process set the file up
    EXPECT_EQ(rec.recorded_port(), 9);  // and its write is complete
    EXPECT_EQ(releaser.join(), 0);
    // The lock was tried again every 10 ms meanwhile.
    const auto pauses = TestClock::get().pauses();
    EXPECT_GE(pauses.size(), 30u);
    for (milliseconds p : pauses)
        EXPECT_EQ(p, zkic::session::kRecordLockPause);
}

TEST_F(DiscoveryTest, AHeldLockIsWaitedForOnlySoLong) {
    Pipe ready, release;
    pid_t child = hold_record(ready, release, 9);
    ASSERT_TRUE(ready.wait());
    const auto start = zkic::platform::now();
    PortRecord rec = PortRecord::open(milliseconds(200));
    const auto took = zkic::platform::now() - start;
    release.signal();
    EXPECT_FALSE(rec.held());
    EXPECT_FALSE(rec.existed_before());
    EXPECT_EQ(rec.recorded_port(), zkic::session::kNoRecordedPort);
    rec.record_port(3);  // without a record nothing is written
    EXPECT_GE(took, milliseconds(200));
    EXPECT_LT(took, milliseconds(1200));
    EXPECT_EQ(wait_exit(child), 0);
    EXPECT_EQ(record()[1], 9);
}

// The same wait against a holder that really holds the record on the real clock.
TEST_F(DiscoveryTest, RealTimeHeldLockIsWaitedForOnlySoLong) {
    zkic::testing::RealTime real_time;
    Pipe ready, release;
    pid_t child = hold_record(ready, release, 9);
    ASSERT_TRUE(ready.wait());
    const auto start = std::chrono::steady_clock::now();
    PortRecord rec = PortRecord::open(milliseconds(200));
    const auto took = std::chrono::steady_clock::now() - start;
    release.signal();
    EXPECT_FALSE(rec.held());
    EXPECT_GE(took, milliseconds(200));
    EXPECT_LT(took, milliseconds(1200));
    EXPECT_EQ(wait_exit(child), 0);
}

TEST_F(DiscoveryTest, DiscoveryWaitsForAnotherProcessesDiscovery) {
    add_reader(3);
    Pipe ready, release;
    pid_t child = hold_record(ready, release, 9);
    ASSERT_TRUE(ready.wait());
    Releaser releaser(milliseconds(400), release, child);
    const auto start = zkic::platform::now();
    int32_t h = keep(ic_init(0, 115200));
    EXPECT_GE(zkic::platform::now() - start, milliseconds(300));
    EXPECT_GT(h, 0);
    EXPECT_EQ(record()[1], 2);
    EXPECT_EQ(releaser.join(), 0);
}

// Each discovery runs in a child process of its own, whose lock waits take real time (the other
// child is outside the test clock). auto_init goes without the record's pauses, which ic_init
// would spend here in real time; the record is handled the same.
TEST_F(DiscoveryTest, TwoDiscoveriesAtOnceLeaveOneWholeRecord) {
    zkic::testing::RealTime real_time;
    add_reader(3);
    add_reader(4);
    Pipe results, go;
    auto discover = [&] {
        go.close_write();  // only the parent's end may keep the pipe open
        int32_t h = auto_init(0, 115200);
        results.signal();
        go.wait();  // keep the reader until the parent has looked
        return h > 0 ? 0 : 1;
    };
    pid_t a = spawn(discover);
    pid_t b = spawn(discover);
    ASSERT_TRUE(results.wait());
    ASSERT_TRUE(results.wait());
    // The second to take the record found COM3 held by the first and took COM4.
    auto rec = record();
    ASSERT_EQ(rec.size(), 500u);
    EXPECT_EQ(rec[1], 3);
    for (size_t i = 0; i < rec.size(); ++i)
        if (i != 1) {
            ASSERT_EQ(rec[i], 0) << i;
        }
    go.close_write();
    EXPECT_EQ(wait_exit(a), 0);
    EXPECT_EQ(wait_exit(b), 0);
}

TEST_F(DiscoveryTest, ASymlinkInPlaceOfTheRecordIsNotFollowed) {
    auto& com4 = add_reader(4);
    add_reader(5);
    // The link points at a record that would send discovery to COM5 first.
    const auto elsewhere = port_dir() / "elsewhere.dat";
    std::vector<uint8_t> bytes(500, 0);
    bytes[1] = 4;
    std::ofstream(elsewhere, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), 500);
    std::filesystem::create_directories(state_dir());
    std::filesystem::create_symlink(elsewhere, record_path());

    EXPECT_FALSE(PortRecord::open().held());
    int32_t h = keep(ic_init(0, 115200));
    ASSERT_GT(h, 0);
    com4.clear_log();
    int16_t state = 0;
    EXPECT_EQ(get_status0(h, &state), 0);
    EXPECT_EQ(com4.log().size(), 1u);  // found by the scan, not through the link
    EXPECT_TRUE(std::filesystem::is_symlink(record_path()));
    std::ifstream in(elsewhere, std::ios::binary);
    std::vector<uint8_t> after(500);
    in.read(reinterpret_cast<char*>(after.data()), 500);
    EXPECT_EQ(after, bytes);
}

TEST_F(DiscoveryTest, ARecordThatIsNoRegularFileIsNotUsed) {
    std::filesystem::create_directories(record_path());
    EXPECT_FALSE(PortRecord::open().held());
    auto& com3 = add_reader(3);
    int32_t h = keep(ic_init(0, 115200));
    EXPECT_GT(h, 0);
    EXPECT_EQ(com3.log().size(), 1u);
}

TEST_F(DiscoveryTest, ARecordFileOfAnotherSizeIsSetUpAnew) {
    std::filesystem::create_directories(state_dir());
    std::ofstream(record_path(), std::ios::binary).write("\x00\x05\x00", 3);
    PortRecord rec = PortRecord::open();
    ASSERT_TRUE(rec.held());
    EXPECT_FALSE(rec.existed_before());  // an earlier call never finished setting it up
    EXPECT_EQ(std::filesystem::file_size(record_path()), 500u);
}

TEST(PortRecordPath, StateDirectoryThenXdgStateHomeThenHome) {
    const char* home = std::getenv("HOME");
    const std::string saved_home = home ? home : "";
    ::setenv("ZKIC_STATE_DIR", "/tmp/zkic-a", 1);
    ::setenv("XDG_STATE_HOME", "/tmp/zkic-b", 1);
    ::setenv("HOME", "/tmp/zkic-c", 1);
    EXPECT_EQ(zkic::session::port_record_path(), "/tmp/zkic-a/ZkUdpConfig.dat");
    ::unsetenv("ZKIC_STATE_DIR");
    EXPECT_EQ(zkic::session::port_record_path(), "/tmp/zkic-b/zkic/ZkUdpConfig.dat");
    ::setenv("XDG_STATE_HOME", "", 1);
    EXPECT_EQ(zkic::session::port_record_path(), "/tmp/zkic-c/.local/state/zkic/ZkUdpConfig.dat");
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("HOME");
    EXPECT_EQ(zkic::session::port_record_path(), "");
    EXPECT_FALSE(PortRecord::open().held());
    if (home) ::setenv("HOME", saved_home.c_str(), 1);
}
