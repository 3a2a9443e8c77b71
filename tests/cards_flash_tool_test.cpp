// The zkic card commands for the flash cards as a program against the emulated reader: dumps and
// restores across the 16-bit address range, erase, refusals before anything is written, and the
// progress bar of long transfers (on a terminal only, never with --quiet).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cards/card_io.h"
#include "emu/cards/registry.h"
#include "emu/faults.h"
#include "emu_fixture.h"
#include "tool_runner.h"
#include "tools/zkic/progress.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Kind = zkic::emu::Fault::Kind;
using zkic::testing::ToolIo;
using zkic::testing::ToolRun;

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + 13 * i + i / 509);
    return b;
}

class FlashToolTest : public EmulatorTest {
  protected:
    void start(const char* kind, zkic::emu::ReaderConfig config = {}) {
        port_ = &add_reader(1, std::move(config));
        port_->with_reader(
            [&](zkic::emu::Reader& r) { r.insert_card(zkic::emu::make_card(kind)); });
    }
    // The tool on the reader's port directly (--port 1), as the other tool tests run it.
    static ToolRun run_tool(std::vector<std::string> args, const ToolIo& io = {}) {
        args.insert(args.end(), {"--port", "1"});
        return zkic::testing::run_tool(std::move(args), io);
    }
    std::string file(const char* name) const { return (port_dir() / name).string(); }
    void write_file(const std::string& path, const Bytes& bytes) const {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    Bytes read_file(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    Bytes image() const {
        return port_->with_reader([](zkic::emu::Reader& r) { return r.card()->save_image(); });
    }

    zkic::emu::PtyPort* port_ = nullptr;
};

// A restore and a dump of 40000 bytes from address 500000 of the SSF1101, and of 20000 bytes
// from 30000 of the AT45D041 on a newer reader, whose whole pages the library uses once the tool
// has asked the reader's version.
TEST_F(FlashToolTest, RestoreAndDumpBeyondTheSixteenBitRange) {
    struct Case {
        const char* kind;
        zkic::emu::ReaderConfig config;
        int32_t addr;
        size_t len;
    };
    const Case cases[] = {{"ssf1101", {}, 480000, 40000},
                          {"at45d041", {.version = "VTQXA-2.0 EMU"}, 30000, 20000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        start(c.kind, c.config);
        const Bytes data = pattern(c.len, 7);
        write_file(file("in.bin"), data);
        const std::string addr = std::to_string(c.addr);
        ToolRun w = run_tool({"write", c.kind, "--addr", addr, "--in", file("in.bin")});
        EXPECT_EQ(w.status, 0) << w.err;
        EXPECT_EQ(w.out, "wrote " + std::to_string(c.len) + " bytes at " + addr + "\n");
        EXPECT_TRUE(w.err.empty()) << w.err;  // no progress bar: standard error is no terminal
        const Bytes card = image();
        EXPECT_TRUE(std::equal(data.begin(), data.end(), card.begin() + c.addr));

        ToolRun r = run_tool({"read", c.kind, "--addr", addr, "--len", std::to_string(c.len),
                              "--out", file("out.bin")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(file("out.bin")), data);
        emulator().remove_port(1);
    }
}

TEST_F(FlashToolTest, TheAt45AsksTheReaderModelAndMovesWholePagesOnANewerOne) {
    start("at45d041", {.version = "VTQXA-2.0 EMU"});
    ToolRun r = run_tool({"read", "at45d041", "--addr", "264", "--len", "528"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto log = port_->log();
    ASSERT_EQ(log.size(), 9u);
    EXPECT_EQ(log[0].frame.command, 0xB0);  // the version
    for (size_t i = 1; i <= 4; ++i)         // the family's check: four status reads
        EXPECT_EQ(log[i].frame.command, 0x77) << i;
    using zkic::emu::testing::request;
    const Bytes page1 = request(0x61, {0x6E, 0, 1, 0, 0, 0x01, 0x08});
    const Bytes page2 = request(0x61, {0x6E, 0, 2, 0, 0, 0x01, 0x08});
    // Each page in one frame, asked twice.
    EXPECT_EQ(log[5].frame.bytes, page1);
    EXPECT_EQ(log[6].frame.bytes, page1);
    EXPECT_EQ(log[7].frame.bytes, page2);
    EXPECT_EQ(log[8].frame.bytes, page2);
    EXPECT_EQ(log[5].reply_bytes, 264u + 5u);
    EXPECT_EQ(r.out.rfind("0108  FF FF", 0), 0u) << r.out;  // the hexdump starts at 264
}

TEST_F(FlashToolTest, EraseAndTheRefusals) {
    start("ssf1101");
    ToolRun w = run_tool({"write", "ssf1101", "--addr", "1000", "--hex", "01 02 03"});
    ASSERT_EQ(w.status, 0) << w.err;
    ToolRun e = run_tool({"erase", "ssf1101"});
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out, "erased the whole card\n");
    EXPECT_EQ(image(), Bytes(524288, 0xFF));

    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {{"erase", "at45d041"}, 2, "the AT45D041 cannot be erased: zkic erase works on "},
        {{"erase", "sle4442"}, 2, "the SLE4442 cannot be erased"},
        {{"erase", "ssf1101", "--addr", "5"}, 2, "erased only as a whole: --addr does not apply"},
        {{"read", "ssf1101", "--addr", "524288"}, 2, "--addr needs a number from 0 to 524287"},
        {{"read", "ssf1101", "--len", "524289"}, 2, "--len needs a number from 1 to 524288"},
        {{"read", "sle4442", "--addr", "32768"}, 2, "--addr needs a number from 0 to 32767"},
        {{"read", "ssf1101", "--addr", "524287", "--len", "2"},
         2,
         "--addr + --len must not pass 524288"},
        // A write running past the card's end is refused whole: nothing is written.
        {{"write", "ssf1101", "--addr", "520000", "--in", "big.bin"},
         2,
         "--addr + the 5000 bytes of data must not pass 524288"},
        {{"write", "at45d041", "--hex", "01", "--quiet=1"}, 2, "--quiet takes no value"},
    };
    write_file(file("big.bin"), pattern(5000, 3));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = c.args;
        for (auto& a : args)
            if (a == "big.bin") a = file("big.bin");
        ToolRun r = run_tool(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_EQ(image(), Bytes(524288, 0xFF));
}

// The tool with its standard error on a terminal (a pty the test reads), against a reader that
// takes the line's time: 16 blocks take about 1.5 s.
class ProgressTest : public FlashToolTest {
  protected:
    void SetUp() override {
        FlashToolTest::SetUp();
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        char name[128];
        ASSERT_EQ(::ptsname_r(master_, name, sizeof name), 0);
        slave_path_ = name;
        // Held open, so that the pty keeps what the tool wrote after the tool has gone.
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave_, 0);
        termios t{};
        ::tcgetattr(slave_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
        start("ssf1101");
        port_->set_pacing(true);
    }
    void TearDown() override {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
        FlashToolTest::TearDown();
    }
    // What the tool wrote to the terminal.
    std::string terminal_text() {
        std::string text;
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(master_, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        return text;
    }
    ToolIo on_terminal() const {
        ToolIo io;
        io.stderr_path = slave_path_;
        return io;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

TEST_F(ProgressTest, ALongReadShowsItsProgressOnTheTerminal) {
    ToolRun r =
        run_tool({"read", "ssf1101", "--len", "16384", "--out", file("out.bin")}, on_terminal());
    EXPECT_EQ(r.status, 0);
    const std::string text = terminal_text();
    // Redrawn in place after the first second, and ended with a newline.
    EXPECT_NE(text.find("\rreading ["), std::string::npos) << text;
    EXPECT_NE(text.find("/16384 bytes"), std::string::npos) << text;
    EXPECT_NE(text.find("16384/16384 bytes 100%"), std::string::npos) << text;
    EXPECT_NE(text.find(" KiB/s "), std::string::npos) << text;
    EXPECT_NE(text.find(" left"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n') << text;
    // Nothing is drawn in the first second: the first 4096 bytes come after about 0.4 s.
    EXPECT_EQ(text.find(" 4096/16384"), std::string::npos) << text;
    EXPECT_EQ(read_file(file("out.bin")).size(), 16384u);
}

// --quiet on a write whose writing or verifying runs past the first second, so that without it
// that bar would be shown: three of the four requests of the phase are answered 400 ms late (in
// time: a whole-block read's header may take 600 ms at 115200 baud). Without pacing the rest
// takes next to no time, and each phase is a test of its own, so that neither waits for the other.
struct SlowPhase {
    const char* name;
    uint8_t command;  // of the requests answered late
};

class QuietProgressTest : public ProgressTest, public ::testing::WithParamInterface<SlowPhase> {};

TEST_P(QuietProgressTest, ShowsNothing) {
    port_->set_pacing(false);
    ASSERT_TRUE(port_->set_fault({Kind::DelayFirst, 400, 3, GetParam().command}));
    ToolRun r = run_tool({"write", "ssf1101", "--in", file("in.bin"), "--quiet"}, [&] {
        write_file(file("in.bin"), pattern(4096, 1));
        return on_terminal();
    }());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(terminal_text(), "");
    EXPECT_EQ(r.out, "wrote 4096 bytes at 0\n");
}

INSTANTIATE_TEST_SUITE_P(Phases, QuietProgressTest,
                         ::testing::Values(SlowPhase{"Writing", zkic::cards::kWrite},
                                           SlowPhase{"Verifying", zkic::cards::kRead}),
                         [](const ::testing::TestParamInfo<SlowPhase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ProgressLine, BytesRateAndTimeLeft) {
    using std::chrono::milliseconds;
    using zkic::cli::progress_line;
    struct Case {
        uint64_t done, total;
        milliseconds elapsed;
        const char* line;
    };
    const Case cases[] = {
        {0, 540672, milliseconds(1000), "reading [................] 0/540672 bytes   0%"},
        {270336, 540672, milliseconds(24000),
         "reading [########........] 270336/540672 bytes  50%  11.0 KiB/s  0:24 left"},
        {540672, 540672, milliseconds(48000),
         "reading [################] 540672/540672 bytes 100%  11.0 KiB/s  0:00 left"},
        {500, 1000, milliseconds(1000),
         "reading [########........] 500/1000 bytes  50%  500.0 B/s  0:01 left"},
        {10, 540672, milliseconds(100000),
         "reading [................] 10/540672 bytes   0%  0.1 B/s  90110:20 left"},
        {2000, 1000, milliseconds(1000),  // more than the total is shown as the total
         "reading [################] 1000/1000 bytes 100%  1000.0 B/s  0:00 left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string line = progress_line("reading", c.done, c.total, c.elapsed);
        EXPECT_EQ(line, c.line);
        EXPECT_LT(line.size(), 80u);
    }
}

}  // namespace
