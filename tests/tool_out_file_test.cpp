// The files the zkic tool writes (--out of read, apdu, des and hex), as a program: replaced whole
// or not at all, never through a link, and only where a regular file is or can be; --out - is
// standard output. And what it reads with --in: a regular file, a pipe (--in <(command)) or, for
// --in -, standard input, each within the same bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emu/cards/registry.h"
#include "file_bytes.h"
#include "full_disk.h"
#include "tool_card_fixture.h"
#include "tool_runner.h"
#include "zkic.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using zkic::testing::listing;
using zkic::testing::read_file;
using zkic::testing::ToolRun;
using zkic::testing::write_file;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

Bytes bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

// The emulated reader on COM1 with a 24C16 whose first bytes are known, and a directory for the
// files the tool writes.
class OutFileTest : public ToolCardTest {
  protected:
    void SetUp() override {
        ToolCardTest::SetUp();
        insert("24c16");
        Bytes card = card_;
        card.resize(2048, 0xFF);
        load(card);
        dir_ = port_dir() / "out";
        fs::create_directory(dir_);
    }
    fs::path path(const char* name) const { return dir_ / name; }

    // Each command that writes --out: a card read (8 bytes of the 24C16), and one that opens no
    // reader; `out` goes to the end.
    std::vector<std::vector<std::string>> commands(const fs::path& out) const {
        return {{"read", "24c16", "--len", "8", "--port", "1", "--out", out.string()},
                {"hex", "decode", "4142", "--out", out.string()}};
    }
    // What each of commands() writes.
    Bytes written(const std::vector<std::string>& args) const {
        return args[0] == "read" ? card_ : Bytes{'A', 'B'};
    }

    fs::path dir_;
    const Bytes card_ = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
};

// --out never writes through a symbolic link (one planted in a shared directory could aim a
// root-run tool at any file): the tool says so and exits 1, the link and the file it points to as
// they were, a file it names that is not there not created. A hard link is not written through
// either: the name gets a new file, the link's other name keeps its bytes.
TEST_F(OutFileTest, NeverWritesThroughALink) {
    const fs::path victim = port_dir() / "victim.txt";
    const struct {
        const char* name;
        fs::path link;  // empty: a hard link to the victim
    } cases[] = {
        {"a symbolic link to a file", victim},
        {"a relative one out of the directory", "../victim.txt"},
        {"one to a file that is not there", "../absent.txt"},
        {"one to a directory", ".."},
        {"a hard link", {}},
    };
    for (const auto& c : cases) {
        for (const auto& args : commands(path("out.bin"))) {
            SCOPED_TRACE(std::string(c.name) + ", " + args[0]);
            write_file(victim, "precious");
            if (c.link.empty())
                fs::create_hard_link(victim, path("out.bin"));
            else
                fs::create_symlink(c.link, path("out.bin"));
            const ToolRun r = zkic::testing::run_tool(args);
            if (c.link.empty()) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(read_file(path("out.bin")), written(args));
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_TRUE(has(r.err, "--out " + path("out.bin").string() +
                                           " is a symbolic link; no output is written through a "
                                           "link"))
                    << r.err;
                EXPECT_EQ(fs::read_symlink(path("out.bin")), c.link);
            }
            EXPECT_EQ(read_file(victim), bytes_of("precious"));
            EXPECT_FALSE(fs::exists(port_dir() / "absent.txt"));
            EXPECT_EQ(listing(dir_), (std::set<std::string>{"out.bin"}));
            fs::remove(path("out.bin"));
        }
    }
}

// A device, a FIFO or a directory cannot be replaced whole: each is refused in words with exit
// status 1, without writing to it (a FIFO without a reader would hold the tool for ever).
TEST_F(OutFileTest, OnlyRegularFilesAreWritten) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    const struct {
        fs::path out;
        std::string says;
    } cases[] = {
        {"/dev/full", "is a character device; an output must be a regular file"},
        {"/dev/null", "is a character device; an output must be a regular file"},
        {path("fifo"), "is a FIFO; an output must be a regular file"},
        {dir_, "is a directory; an output must be a regular file"},
        {dir_.string() + "/", "names a directory"},
        {path("none") / "x.bin", "its directory cannot be opened: No such file or directory"},
    };
    for (const auto& c : cases) {
        for (const auto& args : commands(c.out)) {
            SCOPED_TRACE(c.out.string() + ", " + args[0]);
            const ToolRun r = zkic::testing::run_tool(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(has(r.err, "--out " + c.out.string() + " ")) << r.err;
            EXPECT_TRUE(has(r.err, c.says)) << r.err;
        }
    }
    EXPECT_EQ(listing(dir_), (std::set<std::string>{"fifo"}));
}

