// The emulated reader's protocol table: the type byte selects the protocol, a chip answers every
// request of its own protocol, and a request of another protocol gets what a bus with no such
// chip gives, never a refusal that only an emulator could make.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "emu/cards/engine.h"
#include "emu/cards/registry.h"
#include "emu/protocols.h"
#include "emu/reader.h"
#include "emu/statuses.h"
#include "emu_fixture.h"
#include "emu_test_card.h"
#include "link/serial.h"
#include "zkic.h"

namespace emu = zkic::emu;
using emu::testing::request;

namespace {

using Bytes = std::vector<uint8_t>;

struct Reply {
    uint8_t status = 0xFF;
    Bytes data;
};

// One frame through the reader core, the reply parsed with the test's own checks.
Reply ask(emu::Reader& reader, const Bytes& frame, size_t raw_expected = 0) {
    emu::FrameParser parser;
    parser.expect_raw_data(raw_expected);
    std::vector<emu::RequestFrame> frames;
    parser.feed(frame, frames, std::chrono::steady_clock::now());
    EXPECT_EQ(frames.size(), 1u);
    if (frames.empty()) return {};
    const auto reply = reader.handle(frames[0]);
    if (!reply || reply->size() < 5) return {};
    return {(*reply)[1], Bytes(reply->begin() + 4, reply->end() - 1)};
}

// Built byte by byte: GCC 12 reports a false out-of-bounds copy for a vector insert inlined into
// a table of cases.
Bytes payload(uint8_t type, uint16_t address, const Bytes& data) {
    Bytes p = {type, 0, 0, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    for (uint8_t b : data)
        p.push_back(b);
    return p;
}

// A raw data frame: 0x66, the data, the exclusive OR of both.
Bytes raw_frame(const Bytes& data) {
    Bytes f = {0x66};
    for (uint8_t b : data)
        f.push_back(b);
    uint8_t x = 0;
    for (uint8_t b : f)
        x ^= b;
    f.push_back(x);
    return f;
}

// Every card-type byte the library sends, and the memory-card family it belongs to.
constexpr uint8_t kLibraryTypes[] = {0x60, 0x61, 0x62, 0x64, 0x65, 0x66, 0x68, 0x69,
                                     0x6A, 0x6B, 0x6E, 0x6F, 0x71, 0x72, 0x74, 0x75,
                                     0x76, 0x77, 0x79, 0x7A, 0x7B, 0x7C, 0x7D};

}  // namespace

TEST(EmuProtocols, EveryTypeByteOfTheLibraryHasAProtocolAndEveryModelSpeaksOne) {
    for (uint8_t type : kLibraryTypes)
        EXPECT_NE(emu::protocol_of(type), nullptr) << int(type);
    EXPECT_EQ(emu::protocol_of(0x80), nullptr);  // the reader's own sub-code
    EXPECT_EQ(emu::protocol_of(0x63), nullptr);
    for (const std::string& kind : emu::card_kinds()) {
        SCOPED_TRACE(kind);
        auto card = emu::make_card(kind);
        const emu::Protocol* p = card->protocol();
        ASSERT_NE(p, nullptr);
        const auto* engine = dynamic_cast<const emu::CardEngine*>(card.get());
        ASSERT_NE(engine, nullptr);
        if (p == &emu::no_memory_card_protocol()) {  // the microprocessor card
            EXPECT_EQ(emu::protocol_of(engine->type()), nullptr);
            EXPECT_TRUE(emu::type_bytes_of(*p).empty());
            continue;
        }
        EXPECT_EQ(emu::protocol_of(engine->type()), p);
        const auto types = emu::type_bytes_of(*p);
        EXPECT_NE(std::find(types.begin(), types.end(), engine->type()), types.end());
    }
    // Chips that share a protocol, as the reader cannot tell them apart.
    EXPECT_EQ(emu::protocol_of(0x71), emu::protocol_of(0x72));
    EXPECT_EQ(emu::protocol_of(0x76), emu::protocol_of(0x77));
    EXPECT_EQ(emu::protocol_of(0x60), emu::protocol_of(0x66));
    EXPECT_EQ(emu::protocol_of(0x69), emu::protocol_of(0x6B));
    EXPECT_NE(emu::protocol_of(0x68), emu::protocol_of(0x69));
}

// A request of another protocol: the data line reads high, so reads give 0xFF bytes in the
// protocol's reply shape and every other command completes without effect; the two-wire bus
// reports that no chip acknowledged. An SLE4442 in the slot, untouched by all of it.
TEST(EmuProtocols, AnotherProtocolGetsWhatAnEmptyBusGives) {
    emu::Reader reader;
    reader.insert_card(emu::make_card("sle4442"));
    const Bytes before = reader.card()->save_image();
    const struct {
        const char* name;
        uint8_t command;
        Bytes payload;
        uint8_t status;
        Bytes data;
    } cases[] = {
        {"SLE4404 read", 0x61, payload(0x7A, 0, {0, 3}), 0, Bytes(3, 0xFF)},
        {"SLE4404 write", 0x60, payload(0x7A, 0, {0x00}), 0, {}},
        {"SLE4404 erase", 0x76, payload(0x7A, 0, {0, 4}), 0, {}},
        {"SLE4428 read with bits", 0x6E, payload(0x77, 0, {0, 2}), 0, Bytes(4, 0xFF)},
        {"SLE4428 counter", 0x67, payload(0x77, 0, {0, 1}), 0, Bytes(1, 0xFF)},
        {"SLE4428 present code", 0x64, payload(0x77, 0, {1, 2}), 0, {}},
        {"AT88SC102 read", 0x61, payload(0x72, 10, {0, 2}), 0, Bytes(2, 0xFF)},
        {"AT88SC1604 read", 0x61, payload(0x7C, 1500, {0, 5}), 0, Bytes(5, 0xFF)},
        {"93C46A words", 0x61, payload(0x68, 63, {0, 1}), 0, Bytes(2, 0xFF)},
        {"93C66 write", 0x62, payload(0x6B, 511, {0x00}), 0, {}},
        {"93C46 erase all", 0x78, payload(0x69, 0, {}), 0, {}},
        {"AT45D041 status", 0x77, payload(0x6E, 0, {}), 0, Bytes(1, 0xFF)},
        {"SSF1101 status", 0x77, payload(0x6F, 0, {}), 0, Bytes(1, 0xFF)},
        {"two-wire read", 0x61, payload(0x61, 0, {0, 1}), emu::kStatusNoAcknowledge, {}},
        {"two-wire write", 0x62, payload(0x66, 0, {1}), emu::kStatusNoAcknowledge, {}},
        {"a type byte of no protocol",
         0x61,
         payload(0x50, 0, {0, 1}),
         emu::kStatusUnknownCardType,
         {}},
        {"a header cut short", 0x61, {0x7A, 0, 0}, emu::kStatusMalformed, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r = ask(reader, request(c.command, c.payload));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.data, c.data);
        EXPECT_EQ(reader.raw_data_expected(), 0u);
    }
    EXPECT_EQ(reader.card()->save_image(), before);
}

// An announced raw data frame on a bus with no chip of its protocol is taken and answered 0.
TEST(EmuProtocols, AnAnnouncementNoChipTakesStillTakesItsData) {
    emu::Reader reader;
    auto card = std::make_unique<emu::testing::TestCard>();
    auto* test_card = card.get();
    reader.insert_card(emu::make_card("sle4442"));
    // SSF1101 write announcement of 3 bytes at block 0, offset 5.
    const Reply announced = ask(reader, request(0x60, {0x6F, 0x00, 0x00, 0x00, 0x05, 0x00, 0x03}));
    EXPECT_EQ(announced.status, 0);
    ASSERT_EQ(reader.raw_data_expected(), 3u);
    EXPECT_EQ(ask(reader, raw_frame({1, 2, 3}), 3).status, 0);
    // Only right after its announcement: a raw frame later goes to the card in the slot.
    reader.insert_card(std::move(card));
    EXPECT_EQ(ask(reader, raw_frame({1, 2, 3}), 3).status, 0);
    EXPECT_EQ(test_card->raw, (Bytes{1, 2, 3}));
}

// A model without a protocol of its own (the test double) takes whatever comes.
TEST(EmuProtocols, AModelWithoutAProtocolTakesEveryRequest) {
    emu::Reader reader;
    auto card = std::make_unique<emu::testing::TestCard>();
    auto* test_card = card.get();
    test_card->next_reply = {0x00, {0x42}};
    reader.insert_card(std::move(card));
    for (uint8_t type : {0x50, 0x61, 0x79}) {
        const Reply r = ask(reader, request(0x61, payload(type, 0, {0, 1})));
        EXPECT_EQ(r.data, Bytes{0x42}) << int(type);
    }
    EXPECT_EQ(test_card->commands.size(), 3u);
}

// Through the library, as on a real reader: the AT88SC102's check accepts an AT88SC101 (its
// manufacturer code 0F 0F is one the check knows), and the SLE4428's an SLE4418, which fails
// only what its missing PSC cannot do.
class ProtocolLibraryTest : public LibraryReaderTest {
  protected:
    void SetUp() override {
        LibraryReaderTest::SetUp();
        open_reader();
    }
    void insert(const char* kind) {
        port_->with_reader([&](emu::Reader& r) { r.insert_card(emu::make_card(kind)); });
    }
};

TEST_F(ProtocolLibraryTest, ChipsOfOneProtocolAnswerEachOthersTypeBytes) {
    insert("at88sc101");
    EXPECT_EQ(chk_102(icdev_), 0);
    uint8_t b[2] = {};
    ASSERT_EQ(srd_102(icdev_, 0, 0, 2, b), 0);
    EXPECT_EQ(b[0], 0x0F);
    EXPECT_EQ(chk_101(icdev_), 0);

    insert("at88sc102");
    EXPECT_EQ(chk_101(icdev_), IC_ERR_CARD_TYPE);  // 71 55 is the AT88SC102's

    insert("sle4418");
    EXPECT_EQ(chk_4428(icdev_), 0);
    uint8_t out[4] = {};
    EXPECT_EQ(srd_4428(icdev_, 0, 4, out), 0);
    const uint8_t code[2] = {0xFF, 0xFF};
    EXPECT_EQ(csc_4428(icdev_, 2, code), -emu::kStatusCardRefused);
    int16_t left = -1;
    EXPECT_EQ(rsct_4428(icdev_, &left), -emu::kStatusCardRefused);
    EXPECT_EQ(left, -1);

    // Another protocol reads the idle bus: no family of another protocol accepts the card.
    EXPECT_EQ(chk_4442(icdev_), IC_ERR_CARD_TYPE);
    EXPECT_EQ(chk_102(icdev_), IC_ERR_CARD_TYPE);
    EXPECT_EQ(chk_4404(icdev_), IC_ERR_CARD_TYPE);

    // A microprocessor card speaks no memory-card protocol at all.
    insert("cpu");
    uint8_t idle[2] = {};
    EXPECT_EQ(srd_4442(icdev_, 0, 2, idle), 0);
    EXPECT_EQ(idle[0], 0xFF);
    EXPECT_EQ(idle[1], 0xFF);
    EXPECT_EQ(srd_24c02(icdev_, 0, 2, idle), -emu::kStatusNoAcknowledge);
}
