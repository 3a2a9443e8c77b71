// Test fixture with emulated readers on pseudo-terminals, for tests that drive the real library
// (or a raw port) against them.
//
//   class MyTest : public EmulatorTest {};
//   TEST_F(MyTest, Something) {
//       auto& port = add_reader();             // $ZKIC_PORT_DIR/COM1, reader at 115200
//       int32_t icdev = zkic::link::open_port(0, 115200);
//       ...
//       port.with_reader([](zkic::emu::Reader& r) { ... });
//   }
//
// SetUp makes a fresh temporary directory, sets ZKIC_PORT_DIR to it and ZKIC_STATE_DIR to its
// subdirectory "state" (not created: the library creates it); TearDown stops every port, unsets
// both variables and removes the directory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu/emulator.h"
#include "link/serial.h"

class EmulatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zkic-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ::setenv("ZKIC_PORT_DIR", dir_.c_str(), 1);
        ::setenv("ZKIC_STATE_DIR", state_dir().c_str(), 1);
        emulator_ = std::make_unique<zkic::emu::Emulator>(dir_);
    }

    void TearDown() override {
        emulator_.reset();
        ::unsetenv("ZKIC_PORT_DIR");
        ::unsetenv("ZKIC_STATE_DIR");
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    zkic::emu::PtyPort& add_reader(int com = 1, zkic::emu::ReaderConfig config = {}) {
        return emulator_->add_port(com, std::move(config));
    }

    zkic::emu::Emulator& emulator() { return *emulator_; }
    const std::filesystem::path& port_dir() const { return dir_; }
    std::filesystem::path state_dir() const { return dir_ / "state"; }

  private:
    std::filesystem::path dir_;
    std::unique_ptr<zkic::emu::Emulator> emulator_;
};

namespace zkic::emu::testing {

// A request frame with the BCC over all preceding bytes (the test side's own builder).
inline std::vector<uint8_t> request(uint8_t command, std::vector<uint8_t> payload) {
    const size_t n = payload.size();
    // Built by shifting the payload up in place: GCC 12 reports a false out-of-bounds copy for
    // an insert of one vector into another once this is inlined into a table of frames.
    payload.resize(n + 5);
    for (size_t i = n; i > 0; --i)
        payload[i + 3] = payload[i - 1];
    payload[0] = 0xAA;
    payload[1] = command;
    payload[2] = static_cast<uint8_t>(n >> 8);
    payload[3] = static_cast<uint8_t>(n);
    uint8_t bcc = 0;
    for (size_t i = 0; i < n + 4; ++i)
        bcc ^= payload[i];
    payload[n + 4] = bcc;
    return payload;
}

// A reader command: 0x80, 00 00, address, then the command data.
inline std::vector<uint8_t> reader_request(uint8_t command, uint16_t address,
                                           std::vector<uint8_t> data = {}) {
    std::vector<uint8_t> payload = {0x80, 0x00, 0x00, static_cast<uint8_t>(address >> 8),
                                    static_cast<uint8_t>(address)};
    payload.insert(payload.end(), data.begin(), data.end());
    return request(command, payload);
}

// The host end of an emulated port driven without the library: raw mode, one termios rate.
class RawPort {
  public:
    explicit RawPort(const std::filesystem::path& path, speed_t speed = B115200) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ >= 0) set_speed(speed);
    }
    ~RawPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawPort(const RawPort&) = delete;
    RawPort& operator=(const RawPort&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool set_speed(speed_t speed) {
        termios t{};
        if (::tcgetattr(fd_, &t) != 0) return false;
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, speed);
        ::cfsetospeed(&t, speed);
        return ::tcsetattr(fd_, TCSANOW, &t) == 0;
    }

    bool send(const std::vector<uint8_t>& bytes) {
        ::tcflush(fd_, TCIFLUSH);
        return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    // Reads one reply frame: waits up to `first` for byte 0 and up to `each` for every further
    // byte; returns what arrived (complete, or cut short by a time-out).
    std::vector<uint8_t> read_frame(
        std::chrono::milliseconds first = std::chrono::milliseconds(1000),
        std::chrono::milliseconds each = std::chrono::milliseconds(300)) {
        std::vector<uint8_t> bytes;
        size_t total = 5;
        while (bytes.size() < total) {
            uint8_t b;
            if (!read_byte(b, bytes.empty() ? first : each)) break;
            bytes.push_back(b);
            if (bytes.size() == 4) total = 5 + ((static_cast<size_t>(bytes[2]) << 8) | bytes[3]);
        }
        return bytes;
    }

    std::vector<uint8_t> exchange(
        const std::vector<uint8_t>& frame,
        std::chrono::milliseconds first = std::chrono::milliseconds(1000)) {
        if (!send(frame)) return {};
        return read_frame(first);
    }

    // Everything that arrives within `period`.
    std::vector<uint8_t> read_for(std::chrono::milliseconds period) {
        std::vector<uint8_t> bytes;
        auto end = std::chrono::steady_clock::now() + period;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            uint8_t b;
            if (read_byte(b, left)) bytes.push_back(b);
        }
        return bytes;
    }

    // poll() revents on the port after waiting up to `timeout`.
    short wait_events(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return 0;
        return p.revents;
    }

  private:
    bool read_byte(uint8_t& b, std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        if (!(p.revents & POLLIN)) return false;
        return ::read(fd_, &b, 1) == 1;
    }

    int fd_ = -1;
};

}  // namespace zkic::emu::testing

// An emulated reader on COM1 with the library's handle on it (closed in TearDown), and the frames
// the reader received, for the fixtures of the card families.
class LibraryReaderTest : public EmulatorTest {
  protected:
    using Bytes = std::vector<uint8_t>;

    // Adds the reader, runs prepare(Reader&) on it when given (a card in the slot before the port
    // opens), then opens the library's handle on it.
    void open_reader(const std::function<void(zkic::emu::Reader&)>& prepare = {}) {
        port_ = &add_reader();
        if (prepare) port_->with_reader(prepare);
        icdev_ = zkic::link::open_port(0, 115200);
        ASSERT_GT(icdev_, 0);
    }

    void TearDown() override {
        if (icdev_ > 0) zkic::link::close_port(icdev_);
        EmulatorTest::TearDown();
    }

    // Every frame the reader received since the log was last cleared, and clears the log.
    std::vector<Bytes> frames() {
        std::vector<Bytes> out;
        for (const auto& f : port_->log())
            out.push_back(f.frame.bytes);
        port_->clear_log();
        return out;
    }

    // A request frame with its BCC.
    static Bytes frame(uint8_t command, const Bytes& payload) {
        return zkic::emu::testing::request(command, payload);
    }

    zkic::emu::PtyPort* port_ = nullptr;
    int32_t icdev_ = -1;
};
