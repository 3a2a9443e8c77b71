// zkic-emu as a program: start-up lines, serving, control commands, images, stopping.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "cpu_fixture.h"
#include "emu/cards/registry.h"
#include "emu_fixture.h"
#include "emu_process.h"
#include "tests/test_clock.h"
#include "tool_runner.h"
#include "zkic.h"

using emu_raw = zkic::emu::testing::RawPort;
using std::chrono::milliseconds;
using zkic::emu::testing::reader_request;
using zkic::testing::ControlClient;
using zkic::testing::EmuProcess;

namespace {

class EmuToolTest : public EmulatorTest {};

}  // namespace

TEST_F(EmuToolTest, ServesPortsTakesCommandsAndSavesOnSignal) {
    auto image = port_dir() / "reader.img";
    EmuProcess emu({"--dir", port_dir().string(), "--port", "2:9600", "--reader-image",
                    image.string(), "--port", "1", "--reader-version", "TOOL TEST"});
    EXPECT_EQ(emu.line(), "COM2 " + (port_dir() / "COM2").string() + " 9600 baud");
    EXPECT_EQ(emu.line(), "COM1 " + (port_dir() / "COM1").string() + " 115200 baud");
    ASSERT_EQ(emu.line(), "ready");

    {
        emu_raw com2(port_dir() / "COM2", B9600);
        EXPECT_EQ(com2.exchange(reader_request(0xB6, 0x0010, {0xAB})).at(1), 0x00);
        emu_raw com1(port_dir() / "COM1", B115200);
        auto version = com1.exchange(reader_request(0xB0, 0, {0, 18}));
        EXPECT_EQ(std::string(version.begin() + 4, version.end() - 1), "TOOL TEST");
    }
    EXPECT_EQ(emu.command("--com 2 status"),
              "ok COM2 9600 baud card=none powered=no frames=1 plugged=yes");
    // With two ports a command names its port.
    EXPECT_EQ(emu.command("insert sle4442"),
              "error: several ports (COM1 COM2): say which with --com N");
    EXPECT_EQ(emu.command("--com 1 insert no-such-card").rfind("error: unknown card kind", 0), 0u);
    EXPECT_EQ(emu.command("--com 7 status").rfind("error:", 0), 0u);
    EXPECT_EQ(emu.command("frobnicate").rfind("error:", 0), 0u);

    // End of input does not stop it.
    emu.close_input();
    {
        emu_raw com1(port_dir() / "COM1", B115200);
        EXPECT_EQ(com1.exchange(reader_request(0xB9, 0)).size(), 6u);
    }
    EXPECT_EQ(emu.stop(SIGTERM), 0);
    EXPECT_FALSE(std::filesystem::exists(port_dir() / "COM1"));
    EXPECT_FALSE(std::filesystem::exists(port_dir() / "COM2"));
    auto saved = zkic::emu::read_image_file(image, 1024);
    ASSERT_EQ(saved.size(), 416u);
    EXPECT_EQ(saved[0x10], 0xAB);
}

// The help fits 100 columns, the list of card kinds included, and names the SAM option.
TEST_F(EmuToolTest, HelpLinesFitOneHundredColumns) {
    EmuProcess emu({"--help"});
    EXPECT_EQ(emu.stop(0), 0);
    std::string help = emu.rest_of_output();
    EXPECT_NE(help.find("--sam SLOT:KIND[:IMAGE]"), std::string::npos);
    EXPECT_NE(help.find("card kinds: "), std::string::npos);
    // The kinds come from the registry and not from a list in the test, so a newly registered card
    // has to appear in the help and still fit the width.
    for (const std::string& kind : zkic::emu::card_kinds())
        EXPECT_NE(help.find(" " + kind), std::string::npos) << kind;
    std::istringstream lines(help);
    for (std::string text; std::getline(lines, text);)
        EXPECT_LE(text.size(), 100u) << text;
}

TEST_F(EmuToolTest, DefaultPortAndQuit) {
    EmuProcess emu({});
    std::string first = emu.line();
    ASSERT_EQ(first.rfind("COM1 ", 0), 0u);
    // The suffix " 115200 baud" is 12 characters long: a space, six digits, a space and four
    // letters.
    EXPECT_EQ(first.substr(first.size() - 12), " 115200 baud");
    // Cuts the path out of "COM1 PATH 115200 baud". The prefix takes 5 characters and the suffix
    // 12, so the path has size - 17 characters. Changing the wording of the start-up line means
    // changing these numbers.
    std::string link = first.substr(5, first.size() - 17);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    ASSERT_EQ(emu.line(), "ready");
    emu.command("quit");
    EXPECT_EQ(emu.stop(0), 0);
    // Without --dir the link sits in a directory of the emulator's own choosing, and that
    // directory has to be gone after "quit" as well.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(link).parent_path()));
}

