// A full disk for a test: a child process mounts a small tmpfs in a mount namespace of its own
// (gone when the child exits), lets the test put its files there, fills the rest, and runs the
// test's checks on it. Mounting needs CAP_SYS_ADMIN; where it is not permitted the test is
// skipped.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace zkic::testing {

enum class FullDisk { passed, failed, not_permitted };

// Fills the filesystem under `dir` (a file "filler") until a write fails for want of space.
inline bool fill_disk(const std::filesystem::path& dir) {
    const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    char block[4096] = {};
    bool full = false;
    for (int i = 0; i < 1024 && !full; ++i)
        full = ::write(fd, block, sizeof block) < static_cast<ssize_t>(sizeof block);
    ::close(fd);
    return full;
}

// Mounts a 64 KiB tmpfs on `mount_point` (created when needed) in a child process, runs
// `prepare()` to put files on it, fills it and runs `checks()` (gtest assertions, reported by the
// child as they fail). Whatever the checks need of an emulator is to be running before: the
// parent's threads go on serving the child through the descriptors it inherits.
template <class Prepare, class Checks>
FullDisk on_a_full_disk(const std::filesystem::path& mount_point, Prepare prepare, Checks checks) {
    constexpr int kNotPermitted = 77;
    std::filesystem::create_directories(mount_point);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
            ::_exit(kNotPermitted);
        prepare();
        if (fill_disk(mount_point))
            checks();
        else
            ADD_FAILURE() << "the small disk did not fill";
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return FullDisk::failed;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNotPermitted) return FullDisk::not_permitted;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? FullDisk::passed : FullDisk::failed;
}

}  // namespace zkic::testing
