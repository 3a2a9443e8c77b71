// Where zkic-emu's control lines come from: standard input and the clients of a UNIX socket.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace zkic::emu_tool {

// Writes all of `text`; false (errno set) when the descriptor takes less.
bool write_all(int fd, std::string_view text);

// Cuts a byte stream into lines. A line longer than kMaxLine is reported once as too long and
// dropped up to its newline, so a peer that never sends one cannot make the buffer grow.
class LineBuffer {
  public:
    static constexpr size_t kMaxLine = 1024;

    // Calls on_line(text, too_long) for every line completed by `bytes` (too_long: text is
    // empty and the line was dropped) until it returns false; returns false when it stopped.
    // A template, so the caller's lambda is called directly: it stays in the header.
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

// An owned descriptor, closed by the destructor.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    ~FileDescriptor();
    void reset();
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
    explicit ControlSocket(std::filesystem::path path);
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    int fd() const { return listener_.get(); }

    // A new client (non-blocking), or an invalid descriptor when none is waiting.
    FileDescriptor accept();

  private:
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
bool send_reply(const ControlClient& client, const std::string& line);

}  // namespace zkic::emu_tool