TEST_F(EmuToolTest, RejectsBadOptions) {
    auto fifo = port_dir() / "fifo.img";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        std::string message;  // part of what it says on standard error
    };
    const Case cases[] = {
        {{"--port", "1:14400"}, "unsupported baud rate: 1:14400"},
        {{"--port", "0"}, "port number out of range (1..255): 0"},
        {{"--port", "1", "--port", "1"}, "port given twice: 1"},
        {{"--reader-version", std::string(19, 'v')}, "version text longer than 18 bytes"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"--card"}, "--card needs a value"},
        {{"--dir", "a"}, "--dir given twice"},
        // Numbers are parsed whole, with their range: never cut to 32 bits, no sign, no tail.
        {{"--port", "4294967299"}, "port number out of range (1..255): 4294967299"},
        {{"--port", "3:4295082496"}, "unsupported baud rate: 3:4295082496"},
        {{"--port", "-3"}, "port number out of range"},
        {{"--port", "+3"}, "port number out of range"},
        {{"--port", "3x"}, "port number out of range"},
        {{"--port", " 3"}, "port number out of range"},
        {{"--port", ""}, "port number out of range"},
        {{"--port", "3:"}, "unsupported baud rate"},
        {{"--port", "3:-9600"}, "unsupported baud rate"},
        // Cards and images: checked before anything is created; a FIFO is never opened.
        {{"--card", "sle4442:"}, "--card: an image path is empty"},
        {{"--card", ":card.img"}, "--card: a card needs a kind"},
        {{"--card", "no-such-card"}, "--card: unknown card kind 'no-such-card'"},
        {{"--card", "sle4442:" + fifo.string()}, "is not a regular file"},
        {{"--reader-image", fifo.string()}, "is not a regular file"},
        {{"--reader-image", port_dir().string()}, "is not a regular file"},
        {{"--reader-image", ""}, "--reader-image: an image path is empty"},
        {{"--card", "sle4442", "--card", "sle4428"}, "a second --card for the first port"},
        {{"--port", "2", "--card", "sle4442", "--card", "sle4428"}, "a second --card for COM2"},
        // SAMs: a slot of 1 to 5 and a card, one per slot of a port, checked like --card.
        {{"--sam", "0:cpu"}, "--sam: a SAM needs a slot of 1 to 5 and a kind (SLOT:KIND[:IMAGE])"},
        {{"--sam", "6:cpu"}, "--sam: a SAM needs a slot of 1 to 5 and a kind"},
        {{"--sam", "4294967297:cpu"}, "--sam: a SAM needs a slot of 1 to 5 and a kind"},
        {{"--sam", "1"},
         "--sam: a SAM needs a slot of 1 to 5 and a kind (SLOT:KIND[:IMAGE]), not '1'"},
        {{"--sam", "cpu"},
         "--sam: a SAM needs a slot of 1 to 5 and a kind (SLOT:KIND[:IMAGE]), not 'cpu'"},
        {{"--sam", "1:"}, "--sam: a card needs a kind (KIND[:IMAGE])"},
        {{"--sam", "1:no-such-card"}, "--sam: unknown card kind 'no-such-card'"},
        {{"--sam", "1:cpu:"}, "--sam: an image path is empty"},
        {{"--sam", "2:cpu:" + fifo.string()}, "is not a regular file"},
        {{"--sam"}, "--sam needs a value"},
        {{"--sam", "1:cpu", "--sam", "1:cpu"}, "a second --sam for SAM slot 1 of the first port"},
        {{"--port", "2", "--sam", "5:cpu", "--sam", "5:cpu"},
         "a second --sam for SAM slot 5 of COM2"},
        {{"--sam", "3:cpu", "--port", "4", "--sam", "3:cpu"},
         "a second --sam for SAM slot 3 of COM4"},
        // The control channel.
        {{"--control", "stdin"}, "--control takes - or none, not stdin"},
        {{"--control", "-", "--control", "-"}, "--control given twice"},
        {{"--control-socket", std::string(120, 's')}, "--control-socket needs a path of 1 to"},
        {{"--control-socket", ""}, "--control-socket needs a path of 1 to"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"--dir", port_dir().string()});
        EmuProcess emu(args);
        EXPECT_EQ(emu.line(milliseconds(2000)), "") << c.message;
        EXPECT_EQ(emu.stop(0), 2) << c.message;
        std::string errors = emu.errors();
        EXPECT_NE(errors.find(c.message), std::string::npos) << c.message << " / " << errors;
    }
    EXPECT_FALSE(std::filesystem::exists(port_dir() / "COM1"));
    EXPECT_FALSE(std::filesystem::exists("a"));
}

TEST_F(EmuToolTest, CreatesAMissingPortDirectoryAndRemovesItAgain) {
    auto dir = port_dir() / "ports";
    {
        EmuProcess emu({"--dir", dir.string(), "--port", "3"});
        EXPECT_EQ(emu.line(), "COM3 " + (dir / "COM3").string() + " 115200 baud");
        ASSERT_EQ(emu.line(), "ready");
        // lstat does not follow links, so the check is about the entry itself and a link to a
        // directory would not pass.
        struct stat st {};
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask 07777 takes in the set-id and sticky bits too, so the mode has to be exactly
        // 0700: access for the owner alone.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(emu.command("quit"), "ok bye");
        EXPECT_EQ(emu.stop(0), 0);
        EXPECT_FALSE(std::filesystem::exists(dir));
    }
    {
        // A directory it did not make stays, and so does one that holds something else.
        std::filesystem::create_directory(dir);
        EmuProcess emu({"--dir", dir.string()});
        ASSERT_TRUE(emu.wait_ready());
        EXPECT_EQ(emu.stop(SIGTERM), 0);
        EXPECT_TRUE(std::filesystem::is_directory(dir));
        EXPECT_FALSE(std::filesystem::exists(dir / "COM1"));
    }
    {
        // Two levels are missing here. Only the last part of the path is created, as with "ports"
        // above, so a missing parent makes the start fail with 1.
        EmuProcess emu({"--dir", (port_dir() / "no" / "such").string()});
        EXPECT_EQ(emu.stop(0), 1);
        EXPECT_NE(emu.errors().find("cannot create the directory"), std::string::npos);
    }
    {
        std::ofstream(port_dir() / "file") << "x";
        EmuProcess emu({"--dir", (port_dir() / "file").string()});
        EXPECT_EQ(emu.stop(0), 1);
        EXPECT_NE(emu.errors().find("not a directory"), std::string::npos);
    }
}

