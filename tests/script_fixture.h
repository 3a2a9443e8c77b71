// The reader with a memory card, and a work directory (the current one while the test runs) for
// a script and its files: the fixture of the script runner's tests.
#pragma once

#include <filesystem>

#include "eeprom_card_fixture.h"

class ScriptWorkDirTest : public MemoryCardTest {
  protected:
    void SetUp() override {
        MemoryCardTest::SetUp();
        work_ = port_dir() / "work";
        std::filesystem::create_directory(work_);
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(work_);
    }
    void TearDown() override {
        std::filesystem::current_path(previous_);
        MemoryCardTest::TearDown();
    }

    std::filesystem::path work_, previous_;
};
