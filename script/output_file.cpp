#include "script/output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace zkic::script {
namespace {

// A writer that keeps losing its new temporary file to others gives up after this many tries.
constexpr int kCreateAttempts = 4;

std::string reason(int error) {
    return std::strerror(error);
}

// A name as it stands in a message: a byte that is not printable ASCII shows as '?', so that a
// name from a script sends no terminal control.
std::string shown(const std::string& name) {
    std::string text = name;
    for (char& c : text)
        if (c < 0x20 || c > 0x7E) c = '?';
    return text;
}

const char* kind(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Whether an output may stand where a file of `mode` is; the reason when not.
bool replaceable(mode_t mode, std::string& problem) {
    if (S_ISREG(mode)) return true;
    if (S_ISLNK(mode))
        problem = "is a symbolic link; no output is written through a link";
    else
        problem = std::string("is ") + kind(mode) +
                  "; an output must be a regular file (it is replaced whole)";
    return false;
}

// Whether `name` in `dir` is still the file open on `fd`.
bool names(int dir, const std::string& name, int fd) {
    struct stat named {};
    struct stat opened {};
    return ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino;
}

bool write_all(int fd, std::span<const uint8_t> bytes, int& error) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Appends `count` bytes of `from`, from `offset` on, to `to`. A file that has shrunk since gives
// what it still holds.
bool copy_range(int from, off_t offset, off_t count, int to, int& error) {
    uint8_t buffer[65536];
    while (count > 0) {
        const size_t want = static_cast<size_t>(std::min<off_t>(count, sizeof buffer));
        const ssize_t n = ::pread(from, buffer, want, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            return false;
        }
        if (n == 0) return true;
        if (!write_all(to, {buffer, static_cast<size_t>(n)}, error)) return false;
        offset += n;
        count -= n;
    }
    return true;
}

// Gives the file open on `fd` the owner and group of `old` where the writer may: root may, and
// any writer may give its file to a group it is in. Whether it could is no failure: otherwise the
// file stays the writer's own, as a file it created would be.
bool take_owner(int fd, const struct stat& old) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return false;
    if (now.st_uid == old.st_uid && now.st_gid == old.st_gid) return true;
    return ::fchown(fd, old.st_uid, old.st_gid) == 0 ||
           ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
}

enum class Stale {
    gone,    // nothing is at the name any more: create the temporary file again
    held,    // a running writer holds it
    failed,  // it cannot be checked or removed (the reason is given)
};

// Removes what stands at the temporary name `name` unless a running writer holds it. A writer
// holds its temporary file locked from just after creating it until its rename, so a file whose
// lock can be had was left by a writer that was killed. Removing takes only the name: a link
// planted there, or a hard link to another file, leaves that file as it was.
Stale remove_stale(int dir, const std::string& name, std::string& problem) {
    const std::string what = "cannot be written: its temporary file " + shown(name);
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Stale::gone;
        problem = what + " cannot be looked at: " + reason(errno);
        return Stale::failed;
    }
    if (!S_ISREG(st.st_mode)) {
        // No writer makes anything else: nothing holds it.
        if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return Stale::gone;
        problem = what + " is " + kind(st.st_mode) + " and cannot be removed: " + reason(errno);
        return Stale::failed;
    }
    const int fd =
        ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ELOOP) return Stale::gone;  // changed since: look again
        problem = what + " is there and cannot be checked: " + reason(errno);
        return Stale::failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            problem = "cannot be written: another write of it is in progress (its temporary file " +
                      shown(name) + " is held)";
            return Stale::held;
        }
        problem = what + " is there and cannot be locked: " + reason(error);
        return Stale::failed;
    }
    // Removed only while it is the file locked here; another file at the name is looked at anew.
    const bool removed = !names(dir, name, fd) || ::unlinkat(dir, name.c_str(), 0) == 0;
    const int error = errno;
    ::close(fd);
    if (removed) return Stale::gone;
    problem = what + " is left from an earlier write and cannot be removed: " + reason(error);
    return Stale::failed;
}

}  // namespace

bool OutputFile::open(const std::string& path, Keep keep, std::string& problem) {
    abandon();
    keep_ = keep;
    if (check(path, problem) && create_temporary(problem)) return true;
    abandon();
    return false;
}

