// Output files written whole or not at all (script/output_file.h), as units: writers racing for
// one name, and what each kind of output keeps of the file that was there.
#include "script/output_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_bytes.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using zkic::script::Keep;
using zkic::script::OutputFile;
using zkic::testing::read_file;
using zkic::testing::write_file;

class OutputFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zkic-output-file-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directory(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::set<std::string> listing() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            names.insert(e.path().filename().string());
        return names;
    }

    fs::path dir_;
};

// What each kind keeps of the file that was there, and of none.
TEST_F(OutputFileTest, EachKindKeepsWhatItSays) {
    const struct {
        Keep keep;
        const char* before;  // nullptr: no file
        const char* after;
    } cases[] = {
        {Keep::nothing, "old contents", "new"},
        {Keep::nothing, nullptr, "new"},
        {Keep::all, "old contents", "old contentsnew"},
        {Keep::all, nullptr, "new"},
        {Keep::all, "", "new"},
        {Keep::past_start, "old contents", "new contents"},
        {Keep::past_start, "ol", "new"},
        {Keep::past_start, "", "new"},
    };
    const fs::path out = dir_ / "out.bin";
    const Bytes bytes = {'n', 'e', 'w'};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.keep)) + " " + (c.before ? c.before : "-"));
        fs::remove(out);
        if (c.before) write_file(out, c.before);
        OutputFile file;
        std::string problem;
        ASSERT_TRUE(file.open(out.string(), c.keep, problem)) << problem;
        ASSERT_TRUE(file.commit(bytes, problem)) << problem;
        const std::string after = c.after;
        EXPECT_EQ(read_file(out), Bytes(after.begin(), after.end()));
        EXPECT_EQ(listing(), std::set<std::string>{"out.bin"});
    }
    // Dropped without a commit: the file as it was, no temporary file.
    write_file(out, "kept");
    {
        OutputFile file;
        std::string problem;
        ASSERT_TRUE(file.open(out.string(), Keep::nothing, problem)) << problem;
        EXPECT_TRUE(fs::exists(dir_ / "out.bin.zkic-tmp"));
    }
    EXPECT_EQ(read_file(out), (Bytes{'k', 'e', 'p', 't'}));
    EXPECT_EQ(listing(), std::set<std::string>{"out.bin"});
}

// Writers racing for one name: each either puts its whole contents in place or refuses because
// another write of the name is in progress; a reader never sees a file that is not one writer's
// whole contents, and nothing is left beside the file.
TEST_F(OutputFileTest, RacingWritersNeverPutAHalfWrittenFileInPlace) {
    constexpr size_t kSize = 256 * 1024;
    constexpr int kWriters = 4, kWrites = 60;
    const fs::path out = dir_ / "out.bin";
    write_file(out, std::string(kSize, 'a'));
    std::atomic<bool> done{false};
    std::atomic<int> written{0}, refused{0}, other{0}, torn{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kWrites; ++i) {
                const Bytes bytes(kSize, static_cast<uint8_t>('b' + (w * kWrites + i) % 24));
                OutputFile file;
                std::string problem;
                if (file.open(out.string(), Keep::nothing, problem) && file.commit(bytes, problem))
                    ++written;
                else if (problem.find("another write of it is in progress") != std::string::npos)
                    ++refused;
                else
                    ++other;
            }
        });
    std::thread reader([&] {
        while (!done) {
            const Bytes seen = read_file(out);
            if (seen.size() != kSize ||
                std::count(seen.begin(), seen.end(), seen[0]) != static_cast<std::ptrdiff_t>(kSize))
                ++torn;
        }
    });
    for (auto& t : writers)
        t.join();
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(other, 0);
    EXPECT_GT(written, 0);
    EXPECT_EQ(written + refused, kWriters * kWrites);
    EXPECT_EQ(listing(), std::set<std::string>{"out.bin"});
}

}  // namespace