// What an emulator that was killed leaves behind (a COM<n> link into /dev/pts whose pty is gone,
// a socket file nobody listens on) is replaced at start; anything else of that name is refused.
TEST_F(EmuToolTest, ReplacesOnlyWhatAKilledEmulatorLeft) {
    int master = -1, slave = -1;
    char live_pty[128] = {};
    ASSERT_EQ(::openpty(&master, &slave, live_pty, nullptr, nullptr), 0);
    auto socket_path = port_dir() / "control";

    // Each setup makes the file at `path` and returns a descriptor to keep open meanwhile.
    struct Case {
        const char* name;
        bool socket;  // the file is the control socket, else the COM3 link
        int (*make)(const std::filesystem::path& path, const char* live_pty);
        const char* refusal;  // nullptr: it starts
    };
    const Case cases[] = {
        {"stale pty link", false,
         [](const std::filesystem::path& path, const char*) {
             // The kernel has at most a few thousand ptys: this one does not exist.
             return ::symlink("/dev/pts/999999", path.c_str()) == 0 ? -1 : -2;
         },
         nullptr},
        {"live pty link", false,
         [](const std::filesystem::path& path, const char* live) {
             return ::symlink(live, path.c_str()) == 0 ? -1 : -2;
         },
         "which is in use"},
        {"link elsewhere", false,
         [](const std::filesystem::path& path, const char*) {
             return ::symlink((path.parent_path() / "gone").c_str(), path.c_str()) == 0 ? -1 : -2;
         },
         "not at a pseudo-terminal"},
        {"regular file", false,
         [](const std::filesystem::path& path, const char*) {
             std::ofstream(path) << "mine";
             return -1;
         },
         "exists and is not a link"},
        {"stale socket", true,
         [](const std::filesystem::path& path, const char*) {
             int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
             bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
             ::close(fd);  // nobody listens on it any more
             return bound ? -1 : -2;
         },
         nullptr},
        {"live socket", true,
         [](const std::filesystem::path& path, const char*) {
             int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
             if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                 ::listen(fd, 1) != 0)
                 return -2;
             return fd;
         },
         "is in use"},
        {"file at the socket path", true,
         [](const std::filesystem::path& path, const char*) {
             std::ofstream(path) << "mine";
             return -1;
         },
         "exists and is not a socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = c.socket ? socket_path : port_dir() / "COM3";
        int keep = c.make(path, live_pty);
        ASSERT_NE(keep, -2);
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        {
            EmuProcess emu({"--dir", port_dir().string(), "--port", "3", "--control-socket",
                            socket_path.string()});
            if (c.refusal) {
                EXPECT_EQ(emu.stop(0), 1);
                EXPECT_NE(emu.errors().find(c.refusal), std::string::npos) << emu.errors();
                struct stat after {};
                ASSERT_EQ(::lstat(path.c_str(), &after), 0);
                EXPECT_EQ(after.st_ino, before.st_ino);  // left as it was
                EXPECT_FALSE(std::filesystem::exists(port_dir() / "COM3") && c.socket);
            } else {
                ASSERT_TRUE(emu.wait_ready());
                EXPECT_EQ(std::filesystem::read_symlink(port_dir() / "COM3").parent_path(),
                          "/dev/pts");
                EXPECT_TRUE(std::filesystem::exists(port_dir() / "COM3"));
                ControlClient control(socket_path);
                EXPECT_EQ(control.command("quit"), "ok bye");
                EXPECT_EQ(emu.stop(0), 0);
            }
        }
        if (keep >= 0) ::close(keep);
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        EXPECT_FALSE(std::filesystem::exists(socket_path));
        EXPECT_FALSE(std::filesystem::is_symlink(port_dir() / "COM3"));
    }
    ::close(master);
    ::close(slave);
}

// Commands without --com go to the only port; with several ports they must name one.
TEST_F(EmuToolTest, CommandsGoToTheOnlyPortOrNameOne) {
    {
        EmuProcess emu({"--dir", port_dir().string(), "--port", "3"});
        ASSERT_TRUE(emu.wait_ready());
        EXPECT_EQ(emu.command("status"),
                  "ok COM3 115200 baud card=none powered=no frames=0 plugged=yes");
        EXPECT_EQ(emu.command("insert sle4442"), "ok inserted sle4442");
        EXPECT_EQ(emu.command("--com 1 status"), "error: no port COM1 (ports: COM3)");
        EXPECT_EQ(emu.command("quit"), "ok bye");
        EXPECT_EQ(emu.stop(0), 0);
    }
    // The first emulator had to end before this one starts, because both use COM3 in the same
    // directory. The ports are given as 3 and 1, yet the replies list COM1 first.
    EmuProcess emu({"--dir", port_dir().string(), "--port", "3", "--port", "1"});
    ASSERT_TRUE(emu.wait_ready());
    // The port number is checked before its lookup: 4294967299 is 2^32 + 3 and would reach COM3 if
    // cut to 32 bits, while 2 is well formed and fails only because there is no such port. "quit"
    // must stay last, as it ends the emulator.
    const std::pair<const char*, const char*> cases[] = {
        {"remove", "error: several ports (COM1 COM3): say which with --com N"},
        {"status", "error: several ports (COM1 COM3): say which with --com N"},
        {"ports", "ok COM1 COM3"},
        {"--com 3 status", "ok COM3 115200 baud card=none powered=no frames=0 plugged=yes"},
        {"--com 3 ports", "error: ports is for no port: drop --com"},
        {"--com 4294967299 status", "error: bad port number '4294967299'"},
        {"--com 0 status", "error: bad port number '0'"},
        {"--com -1 status", "error: bad port number '-1'"},
        {"--com 3", "error: usage: --com N COMMAND"},
        {"--com 2 status", "error: no port COM2 (ports: COM1 COM3)"},
        {"quit", "ok bye"},
    };
    for (const auto& [command, reply] : cases)
        EXPECT_EQ(emu.command(command), reply) << command;
    EXPECT_EQ(emu.stop(0), 0);
}

