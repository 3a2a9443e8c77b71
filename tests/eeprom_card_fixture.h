// A reader emulator with one memory card of any kind in its slot, the library's handle on it, and
// helpers for the card's whole image (what a check must leave as it found it) and the frames the
// reader received.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "emu/cards/registry.h"
#include "emu_fixture.h"
#include "link/serial.h"
#include "zkic.h"

class MemoryCardTest : public EmulatorTest {
  protected:
    using Bytes = std::vector<uint8_t>;

    void SetUp() override {
        EmulatorTest::SetUp();
        port_ = &add_reader();
        icdev_ = zkic::link::open_port(0, 115200);
        ASSERT_GT(icdev_, 0);
    }

    void TearDown() override {
        if (icdev_ > 0) zkic::link::close_port(icdev_);
        EmulatorTest::TearDown();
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

    // Every frame the reader received since the last call, and clears the log.
    std::vector<Bytes> frames() {
        std::vector<Bytes> out;
        for (const auto& f : port_->log())
            out.push_back(f.frame.bytes);
        port_->clear_log();
        return out;
    }

    // A request frame with its BCC. Built byte by byte: GCC 12 reports a false out-of-bounds copy
    // for a vector insert inlined into a table of frames.
    static Bytes frame(uint8_t command, const Bytes& payload) {
        Bytes f = {0xAA, command, static_cast<uint8_t>(payload.size() >> 8),
                   static_cast<uint8_t>(payload.size())};
        for (uint8_t b : payload)
            f.push_back(b);
        uint8_t bcc = 0;
        for (uint8_t b : f)
            bcc ^= b;
        f.push_back(bcc);
        return f;
    }

    // A pattern of `n` bytes that changes from byte to byte and from seed to seed.
    static Bytes pattern(size_t n, unsigned seed) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i)
            b[i] = static_cast<uint8_t>((i * 37 + seed * 101 + (i >> 8) * 13) & 0xFF);
        return b;
    }

    zkic::emu::PtyPort* port_ = nullptr;
    int32_t icdev_ = -1;
};
