// The discovery report (zkic_discovery_report): what the calling thread's last discovery met on
// each port and what it concluded, so that "no port could be opened" and "a reader answered
// status 0x01" no longer look alike although both return -1.
#include <gtest/gtest.h>

#include <grp.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "discovery_fixture.h"
#include "remote_server.h"
#include "zkic.h"

namespace emu = zkic::emu;
using Kind = emu::Fault::Kind;

namespace {

// "COM3 (<dir>/COM3) at 115200: " for a port of the fixture's directory.
std::string port_line(const std::filesystem::path& dir, int com, int rate = 115200) {
    // The directory is written out whole, so the result matches a report line only while the path
    // is short enough not to be cut. The trailing ": " lets a test append the port's verdict
    // directly.
    const std::string name = "COM" + std::to_string(com);
    return name + " (" + (dir / name).string() + ") at " + std::to_string(rate) + ": ";
}

}  // namespace

TEST_F(DiscoveryTest, ReportWhenTheOnlyPortIsBusy) {
    add_reader(3);
    // Port arguments count from 0, so index 2 is COM3. The handle has to stay open during the
    // search, or COM3 would answer and be found.
    const int32_t holder = keep(zkic_open_port(2, 115200));  // another open handle holds COM3
    ASSERT_GT(holder, 0);
    EXPECT_EQ(ic_init(0, 115200), -1);  // the documented result stays
    const auto lines = report_lines(discovery_report());
    // COM3 to COM30, COM1 at the caller's rate, then COM1 and COM2.
    ASSERT_EQ(lines.size(), 2u + 31u + 1u);
    EXPECT_EQ(lines[0], "ic_init(port 0, baud 115200)");
    EXPECT_EQ(lines[1], "port record " + record_path().string() + ": no earlier data");
    EXPECT_EQ(lines[2], port_line(port_dir(), 3) + "busy: held by another program");
    // Line i names COM(i+1) from lines[2] to lines[29], which is COM30. The extra COM1 try is
    // lines[30], and the closing pair COM1 and COM2 is lines[31] and lines[32].
    EXPECT_EQ(lines[3], port_line(port_dir(), 4) + "no such device");
    EXPECT_EQ(lines[30], port_line(port_dir(), 1) + "no such device");
    EXPECT_EQ(lines[32], port_line(port_dir(), 2) + "no such device");
    // The counts are of tries, not of distinct ports: COM1 was tried twice and counts twice among
    // the missing, so 1 + 30 gives the 31 port lines.
    EXPECT_EQ(lines[33], "no port could be opened (1 busy, 30 missing); returns -1");
}

TEST_F(DiscoveryTest, ReportWhenThereIsNoPortAtAll) {
    // This call takes no rate from the caller, so the additional COM1 try of ic_init does not
    // occur: 30 port lines at indexes 2 to 31, then the conclusion at 32.
    EXPECT_EQ(usb_ic_init(), -1);
    const auto lines = report_lines(discovery_report());
    ASSERT_EQ(lines.size(), 2u + 30u + 1u);
    EXPECT_EQ(lines[0], "usb_ic_init()");
    for (size_t i = 2; i < 32; ++i)
        EXPECT_NE(lines[i].find(": no such device"), std::string::npos) << lines[i];
    EXPECT_EQ(lines.back(), "no port could be opened (30 missing); returns -1");
}

