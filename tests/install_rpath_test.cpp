// Installed binaries that link libzkic.so run from any prefix: the tool (and the PC/SC driver)
// carry a search path relative to their own place ($ORIGIN/../lib), so that a tree installed
// with 'cmake --install build --prefix P' runs, and still runs once moved; under /usr, where the
// Debian packages install, there is none.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tool_runner.h"
#include "zkic.h"

namespace fs = std::filesystem;

namespace {

using zkic::testing::run_program;
using zkic::testing::ToolIo;
using zkic::testing::ToolRun;

// A shell command, run without LD_LIBRARY_PATH: only the binaries' own search paths count.
ToolRun shell(const std::string& command) {
    return run_program("/usr/bin/env", {"-u", "LD_LIBRARY_PATH", "/bin/sh", "-c", command},
                       ToolIo{});
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// What cmake/install_rpath.cmake gives a binary installed into `dir` under `prefix`, with the
// library in `libdir` and `system` the loader's own directories.
std::string rpath_of(const std::string& dir, const std::string& prefix, const std::string& libdir,
                     const std::string& system) {
    const fs::path script =
        fs::temp_directory_path() / ("zkic-rpath-" + std::to_string(::getpid()) + ".cmake");
    {
        std::FILE* f = std::fopen(script.c_str(), "w");
        if (!f) return "cannot write the script";
        std::fprintf(f,
                     "cmake_minimum_required(VERSION 3.25)\n"
                     "include(\"%s/cmake/install_rpath.cmake\")\n"
                     "zkic_install_rpath_of(rpath \"${DIR}\" \"${PREFIX}\" \"${LIBDIR}\" "
                     "\"${SYSTEM}\")\n"
                     "execute_process(COMMAND ${CMAKE_COMMAND} -E echo \"[${rpath}]\")\n",
                     ZKIC_SOURCE_DIR);
        std::fclose(f);
    }
    const ToolRun r =
        shell("cmake '-DDIR=" + dir + "' '-DPREFIX=" + prefix + "' '-DLIBDIR=" + libdir +
              "' '-DSYSTEM=" + system + "' -P " + quoted(script));
    fs::remove(script);
    return r.status == 0 ? r.out : "cmake failed: " + r.err;
}

TEST(InstallRpath, RelativeToTheBinaryExceptWhereTheLoaderLooksAnyway) {
    const std::string kSystem = "/usr/lib/x86_64-linux-gnu;/usr/lib;/lib";
    struct Case {
        const char* dir;
        const char* prefix;
        const char* libdir;
        const char* rpath;
    };
    const Case cases[] = {
        {"bin", "/usr/local", "lib", "$ORIGIN/../lib"},
        {"bin", "/opt/zkic", "lib64", "$ORIGIN/../lib64"},
        {"bin", "/home/me/zkic", "lib/x86_64-linux-gnu", "$ORIGIN/../lib/x86_64-linux-gnu"},
        // The PC/SC driver, in pcscd's drop directory under the prefix.
        {"lib/pcsc/drivers/serial", "/usr/local", "lib", "$ORIGIN/../../.."},
        {"lib", "/usr/local", "lib", "$ORIGIN"},
        // The Debian packages: nothing, whatever the library directory.
        {"bin", "/usr", "lib/x86_64-linux-gnu", ""},
        {"bin", "/usr/", "lib64", ""},
        // A library directory the loader searches by itself.
        {"bin", "/", "lib", ""},
        // Absolute directories cannot move: the library's absolute directory.
        {"bin", "/opt/zkic", "/srv/zkic/lib", "/srv/zkic/lib"},
        {"/srv/pcsc/serial", "/opt/zkic", "lib", "/opt/zkic/lib"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dir) + " under " + c.prefix + ", library in " + c.libdir);
        EXPECT_EQ(rpath_of(c.dir, c.prefix, c.libdir, kSystem), "[" + std::string(c.rpath) + "]\n");
    }
}

// The real install of this build (configured for another prefix than /usr), run in place and
// after the tree was moved.
TEST(InstallRpath, InstalledToolRunsFromAnyPrefixAndAfterAMove) {
    char pattern[] = "/tmp/zkic-prefix-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path work = pattern;
    const fs::path staged = work / "staged", moved = work / "moved";
    for (const char* component : {"runtime", "tools"}) {
        const ToolRun install =
            shell("cmake --install '" + std::string(ZKIC_BUILD_DIR) + "' --prefix " +
                  quoted(staged) + " --component " + component + " >/dev/null");
        ASSERT_EQ(install.status, 0) << install.err;
    }
    const std::string version = "zkic " + std::string(zkic_version()) + "\n";
    const ToolRun in_place = shell(quoted(staged / "bin" / "zkic") + " --version");
    EXPECT_EQ(in_place.status, 0) << in_place.err;
    EXPECT_EQ(in_place.out, version);

    fs::rename(staged, moved);
    const ToolRun after_move = shell(quoted(moved / "bin" / "zkic") + " --version");
    EXPECT_EQ(after_move.status, 0) << after_move.err;
    EXPECT_EQ(after_move.out, version);
    // The static emulator needs no library at all.
    EXPECT_EQ(shell(quoted(moved / "bin" / "zkic-emu") + " --help >/dev/null").status, 0);

    // Nothing installed points back into the build or the staging tree.
    const ToolRun dynamic = shell("readelf -d " + quoted(moved / "bin" / "zkic"));
    EXPECT_NE(dynamic.out.find("[$ORIGIN/../"), std::string::npos) << dynamic.out;
    EXPECT_EQ(dynamic.out.find(ZKIC_BUILD_DIR), std::string::npos) << dynamic.out;

    // The PC/SC driver, when this build has one: it finds the moved library.
    const ToolRun driver = shell("find " + quoted(moved) + " -name libifdzkic.so");
    if (!driver.out.empty()) {
        const std::string path = driver.out.substr(0, driver.out.find('\n'));
        const ToolRun ldd = shell("ldd '" + path + "'");
        EXPECT_NE(ldd.out.find("libzkic.so.1 => " + moved.string() + "/"), std::string::npos)
            << ldd.out;
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);
}

}  // namespace
