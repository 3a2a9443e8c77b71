// The files the zkic tool writes (--out of read, apdu, des and hex), as a program: replaced whole
// or not at all, never through a link, and only where a regular file is or can be.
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
#include "emu_fixture.h"
#include "file_bytes.h"
#include "full_disk.h"
#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using zkic::testing::read_file;
using zkic::testing::ToolRun;
using zkic::testing::write_file;

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

Bytes bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

// The emulated reader on COM1 with a 24C16 whose first bytes are known, and a directory for the
// files the tool writes.
class OutFileTest : public EmulatorTest {
  protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        port_ = &add_reader();
        insert("24c16");
        Bytes card = card_;
        card.resize(2048, 0xFF);
        load(card);
        dir_ = port_dir() / "out";
        fs::create_directory(dir_);
    }
    void insert(const char* kind) {
        port_->with_reader(
            [&](zkic::emu::Reader& r) { r.insert_card(zkic::emu::make_card(kind)); });
    }
    void load(const Bytes& bytes) {
        port_->with_reader([&](zkic::emu::Reader& r) { ASSERT_TRUE(r.card()->load_image(bytes)); });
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

    zkic::emu::PtyPort* port_ = nullptr;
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

}  // namespace