// On a full disk `zkic read 24c64 --out backup.bin` exits 1 saying why, and leaves the old
// backup exactly as it was: no partial file that looks like a dump, and no temporary file. A file
// that was not there is not created.
TEST_F(OutFileTest, AFullDiskLeavesTheOldBackupAsItWas) {
    insert("24c64");
    Bytes card(8192);
    for (size_t i = 0; i < card.size(); ++i)
        card[i] = static_cast<uint8_t>(i * 7);
    load(card);
    // The emulator's thread has answered once and waits for the next request before the fork.
    ASSERT_EQ(zkic::testing::run_tool({"read", "24c64", "--len", "1", "--port", "1"}).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const fs::path disk = port_dir() / "small";
    const std::string old = "the backup that was there";
    // 8192 bytes each: more than the page the old file would free when it is emptied.
    const std::string hex(2 * 8192, '5');
    const auto result = zkic::testing::on_a_full_disk(
        disk, [&] { write_file(disk / "backup.bin", old); },
        [&] {
            for (const char* name : {"backup.bin", "new.bin"}) {
                const std::string out = (disk / name).string();
                const std::vector<std::string> commands[] = {
                    {"read", "24c64", "--port", "1", "--out", out},
                    {"hex", "decode", hex, "--out", out},
                };
                for (const auto& args : commands) {
                    SCOPED_TRACE(std::string(name) + ", " + args[0]);
                    const ToolRun r = zkic::testing::run_tool(args);
                    EXPECT_EQ(r.status, 1);
                    EXPECT_TRUE(
                        has(r.err, "--out " + out + " cannot be written: No space left on device"))
                        << r.err;
                    EXPECT_EQ(read_file(disk / "backup.bin"), bytes_of(old));
                    EXPECT_EQ(listing(disk), (std::set<std::string>{"backup.bin", "filler"}));
                }
            }
        });
    if (result == zkic::testing::FullDisk::not_permitted)
        GTEST_SKIP() << "no tmpfs mount here (needs CAP_SYS_ADMIN)";
    EXPECT_EQ(result, zkic::testing::FullDisk::passed);
}

// A temporary file that a killed write left beside the output (or a link planted at its name) is
// removed by the next write of the same name; a planted link's file keeps its bytes.
TEST_F(OutFileTest, WhatAKilledWriteLeftIsRemoved) {
    const fs::path victim = port_dir() / "victim", temporary = path("out.bin.zkic-tmp");
    const struct {
        const char* name;
        bool link;
    } cases[] = {{"a half-written file", false}, {"a symbolic link", true}};
    for (const auto& c : cases) {
        for (const auto& args : commands(path("out.bin"))) {
            SCOPED_TRACE(std::string(c.name) + ", " + args[0]);
            write_file(victim, "precious");
            write_file(path("out.bin"), "the old one");
            if (c.link)
                fs::create_symlink(victim, temporary);
            else
                write_file(temporary, "half");
            const ToolRun r = zkic::testing::run_tool(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(path("out.bin")), written(args));
            EXPECT_EQ(read_file(victim), bytes_of("precious"));
            EXPECT_EQ(listing(dir_), (std::set<std::string>{"out.bin"}));
        }
    }
}

// A new file gets 0666 less the umask; a file that was there keeps its mode.
TEST_F(OutFileTest, NewFilesFollowTheUmaskAndOldOnesKeepTheirMode) {
    auto mode_of = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    };
    const mode_t umask_before = ::umask(027);  // the tool inherits it
    for (const auto& args : commands(path("new.bin"))) {
        SCOPED_TRACE(args[0]);
        EXPECT_EQ(zkic::testing::run_tool(args).status, 0);
        EXPECT_EQ(mode_of(path("new.bin")), 0640u);
        fs::remove(path("new.bin"));
        for (const mode_t perms : {0600, 0644, 0660}) {
            write_file(path("old.bin"), "before");
            ASSERT_EQ(::chmod(path("old.bin").c_str(), perms), 0);
            EXPECT_EQ(zkic::testing::run_tool(commands(path("old.bin"))[args[0] == "hex"]).status,
                      0);
            EXPECT_EQ(mode_of(path("old.bin")), perms);
        }
    }
    ::umask(umask_before);
}

