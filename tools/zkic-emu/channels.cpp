/*
 * Gives the control channel its system calls: writing text out, owning descriptors, and opening,
 * accepting on and answering over a UNIX socket. ControlSocket clears away a stale socket file,
 * binds and listens; accept() then hands out non-blocking clients, which send_reply() answers.
 * FileDescriptor carries ownership between them, with -1 meaning that nothing is held. Setup
 * failures throw, while accept and the two writers report failure through what they return.
 */
#include "tools/zkic-emu/channels.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace zkic::emu_tool {

namespace {

// Reads errno, so it has to run before another call can overwrite the reason.
std::runtime_error error(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_un socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path of exactly sun_path's size is refused too: the last byte must stay zero as the
    // terminator, which the copy below does not write.
    if (path.native().size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path.string());
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return address;
}

}  // namespace

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // Also ends the loop on 0, which would otherwise repeat forever; part of the text may
        // already be written.
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    reset();
}

void FileDescriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

ControlSocket::ControlSocket(std::filesystem::path path) : path_(std::move(path)) {
    sockaddr_un address = socket_address(path_);
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this path is refused as not being a
    // socket.
    if (::lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw std::runtime_error(path_.string() + " exists and is not a socket");
        // Only connecting tells a live socket from a leftover file: success means a listener,
        // ECONNREFUSED means none.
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
    listener_ = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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
    // Remembers which file bind created, so the destructor leaves alone one that has since
    // replaced it.
    if (::lstat(path_.c_str(), &st) != 0) throw error(path_.string());
    inode_ = st.st_ino;
    device_ = st.st_dev;
    if (::listen(listener_.get(), 8) != 0) throw error("listen");
}

ControlSocket::~ControlSocket() {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_ && st.st_dev == device_)
        ::unlink(path_.c_str());
}

FileDescriptor ControlSocket::accept() {
    return FileDescriptor(
        ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
}

bool send_reply(const ControlClient& client, const std::string& line) {
    std::string text = line + "\n";
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE. A short send
        // counts as failure, since the rest is not retried.
        n = ::send(client.fd.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(text.size());
}

}  // namespace zkic::emu_tool
