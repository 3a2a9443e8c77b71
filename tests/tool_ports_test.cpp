// How the zkic tool says why it has no reader: a port it cannot open names the device and the
// cause the operating system gave, with what to do about it; a discovery that finds nothing leads
// with the most telling thing it met, lists the missing ports on one line, and its JSON error
// says what the status means here; and --baud B without --port still finds a reader that was
// switched to B. Each case runs the built tool against emulated readers.
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_check.h"
#include "link/serial.h"
#include "remote_server.h"
#include "tests/emu_fixture.h"
#include "tool_runner.h"
#include "zkic.h"

namespace {

using zkic::testing::joined;

using zkic::testing::run_tool;
using zkic::testing::ToolIo;
using zkic::testing::ToolRun;
using Kind = zkic::emu::Fault::Kind;

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// Gives up root in the child that runs the tool: it then runs as nobody, outside every group.
bool become_nobody() {
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

class ToolPortsTest : public EmulatorTest {
  protected:
    void TearDown() override {
        for (int32_t h : held_)
            ic_exit(h);
        EmulatorTest::TearDown();
    }
    // Holds port index `index` open in this process, as another program would.
    void hold(int32_t index) {
        const int32_t h = zkic::link::open_port(static_cast<int16_t>(index), 115200);
        ASSERT_GT(h, 0);
        held_.push_back(h);
    }
    std::string com(int n) const { return (port_dir() / ("COM" + std::to_string(n))).string(); }

  private:
    std::vector<int32_t> held_;
};

// --- a port that cannot be opened ---------------------------------------------------------------

TEST_F(ToolPortsTest, APortThatCannotBeOpenedNamesItsDeviceAndTheCause) {
    const uint16_t refused = zkic::testing::free_loopback_port();
    ASSERT_NE(refused, 0);
    const std::string plain = (port_dir() / "plain").string();
    zkic::testing::write_file(plain, "not a directory\n");
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> says;
        bool as_nobody = false;
    };
    const Case cases[] = {
        {"missing device",
         [] {},
         {"status", "--port", "4"},
         1,
         {"zkic: opening COM4 (" + com(4) + ") failed: no such device, IC_ERR_PORT (-136)",
          "is the reader plugged in?"}},
        {"a path through a regular file",
         [] {},
         {"status", "--device", plain + "/COM1"},
         1,
         {"zkic: opening " + plain +
          "/COM1 failed: cannot open: Not a directory, IC_ERR_PORT "
          "(-136)"}},
        {"not a terminal",
         [] {},
         {"status", "--device", "/dev/null"},
         1,
         {"zkic: opening /dev/null failed: not a serial port, IC_ERR_PORT (-136)",
          "name the reader's serial device"}},
        {"held by another program",
         [&] {
             add_reader(3);
             hold(2);
         },
         {"status", "--port", "3"},
         1,
         {"zkic: opening COM3 (" + com(3) +
              ") failed: busy: held by another program, IC_ERR_PORT_BUSY (-149)",
          "'fuser -v " + com(3) + "' shows which"}},
        {"remote port refused",
         [&] {
             zkic::testing::write_file(com(6), "tcp://127.0.0.1:" + std::to_string(refused) + "\n");
         },
         {"status", "--port", "6"},
         1,
         {"zkic: opening COM6 (" + com(6) + ") failed: connection refused by 127.0.0.1:" +
              std::to_string(refused) + ", IC_ERR_PORT (-136)",
          "ser2net"}},
        {"permission denied",
         [&] { add_reader(1); },
         {"status", "--port", "1"},
         1,
         {"zkic: opening COM1 (" + com(1) + ") failed: permission denied, IC_ERR_PORT (-136)",
          "dialout"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.as_nobody && ::geteuid() != 0) {
            ADD_FAILURE() << "needs root to become another user; not run";
            continue;
        }
        c.setup();
        ToolIo io;
        if (c.as_nobody) io.before_exec = become_nobody;
        const ToolRun r = run_tool(c.args, io);
        EXPECT_EQ(r.status, c.status) << joined(c.args) << ": " << r.err;
        for (const std::string& s : c.says)
            EXPECT_NE(r.err.find(s), std::string::npos) << "wants: " << s << "\ngot: " << r.err;
        EXPECT_EQ(r.err.find("does the port exist"), std::string::npos) << r.err;
    }
}

TEST_F(ToolPortsTest, TheJsonErrorOfAPortThatCannotBeOpenedNamesItsDevice) {
    const ToolRun r = run_tool({"--json", "status", "--port", "5"});
    EXPECT_EQ(r.status, 1) << r.err;
    auto object = zkic::testing::json_line(r.out);
    ASSERT_TRUE(object) << r.out;
    EXPECT_EQ((*object)["status"].number, IC_ERR_PORT);
    EXPECT_EQ((*object)["error"].text,
              "opening COM5 (" + com(5) + ") failed: no such device, IC_ERR_PORT (-136)");
    EXPECT_NE((*object)["hint"].text.find("plugged in"), std::string::npos) << r.out;
}

// --- discovery that finds nothing ---------------------------------------------------------------

// What each case puts on the ports, and the headline it leads to (after "zkic: opening the
// reader failed: no reader found: "; DIR stands for the port directory).
class DiscoveryHeadline;
struct Headline {
    const char* name;
    void (*setup)(DiscoveryHeadline&);
    const char* says;
};
void PrintTo(const Headline& h, std::ostream* os) {
    *os << h.name;
}

class DiscoveryHeadline : public ToolPortsTest, public ::testing::WithParamInterface<Headline> {
  public:
    void busy_com3() {
        add_reader(3);
        hold(2);
    }
    void com4_garbles() { add_reader(4).set_fault({Kind::FlipBcc, 0, -1}); }
    void com5_answers_0x01() { add_reader(5).set_fault({Kind::ForceStatus, 0x01, -1}); }
};

std::string with_dir(std::string text, const std::string& dir) {
    for (size_t at = text.find("DIR"); at != std::string::npos; at = text.find("DIR", at))
        text.replace(at, 3, dir);
    return text;
}

TEST_P(DiscoveryHeadline, LeadsWithTheMostTellingThingDiscoveryMet) {
    GetParam().setup(*this);
    const ToolRun r = run_tool({"status"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(first_line(r.err), "zkic: opening the reader failed: no reader found: " +
                                     with_dir(GetParam().says, port_dir().string()))
        << r.err;
    // The ports without a device share one line of the listing.
    EXPECT_EQ(occurrences(r.err, "no such device"), 1u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Searches, DiscoveryHeadline,
    ::testing::Values(
        Headline{"NoDeviceAnywhere", [](DiscoveryHeadline&) {},
                 "none of the 30 ports has a device \xE2\x80\x94 is the reader plugged in?"},
        Headline{"ABusyPort", [](DiscoveryHeadline& t) { t.busy_com3(); },
                 "COM3 (DIR/COM3) is held by another program \xE2\x80\x94 close it ('fuser -v "
                 "DIR/COM3' shows which)"},
        Headline{"ABadCheckByte", [](DiscoveryHeadline& t) { t.com4_garbles(); },
                 "a device on COM4 (DIR/COM4) gave no valid answer: the reply's check byte (BCC) "
                 "is wrong \xE2\x80\x94 the line garbles bytes: check the cable, or try a lower "
                 "rate with --baud"},
        Headline{"AStatusNoReaderGives", [](DiscoveryHeadline& t) { t.com5_answers_0x01(); },
                 "a device on COM5 (DIR/COM5) answered with status 0x01, which is no reader's "
                 "answer \xE2\x80\x94 is another kind of device on that port?"},
        Headline{"BusyBeatsABadCheckByte",
                 [](DiscoveryHeadline& t) {
                     t.com4_garbles();
                     t.busy_com3();
                 },
                 "COM3 (DIR/COM3) is held by another program \xE2\x80\x94 close it ('fuser -v "
                 "DIR/COM3' shows which)"}),
    [](const ::testing::TestParamInfo<Headline>& info) { return std::string(info.param.name); });

TEST_F(ToolPortsTest, DiscoveryListsThePortsWithoutADeviceOnOneLine) {
    add_reader(4).set_fault({Kind::ForceStatus, 0x01, -1});
    const ToolRun r = run_tool({"status"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("\n  COM3, COM5 to COM30, COM1, COM2: no such device\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\n  COM4 (" + com(4) + ") at 115200: answered with status 0x01"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\n  ic_init(port 0, baud 115200)\n"), std::string::npos) << r.err;
}

// The status shared by "no reader answered" and "a character is not a hexadecimal digit" is said
// in the meaning that fits: no JSON error of a reader command speaks of hexadecimal digits.
TEST_F(ToolPortsTest, TheJsonErrorOfAFailedSearchSaysWhatTheStatusMeansHere) {
    add_reader(1).set_fault({Kind::ForceStatus, 0x01, -1});
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"--json", "info", "--baud", "9600"},
         "opening the reader failed: no reader found: a device on COM1 (" + com(1) +
             ") answered with status 0x01, which is no reader's answer"},
        {{"--json", "baud", "--port", "1", "--baud", "115200"},
         "finding the reader's rate failed: IC_ERR_NO_READER (-141): no reader answered"},
    };
    for (const Case& c : cases) {
        const ToolRun r = run_tool(c.args);
        EXPECT_EQ(r.status, 1) << joined(c.args) << ": " << r.err;
        auto object = zkic::testing::json_line(r.out);
        ASSERT_TRUE(object) << r.out;
        EXPECT_EQ((*object)["status"].number, IC_ERR_NO_READER);
        EXPECT_EQ((*object)["status_name"].text, "IC_ERR_NO_READER");
        EXPECT_EQ((*object)["error"].text, c.error) << r.out;
        EXPECT_EQ(r.out.find("hexadecimal"), std::string::npos) << r.out;
    }
}

// Without ZKIC_PORT_DIR the library looks at the Linux devices; the child that runs the tool
// gets a /dev of its own, empty, so that no real serial port is touched.
TEST_F(ToolPortsTest, WithoutAPortDirectoryDiscoverySaysThatEmulatedReadersNeedOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
    ToolIo io;
    io.before_exec = [] {
        ::unsetenv("ZKIC_PORT_DIR");
        return ::unshare(CLONE_NEWNS) == 0 &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("none", "/dev", "tmpfs", 0, nullptr) == 0;
    };
    const ToolRun r = run_tool({"status"}, io);
    if (r.status == zkic::testing::kChildSetupFailed)
        GTEST_SKIP() << "no mount namespace can be made here";
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(first_line(r.err).find("none of the 30 ports has a device"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("an emulated reader (zkic-emu) is found only with ZKIC_PORT_DIR set to "
                         "its --dir"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("/dev/ttyUSB0"), std::string::npos) << r.err;
    // With ZKIC_PORT_DIR set, the note is not given.
    const ToolRun emulated = run_tool({"status"});
    EXPECT_EQ(emulated.err.find("ZKIC_PORT_DIR"), std::string::npos) << emulated.err;
}

// --- --baud B without --port ----------------------------------------------------------------

// Discovery asks COM1 at B and every port at 115200; the tool then asks the other ports at B.
// Each run meets the reader silent at 115200 and so waits out the 2 s first-byte limit in real
// time (the tool is a program of its own, outside the test clock): one run a test, side by side.
TEST_F(ToolPortsTest, BaudWithoutPortFindsAReaderSwitchedToThatRate) {
    add_reader(5, {.baud = 9600});
    const ToolRun r = run_tool({"status", "--baud", "9600"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "no card\n");
    EXPECT_NE(r.err.find("found the reader on COM5 at 9600 baud"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--port 5 --baud 9600"), std::string::npos) << r.err;
}

TEST_F(ToolPortsTest, BaudWithoutPortAndQuietKeepsTheNoteToItself) {
    add_reader(5, {.baud = 9600});
    const ToolRun r = run_tool({"--quiet", "status", "--baud", "9600"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "no card\n");
    EXPECT_EQ(r.err, "");
}

// At the default rate the reader stays silent, and the tool says where and what to try.
TEST_F(ToolPortsTest, AReaderSwitchedToAnotherRateIsNamedWithWhatToTry) {
    add_reader(5, {.baud = 9600});
    const ToolRun r = run_tool({"status"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(first_line(r.err),
              "zkic: opening the reader failed: no reader found: a device on COM5 (" + com(5) +
                  ") opened but did not answer \xE2\x80\x94 is the reader powered, and at "
                  "115200 baud? name its rate with --baud B, or try 'zkic list --all-rates'")
        << r.err;
}

TEST_F(ToolPortsTest, BaudWithoutPortSaysWhichPortsItAskedAtThatRate) {
    const ToolRun r = run_tool({"status", "--baud", "9600"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("\n  then every other port at 9600 (the tool's own search): no reader "
                         "answered\n"),
              std::string::npos)
        << r.err;
}

}  // namespace
