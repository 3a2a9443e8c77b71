// The built zkic tool against one emulated reader on COM1 with a card of the test's choosing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "emu/cards/registry.h"
#include "emu_fixture.h"
#include "tool_runner.h"

class ToolCardTest : public EmulatorTest {
  protected:
    using Bytes = std::vector<uint8_t>;

    void SetUp() override {
        EmulatorTest::SetUp();
        port_ = &add_reader();
    }
    void insert(const char* kind) {
        port_->with_reader(
            [&](zkic::emu::Reader& r) { r.insert_card(zkic::emu::make_card(kind)); });
    }
    Bytes image() {
        return port_->with_reader([](zkic::emu::Reader& r) { return r.card()->save_image(); });
    }
    void load(const Bytes& bytes) {
        port_->with_reader([&](zkic::emu::Reader& r) { ASSERT_TRUE(r.card()->load_image(bytes)); });
    }
    // The tool on the reader's port directly (discovery would spend its pauses in real time).
    static zkic::testing::ToolRun run_tool(std::vector<std::string> args,
                                           const zkic::testing::ToolIo& io) {
        args.insert(args.end(), {"--port", "1"});
        return zkic::testing::run_tool(std::move(args), io);
    }
    static zkic::testing::ToolRun run_tool(std::vector<std::string> args,
                                           const char* code = nullptr) {
        args.insert(args.end(), {"--port", "1"});
        return zkic::testing::run_tool(std::move(args), code);
    }

    zkic::emu::PtyPort* port_ = nullptr;
};