// --out - is standard output, never a file named "-": the bytes as --out FILE would hold them,
// every write checked (standard output on a full device fails in words with exit status 1), and
// refused with --json, whose object goes there too.
TEST_F(OutFileTest, ADashIsStandardOutput) {
    const fs::path previous = fs::current_path();
    fs::current_path(dir_);  // where a file named "-" would be made
    for (const auto& args : commands("-")) {
        SCOPED_TRACE(args[0]);
        ToolRun r = zkic::testing::run_tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(bytes_of(r.out), written(args));
        EXPECT_EQ(r.err, "");

        zkic::testing::ToolIo full;
        full.stdout_path = "/dev/full";
        r = zkic::testing::run_tool(args, full);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "zkic " + args[0] +
                             ": --out - (standard output) cannot be written: No space left on "
                             "device\n");
    }
    std::vector<std::string> json = commands("-")[0];
    json.push_back("--json");
    // Refused as a usage error before the reader is opened: nothing on standard output.
    const ToolRun r = zkic::testing::run_tool(json);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.err,
                    "zkic read: --out - and --json would both write to standard output; "
                    "give --out a file"))
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(listing(dir_), (std::set<std::string>{}));
    fs::current_path(previous);
}

// --in - reads standard input, and --in PIPE (what --in <(command) names) reads the pipe to its
// end: each within the bound of a regular file. A FIFO that nothing writes to reads as empty, at
// once; a device is still refused.
TEST_F(OutFileTest, InputComesFromAFileAPipeOrStandardInput) {
    auto pattern = [](size_t n) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i)
            b[i] = static_cast<uint8_t>(i * 13 + 1);
        return b;
    };
    enum class From { file, dash, pipe };
    const struct {
        const char* name;
        From from;
    } sources[] = {{"a regular file", From::file}, {"--in -", From::dash}, {"a pipe", From::pipe}};
    // The argument that names the input, with standard input or a pipe's descriptor set up.
    struct Input {
        std::string arg;
        zkic::testing::ToolIo io;
        int pipe_fd = -1;
        ~Input() {
            if (pipe_fd >= 0) ::close(pipe_fd);
        }
    };
    auto input = [&](From from, const Bytes& bytes, Input& in) {
        const fs::path file = port_dir() / "input.bin";
        write_file(file, std::string(bytes.begin(), bytes.end()));
        if (from == From::file) {
            in.arg = file.string();
        } else if (from == From::dash) {
            in.arg = "-";
            in.io.stdin_path = file.string();
        } else {
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);  // inherited by the tool, as a shell's <( ) is
            // The pipe holds it all before the tool runs: room for the longest APDU and more.
            constexpr int kPipeSize = 1 << 18;
            ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize), kPipeSize);
            ASSERT_LE(bytes.size(), static_cast<size_t>(kPipeSize));
            ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()),
                      static_cast<ssize_t>(bytes.size()));
            ::close(fds[1]);
            in.pipe_fd = fds[0];
            in.arg = "/dev/fd/" + std::to_string(fds[0]);
        }
    };
    for (const auto& source : sources) {
        SCOPED_TRACE(source.name);
        {
            Input in;
            input(source.from, {'A', 'B', 0x00}, in);
            const ToolRun r = zkic::testing::run_tool({"hex", "encode", "--in", in.arg}, in.io);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "414200\n");
        }
        {
            const Bytes data = pattern(2048);
            Input in;
            input(source.from, data, in);
            const ToolRun r = zkic::testing::run_tool(
                {"write", "24c16", "--port", "1", "--quiet", "--in", in.arg}, in.io);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(
                port_->with_reader([](zkic::emu::Reader& rd) { return rd.card()->save_image(); }),
                data);
        }
        {
            // A byte past what an APDU command reads: refused as a file of that size is, before
            // the reader is opened (there is none on COM6).
            Input in;
            input(source.from, pattern(ZKIC_APDU_MAX + 2), in);
            const ToolRun r =
                zkic::testing::run_tool({"apdu", "--port", "5", "--in", in.arg}, in.io);
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_TRUE(has(r.err, "holds over " + std::to_string(ZKIC_APDU_MAX + 1) + " bytes"))
                << r.err;
        }
    }

    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ToolRun r = zkic::testing::run_tool({"hex", "encode", "--in", path("fifo").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    r = zkic::testing::run_tool({"write", "24c16", "--port", "1", "--in", path("fifo").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.err, "the data must hold 1 to")) << r.err;
    r = zkic::testing::run_tool({"hex", "encode", "--in", "/dev/zero"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.err, "--in /dev/zero: a character device")) << r.err;
}

}  // namespace