TEST_F(DiscoveryTest, ReportOfAReaderThatAnswers) {
    add_reader(4);
    const int32_t h = keep(ic_init(0, 115200));
    ASSERT_GT(h, 0);
    const auto lines = report_lines(discovery_report());
    // The search ends at the first reader that answers: title, record, COM3, COM4 and conclusion,
    // with nothing tried after COM4.
    ASSERT_EQ(lines.size(), 5u);
    // The record line tells both what was read before the search and what was stored after it,
    // although it stands ahead of the ports. It gives the stored value as an index, so port 3 is
    // COM4.
    EXPECT_EQ(lines[1],
              "port record " + record_path().string() + ": no earlier data; port 3 written");
    EXPECT_EQ(lines[2], port_line(port_dir(), 3) + "no such device");
    EXPECT_EQ(lines[3], port_line(port_dir(), 4) + "reader answered");
    EXPECT_EQ(lines[4], "reader found on COM4 at 115200; returns handle " + std::to_string(h));
    // COM4 has to be let go first, since an open handle would make the next discovery find it
    // busy.
    ic_exit(h);

    // The next call goes by the record.
    const int32_t again = keep(ic_init(0, 115200));
    ASSERT_GT(again, 0);
    const auto next = report_lines(discovery_report());
    // One line fewer than before: the recorded COM4 is tried first and answers, so the missing
    // COM3 is never reached.
    ASSERT_EQ(next.size(), 4u);
    EXPECT_EQ(next[1],
              "port record " + record_path().string() + ": earlier port COM4; port 3 written");
    EXPECT_EQ(next[2], port_line(port_dir(), 4) + "reader answered");
}

TEST_F(DiscoveryTest, ReportTellsAnswersFromSilenceAndFromBusyPorts) {
    // COM3 held, COM4 silent, COM5 answers status 0x01: ic_init returns -1 as when no port could
    // be opened, and only the report tells the two apart.
    add_reader(3);
    auto& com4 = add_reader(4);
    com4.set_fault({Kind::NoReply, 0, -1});
    auto& com5 = add_reader(5);
    com5.set_fault({Kind::ForceStatus, 0x01, -1});
    ASSERT_GT(keep(zkic_open_port(2, 115200)), 0);
    EXPECT_EQ(ic_init(0, 115200), -1);
    const auto lines = report_lines(discovery_report());
    // Neither the silent COM4 nor the wrong status from COM5 ends the search. All 31 tries are
    // made, as when no port opens at all.
    ASSERT_EQ(lines.size(), 34u);
    EXPECT_EQ(lines[2], port_line(port_dir(), 3) + "busy: held by another program");
    EXPECT_EQ(lines[3], port_line(port_dir(), 4) + "opened, no answer (IC_ERR_TIMEOUT)");
    EXPECT_EQ(lines[4],
              port_line(port_dir(), 5) + "answered with status 0x01, which is no reader's answer");
    // The 28 missing are COM6 to COM30 (25), COM1 twice and COM2. With the three ports set up
    // above that makes 31. Because two ports did open, the conclusion reads "no reader found"
    // instead of "no port could be opened".
    EXPECT_EQ(lines.back(),
              "no reader found (1 answered with another status, 1 answered nothing, 1 busy, 28 "
              "missing); returns -1 (reader status 0x01)");
}

TEST_F(DiscoveryTest, ReportOfTheRateSearchAndOfARefusedReaderId) {
    add_reader(2, {.baud = 9600});
    EXPECT_EQ(chk_baud(65537), 9600);  // port argument 65537 is index 1
    auto lines = report_lines(discovery_report());
    // The rate search has no record line, and a reader that answers at 9600 leaves a single port
    // line, so the conclusion follows at index 2.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "chk_baud(port 1)");
    EXPECT_EQ(lines[1], port_line(port_dir(), 2, 9600) + "reader answered");
    EXPECT_EQ(lines[2], "reader on COM2 answers at 9600; returns 9600");

    // 0x30 is the first value above the accepted range. The refusal still starts a report of its
    // own, which replaces the one of chk_baud, so no COM2 line may be left over.
    EXPECT_EQ(usb_select_reader(0x30), IC_ERR_PORT);
    lines = report_lines(discovery_report());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              "reader id 0x30 is outside 0x11 to 0x2F: no port tried; returns -136 (IC_ERR_PORT)");
}

