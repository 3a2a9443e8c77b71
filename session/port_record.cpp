#include "session/port_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <utility>

#include "platform/clock.h"
#include "platform/descriptor.h"
#include "platform/file_owner.h"

namespace zkic::session {
namespace {

using platform::Descriptor;
// Only the caller may have put the record there or may change it.
using platform::owned_by_caller;
using platform::writable_by_others;

constexpr const char kRecordFileName[] = "ZkUdpConfig.dat";

std::string state_directory() {
    if (const char* dir = std::getenv("ZKIC_STATE_DIR"); dir && *dir) return dir;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg)
        return std::string(xdg) + "/zkic";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/state/zkic";
    return {};
}

// Creates every missing directory of `dir` with mode 0700 (existing ones are left as they are).
// Returns 0 or the errno of the mkdir that failed.
int make_directories(const std::string& dir) {
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

// Takes the exclusive lock, pausing between attempts, within `wait`. Returns 0, EWOULDBLOCK when
// the wait ran out, or the errno of a failed flock.
int lock_within(int fd, std::chrono::milliseconds wait) {
    const auto deadline = platform::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        const int e = errno;
        if (e == EINTR) continue;
        if (e != EWOULDBLOCK) return e;
        if (platform::now() >= deadline) return EWOULDBLOCK;
        platform::sleep_ms(kRecordLockPause.count());
    }
}

// Reads up to `dst.size()` bytes at offset 0 and returns how many arrived: fewer when the file
// ends before (it was shrunk meanwhile), none when the read failed.
size_t read_up_to(int fd, std::span<uint8_t> dst) {
    size_t got = 0;
    while (got < dst.size()) {
        const ssize_t n = ::pread(fd, dst.data() + got, dst.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 0;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

// Writes all of `src` at `offset`; 0 or the errno of the failed write (ENOSPC for a short one).
int write_whole(int fd, std::span<const uint8_t> src, off_t offset) {
    size_t done = 0;
    while (done < src.size()) {
        const ssize_t n =
            ::pwrite(fd, src.data() + done, src.size() - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

RecordContents parse_port_record(std::span<const uint8_t> bytes) noexcept {
    if (bytes.size() < kPortRecordSize) return {};
    return {true, bytes[kRecordPortByte]};
}

std::string port_record_path() {
    std::string dir = state_directory();
    if (dir.empty()) return {};
    return dir + "/" + kRecordFileName;
}

const char* record_problem_text(RecordProblem problem) noexcept {
    switch (problem) {
        case RecordProblem::none:
            return nullptr;
        case RecordProblem::no_state_directory:
            return "no state directory (ZKIC_STATE_DIR, XDG_STATE_HOME and HOME are unset)";
        case RecordProblem::directory_unavailable:
            return "its directory could not be made or opened";
        case RecordProblem::directory_not_own:
            return "its directory is not the caller's own";
        case RecordProblem::directory_shared:
            return "its directory may be written by group or others";
        case RecordProblem::file_unavailable:
            return "the file could not be opened";
        case RecordProblem::not_regular_file:
            return "the file is no regular file";
        case RecordProblem::file_not_own:
            return "the file is not the caller's own";
        case RecordProblem::file_shared:
            return "the file may be written by group or others";
        case RecordProblem::lock_timeout:
            return "another process held its lock for the whole wait";
        case RecordProblem::lock_failed:
            return "its lock could not be taken";
    }
    return nullptr;
}

void PortRecord::fail(RecordProblem problem, int error) noexcept {
    problem_ = problem;
    error_ = error;
}

PortRecord PortRecord::open(std::chrono::milliseconds lock_wait) noexcept {
    PortRecord record;
    try {
        record.take(lock_wait);
    } catch (...) {
        // Out of memory building a path: go on without the record.
        record.fail(RecordProblem::directory_unavailable, ENOMEM);
    }
    return record;
}

void PortRecord::take(std::chrono::milliseconds lock_wait) {
    const std::string dir = state_directory();
    if (dir.empty()) return fail(RecordProblem::no_state_directory);
    path_ = dir + "/" + kRecordFileName;
    if (int e = make_directories(dir)) return fail(RecordProblem::directory_unavailable, e);

    // The directory is checked through a descriptor and the file opened relative to it, so the
    // file comes from the directory that passed the checks.
    Descriptor dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (dfd.get() < 0 || ::fstat(dfd.get(), &st) != 0)
        return fail(RecordProblem::directory_unavailable, errno);
    if (!owned_by_caller(st)) return fail(RecordProblem::directory_not_own);
    if (writable_by_others(st)) return fail(RecordProblem::directory_shared);

    Descriptor fd(
        ::openat(dfd.get(), kRecordFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        return fail(RecordProblem::file_unavailable, errno);
    if (!S_ISREG(st.st_mode)) return fail(RecordProblem::not_regular_file);
    if (!owned_by_caller(st)) return fail(RecordProblem::file_not_own);
    if (writable_by_others(st)) return fail(RecordProblem::file_shared);
    if (int e = lock_within(fd.get(), lock_wait)) {
        if (e == EWOULDBLOCK) return fail(RecordProblem::lock_timeout);
        return fail(RecordProblem::lock_failed, e);
    }

    // Only under the lock does the content say whether an earlier call set the record up.
    std::array<uint8_t, kPortRecordSize> bytes{};
    size_t got = 0;
    if (::fstat(fd.get(), &st) == 0 && static_cast<size_t>(st.st_size) >= kPortRecordSize)
        got = read_up_to(fd.get(), bytes);
    const RecordContents contents = parse_port_record(std::span(bytes).first(got));
    if (contents.existed) {
        existed_ = true;
        recorded_ = contents.port;
    } else {
        // New, shorter, or shrunk meanwhile: 500 zero bytes, really written (a sparse file could
        // not be filled in later on a full disk).
        bytes.fill(0);
        note_write(write_whole(fd.get(), bytes, 0));
    }
    fd_ = fd.release();
}

void PortRecord::note_write(int error) noexcept {
    if (error == 0) return;
    write_failed_ = true;
    error_ = error;
}

PortRecord::PortRecord(PortRecord&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      existed_(std::exchange(other.existed_, false)),
      write_failed_(std::exchange(other.write_failed_, false)),
      recorded_(std::exchange(other.recorded_, kNoRecordedPort)),
      problem_(std::exchange(other.problem_, RecordProblem::none)),
      error_(std::exchange(other.error_, 0)),
      path_(std::move(other.path_)) {}

PortRecord& PortRecord::operator=(PortRecord&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        existed_ = std::exchange(other.existed_, false);
        write_failed_ = std::exchange(other.write_failed_, false);
        recorded_ = std::exchange(other.recorded_, kNoRecordedPort);
        problem_ = std::exchange(other.problem_, RecordProblem::none);
        error_ = std::exchange(other.error_, 0);
        path_ = std::move(other.path_);
    }
    return *this;
}

PortRecord::~PortRecord() {
    release();
}

void PortRecord::release() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    existed_ = false;
}

uint8_t PortRecord::recorded_port() const noexcept {
    return recorded_;
}

void PortRecord::record_port(int32_t port) noexcept {
    if (fd_ < 0) return;
    const uint8_t byte = static_cast<uint8_t>(port);
    const int e = write_whole(fd_, std::span<const uint8_t>(&byte, 1), kRecordPortByte);
    note_write(e);
    if (e == 0) recorded_ = byte;
}

}  // namespace zkic::session
