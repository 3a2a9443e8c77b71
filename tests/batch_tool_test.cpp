// zkic batch's command line: what it refuses before a reader is opened, what a job keeps from
// its first run, its reports, and Ctrl-C. (batch_station_test.cpp runs the big batch.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "background_tool.h"
#include "emu_process.h"
#include "file_bytes.h"
#include "json_check.h"
#include "remote_server.h"
#include "tool_runner.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zkic::testing::EmuProcess;
using zkic::testing::run_tool;
using zkic::testing::ToolIo;
using zkic::testing::ToolRun;

namespace {

// Runs the built tool as a child process in a temporary directory of its own and judges it by exit
// status, printed text and the files it leaves. SetUp writes a script and a three-row data file
// there; a test that needs readers starts the emulator before the tool. The arguments from
// first_run() create the journal job.db, and later calls in the same test work on that journal, so
// their order matters. tool() runs a command to its end, while the tests that send SIGINT use a
// BackgroundTool.
class BatchToolTest : public ::testing::Test {
  protected:
    // mkdtemp replaces the six X characters inside the string itself, so dir_ can be set from
    // pattern only after the call.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zkic-batch-tool-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The names in $[...] are column names from the header of cards.csv, so a test that writes
        // its own data file must keep the columns serial and pin.
        write("job.txt",
              "csc_4442(0, 3) { 0xFF 0xFF 0xFF }\n"
              "wsc_4442(0, 3) { $[pin] }\n"
              "swr_4442(0, 32, 0) { $[serial] }\n");
        // The pin column is marked secret, which makes the tool insist on a private file. That is
        // why the mode is set to 0600 straight after writing.
        write("cards.csv", "serial:text,pin:hex:secret\nA-1,111111\nA-2,222222\nA-3,333333\n");
        ::chmod(path("cards.csv").c_str(), 0600);
    }
    // The emulator goes first because its ports live in dir_. The error_code overload keeps a
    // failed removal from throwing out of the teardown.
    void TearDown() override {
        emu_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // The stream is a temporary, so the text is flushed and the file closed by the end of the
    // statement, before a tool run can read it. An existing file is replaced as a whole.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }

    // The tool in the test's directory, with the emulator's ports.
    ToolRun tool(std::vector<std::string> args) {
        ToolIo io;
        const std::string dir = dir_.string();
        // The chdir lets the arguments use bare names such as job.db. The directory is captured by
        // value, so the hook does not depend on the local variable. A failed chdir is reported as
        // false instead of running in the wrong place.
        io.before_exec = [dir] {
            ::setenv("ZKIC_PORT_DIR", dir.c_str(), 1);
            return ::chdir(dir.c_str()) == 0;
        };
        return zkic::testing::run_program(ZKIC_TOOL_BIN, std::move(args), io);
    }

    void start_emulator(const std::string& delay = "100") {
        // --feed-serial-at 8 goes with --identity 8:4 in first_run(): the serial is placed at the
        // address where the job reads a card's identity. Change both together.
        emu_ = std::make_unique<EmuProcess>(std::vector<std::string>{
            "--dir", dir_.string(), "--port", "3", "--port", "4", "--feed", "4442", "--feed-delay",
            delay, "--feed-serial-at", "8", "--control", "none"});
        // A failed ASSERT leaves this helper but not the test that called it, so callers wrap the
        // call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(emu_->wait_ready()) << emu_->errors();
    }

    // The reader list must stay the last element: tests swap it through args.back(), and one then
    // appends further options after it.
    std::vector<std::string> first_run() const {
        return {"batch",    "run",  "job.db",     "--script", "job.txt",   "--data", "cards.csv",
                "--family", "4442", "--identity", "8:4",      "--readers", "3,4"};
    }

    fs::path dir_;
    std::unique_ptr<EmuProcess> emu_;
};

}  // namespace