// Each command answers one line; blank lines and comments answer nothing.
TEST_F(EmuToolTest, ControlCommandsAnswerOneLineEach) {
    auto card_image = port_dir() / "card.img";
    auto fifo = port_dir() / "fifo.img";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EmuProcess emu({"--dir", port_dir().string()});
    ASSERT_TRUE(emu.wait_ready());
    const std::pair<std::string, std::string> cases[] = {
        {"\n# a comment\n\t\nports", "ok COM1"},
        {"swap sle4428", "error: no card in the slot to swap (use insert)"},
        {"insert sle4442:" + card_image.string(), "ok inserted sle4442"},
        {"insert sle4428", "ok inserted sle4428 (took out sle4442)"},
        {"swap sle4442:" + card_image.string(), "ok swapped sle4428 for sle4442"},
        {"remove", "ok removed sle4442"},
        {"remove", "ok removed (the slot was empty)"},
        {"insert sle4442:" + fifo.string(),
         "error: the image " + fifo.string() + " is not a regular file"},
        {"insert sle4442:", "error: an image path is empty"},
        {"insert", "error: usage: insert KIND[:IMAGE] [--slot N]"},
        {"status now", "error: usage: status"},
        {"fault on NoReply", "ok fault on NoReply"},
        {"fault on wrongstart 0x12", "ok fault on WrongStart=18"},
        {"fault on WrongStart 256", "error: WrongStart takes a value of 0 to 255, not '256'"},
        {"fault on DelayFirst 4294967296",
         "error: DelayFirst takes a value of 0 to 60000, not '4294967296'"},
        {"fault on CutAfter", "error: CutAfter needs a value (0 to 65535)"},
        {"fault on NoReply 3", "error: NoReply takes no value"},
        {"fault on Sparkle",
         "error: unknown fault 'Sparkle' (known: NoReply CutAfter WrongStart FlipBcc DelayFirst "
         "DelayBetween OverLong ForceStatus Unplug Refuse)"},
        {"faults", "ok faults NoReply WrongStart=18"},
        {"fault on WrongStart", "ok fault on WrongStart=0"},
        {"faults", "ok faults NoReply WrongStart=0"},
        {"fault off NoReply", "ok fault off NoReply"},
        {"faults", "ok faults WrongStart=0"},
        {"fault off", "ok faults off"},
        {"faults", "ok faults none"},
        // The table's other spelling, the command filter, and the parallel reader's kinds.
        {"fault on refuse 0x44 command 0xB7", "ok fault on Refuse=68,command=0xB7"},
        {"fault on no-reply command 0xb9", "ok fault on NoReply,command=0xB9"},
        {"faults", "ok faults Refuse=68,command=0xB7 NoReply,command=0xB9"},
        {"fault on REFUSE 0x83", "ok fault on Refuse=131"},
        {"faults", "ok faults NoReply,command=0xB9 Refuse=131"},
        {"fault off No-Reply", "ok fault off NoReply"},
        {"fault on Refuse", "error: Refuse needs a value (0 to 255)"},
        {"fault on Refuse 1 command 0x100",
         "error: command takes a command byte of 0 to 0xFF, not '0x100'"},
        {"fault on NoReply command", "error: command needs a command byte (0 to 0xFF)"},
        {"fault on Refuse 1 2",
         "error: usage: fault on KIND [VALUE] [command N] | fault off [KIND]"},
        {"fault on no--reply",
         "error: unknown fault 'no--reply' (known: NoReply CutAfter WrongStart FlipBcc "
         "DelayFirst DelayBetween OverLong ForceStatus Unplug Refuse)"},
        {"fault on drop-reply-byte 3",
         "error: DropReplyByte is a fault of the parallel reader, not of a serial port"},
        {"fault off Silent",
         "error: Silent is a fault of the parallel reader, not of a serial port"},
        {"faults", "ok faults Refuse=131"},
        {"fault off", "ok faults off"},
        {"fault", "error: usage: fault on KIND [VALUE] [command N] | fault off [KIND]"},
        {"fault up NoReply", "error: usage: fault on KIND [VALUE] [command N] | fault off [KIND]"},
        {"help",
         "ok commands: status insert swap remove save fault faults slow feed unplug replug "
         "ports help quit"},
        {"\x1b[2Jwipe", "error: unknown command '?[2Jwipe' (try help)"},
        {std::string(3000, 'x') + "\nports", "error: line too long (at most 1024 bytes)"},
    };
    for (const auto& [command, reply] : cases)
        EXPECT_EQ(emu.command(command), reply) << command;
    // The line after the over-long one is still read as its own line.
    EXPECT_EQ(emu.line(), "ok COM1");
    // insert sle4428 saved the SLE4442 it took out.
    EXPECT_TRUE(std::filesystem::is_regular_file(card_image));
    EXPECT_EQ(emu.command("quit"), "ok bye");
    EXPECT_EQ(emu.stop(0), 0);
}

