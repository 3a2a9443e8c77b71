// Where zkic-emu's control lines come from: standard input and the clients of a UNIX socket.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zkic::emu_tool {

// Writes all of `text`; false (errno set) when the descriptor takes less.
inline bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Cuts a byte stream into lines. A line longer than kMaxLine is reported once as too long and
// dropped up to its newline, so a peer that never sends one cannot make the buffer grow.
class LineBuffer {
  public:
    static constexpr size_t kMaxLine = 1024;

    // Calls on_line(text, too_long) for every line completed by `bytes` (too_long: text is
    // empty and the line was dropped) until it returns false; returns false when it stopped.
    template <class F>
    bool feed(std::string_view bytes, F&& on_line) {
        for (char c : bytes) {
            if (c == '\n') {
                bool go_on = skipping_ || on_line(std::string_view(pending_), false);
                skipping_ = false;
                pending_.clear();
                if (!go_on) return false;
            } else if (skipping_) {
                continue;
            } else if (pending_.size() == kMaxLine) {
                skipping_ = true;
                pending_.clear();
                if (!on_line(std::string_view(), true)) return false;
            } else {
                pending_ += c;
            }
        }
        return true;
    }

  private:
    std::string pending_;
    bool skipping_ = false;
};

class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }

  private:
    int fd_ = -1;
};

// The listening UNIX socket of the control channel. The socket file is created 0600 and removed
// again by the destructor (when it is still this socket).
class ControlSocket {
  public:
    // Throws std::runtime_error when the path is taken: by a socket somebody still listens on,
    // or by anything that is not a socket. A socket file nobody listens on any more (left by an
    // emulator that was killed) is replaced.
    explicit ControlSocket(std::filesystem::path path) : path_(std::move(path)) {
        sockaddr_un address = socket_address();
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode))
                throw std::runtime_error(path_.string() + " exists and is not a socket");
            FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (probe.get() < 0) throw error("socket");
            if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                throw std::runtime_error(path_.string() +
                                         " is in use (another zkic-emu listens on it)");
            if (errno != ECONNREFUSED) throw error("cannot probe " + path_.string());
            if (::unlink(path_.c_str()) != 0) throw error("cannot remove " + path_.string());
        } else if (errno != ENOENT) {
            throw error(path_.string());
        }
        listener_ =
            FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (listener_.get() < 0) throw error("socket");
        // The file's mode comes from the umask at bind time: no moment with a wider mode.
        mode_t old_mask = ::umask(0177);
        int bound = ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        int bind_errno = errno;
        ::umask(old_mask);
        if (bound != 0) {
            errno = bind_errno;
            throw error("cannot bind " + path_.string());
        }
        if (::lstat(path_.c_str(), &st) != 0) throw error(path_.string());
        inode_ = st.st_ino;
        device_ = st.st_dev;
        if (::listen(listener_.get(), 8) != 0) throw error("listen");
    }

    ~ControlSocket() {
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_ && st.st_dev == device_)
            ::unlink(path_.c_str());
    }
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    int fd() const { return listener_.get(); }

    // A new client (non-blocking), or an invalid descriptor when none is waiting.
    FileDescriptor accept() {
        return FileDescriptor(
            ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    }

  private:
    sockaddr_un socket_address() const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path_.native().size() >= sizeof address.sun_path)
            throw std::runtime_error("socket path too long: " + path_.string());
        std::memcpy(address.sun_path, path_.c_str(), path_.native().size());
        return address;
    }

    static std::runtime_error error(const std::string& what) {
        return std::runtime_error(what + ": " + std::strerror(errno));
    }

    std::filesystem::path path_;
    FileDescriptor listener_;
    ino_t inode_ = 0;
    dev_t device_ = 0;
};

// One connected client: its descriptor and its unfinished line.
struct ControlClient {
    FileDescriptor fd;
    LineBuffer lines;
};

// Sends one reply line to a client without ever blocking; false when the client does not take
// it whole (it has gone, or it stopped reading its replies), and it is then dropped.
inline bool send_reply(const ControlClient& client, const std::string& line) {
    std::string text = line + "\n";
    ssize_t n;
    do {
        n = ::send(client.fd.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(text.size());
}

}  // namespace zkic::emu_tool