// Refused before any reader or journal is touched: exit status 2 and the reason in words.
TEST_F(BatchToolTest, RefusesWhatItDoesNotTake) {
    // The field says holds a fragment that must occur in the error output, so the rest of a
    // message can be reworded freely.
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // Several rows differ from a valid command in one detail. For example, --identity 250:10 would
    // end at 260, past the 256 bytes of a 4442's main memory, and 5-3 is a range that runs
    // backwards.
    const Case cases[] = {
        {{"batch"}, "give what to do"},
        {{"batch", "frob", "job.db"}, "run, status, report, retry or settle"},
        {{"batch", "status"}, "journal"},
        {{"batch", "run", "job.db"}, "--readers"},
        {{"batch", "run", "job.db", "--readers", "3"}, "needs --script, --data and --family"},
        {{"batch", "run", "job.db", "--readers", "3", "--port", "3"}, "does not take --port"},
        {{"batch", "run", "job.db", "--readers", "0"}, "COM number"},
        {{"batch", "run", "job.db", "--readers", "3,3"}, "named twice"},
        {{"batch", "run", "job.db", "--readers", "5-3"}, "FIRST-LAST"},
        {{"batch", "run", "job.db", "--readers", "3", "--interrupted", "maybe"}, "ask, again"},
        {{"batch", "status", "job.db", "--readers", "3"}, "does not take --readers"},
        {{"batch", "status", "job.db", "extra"}, "takes one journal"},
        {{"batch", "report", "job.db"}, "--csv or --json"},
        {{"batch", "settle", "job.db", "1"}, "--done, --failed and --pending"},
        {{"batch", "retry", "job.db", "x"}, "row number"},
        {{"batch", "run", "job.db", "--readers", "3", "--script", "job.txt", "--data", "cards.csv",
          "--family", "nonsense"},
         "no such family"},
        {{"batch", "run", "job.db", "--readers", "3", "--script", "job.txt", "--data", "cards.csv",
          "--family", "4442", "--identity", "250:10"},
         "--identity is ADDR:LEN"},
    };
    for (const Case& c : cases) {
        const ToolRun r = tool(c.args);
        EXPECT_EQ(r.status, 2) << zkic::testing::joined(c.args) << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << zkic::testing::joined(c.args) << "\n"
                                                         << r.err;
        // All cases share one directory, so a journal made by one case would make the later ones
        // fail here too. The first failure printed is the one to look at.
        EXPECT_FALSE(fs::exists(dir_ / "job.db")) << zkic::testing::joined(c.args);
    }
}

// A data file with a secret column that others may read is refused with the chmod to run, and
// no journal is made; the refusal never shows a cell.
TEST_F(BatchToolTest, SecretDataFileMustBePrivate) {
    ::chmod(path("cards.csv").c_str(), 0644);
    std::vector<std::string> args = first_run();
    const ToolRun r = tool(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("chmod 600"), std::string::npos) << r.err;
    // 111111 is the pin of the first data row. The message may name the file and the remedy but
    // must not quote this cell.
    EXPECT_EQ(r.err.find("111111"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "job.db"));
}

