// A minimal card model for the emulator's own tests: it answers every command with a reply the
// test sets and records what reached it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "emu/card.h"
#include "emu/pty_port.h"

namespace zkic::emu::testing {

class TestCard : public CardModel {
  public:
    std::string_view kind() const override { return "test"; }
    CardReply command(uint8_t command, std::span<const uint8_t> payload) override {
        commands.push_back(command);
        last_payload.assign(payload.begin(), payload.end());
        return next_reply;
    }
    CardReply raw_data(std::span<const uint8_t> data) override {
        raw.assign(data.begin(), data.end());
        return {};
    }
    void power_on() override { ++power_ons; }
    void power_off() override { ++power_offs; }
    std::vector<uint8_t> save_image() const override { return image; }
    bool load_image(std::span<const uint8_t> bytes) override {
        if (bytes.size() != 8) return false;
        image.assign(bytes.begin(), bytes.end());
        return true;
    }

    CardReply next_reply;
    std::vector<uint8_t> commands;
    std::vector<uint8_t> last_payload;
    std::vector<uint8_t> raw;
    std::vector<uint8_t> image = std::vector<uint8_t>(8, 0x11);
    int power_ons = 0;
    int power_offs = 0;
};

// Puts a TestCard answering `reply` in the slot of `port`'s reader, which owns it from then on.
inline TestCard& insert_test_card(PtyPort& port, CardReply reply) {
    auto card = std::make_unique<TestCard>();
    auto* raw = card.get();
    raw->next_reply = std::move(reply);
    port.with_reader([&](Reader& r) { r.insert_card(std::move(card)); });
    return *raw;
}

}  // namespace zkic::emu::testing
