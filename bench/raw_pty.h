// The reference the exchange benchmarks measure against: a raw pty round trip of a frame's bytes
// with a trivial responder, and the port directory the emulated readers live in.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zkic::bench {

inline std::filesystem::path make_port_dir() {
    char tmpl[] = "/tmp/zkic-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    return tmpl;
}

inline void read_exactly(int fd, uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) throw std::runtime_error("raw pty read timed out");
        ssize_t r = read(fd, buf + got, n - got);
        if (r <= 0) throw std::runtime_error("raw pty read failed");
        got += static_cast<size_t>(r);
    }
}

// A pty pair whose master answers every request of request.size() bytes with `reply`, as plainly
// as possible.
class RawResponder {
  public:
    RawResponder(std::vector<uint8_t> request, std::vector<uint8_t> reply)
        : request_(std::move(request)), reply_(std::move(reply)) {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        termios t{};
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawResponder() {
        stop_ = true;
        thread_.join();
        close(slave_);
        close(master_);
    }
    RawResponder(const RawResponder&) = delete;
    RawResponder& operator=(const RawResponder&) = delete;

    // One request out, one reply in, from the slave side.
    void round_trip() {
        std::vector<uint8_t> reply(reply_.size());
        tcflush(slave_, TCIOFLUSH);
        if (write(slave_, request_.data(), request_.size()) !=
            static_cast<ssize_t>(request_.size()))
            throw std::runtime_error("raw pty write failed");
        read_exactly(slave_, reply.data(), reply.size());
    }

  private:
    void serve() {
        std::vector<uint8_t> buf(request_.size());
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            size_t got = 0;
            while (got < buf.size()) {
                ssize_t r = read(master_, buf.data() + got, buf.size() - got);
                if (r <= 0) return;
                got += static_cast<size_t>(r);
            }
            if (write(master_, reply_.data(), reply_.size()) != static_cast<ssize_t>(reply_.size()))
                return;
        }
    }

    const std::vector<uint8_t> request_;
    const std::vector<uint8_t> reply_;
    int master_ = -1;
    int slave_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace zkic::bench
