// The port record under hostile conditions: a full disk, a file shrunk while discovery runs, and
// a record or directory that another user owns or may write. None of them may end the caller;
// a record the caller cannot trust is not used, and discovery finds the reader all the same.
// The first two run in a child process, so that a SIGBUS shows up as a failed test.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "discovery_fixture.h"
#include "full_disk.h"
#include "zkic.h"

namespace fs = std::filesystem;
using zkic::session::PortRecord;
using zkic::session::RecordProblem;

namespace {

constexpr uid_t kNobody = 65534;

}  // namespace

TEST_F(DiscoveryTest, AFullDiskCostsTheRecordButNeverTheCaller) {
    add_reader(3);
    // The state directory on a small filesystem that is full: discovery still finds the reader.
    const fs::path mount_point = port_dir() / "small";
    const fs::path state = mount_point / "st";
    const auto outcome = zkic::testing::on_a_full_disk(
        mount_point, [&] { ASSERT_EQ(::mkdir(state.c_str(), 0700), 0); },
        [&] {
            ::setenv("ZKIC_STATE_DIR", state.c_str(), 1);
            const int32_t h = ic_init(0, 115200);
            ASSERT_GT(h, 0);
            EXPECT_NE(discovery_report().find("writing it failed (No space left on device)"),
                      std::string::npos)
                << discovery_report();
            ic_exit(h);
            PortRecord record = PortRecord::open();
            ASSERT_TRUE(record.held());
            EXPECT_FALSE(record.existed_before()) << "nothing valid was written";
            record.record_port(2);
            EXPECT_TRUE(record.write_failed());
        });
    if (outcome == zkic::testing::FullDisk::not_permitted)
        GTEST_SKIP() << "no tmpfs mount here (needs CAP_SYS_ADMIN)";
    EXPECT_EQ(outcome, zkic::testing::FullDisk::passed);
}

TEST_F(DiscoveryTest, ARecordShrunkDuringDiscoveryNeverKillsTheCaller) {
    add_reader(3);
    write_record(2);
    // The emulator's thread has answered once and waits for the next request before the fork: a
    // thread still starting up may hold the allocator's lock (AddressSanitizer's) at the fork,
    // and the child would wait for it for ever.
    {
        const int32_t h = zkic_open_port(2, 115200);
        ASSERT_GT(h, 0);
        int16_t state = -1;
        ASSERT_EQ(get_status(h, &state), 0);
        ASSERT_EQ(ic_exit(h), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The parent shrinks the file to nothing over and over while the child opens, reads and
    // writes the record and runs whole discoveries.
    std::atomic<bool> stop{false};
    const std::string path = record_path();
    const pid_t child = spawn([] {
        for (int i = 0; i < 300; ++i) {
            PortRecord record = PortRecord::open();
            if (record.recorded_port() > 2 && record.recorded_port() != 30) return 1;
            record.record_port(2);
        }
        for (int i = 0; i < 3; ++i) {
            const int32_t h = ic_init(0, 115200);
            if (h <= 0) return 2;
            ic_exit(h);
        }
        return 0;
    });
    // Started after the fork, for the same reason.
    std::thread shrinker([&] {
        while (!stop) {
            (void)::truncate(path.c_str(), 0);
            std::this_thread::yield();
        }
    });
    const int status = wait_status(child);
    stop = true;
    shrinker.join();
    EXPECT_EQ(how_it_ended(status), "exit 0");
}

// A record that someone else owns or may write is not used: it could send discovery to a port
// of their choosing, or be shrunk under the caller. The file is left exactly as it was.
TEST_F(DiscoveryTest, ARecordOthersOwnOrMayWriteIsNotUsed) {
    struct Case {
        const char* what;
        bool on_directory;
        mode_t mode;  // 0: left as it is
        bool to_nobody;
        RecordProblem problem;
        const char* text;
    };
    const Case cases[] = {
        {"file 0666", false, 0666, false, RecordProblem::file_shared,
         "the file may be written by group or others"},
        {"file 0620", false, 0620, false, RecordProblem::file_shared,
         "the file may be written by group or others"},
        {"file of nobody", false, 0, true, RecordProblem::file_not_own,
         "the file is not the caller's own"},
        {"directory 0777", true, 0777, false, RecordProblem::directory_shared,
         "its directory may be written by group or others"},
        {"directory 1777", true, 01777, false, RecordProblem::directory_shared,
         "its directory may be written by group or others"},
        {"directory of nobody", true, 0, true, RecordProblem::directory_not_own,
         "its directory is not the caller's own"},
    };
    auto& com3 = add_reader(3);
    add_reader(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(state_dir());
        write_record(4);  // would send discovery to COM5 first
        ::chmod(state_dir().c_str(), 0700);
        ::chmod(record_path().c_str(), 0600);
        const fs::path target = c.on_directory ? state_dir() : record_path();
        if (c.mode) {
            ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        }
        if (c.to_nobody && ::chown(target.c_str(), kNobody, kNobody) != 0) {
            std::printf("  skipped (%s): chown needs root\n", c.what);
            continue;
        }
        const auto before = record();

        PortRecord record_object = PortRecord::open();
        EXPECT_FALSE(record_object.held());
        EXPECT_EQ(record_object.problem(), c.problem);
        com3.clear_log();
        const int32_t h = ic_init(0, 115200);
        ASSERT_GT(h, 0);
        EXPECT_EQ(com3.log().size(), 1u);  // found by the scan, not through the record
        const auto lines = report_lines(discovery_report());
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], "port record " + record_path().string() + ": not used: " + c.text);
        ic_exit(h);
        EXPECT_EQ(record(), before);
    }
}