// A whole small job on two fed readers; then what the job keeps: a later run refuses a changed
// script or a changed non-secret cell, and the reports read the journal.
TEST_F(BatchToolTest, RunsAJobAndKeepsIt) {
    ASSERT_NO_FATAL_FAILURE(start_emulator());
    ToolRun r = tool(first_run());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("3 done, 0 failed this run"), std::string::npos) << r.out;
    // 222222 is the second row's pin. It was used on a card in this run and still must not appear
    // in the normal output.
    EXPECT_EQ(r.out.find("222222"), std::string::npos) << r.out;
    struct stat st {};
    ASSERT_EQ(::stat(path("job.db").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: the journal must be
    // readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    r = tool({"batch", "status", "job.db", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto status = zkic::testing::json_line(r.out);
    ASSERT_TRUE(status) << r.out;
    EXPECT_EQ((*status)["done"].number, 3);
    EXPECT_EQ((*status)["pending"].number, 0);
    // Which reader gets which card depends on timing, so the test checks the sum over the readers
    // and not the share of each.
    double by_readers = 0;
    for (const auto& reader : (*status)["readers"].items)
        by_readers += reader["done"].number;
    EXPECT_EQ(by_readers, 3) << r.out;

    r = tool({"batch", "report", "job.db", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto report = zkic::testing::json_line(r.out);
    ASSERT_TRUE(report) << r.out;
    ASSERT_EQ((*report)["rows"].items.size(), 3u);
    for (const auto& row : (*report)["rows"].items) {
        EXPECT_EQ(row["state"].text, "done");
        EXPECT_EQ(row["card"].text.size(), 8u) << r.out;  // 4 identity bytes
    }

    // Done rows are neither retried nor settled.
    r = tool({"batch", "retry", "job.db", "2"});
    // Status 1 here, against 2 for a command line that is refused: the command is well formed, but
    // row 2 is already done.
    EXPECT_EQ(r.status, 1) << r.err;
    r = tool({"batch", "settle", "job.db", "2", "--failed"});
    EXPECT_EQ(r.status, 1) << r.err;

    // A later run keeps the job: options that differ are refused, and so are changed files.
    r = tool({"batch", "run", "job.db", "--readers", "3", "--family", "24c16"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("differs from the job's"), std::string::npos) << r.err;
    // The new script drops the wsc_4442 line and moves the write from 32 to 40. The next run does
    // not name the script, so the tool has to find it through the journal and notice the change.
    write("job.txt", "csc_4442(0, 3) { 0xFF 0xFF 0xFF }\nswr_4442(0, 40, 0) { $[serial] }\n");
    r = tool({"batch", "run", "job.db", "--readers", "3"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("has changed"), std::string::npos) << r.err;
}

// Ctrl-C finishes the cards in progress, claims nothing more, and says what is left.
TEST_F(BatchToolTest, InterruptFinishesTheCardsInProgress) {
    ASSERT_NO_FATAL_FAILURE(start_emulator("1500"));  // a slow feeder: a card each 3 s
    // Twenty cards at about 3 s each on two readers take around 30 s, so plenty of rows are still
    // open when the signal is sent after the first finished card.
    std::string rows = "serial:text,pin:hex:secret\n";
    // The padding keeps each pin at six hex digits, the three bytes that wsc_4442(0, 3) takes: row
    // 7 gives 000007 and row 12 gives 000012.
    for (int i = 1; i <= 20; ++i)
        rows += "B-" + std::to_string(i) + ",0000" + (i < 10 ? "0" : "") + std::to_string(i) + "\n";
    write("cards.csv", rows);
    ::chmod(path("cards.csv").c_str(), 0600);
    zkic::testing::BackgroundTool batch(dir_, first_run(), "run");
    // Waiting for a finished card makes sure that the signal reaches a batch at work and not one
    // that is still starting up.
    EXPECT_TRUE(batch.wait_for("done", 10s)) << batch.output();
    batch.signal(SIGINT);
    ASSERT_GE(batch.wait(10s), 0) << "zkic batch did not stop after Ctrl-C\n" << batch.output();
    const auto output = [&] { return batch.output(); };
    EXPECT_NE(output().find("stopping"), std::string::npos) << output();
    EXPECT_NE(output().find("rows are left pending"), std::string::npos) << output();
    EXPECT_EQ(output().find("interrupted:"), std::string::npos) << output();
}

// A reader on another host (here ser2net on loopback, RFC 2217) joins a batch as a local one.
TEST_F(BatchToolTest, RemoteReaderJoinsABatch) {
    if (zkic::testing::ser2net_program().empty()) GTEST_SKIP() << "ser2net is not installed";
    ASSERT_NO_FATAL_FAILURE(start_emulator());
    zkic::testing::Ser2net server;
    std::string why;
    // COM4 in the test's directory is the emulator's port 4. ser2net puts it on the network, so
    // the batch reaches port 3 locally and port 4 through the URL.
    ASSERT_TRUE(server.start(dir_, dir_ / "COM4", zkic::testing::Line::Rfc2217, why)) << why;
    std::string rows = "serial:text,pin:hex:secret\n";
    // A single digit completes the six-digit pin, so this loop works for up to nine rows.
    for (int i = 1; i <= 8; ++i)
        rows += "R-" + std::to_string(i) + ",00000" + std::to_string(i) + "\n";
    write("cards.csv", rows);
    ::chmod(path("cards.csv").c_str(), 0600);
    const std::string remote =
        zkic::testing::endpoint_url(zkic::testing::Line::Rfc2217, server.port());
    std::vector<std::string> args = first_run();
    args.back() = "3," + remote;
    ToolRun r = tool(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("8 done, 0 failed this run"), std::string::npos) << r.out;
    r = tool({"batch", "status", "job.db", "--json"});
    const auto status = zkic::testing::json_line(r.out);
    ASSERT_TRUE(status) << r.out;
    // Eight finished rows alone would not prove much, since reader 3 could have done them all. The
    // remote reader, listed under its URL, must have at least one card to its name.
    bool remote_did_cards = false;
    for (const auto& reader : (*status)["readers"].items)
        if (reader["reader"].text == remote && reader["done"].number > 0) remote_did_cards = true;
    EXPECT_TRUE(remote_did_cards) << r.out;
}

// A card that is not blank (--blank ADDR:HEX) is refused with three beeps and takes no row.
TEST_F(BatchToolTest, CardThatIsNotBlankIsRefused) {
    std::vector<uint8_t> image(264, 0xFF);
    const uint8_t answer_to_reset[] = {0xA2, 0x13, 0x10, 0x91, 0xFF, 0xFF, 0x81, 0x15};
    std::copy(std::begin(answer_to_reset), std::end(answer_to_reset), image.begin());
    image[32] = 0x00;  // written before
    image[260] = 0x07;
    {
        // The inner block closes the stream, so the whole image is on disk before the emulator
        // opens it.
        std::ofstream out(dir_ / "used.img", std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()),
                  static_cast<std::streamsize>(image.size()));
    }
    // start_emulator() is not used here because it feeds cards by itself. This test needs one
    // particular card in port 3, so the reader list is cut down to 3 as well.
    emu_ = std::make_unique<EmuProcess>(
        std::vector<std::string>{"--dir", dir_.string(), "--port", "3", "--card",
                                 "4442:" + path("used.img"), "--control", "none"});
    ASSERT_TRUE(emu_->wait_ready()) << emu_->errors();
    std::vector<std::string> args = first_run();
    args.back() = "3";
    // 32:FF asks for 0xFF at address 32, where the image holds 0x00. --json is needed for the
    // event text that is looked for below.
    for (const char* a : {"--blank", "32:FF", "--json"})
        args.push_back(a);
    zkic::testing::BackgroundTool batch(dir_, args, "run");
    EXPECT_TRUE(batch.wait_for("not blank", 10s)) << batch.output();
    batch.signal(SIGINT);
    EXPECT_GE(batch.wait(10s), 0) << batch.output();
    const auto output = [&] { return batch.output(); };
    EXPECT_NE(output().find("\"event\": \"refused\""), std::string::npos) << output();
    EXPECT_NE(output().find("not blank: the bytes at 32 differ"), std::string::npos) << output();
    EXPECT_NE(output().find("\"pending\": 3"), std::string::npos) << output();  // none taken
    // The job's script writes from address 32, so an unchanged byte there in the card file shows
    // that the refused card was left alone.
    EXPECT_EQ(zkic::testing::read_file(dir_ / "used.img")[32], 0x00);
}