// An image is saved as a new file beside it and renamed over it, so an image whose directory is
// missing or not a directory could never be saved: the card would be stuck in its slot (remove,
// insert and save all save it first) and its data saved nowhere. Such an image is refused when
// it is named, on the command line and on the control channel, and the slot stays usable.
TEST_F(EmuToolTest, RefusesAnImageItCouldNeverSave) {
    const std::string missing = "/no/such/dir/x.img";
    auto plain_file = port_dir() / "plain";
    std::ofstream(plain_file) << "not a directory";
    const std::string under_a_file = (plain_file / "x.img").string();

    struct Case {
        std::vector<std::string> args;
        std::string message;  // part of what it says on standard error
    };
    const Case options[] = {
        {{"--card", "24c02:" + missing}, "--card: cannot save the image " + missing},
        {{"--card", "24c02", "--image", missing}, "--image: cannot save the image " + missing},
        {{"--sam", "1:cpu:" + missing}, "--sam: cannot save the image " + missing},
        {{"--reader-image", missing}, "--reader-image: cannot save the image " + missing},
        {{"--card", "24c02:" + under_a_file}, "--card: cannot save the image " + under_a_file},
    };
    for (const Case& c : options) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"--dir", port_dir().string()});
        EmuProcess emu(args);
        EXPECT_EQ(emu.line(milliseconds(2000)), "") << c.message;
        int status = emu.stop(0);
        EXPECT_EQ(status, 2) << c.message;
        if (status == -1) emu.stop(SIGKILL);  // it took the image and serves: end it
        std::string errors = emu.errors();
        EXPECT_NE(errors.find(c.message), std::string::npos) << c.message << " / " << errors;
    }
    EXPECT_FALSE(std::filesystem::exists(port_dir() / "COM1"));

    EmuProcess emu({"--dir", port_dir().string(), "--card", "sle4428"});
    ASSERT_TRUE(emu.wait_ready());
    const std::pair<std::string, std::string> lines[] = {
        {"insert 24c02:" + missing,
         "error: cannot save the image " + missing + ": its directory /no/such/dir does not exist"},
        {"swap 24c02:" + missing,
         "error: cannot save the image " + missing + ": its directory /no/such/dir does not exist"},
        {"insert cpu:" + missing + " --slot 2",
         "error: cannot save the image " + missing + ": its directory /no/such/dir does not exist"},
        {"insert 24c02:" + under_a_file, "error: cannot save the image " + under_a_file +
                                             ": its directory " + plain_file.string() +
                                             " is not a directory"},
        // The card that was in the slot is still there, and the slot takes and gives cards.
        {"status", "ok COM1 115200 baud card=sle4428 powered=no frames=0 plugged=yes"},
        {"save", "ok saved"},
        {"remove", "ok removed sle4428"},
        {"insert 24c02", "ok inserted 24c02"},
        {"remove", "ok removed 24c02"},
    };
    for (const auto& [command, reply] : lines)
        EXPECT_EQ(emu.command(command), reply) << command;
    // A directory its user may not create files in (root may, and then saving works).
    auto read_only = port_dir() / "read-only";
    std::filesystem::create_directory(read_only);
    ASSERT_EQ(::chmod(read_only.c_str(), 0500), 0);
    const std::string locked = (read_only / "x.img").string();
    EXPECT_EQ(emu.command("insert 24c02:" + locked),
              ::geteuid() == 0 ? "ok inserted 24c02"
                               : "error: cannot save the image " + locked + ": its directory " +
                                     read_only.string() + " is not writable (Permission denied)");
    EXPECT_EQ(emu.command("quit"), "ok bye");
    EXPECT_EQ(emu.stop(0), 0);
    EXPECT_FALSE(std::filesystem::exists("/no/such/dir"));
}

// The control channel may name an image anywhere its user can write: a new image file is that
// user's alone (mode 0600, whatever the umask), and an image it replaces becomes so as well.
TEST_F(EmuToolTest, SavedImagesAreReadableByTheirOwnerOnly) {
    auto socket_path = port_dir() / "control";
    auto fresh = port_dir() / "fresh.img";
    auto replaced = port_dir() / "replaced.img";
    auto reader = port_dir() / "reader.img";
    auto sam = port_dir() / "sam.img";
    zkic::emu::write_image_file(replaced, std::vector<uint8_t>(256, 0xFF));
    ASSERT_EQ(::chmod(replaced.c_str(), 0666), 0);
    mode_t old_umask = ::umask(0);  // the emulator inherits it
    EmuProcess emu({"--dir", port_dir().string(), "--reader-image", reader.string(),
                    "--control-socket", socket_path.string(), "--control", "none"});
    ::umask(old_umask);
    ASSERT_TRUE(emu.wait_ready());
    ControlClient control(socket_path);
    ASSERT_TRUE(control.ok());
    EXPECT_EQ(control.command("insert 24c02:" + fresh.string()), "ok inserted 24c02");
    EXPECT_EQ(control.command("insert cpu:" + sam.string() + " --slot 1"),
              "ok inserted cpu in SAM slot 1");
    EXPECT_EQ(control.command("save"), "ok saved");
    EXPECT_EQ(control.command("swap 24c02:" + replaced.string()), "ok swapped 24c02 for 24c02");
    EXPECT_EQ(control.command("quit"), "ok bye");
    EXPECT_EQ(emu.stop(0), 0);
    for (const auto& image : {fresh, replaced, reader, sam}) {
        struct stat st {};
        ASSERT_EQ(::stat(image.c_str(), &st), 0) << image;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << image;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << image;
        EXPECT_EQ(st.st_uid, ::geteuid()) << image;
    }
}