TEST_F(DiscoveryTest, ReportCutToTheCallersBuffer) {
    EXPECT_EQ(ic_init(0, 115200), -1);
    const std::string full = discovery_report();
    const int32_t needed = static_cast<int32_t>(full.size());
    // The report must be longer than the small sizes below, or the case of 17 bytes would not cut
    // anything.
    ASSERT_GT(needed, 100);

    // A buffer of `size` bytes holds at most size - 1 characters, as the NUL takes one. A size
    // equal to the report's length therefore loses the last character, and one byte more holds it
    // whole.
    struct Case {
        int32_t size;
        size_t kept;  // characters before the NUL
    };
    for (Case c : {Case{1, 0}, Case{2, 1}, Case{17, 16}, Case{needed, full.size() - 1},
                   Case{needed + 1, full.size()}, Case{needed + 50, full.size()}}) {
        SCOPED_TRACE(c.size);
        // The 8 spare bytes keep their '#' unless the call writes beyond the size it was given.
        // With size 17, the NUL belongs at index 16 and index 17 must still be '#'.
        std::string buf(static_cast<size_t>(c.size) + 8, '#');
        // The result is the full length without the NUL, however little fitted, so a caller can
        // size a second buffer as result + 1.
        EXPECT_EQ(zkic_discovery_report(buf.data(), c.size), needed);
        EXPECT_EQ(buf.substr(0, c.kept), full.substr(0, c.kept));
        EXPECT_EQ(buf[c.kept], '\0');
        EXPECT_EQ(buf[static_cast<size_t>(c.size)], '#');  // nothing past `size`
    }
    // Nothing written at all for a size of 0 or less, or without a buffer.
    for (int32_t size : {0, -1, -100000}) {
        char sentinel[4] = {'#', '#', '#', '#'};
        EXPECT_EQ(zkic_discovery_report(sentinel, size), needed);
        EXPECT_EQ(sentinel[0], '#');
    }
    // A null buffer with a positive size is a pure length query.
    EXPECT_EQ(zkic_discovery_report(nullptr, 100), needed);
}

TEST_F(DiscoveryTest, ReportBelongsToTheCallingThread) {
    add_reader(3);
    const int32_t h = keep(ic_init(0, 115200));
    ASSERT_GT(h, 0);
    const std::string mine = discovery_report();
    std::string other = "unset";
    int32_t other_length = -1;
    std::thread([&] {
        // Filled beforehand so that the empty string checked below proves the call wrote a NUL:
        // even an empty report of length 0 terminates the buffer.
        char buf[8] = "xxxxxxx";
        other_length = zkic_discovery_report(buf, sizeof buf);  // this thread ran no discovery
        other = buf;
    }).join();
    EXPECT_EQ(other_length, 0);
    EXPECT_EQ(other, "");
    // Asking from the other thread has not disturbed this thread's report.
    EXPECT_EQ(discovery_report(), mine);
}

TEST_F(DiscoveryTest, ReportKeepsTheEndOfALongDevicePath) {
    // The two directory names, their slashes and "/COM3" make 71 characters, so the path exceeds
    // the 60 that are shown however short the port directory itself is.
    const std::filesystem::path long_dir =
        port_dir() / "a-directory-with-a-name-long-enough" / "to-need-cutting-in-the-report";
    std::filesystem::create_directories(long_dir);
    ::setenv("ZKIC_PORT_DIR", long_dir.c_str(), 1);
    EXPECT_EQ(chk_baud(2), IC_ERR_PORT);
    const auto lines = report_lines(discovery_report());
    ASSERT_EQ(lines.size(), 3u);
    const std::string full_path = (long_dir / "COM3").string();
    // The end is kept because it names the port: "..." and the last 60 characters, 63 in all.
    const std::string shown = "..." + full_path.substr(full_path.size() - 60);
    EXPECT_EQ(lines[1], "COM3 (" + shown + ") at 9600: no such device");
    EXPECT_EQ(lines[2], "no port could be opened (1 missing); returns -136 (IC_ERR_PORT)");
}

