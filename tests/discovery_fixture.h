// Helpers of the discovery tests: the record file of the fixture's state directory.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "emu_fixture.h"
#include "link/serial.h"
#include "session/discovery.h"
#include "session/port_record.h"
#include "zkic.h"

class DiscoveryTest : public EmulatorTest {
  protected:
    void TearDown() override {
        for (int32_t h : handles_)
            ic_exit(h);
        EmulatorTest::TearDown();
    }
    // Keeps a handle to close at the end of the test; returns it.
    int32_t keep(int32_t handle) {
        if (handle > 0) handles_.push_back(handle);
        return handle;
    }
    std::filesystem::path record_path() const { return state_dir() / "ZkUdpConfig.dat"; }
    std::vector<uint8_t> record() const {
        std::ifstream in(record_path(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // A record left by an earlier call: 500 bytes, byte 1 = port.
    void write_record(uint8_t port) const {
        std::filesystem::create_directories(state_dir());
        std::vector<uint8_t> bytes(zkic::session::kPortRecordSize, 0);
        bytes[1] = port;
        std::ofstream(record_path(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    // Whether port index `index` can be opened, that is: no handle to it is left open.
    static bool port_free(int32_t index) {
        int32_t h = zkic::link::open_port(index, 115200);
        if (h > 0) ic_exit(h);
        return h > 0;
    }

  private:
    std::vector<int32_t> handles_;
};
