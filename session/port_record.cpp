#include "session/port_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/clock.h"

namespace zkic::session {
namespace {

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
bool make_directories(const std::string& dir) {
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Takes the exclusive lock, pausing between attempts, within `wait`.
bool lock_within(int fd, std::chrono::milliseconds wait) {
    const auto deadline = platform::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return false;
        if (platform::now() >= deadline) return false;
        platform::sleep_ms(kRecordLockPause.count());
    }
}

// A descriptor closed on every early return.
class Descriptor {
  public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

}  // namespace

std::string port_record_path() {
    std::string dir = state_directory();
    if (dir.empty()) return {};
    return dir + "/" + kRecordFileName;
}

PortRecord PortRecord::open(std::chrono::milliseconds lock_wait) noexcept {
    PortRecord record;
    try {
        const std::string dir = state_directory();
        if (dir.empty() || !make_directories(dir)) return record;
        const std::string path = dir + "/" + kRecordFileName;

        Descriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) return record;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return record;
        if (!lock_within(fd.get(), lock_wait)) return record;

        // Only under the lock does the size say whether an earlier call set the record up.
        if (::fstat(fd.get(), &st) != 0) return record;
        const bool existed = static_cast<size_t>(st.st_size) >= kPortRecordSize;
        if (!existed && ::ftruncate(fd.get(), kPortRecordSize) != 0) return record;

        void* view =
            ::mmap(nullptr, kPortRecordSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (view == MAP_FAILED) return record;
        record.fd_ = fd.release();
        record.view_ = static_cast<uint8_t*>(view);
        record.existed_ = existed;
    } catch (...) {
        // Out of memory building a path: go on without the record.
    }
    return record;
}

PortRecord::PortRecord(PortRecord&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      view_(std::exchange(other.view_, nullptr)),
      existed_(std::exchange(other.existed_, false)) {}

PortRecord& PortRecord::operator=(PortRecord&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        view_ = std::exchange(other.view_, nullptr);
        existed_ = std::exchange(other.existed_, false);
    }
    return *this;
}

PortRecord::~PortRecord() {
    release();
}

void PortRecord::release() noexcept {
    if (view_) ::munmap(view_, kPortRecordSize);
    if (fd_ >= 0) ::close(fd_);
    view_ = nullptr;
    fd_ = -1;
    existed_ = false;
}

uint8_t PortRecord::recorded_port() const noexcept {
    return view_ ? view_[kRecordPortByte] : kNoRecordedPort;
}

void PortRecord::record_port(int32_t port) noexcept {
    if (view_) view_[kRecordPortByte] = static_cast<uint8_t>(port);
}

}  // namespace zkic::session