TEST_F(DiscoveryTest, ReportOfPortsTheCallerMayNotOpen) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    add_reader(3);
    // A child that gives up root finds the port directory closed to it.
    Pipe out;
    // Giving up root cannot be undone, so it happens in a child. The report belongs to the thread
    // that ran the discovery, hence the child must fetch it itself and send it through the pipe.
    const pid_t child = spawn([&] {
        // The user id goes last: once it is changed, the process may no longer change its groups.
        // Without setgroups the child would keep root's supplementary groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 1;
        const int32_t h = ic_init(0, 115200);
        const int cause = zkic_last_os_error();  // the last port tried
        const std::string text = discovery_report();
        out.write_all(text);
        // Separate exit codes tell which step failed: 1 for giving up root, 2 for the result of
        // ic_init, 3 for the cause.
        return h != -1 ? 2 : cause != EACCES ? 3 : 0;
    });
    // The parent's own write end would keep the pipe open, and read_all would never see its end.
    out.close_write();
    // Read before waiting for the child, which could otherwise block on a full pipe and never
    // exit.
    const std::string text = out.read_all();
    EXPECT_EQ(wait_exit(child), 0);
    const auto lines = report_lines(text);
    ASSERT_EQ(lines.size(), 34u) << text;
    EXPECT_NE(lines[1].find(": not used: its directory could not be made or opened (Permission "
                            "denied)"),
              std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[2], port_line(port_dir(), 3) + "permission denied");
    // In a directory that may not be searched, an existing port cannot be told from a missing one,
    // so all 31 tries count as denied, not only COM3.
    EXPECT_EQ(lines.back(), "no port could be opened (31 permission denied); returns -1");
}

TEST_F(ParallelDiscoveryTest, ReportOfTheParallelReader) {
    lpt_.set_byte_mode(false);
    // The low 16 bits are 0x0378, or 888, which is above 100 and so a parallel address. The 0
    // returned here means a reader answering in nibble mode, not a failure.
    EXPECT_EQ(chk_baud(0x10378), 0);
    auto lines = report_lines(discovery_report());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "chk_baud(port 888)",
                         "LPT 0x0378 nibble mode: reader answered",
                         "parallel reader at 0x0378 answers in nibble mode; returns 0",
                     }));
    lpt_.set_byte_mode(true);
    // The same argument is shown in hexadecimal by this call and in decimal by chk_baud.
    EXPECT_EQ(Init_45(0x10378), ICDEV_LPT_BYTE);
    lines = report_lines(discovery_report());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Init_45(port 0x0378)",
                         "LPT 0x0378 byte mode request: reader answered",
                         "parallel reader at 0x0378 answers in byte mode; returns handle 8888",
                     }));
}

