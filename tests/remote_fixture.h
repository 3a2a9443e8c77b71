// Remote readers for the tests: ser2net, the serial-to-network server, run on a loopback port in
// front of an emulated reader's pty, and the port directory whose COM3 names it.
//
//   RemoteReaderTest::SetUp: a temporary directory with devices/ (the emulator's ports) and
//   ports/ (ZKIC_PORT_DIR). use(Line::Rfc2217) adds the reader, starts ser2net on it and writes
//   ports/COM3 as the entry file "rfc2217://127.0.0.1:PORT"; Line::Local makes ports/COM3 a link
//   to the pty instead. Either way port index 2 opens the reader.
//
// ser2net runs as a child process with a configuration written into the temporary directory
// (never the system's) and UUCP locking off; it is stopped in TearDown. Without ser2net the tests
// of the network lines skip, except in CI (CI=true), where they fail.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "emu/emulator.h"
#include "remote_server.h"
#include "test_clock.h"

namespace zkic::testing {

// An emulated reader reached over one of the lines at port index 2 (COM3).
class RemoteReaderTest : public ::testing::Test {
  protected:
    static constexpr int kIndex = 2;  // COM3

    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zkic-remote-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::filesystem::create_directory(devices());
        std::filesystem::create_directory(ports());
        ::setenv("ZKIC_PORT_DIR", ports().c_str(), 1);
        ::setenv("ZKIC_STATE_DIR", (dir_ / "state").c_str(), 1);
        emulator_ = std::make_unique<emu::Emulator>(devices());
        // ser2net is another process, which takes real time.
        real_time_ = std::make_unique<RealTime>();
    }

    void TearDown() override {
        server_.stop();
        emulator_.reset();
        real_time_.reset();
        ::unsetenv("ZKIC_PORT_DIR");
        ::unsetenv("ZKIC_STATE_DIR");
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    // Whether the line can be had: false when it needs ser2net and ser2net is missing.
    bool need_server(Line line) { return line == Line::Local || !ser2net_program().empty(); }

    // The reader (on the emulator's COM1), reached at port index 2 over `line`.
    emu::PtyPort& use(Line line, emu::ReaderConfig config = {}) {
        emu::PtyPort& port = emulator_->add_port(1, std::move(config));
        line_ = line;
        if (line == Line::Local) {
            std::filesystem::create_symlink(port.link_path(), entry());
        } else {
            std::string why;
            if (!server_.start(dir_, port.link_path(), line, why)) ADD_FAILURE() << why;
            write_file(entry(), endpoint_url(line, server_.port()) + "\n");
        }
        return port;
    }

    std::filesystem::path devices() const { return dir_ / "devices"; }
    std::filesystem::path ports() const { return dir_ / "ports"; }
    std::filesystem::path entry() const { return ports() / "COM3"; }
    const std::filesystem::path& dir() const { return dir_; }
    emu::Emulator& emulator() { return *emulator_; }
    Ser2net& server() { return server_; }
    Line line() const { return line_; }

  private:
    std::filesystem::path dir_;
    std::unique_ptr<emu::Emulator> emulator_;
    std::unique_ptr<RealTime> real_time_;
    Ser2net server_;
    Line line_ = Line::Local;
};

}  // namespace zkic::testing