// Standard input is read when it is not a terminal, or when asked with --control -; a terminal
// is left alone, so a background job in an interactive shell is not stopped for reading it.
TEST_F(EmuToolTest, ReadsATerminalOnlyWhenAsked) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        bool terminal;
        bool answers;
    };
    const Case cases[] = {
        {"terminal", {}, true, false},
        {"terminal, --control -", {"--control", "-"}, true, true},
        {"pipe", {}, false, true},
        {"pipe, --control none", {"--control", "none"}, false, false},
    };
    auto socket_path = port_dir() / "control";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int master = -1, slave = -1;
        if (c.terminal) {
            ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        }
        std::vector<std::string> args = {"--dir", port_dir().string(), "--control-socket",
                                         socket_path.string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        EmuProcess emu(args, slave);
        ASSERT_TRUE(emu.wait_ready());
        if (c.terminal) {
            ASSERT_EQ(::write(master, "ports\n", 6), 6);
        } else {
            ASSERT_TRUE(emu.send_input("ports\n"));
        }
        if (c.answers)
            EXPECT_EQ(emu.line(), "ok COM1");
        else
            EXPECT_EQ(emu.line(milliseconds(300)), "");
        ControlClient control(socket_path);
        EXPECT_EQ(control.command("quit"), "ok bye");
        EXPECT_EQ(emu.stop(0), 0);
        EXPECT_EQ(emu.rest_of_output(), "");
        if (c.terminal) {
            ::close(master);
            ::close(slave);
        }
    }
}