bool OutputFile::check(const std::string& path, std::string& problem) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name_.empty()) {
        problem = "names a directory; an output must be a regular file (it is replaced whole)";
        return false;
    }
    if (name_.size() > kMaxOutputNameBytes) {
        problem = "has a name longer than " + std::to_string(kMaxOutputNameBytes) +
                  " bytes (room is kept for its temporary file beside it)";
        return false;
    }
    temporary_ = name_ + kTemporarySuffix;
    // The directory is held open: the temporary file and the output are in the same one, whatever
    // happens to the path meanwhile.
    dir_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) {
        problem = "cannot be written: its directory cannot be opened: " + reason(errno);
        return false;
    }
    struct stat st {};
    if (::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            problem = "cannot be looked at: " + reason(errno);
            return false;
        }
        if (keep_ == Keep::past_start) {
            problem = "is not there (r+ writes over the start of a file that is there)";
            return false;
        }
        return true;
    }
    if (!replaceable(st.st_mode, problem)) return false;
    // Opened (never through a link, and never blocking on a FIFO put there since) to prove that
    // the writer may write it, and to read what is kept of it.
    const int access = keep_ == Keep::nothing ? O_WRONLY : O_RDWR;
    existing_ =
        ::openat(dir_, name_.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (existing_ < 0) {
        if (errno == ELOOP) return replaceable(S_IFLNK, problem);
        problem = "cannot be opened: " + reason(errno);
        return false;
    }
    if (::fstat(existing_, &st) != 0) {
        problem = "cannot be looked at: " + reason(errno);
        return false;
    }
    return replaceable(st.st_mode, problem);
}

bool OutputFile::create_temporary(std::string& problem) {
    // A new file is created as a file written in place would be (0666 less the umask); for one
    // that is there, the temporary file is the writer's alone until it takes the old file's mode.
    const mode_t mode = existing_ >= 0 ? 0600 : 0666;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        const int fd =
            ::openat(dir_, temporary_.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
        if (fd >= 0) {
            // Locked, and still at its name: nobody took it for a stale one in between. Whoever
            // did holds the lock (and removes the name) or has removed it already; this writer
            // then starts again.
            const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            const int error = errno;
            if (locked && names(dir_, temporary_, fd)) {
                fd_ = fd;
                return true;
            }
            if (!locked && error != EWOULDBLOCK) {
                if (names(dir_, temporary_, fd)) ::unlinkat(dir_, temporary_.c_str(), 0);
                ::close(fd);
                problem = "cannot be written: its temporary file " + shown(temporary_) +
                          " cannot be locked: " + reason(error);
                return false;
            }
            ::close(fd);
            continue;
        }
        if (errno != EEXIST) {
            problem = "cannot be written: its temporary file " + shown(temporary_) +
                      " cannot be created: " + reason(errno);
            return false;
        }
        if (remove_stale(dir_, temporary_, problem) != Stale::gone) return false;
    }
    problem = "cannot be written: its temporary file " + shown(temporary_) +
              " is made again by someone else each time";
    return false;
}

bool OutputFile::write_contents(std::span<const uint8_t> bytes, int& error) {
    off_t size = 0;  // of the file that was there, as it is now
    if (existing_ >= 0 && keep_ != Keep::nothing) {
        struct stat st {};
        if (::fstat(existing_, &st) != 0) {
            error = errno;
            return false;
        }
        size = st.st_size;
    }
    const auto n = static_cast<off_t>(bytes.size());
    switch (keep_) {
        case Keep::nothing:
            return write_all(fd_, bytes, error);
        case Keep::all:
            return copy_range(existing_, 0, size, fd_, error) && write_all(fd_, bytes, error);
        case Keep::past_start:
            return write_all(fd_, bytes, error) &&
                   (size <= n || copy_range(existing_, n, size - n, fd_, error));
    }
    return false;
}

bool OutputFile::commit(std::span<const uint8_t> bytes, std::string& problem) {
    if (fd_ < 0) {
        problem = "cannot be written: it was never opened";
        return false;
    }
    int error = 0;
    bool ok = write_contents(bytes, error);
    // Synced before the rename, so that what the name shows after a crash is old or new, whole.
    if (ok && ::fsync(fd_) != 0) ok = false, error = errno;
    if (ok && existing_ >= 0) {
        struct stat old {};
        ok = ::fstat(existing_, &old) == 0;
        // The owner first: changing it clears set-ID bits, and the mode is set after.
        if (ok) take_owner(fd_, old);  // a writer that may not give the file away keeps it
        ok = ok && ::fchmod(fd_, old.st_mode & 0777) == 0;
        if (!ok) error = errno;
    }
    if (ok && ::renameat(dir_, temporary_.c_str(), dir_, name_.c_str()) != 0)
        ok = false, error = errno;
    if (!ok) {
        problem =
            "cannot be written: " + reason(error) +
            (existing_ >= 0 ? "; the file that was there is left as it was" : "; no file is left");
        abandon();
        return false;
    }
    // The temporary name is no longer this writer's: it must not be removed now.
    ::close(std::exchange(fd_, -1));
    abandon();
    return true;
}

void OutputFile::abandon() noexcept {
    if (fd_ >= 0) {
        // Still locked here, so the name is this writer's own file.
        ::unlinkat(dir_, temporary_.c_str(), 0);
        ::close(std::exchange(fd_, -1));
    }
    if (existing_ >= 0) ::close(std::exchange(existing_, -1));
    if (dir_ >= 0) ::close(std::exchange(dir_, -1));
}

bool write_whole_file(const std::string& path, std::span<const uint8_t> bytes,
                      std::string& problem) {
    OutputFile file;
    return file.open(path, Keep::nothing, problem) && file.commit(bytes, problem);
}

}  // namespace zkic::script