// zkic_open_port and zkic_open report their one port like a discovery call, and
// zkic_last_os_error keeps the errno of the system call that failed.
TEST_F(DiscoveryTest, DirectOpensReportTheirPortAndTheSystemsCause) {
    add_reader(3);
    // A regular file used as a directory component makes the open fail with ENOTDIR instead of
    // ENOENT.
    const std::string plain = (port_dir() / "plain").string();
    zkic::testing::write_file(plain, "a regular file\n");
    const std::string through_file = plain + "/COM1";
    const uint16_t refused = zkic::testing::free_loopback_port();
    ASSERT_NE(refused, 0);
    // COM6 is a text file holding a tcp address, so opening index 5 connects there. Nothing
    // listens on the chosen loopback port, which makes the system refuse the connection.
    zkic::testing::write_file(port_dir() / "COM6",
                              "tcp://127.0.0.1:" + std::to_string(refused) + "\n");
    // The opens are stored as functions and run one by one in the loop below, so each cause and
    // report is checked before the next case replaces it.
    struct Case {
        const char* name;
        std::function<int32_t()> open;
        int32_t result;
        int error;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"missing device",
         [] { return zkic_open_port(3, 115200); },
         IC_ERR_PORT,
         ENOENT,
         {"zkic_open_port(port 3, baud 115200)", port_line(port_dir(), 4) + "no such device",
          "no port could be opened (1 missing); returns -136 (IC_ERR_PORT)"}},
        {"busy",
         [this] {
             // A second handle within the same process meets the same refusal as one from another
             // program, and the report words it the same. The different rate of the second open
             // makes no difference.
             keep(zkic_open_port(2, 115200));  // held by this process
             return zkic_open_port(2, 9600);
         },
         IC_ERR_PORT_BUSY,
         EWOULDBLOCK,
         {"zkic_open_port(port 2, baud 9600)",
          port_line(port_dir(), 3, 9600) + "busy: held by another program",
          "no port could be opened (1 busy); returns -149 (IC_ERR_PORT_BUSY)"}},
        {"a path through a regular file",
         [&] { return zkic_open(through_file.c_str(), 9600); },
         IC_ERR_PORT,
         ENOTDIR,
         {"zkic_open(" + through_file + ", baud 9600)",
          through_file + " at 9600: cannot open: Not a directory",
          "no port could be opened (1 failed otherwise); returns -136 (IC_ERR_PORT)"}},
        {"not a terminal",
         [] { return zkic_open("/dev/null", 115200); },
         IC_ERR_PORT,
         ENOTTY,
         {"zkic_open(/dev/null, baud 115200)", "/dev/null at 115200: not a serial port",
          "no port could be opened (1 failed otherwise); returns -136 (IC_ERR_PORT)"}},
        {"remote port refused",
         [] { return zkic_open_port(5, 115200); },
         IC_ERR_PORT,
         ECONNREFUSED,
         {"zkic_open_port(port 5, baud 115200)",
          port_line(port_dir(), 6) + "connection refused by 127.0.0.1:" + std::to_string(refused),
          "no port could be opened (1 failed otherwise); returns -136 (IC_ERR_PORT)"}},
        {"no path",
         [] { return zkic_open(nullptr, 115200); },
         IC_ERR_PORT,
         0,
         {"zkic_open(no path, baud 115200)", "no port tried; returns -136 (IC_ERR_PORT)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.open(), c.result);
        // The cause was taken at the failing call: what the caller does next does not change it.
        errno = 0;
        // Closing -1 sets errno to EBADF, so the check below would fail if the cause were read
        // from errno at the time of asking.
        EXPECT_EQ(::close(-1), -1);
        // The last case expects 0 although the one before it left ECONNREFUSED: a call refused
        // before any system call clears the older cause.
        EXPECT_EQ(zkic_last_os_error(), c.error);
        EXPECT_EQ(report_lines(discovery_report()), c.lines);
    }
}

TEST_F(DiscoveryTest, ASuccessfulOpenClearsTheCauseOfTheThread) {
    add_reader(3);
    EXPECT_EQ(zkic_open_port(3, 115200), IC_ERR_PORT);
    EXPECT_EQ(zkic_last_os_error(), ENOENT);
    int other_thread = -1;
    // Joined before the value is read. The failure above belongs to the main thread, so a thread
    // that opened nothing sees 0.
    std::thread([&] { other_thread = zkic_last_os_error(); }).join();
    EXPECT_EQ(other_thread, 0);  // per thread
    const int32_t h = keep(zkic_open_port(2, 115200));
    ASSERT_GT(h, 0);
    EXPECT_EQ(zkic_last_os_error(), 0);
    // A direct open reports "opened", not "reader answered", and concludes with the handle alone.
    EXPECT_EQ(report_lines(discovery_report()),
              (std::vector<std::string>{"zkic_open_port(port 2, baud 115200)",
                                        port_line(port_dir(), 3) + "opened",
                                        "port opened; returns handle " + std::to_string(h)}));
    // A search leaves the cause on the last port it tried (COM2: no such device).
    ic_exit(h);
    ::setenv("ZKIC_PORT_DIR", (port_dir() / "empty").c_str(), 1);
    // The directory named above was never created, so COM3 is missing as well and the search fails
    // on each port.
    EXPECT_EQ(ic_init(0, 115200), -1);
    EXPECT_EQ(zkic_last_os_error(), ENOENT);
}