// A test in another process drives the emulator through its socket while it uses the reader
// through the library's C interface.
TEST_F(EmuToolTest, DrivenFromAnotherProcessThroughItsSocket) {
    // The emulator is another process on the real clock: the library's limits must be real too,
    // or a slow emulator (a loaded machine, a sanitizer build) looks like a dead one.
    zkic::testing::RealTime real_time;
    auto socket_path = port_dir() / "control";
    EmuProcess emu({"--dir", port_dir().string(), "--port", "1", "--control-socket",
                    socket_path.string(), "--control", "none"});
    ASSERT_TRUE(emu.wait_ready());
    struct stat st {};
    ASSERT_EQ(::lstat(socket_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ControlClient control(socket_path);
    ASSERT_TRUE(control.ok());
    EXPECT_EQ(control.command("insert sle4442"), "ok inserted sle4442");

    int32_t icdev = zkic_open_port(0, 115200);
    ASSERT_GT(icdev, 0);
    int16_t state = -1;
    EXPECT_EQ(get_status(icdev, &state), 0);
    EXPECT_EQ(state, 1);
    uint8_t data[8] = {};
    EXPECT_EQ(srd_4442(icdev, 0, 8, data), 0);

    struct Case {
        const char* fault;
        int16_t result;
    };
    const Case cases[] = {
        {"WrongStart", IC_ERR_FRAME},   {"FlipBcc 0x10", IC_ERR_BCC}, {"ForceStatus 0xF3", -0xF3},
        {"CutAfter 3", IC_ERR_TIMEOUT}, {"Refuse 0xE9", -0xE9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        std::string kind = std::string(c.fault).substr(0, std::string(c.fault).find(' '));
        EXPECT_EQ(
            control.command(std::string("fault on ") + c.fault).rfind("ok fault on " + kind, 0),
            0u);
        EXPECT_EQ(srd_4442(icdev, 0, 8, data), c.result);
        EXPECT_EQ(srd_4442(icdev, 0, 8, data), c.result);  // on until switched off
        EXPECT_EQ(control.command("fault off " + kind), "ok fault off " + kind);
        EXPECT_EQ(srd_4442(icdev, 0, 8, data), 0);
    }

    // A fault for one command: the status request is refused, the card read is not.
    EXPECT_EQ(control.command("fault on Refuse 0xE9 command 0xB9"),
              "ok fault on Refuse=233,command=0xB9");
    EXPECT_EQ(get_status(icdev, &state), -0xE9);
    EXPECT_EQ(srd_4442(icdev, 0, 8, data), 0);
    EXPECT_EQ(get_status(icdev, &state), -0xE9);
    EXPECT_EQ(control.command("fault off refuse"), "ok fault off Refuse");
    EXPECT_EQ(get_status(icdev, &state), 0);

    // A port pulled by a fault: the library sees it at once; replugged, a new handle works.
    EXPECT_EQ(control.command("fault on Unplug 2"), "ok fault on Unplug=2");
    EXPECT_EQ(srd_4442(icdev, 0, 8, data), IC_ERR_READ);
    EXPECT_EQ(control.command("fault off Unplug"), "ok fault off Unplug");
    EXPECT_NE(control.command("status").find("plugged=no"), std::string::npos);
    ic_exit(icdev);
    EXPECT_EQ(control.command("replug"), "ok replugged " + (port_dir() / "COM1").string());
    icdev = zkic_open_port(0, 115200);
    ASSERT_GT(icdev, 0);
    EXPECT_EQ(srd_4442(icdev, 0, 8, data), 0);

    // Taking the card out shows in the library's next call.
    EXPECT_EQ(control.command("remove"), "ok removed sle4442");
    EXPECT_EQ(srd_4442(icdev, 0, 8, data), IC_ERR_STATUS_83);
    EXPECT_EQ(ic_exit(icdev), 0);

    // Clients one after another, and two at once.
    control.close();
    ControlClient second(socket_path), third(socket_path);
    EXPECT_EQ(second.command("ports"), "ok COM1");
    EXPECT_EQ(third.command("status").rfind("ok COM1 115200 baud card=none powered=no", 0), 0u);
    // A partial line from one client does not hold up another.
    EXPECT_TRUE(second.send("sta"));
    EXPECT_EQ(third.command("ports"), "ok COM1");
    EXPECT_TRUE(second.send("tus\n"));
    EXPECT_EQ(second.line().rfind("ok COM1 115200 baud", 0), 0u);
    EXPECT_TRUE(third.send(std::string(5000, 'y') + "\n"));
    EXPECT_EQ(third.line(), "error: line too long (at most 1024 bytes)");

    EXPECT_EQ(third.command("quit"), "ok bye");
    EXPECT_EQ(emu.stop(0), 0);
    EXPECT_FALSE(std::filesystem::exists(socket_path));
    EXPECT_FALSE(std::filesystem::exists(port_dir() / "COM1"));
}

// `slow MS` gives every command of the cpu card in a slot that working time; through the library
// a command longer than the card's block waiting time (1 s) asks for an extension and succeeds.
TEST_F(EmuToolTest, SlowGivesTheCpuCardsCommandsAWorkingTime) {
    zkic::testing::RealTime real_time;  // another process, on the real clock
    EmuProcess emu(
        {"--dir", port_dir().string(), "--card", "cpu", "--sam", "2:cpu", "--sam", "3:sle4442"});
    ASSERT_TRUE(emu.wait_ready());
    const std::pair<const char*, const char*> cases[] = {
        {"slow 1300", "ok slow 1300 ms"},
        {"slow 0 --slot 2", "ok slow off in SAM slot 2"},
        {"slow 600001", "error: slow takes a working time of 0 to 600000 ms, not '600001'"},
        {"slow soon", "error: slow takes a working time of 0 to 600000 ms, not 'soon'"},
        {"slow 10 --slot 3", "error: no cpu card in SAM slot 3"},
        {"slow 10 --slot 4", "error: no cpu card in SAM slot 4"},
        {"slow 10 --slot 6", "error: --slot takes a slot number of 0 to 5, not '6'"},
        {"slow", "error: usage: slow MS [--slot N]"},
        {"slow 10 20", "error: usage: slow MS [--slot N]"},
    };
    for (const auto& [command, reply] : cases)
        EXPECT_EQ(emu.command(command), reply) << command;

    const int32_t icdev = zkic_open_port(0, 115200);
    ASSERT_GT(icdev, 0);
    uint8_t atr[33] = {};
    ASSERT_EQ(cpu_reset(icdev, atr), 0);
    const zkic::testing::Bytes select = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    uint8_t resp[16] = {};
    int32_t length = 0;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(zkic_transmit(icdev, 0, select.data(), 7, resp, sizeof resp, &length), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(1300));
    EXPECT_EQ(zkic::testing::Bytes(resp, resp + length), (zkic::testing::Bytes{0x90, 0x00}));
    EXPECT_EQ(emu.command("slow 0"), "ok slow off");
    ic_exit(icdev);
    EXPECT_EQ(emu.command("quit"), "ok bye");
    EXPECT_EQ(emu.stop(0), 0);
}

// SAMs from the command line and the control channel, seen through the library's C interface;
// a SAM's image is saved like the user card's.
TEST_F(EmuToolTest, PutsCardsIntoTheSamSlots) {
    // Another process on the real clock, as in DrivenFromAnotherProcessThroughItsSocket.
    zkic::testing::RealTime real_time;
    using zkic::testing::t1;
    auto image = port_dir() / "sam1.img";
    auto socket_path = port_dir() / "control";
    EmuProcess emu({"--dir", port_dir().string(), "--sam", "1:cpu:" + image.string(),
                    "--control-socket", socket_path.string(), "--control", "none"});
    ASSERT_TRUE(emu.wait_ready());
    ControlClient control(socket_path);
    ASSERT_TRUE(control.ok());
    EXPECT_EQ(control.command("status"),
              "ok COM1 115200 baud card=none powered=no frames=0 plugged=yes sam1=cpu");

    int32_t icdev = zkic_open_port(0, 115200);
    ASSERT_GT(icdev, 0);
    uint8_t atr[33] = {};
    int16_t len = -1;
    ASSERT_EQ(sam_reset(icdev, &len, atr), 0);
    ASSERT_EQ(len, 16);
    EXPECT_EQ(zkic::testing::Bytes(atr, atr + len), zkic::testing::kCpuAtr);
    EXPECT_EQ(sam_slt_reset(icdev, 2, &len, atr), IC_ERR_STATUS_83);
    EXPECT_EQ(len, 0);
    // The user slot is empty too.
    EXPECT_EQ(sam_slt_reset(icdev, 0, &len, atr), IC_ERR_STATUS_83);

    // Write a byte of EF 0001 on the SAM: saved into its image on quit.
    uint8_t out[258] = {};
    int16_t out_len = 0;
    auto apdu = [&](uint8_t slot, uint8_t pcb, const zkic::testing::Bytes& command) {
        zkic::testing::Bytes block = t1(0x00, pcb, command);
        int16_t result = sam_slt_protocol(icdev, slot, static_cast<int16_t>(block.size()),
                                          block.data(), &out_len, out);
        // NAD, PCB, L, INF (its last two bytes SW1 SW2), LRC.
        return result == 0 && out_len >= 2 ? out[1 + out_len] << 8 | out[2 + out_len] : result;
    };
    EXPECT_EQ(apdu(1, 0x00, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x01}), 0x9000);
    EXPECT_EQ(apdu(1, 0x40, {0x00, 0xD6, 0x00, 0x00, 0x01, 0xAB}), 0x9000);

    const std::pair<const char*, const char*> cases[] = {
        {"insert cpu --slot 2", "ok inserted cpu in SAM slot 2"},
        {"swap cpu --slot 2", "ok swapped cpu for cpu in SAM slot 2"},
        {"swap cpu --slot 3", "error: no card in SAM slot 3 to swap (use insert)"},
        {"insert sle4442 --slot 3", "ok inserted sle4442 in SAM slot 3"},
        {"insert cpu --slot 3", "ok inserted cpu in SAM slot 3 (took out sle4442)"},
        {"remove --slot 3", "ok removed cpu from SAM slot 3"},
        {"remove --slot 3", "ok removed (SAM slot 3 was empty)"},
        {"remove --slot 0", "ok removed (the slot was empty)"},
        {"insert cpu --slot 6", "error: --slot takes a slot number of 0 to 5, not '6'"},
        {"remove --slot -1", "error: --slot takes a slot number of 0 to 5, not '-1'"},
        {"remove --slot", "error: usage: remove [--slot N]"},
        {"remove --slat 2", "error: usage: remove [--slot N]"},
        {"insert cpu --slot", "error: usage: insert KIND[:IMAGE] [--slot N]"},
        {"swap --slot 2 cpu", "error: usage: swap KIND[:IMAGE] [--slot N]"},
        {"insert no-such-card --slot 2", "error: unknown card kind 'no-such-card' (known: "},
    };
    for (const auto& [command, reply] : cases)
        EXPECT_EQ(control.command(command).rfind(reply, 0), 0u) << command;
    std::string status = control.command("status");
    EXPECT_EQ(status.substr(status.find(" plugged=")), " plugged=yes sam1=cpu sam2=cpu") << status;
    // The SAM put in by the control channel answers the library; taken out, it is gone.
    ASSERT_EQ(sam_slt_reset(icdev, 2, &len, atr), 0);
    EXPECT_EQ(zkic::testing::Bytes(atr, atr + len), zkic::testing::kCpuAtr);
    EXPECT_EQ(control.command("remove --slot 2"), "ok removed cpu from SAM slot 2");
    EXPECT_EQ(sam_slt_reset(icdev, 2, &len, atr), IC_ERR_STATUS_83);
    EXPECT_EQ(ic_exit(icdev), 0);

    EXPECT_EQ(control.command("quit"), "ok bye");
    EXPECT_EQ(emu.stop(0), 0);
    auto saved = zkic::emu::read_image_file(image, 1024);
    ASSERT_EQ(saved.size(), 301u);
    EXPECT_EQ(saved[0], 0xAB);
}

namespace {

// A file that cannot be opened gives an empty list, which the size check in the test below then
// reports.
std::vector<std::string> trace_lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A line without its time and handle: direction, frame and decoding.
std::string without_time_and_handle(const std::string& line) {
    const size_t direction = line.find(" host>reader");
    const size_t reply = line.find(" reader>host");
    // A line has only one of the two markers, and find() returns npos, the largest value, for the
    // other, so the minimum is the position of the one present. Adding 1 skips the space before
    // it. With neither marker npos + 1 wraps to 0 and the whole line is returned.
    return line.substr(std::min(direction, reply) + 1);
}

}  // namespace

// zkic --trace and zkic-emu --trace write the same lines for the same frames, from both ends, and
// neither shows the code.
TEST_F(EmuToolTest, TheToolAndTheEmulatorTraceTheSameFramesWithTheCodeHidden) {
    const auto reader_log = port_dir() / "reader.trace";
    const auto tool_log = port_dir() / "tool.trace";
    EmuProcess emu(
        {"--dir", port_dir().string(), "--card", "sle4442", "--trace=" + reader_log.string()});
    ASSERT_EQ(emu.line().rfind("COM1 ", 0), 0u);
    ASSERT_EQ(emu.line(), "ready");
    const std::string trace = "--trace=" + tool_log.string();
    using zkic::testing::run_tool;
    ASSERT_EQ(run_tool({trace, "unlock", "sle4442", "--port", "1"}, "FFFFFF").status, 0);
    ASSERT_EQ(
        run_tool({trace, "write", "sle4442", "--port", "1", "--addr", "64", "--hex", "C0FFEE"})
            .status,
        0);
    ASSERT_EQ(
        run_tool({trace, "read", "sle4442", "--port", "1", "--addr", "64", "--len", "3"}).status,
        0);
    // A trace the library cannot write (a full disk: here no file may grow) fails the command
    // that asked for it.
    const auto full = zkic::testing::run_program(
        "/bin/sh",
        {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", ZKIC_TOOL_BIN,
         "--trace=" + (port_dir() / "full.trace").string(), "status", "--port", "1"},
        {});
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("writing the trace failed"), std::string::npos) << full.err;
    EXPECT_EQ(emu.command("quit"), "ok bye");
    EXPECT_EQ(emu.stop(0), 0);

    const auto tool = trace_lines(tool_log), reader = trace_lines(reader_log);
    ASSERT_GE(tool.size(), 6u);
    // The reader also saw the status exchange of the run whose trace could not grow.
    ASSERT_EQ(reader.size(), tool.size() + 2);
    bool masked = false;
    for (size_t i = 0; i < tool.size(); ++i) {
        EXPECT_EQ(without_time_and_handle(tool[i]), without_time_and_handle(reader[i]))
            << tool[i] << "\n"
            << reader[i];
        EXPECT_EQ(tool[i].find("FF FF FF **"), std::string::npos) << tool[i];
        masked = masked || (tool[i].find("| command 0x64") != std::string::npos &&
                            tool[i].find("00 00 ** ** ** **") != std::string::npos);
    }
    EXPECT_TRUE(masked);
    EXPECT_NE(tool.back().find("C0 FF EE"), std::string::npos) << tool.back();
    struct stat st {};
    ASSERT_EQ(::stat(reader_log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A trace file that cannot be opened stops the tool before it does anything.
    const auto refused =
        run_tool({"--trace=" + (port_dir() / "no-such-dir" / "t").string(), "status"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("cannot open the trace file"), std::string::npos) << refused.err;
    EXPECT_EQ(run_tool({"--trace=", "status"}).status, 2);
    EXPECT_EQ(run_tool({"--trace", "--trace", "status"}).status, 2);
}
