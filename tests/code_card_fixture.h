// A reader emulator with one code-protected memory chip in its slot, the library's handle on it,
// and helpers to look at the frames the reader received and at the chip's bytes.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "emu/cards/code_card.h"
#include "emu/cards/registry.h"
#include "emu_fixture.h"
#include "fixture_codes.h"
#include "link/serial.h"
#include "zkic.h"

class CodeCardTest : public LibraryReaderTest {
  protected:
    void start(std::string_view kind) {
        open_reader([&](zkic::emu::Reader& r) { r.insert_card(zkic::emu::make_card(kind)); });
        port_->clear_log();
    }

    Bytes memory() {
        return port_->with_reader([](zkic::emu::Reader& r) {
            auto* card = dynamic_cast<zkic::emu::CodeCard*>(r.card());
            return card ? Bytes(card->memory().begin(), card->memory().end()) : Bytes{};
        });
    }

    // Replaces some of the chip's bytes through its image (as a card file would).
    void set_bytes(size_t address, Bytes bytes) {
        port_->with_reader([&](zkic::emu::Reader& r) {
            Bytes image = r.card()->save_image();
            std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<long>(address));
            ASSERT_TRUE(r.card()->load_image(image));
        });
        port_->clear_log();
    }

    // Power cycle: the chip forgets every presented code.
    void power_cycle() {
        ASSERT_EQ(turn_off(icdev_), 0);
        ASSERT_EQ(turn_on(icdev_), 0);
        port_->clear_log();
    }
};

// Refusal statuses of the emulated chips as the library returns them.
inline constexpr int16_t kWrongCode = -zkic::emu::kStatusWrongCode;
inline constexpr int16_t kLocked = -zkic::emu::kStatusCardLocked;
inline constexpr int16_t kProtected = -zkic::emu::kStatusProtected;
inline constexpr int16_t kCodeRequired = -zkic::emu::kStatusCodeRequired;
