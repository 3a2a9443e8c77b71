// A temporary directory for the batch layer's input files, removed with everything in it.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "file_bytes.h"

namespace zkic::testing {

class BatchFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zkic-batch-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    // Writes `text` to `name` in the directory with `mode`; the path.
    std::string put(const std::string& name, std::string_view text, mode_t mode = 0600) {
        const std::string path = (dir_ / name).string();
        write_file(path, text);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    const std::filesystem::path& dir() const { return dir_; }

  private:
    std::filesystem::path dir_;
};

}  // namespace zkic::testing
