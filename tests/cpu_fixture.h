// An emulated reader with microprocessor cards in its user slot and SAM slots, the library's
// handle on it, and the test side's own builders of T=1 blocks and card-command frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "emu/cards/cpu_card.h"
#include "emu_fixture.h"
#include "fixture_codes.h"
#include "link/serial.h"
#include "zkic.h"

namespace zkic::testing {

using Bytes = std::vector<uint8_t>;

// The emulated cpu card's answer to reset.
inline const Bytes kCpuAtr = {0x3B, 0x98, 0x11, 0x80, 0x31, 0xFE, 0x45, 0x5A,
                              0x4B, 0x49, 0x43, 0x2D, 0x43, 0x50, 0x55, 0xF3};

// NAD, PCB, LEN, INF, LRC.
inline Bytes t1(uint8_t nad, uint8_t pcb, const Bytes& inf) {
    Bytes b(inf.size() + 4, 0x00);
    b[0] = nad;
    b[1] = pcb;
    b[2] = static_cast<uint8_t>(inf.size());
    for (size_t i = 0; i < inf.size(); ++i)
        b[3 + i] = inf[i];
    for (size_t i = 0; i + 1 < b.size(); ++i)
        b.back() ^= b[i];
    return b;
}

// VERIFY (P2 01, the emulated card's PIN) with `pin` as its data.
inline Bytes verify_apdu(std::span<const uint8_t> pin) {
    Bytes apdu = {0x00, 0x20, 0x00, 0x01, static_cast<uint8_t>(pin.size())};
    apdu.insert(apdu.end(), pin.begin(), pin.end());
    return apdu;
}

// The same INF with SW1 SW2 after it.
inline Bytes with_sw(Bytes data, uint8_t sw1, uint8_t sw2) {
    data.push_back(sw1);
    data.push_back(sw2);
    return data;
}

// AA, command, 0x80, 5 + n, slot code, 00 00 00 00, block, BCC over bytes 0..8 (or, `whole`, over
// every byte before it).
inline Bytes card_frame(uint8_t command, uint8_t slot_code, const Bytes& block,
                        bool whole = false) {
    Bytes f = {0xAA, command, 0x80, static_cast<uint8_t>(5 + block.size()), slot_code, 0, 0, 0, 0};
    for (uint8_t b : block)
        f.push_back(b);
    uint8_t bcc = 0;
    for (size_t i = 0; i < (whole ? f.size() : 9); ++i)
        bcc ^= f[i];
    f.push_back(bcc);
    return f;
}

// An ordinary request frame (16-bit length, BCC over every byte before it).
inline Bytes plain_frame(uint8_t command, const Bytes& payload) {
    return emu::testing::request(command, payload);
}

// A reply of the scripted card: reader status 0 and the given bytes.
inline emu::CardReply scripted(Bytes data, uint8_t status = 0) {
    return {status, std::move(data), 0};
}

}  // namespace zkic::testing

class CpuCardTest : public LibraryReaderTest {
  protected:
    void SetUp() override {
        LibraryReaderTest::SetUp();
        open_reader(
            [](zkic::emu::Reader& r) { r.insert_card(std::make_unique<zkic::emu::CpuCard>()); });
        port_->clear_log();
    }

    void insert_sam(int slot) {
        port_->with_reader([&](zkic::emu::Reader& r) {
            r.insert_sam(slot, std::make_unique<zkic::emu::CpuCard>());
        });
    }

    // Runs f(CpuCard&) on the card in `slot` (0 the user slot) under the port's lock.
    template <class F>
    auto on_card(F&& f, int slot = 0) {
        return port_->with_reader([&](zkic::emu::Reader& r) {
            auto* card = dynamic_cast<zkic::emu::CpuCard*>(slot == 0 ? r.card() : r.sam(slot));
            EXPECT_NE(card, nullptr);
            return f(*card);
        });
    }

    // Resets the card directly (no frame), as a test's starting point.
    void activate(int slot = 0) {
        on_card([](zkic::emu::CpuCard& c) { c.reset(); }, slot);
    }
};
