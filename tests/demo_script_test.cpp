// scripts/demo.sh says what it is doing while it builds: a line per step and the build's own
// progress, and the compiler's errors when the build fails. Run on a copy of the scripts in a
// tree of one small C program (building the real tree here would build this test again).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tool_runner.h"

namespace fs = std::filesystem;

namespace {

using zkic::testing::run_program;
using zkic::testing::ToolIo;
using zkic::testing::ToolRun;

class DemoScriptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zkic-demo-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        tree_ = pattern;
        fs::create_directory(tree_ / "scripts");
        for (const char* script : {"demo.sh", "build.sh", "setup.sh"})
            fs::copy_file(fs::path(ZKIC_SOURCE_DIR) / "scripts" / script,
                          tree_ / "scripts" / script);
        std::ofstream(tree_ / "CMakeLists.txt")
            << "cmake_minimum_required(VERSION 3.16)\nproject(demo_test C)\n"
               "add_executable(prog prog.c)\n";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(tree_, ignored);
    }

    // Runs the copied demo.sh with `source` as the program; standard error into its output.
    ToolRun demo(const std::string& source) {
        std::ofstream(tree_ / "prog.c") << source;
        return run_program(
            "/bin/bash",
            {"-c", "ZKIC_JOBS=1 bash '" + (tree_ / "scripts" / "demo.sh").string() + "' 2>&1"},
            ToolIo{});
    }

    fs::path tree_;
};

TEST_F(DemoScriptTest, ABuildShowsItsStepsAndItsProgress) {
    const ToolRun r = demo("int main(void) { return 0; }\n");
    const std::string& out = r.out;
    const size_t building = out.find("demo.sh: building");
    ASSERT_NE(building, std::string::npos) << out;
    // Ninja's progress, after the step line that announced it.
    const size_t progress = out.find("Building C object", building);
    EXPECT_NE(progress, std::string::npos) << out;
    EXPECT_NE(out.find("Linking C executable", building), std::string::npos) << out;
    // This tree builds no emulator: the next step says so, and the demo fails.
    EXPECT_NE(out.find("demo.sh: starting", progress), std::string::npos) << out;
    EXPECT_NE(r.status, 0) << out;
}

TEST_F(DemoScriptTest, AFailedBuildShowsTheCompilersErrors) {
    const ToolRun r = demo("int main(void) { return not_declared_anywhere; }\n");
    const std::string& out = r.out;
    EXPECT_NE(r.status, 0) << out;
    const size_t building = out.find("demo.sh: building");
    ASSERT_NE(building, std::string::npos) << out;
    const size_t error = out.find("not_declared_anywhere", building);
    EXPECT_NE(error, std::string::npos) << out;
    EXPECT_NE(out.find("prog.c", building), std::string::npos) << out;
    EXPECT_NE(out.find("demo.sh: the build failed", error == std::string::npos ? 0 : error),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("demo.sh: starting"), std::string::npos) << out;
}

TEST_F(DemoScriptTest, AFailedConfigureShowsCmakesMessages) {
    std::ofstream(tree_ / "CMakeLists.txt", std::ios::app)
        << "message(FATAL_ERROR \"this project cannot be configured\")\n";
    const ToolRun r = demo("int main(void) { return 0; }\n");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("this project cannot be configured"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("demo.sh: the build failed"), std::string::npos) << r.out;
}

}  // namespace
