// A reader emulator with one memory card of any kind in its slot, the library's handle on it, and
// helpers for the card's whole image (what a check must leave as it found it) and the frames the
// reader received.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emu/cards/registry.h"
#include "emu_fixture.h"
#include "link/serial.h"
#include "zkic.h"

class MemoryCardTest : public LibraryReaderTest {
  protected:
    void SetUp() override {
        LibraryReaderTest::SetUp();
        open_reader();
    }

    // A fresh card of `kind` in the slot (nothing for an empty kind); the frame log starts anew.
    void insert(std::string_view kind) {
        port_->with_reader([&](zkic::emu::Reader& r) {
            r.insert_card(kind.empty() ? nullptr : zkic::emu::make_card(kind));
        });
        ASSERT_TRUE(kind.empty() || image().size() > 0) << kind;
        port_->clear_log();
    }

    // The image of the card in the slot.
    Bytes image() {
        return port_->with_reader(
            [](zkic::emu::Reader& r) { return r.card() ? r.card()->save_image() : Bytes{}; });
    }
    // Loads `bytes` as the image of the card in the slot.
    void load(const Bytes& bytes) {
        port_->with_reader([&](zkic::emu::Reader& r) {
            ASSERT_NE(r.card(), nullptr);
            ASSERT_TRUE(r.card()->load_image(bytes));
        });
        port_->clear_log();
    }

    // A call and its argument check: refused with `refused` before any frame goes out, or (0)
    // accepted, so that at least one frame goes out.
    struct ArgumentCase {
        const char* name;
        std::function<int16_t()> call;
        int16_t refused;
    };
    void expect_argument_checks(std::span<const ArgumentCase> cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const int16_t s = c.call();
            if (c.refused != 0) {
                EXPECT_EQ(s, c.refused);
                EXPECT_TRUE(frames().empty());
            } else {
                EXPECT_FALSE(frames().empty());
            }
        }
    }

    // A pattern of `n` bytes that changes from byte to byte and from seed to seed.
    static Bytes pattern(size_t n, unsigned seed) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i)
            b[i] = static_cast<uint8_t>((i * 37 + seed * 101 + (i >> 8) * 13) & 0xFF);
        return b;
    }
};
