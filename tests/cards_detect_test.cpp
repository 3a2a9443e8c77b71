// Card type detection: chk_card on every emulated card, the order and the power-offs, and the
// answer without a card or a reader.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "eeprom_card_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Kind = zkic::emu::Fault::Kind;

constexpr uint8_t kTurnOff = 0xB3;

// What chk_card reports for each emulated card as it comes fresh. Every kind has a row.
const std::map<std::string, int16_t> kExpected = {
    {"sle4404", 40},     {"sle4406", 41},   {"sle4436", 0},   {"at88sc101", 51}, {"at88sc102", 51},
    {"sle4442", 21},     {"sle4432", 21},   {"sle4428", 31},  {"sle4418", 31},   {"at88sc1604", 52},
    {"at88sc1604b", 53}, {"24c01a", 1},     {"24c02", 2},     {"24c04", 3},      {"24c08", 4},
    {"24c16", 5},        {"24c32", 6},      {"24c64", 7},     {"24c01a-wp", 0},  {"24c02-wp", 0},
    {"24c04-wp", 0},     {"24c08-wp", 0},   {"24c16-wp", 0},  {"24c32-wp", 0},   {"24c64-wp", 0},
    {"93c46a", 60},      {"93c46", 61},     {"93c57", 62},    {"93c66", 0},      {"at45d041", 10},
    {"ssf1101", 12},     {"at88sc1608", 0}, {"at88sc153", 0}, {"cpu", 0},
};

class DetectTest : public MemoryCardTest {
  protected:
    // The command bytes of the frames since the last call.
    std::vector<uint8_t> commands() {
        std::vector<uint8_t> out;
        for (const Bytes& f : frames())
            out.push_back(f[1]);
        return out;
    }
};

TEST_F(DetectTest, EveryEmulatedCardIsReportedAsItsFamily) {
    for (const std::string& kind : zkic::emu::card_kinds()) {
        SCOPED_TRACE(kind);
        const auto row = kExpected.find(kind);
        ASSERT_NE(row, kExpected.end()) << "no expected number for this kind";
        insert(kind);
        const Bytes before = image();
        EXPECT_EQ(chk_card(icdev_), row->second);
        EXPECT_EQ(image(), before);
    }
}

// Every check function on every emulated card: it accepts the kinds of its family (as a real
// reader does: one protocol cannot tell its chips apart) and no other, and reads or puts back
// every byte as it was.
TEST_F(DetectTest, EveryCheckAcceptsItsFamilyOnly) {
    const struct {
        const char* name;
        int16_t (*check)(int32_t);
        std::vector<std::string> accepts;
    } checks[] = {
        {"chk_4404", chk_4404, {"sle4404"}},
        {"chk_4406", chk_4406, {"sle4406"}},
        {"chk_4436", chk_4436, {"sle4436"}},
        {"chk_101", chk_101, {"at88sc101"}},
        {"chk_102", chk_102, {"at88sc101", "at88sc102"}},
        {"chk_1604", chk_1604, {"at88sc1604"}},
        {"chk_1604b", chk_1604b, {"at88sc1604b"}},
        {"chk_4428", chk_4428, {"sle4428", "sle4418"}},
        {"chk_4442", chk_4442, {"sle4442", "sle4432"}},
        {"chk_2042", chk_2042, {}},  // bytes 6-7 of the emulated SLE4442 / 4432 read 81 15
        {"chk_93c46a", chk_93c46a, {"93c46a"}},
        {"chk_93c46", chk_93c46, {"93c46"}},
        {"chk_93c57", chk_93c57, {"93c57"}},
        {"chk_93c66", chk_93c66, {"93c66"}},
        {"chk_24c01a", chk_24c01a, {"24c01a"}},
        {"chk_24c02", chk_24c02, {"24c02"}},
        {"chk_24c04", chk_24c04, {"24c04"}},
        {"chk_24c08", chk_24c08, {"24c08"}},
        {"chk_24c16", chk_24c16, {"24c16"}},
        {"chk_24c32", chk_24c32, {"24c32"}},
        {"chk_24c64", chk_24c64, {"24c64"}},
    };
    for (const std::string& kind : zkic::emu::card_kinds()) {
        insert(kind);
        const Bytes before = image();
        for (const auto& c : checks) {
            SCOPED_TRACE(kind + " " + c.name);
            const bool accepted =
                std::find(c.accepts.begin(), c.accepts.end(), kind) != c.accepts.end();
            EXPECT_EQ(c.check(icdev_), accepted ? 0 : IC_ERR_CARD_TYPE);
            EXPECT_EQ(image(), before);
        }
        EXPECT_EQ(chk_4418(icdev_), 0);  // always
    }
}

// A card of the SLE4432 commands that chk_4442 does not know (bytes 6-7 82 15) is the 2042.
TEST_F(DetectTest, The2042ComesAfterThe4442) {
    insert("sle4432");
    Bytes card = image();
    card[6] = 0x82;
    load(card);
    EXPECT_EQ(chk_card(icdev_), ZKIC_CARD_SLE2042);
    EXPECT_EQ(image(), card);
}

// The first probe that accepts ends the search: one power-off, then the SLE4404's read.
TEST_F(DetectTest, AnSle4404IsFoundByTheFirstProbe) {
    insert("sle4404");
    ASSERT_EQ(chk_card(icdev_), ZKIC_CARD_SLE4404);
    EXPECT_EQ(commands(), (std::vector<uint8_t>{kTurnOff, 0x61}));
}

// A card no family recognises costs every probe, each after a power-off, in the order of the
// table (the card-type byte of each probe's first frame shows which family asks), and one more
// power-off at the end: 21 in all, the last frame sent.
TEST_F(DetectTest, AnUnknownCardCostsTwentyOnePowerOffs) {
    const std::vector<uint8_t> order = {0x7A, 0x7B, 0x72, 0x7C, 0x7D, 0x77, 0x79, 0x79, 0x6E, 0x68,
                                        0x69, 0x6A, 0x64, 0x62, 0x62, 0x61, 0x60, 0x66, 0x65, 0x6F};
    for (const char* kind : {"sle4436", "93c66", "24c16-wp"}) {
        SCOPED_TRACE(kind);
        insert(kind);
        ASSERT_EQ(chk_card(icdev_), ZKIC_CARD_UNKNOWN);
        const std::vector<Bytes> sent = frames();
        ASSERT_FALSE(sent.empty());
        size_t turn_offs = 0;
        std::vector<uint8_t> probes;  // the type byte of the first frame after each power-off
        for (size_t i = 0; i < sent.size(); ++i) {
            if (sent[i][1] != kTurnOff) continue;
            ++turn_offs;
            if (i + 1 < sent.size()) {
                EXPECT_NE(sent[i + 1][1], kTurnOff) << "no probe after power-off " << turn_offs;
                probes.push_back(sent[i + 1][4]);
            }
        }
        EXPECT_EQ(turn_offs, 21u);
        EXPECT_EQ(sent.front()[1], kTurnOff);
        EXPECT_EQ(sent.back()[1], kTurnOff);
        EXPECT_EQ(probes, order);
    }
}

// A card two checks accept is reported under the earlier row: an SLE4442 whose bytes 6-7 the
// code table lets chk_4442 accept as well as chk_2042.
TEST_F(DetectTest, TheEarlierRowWins) {
    insert("sle4432");
    Bytes card = image();
    card[6] = 0x82;
    load(card);
    const uint8_t codes[] = {0x82, 0x15};
    set_code(8, 1, 2, codes);
    EXPECT_EQ(chk_2042(icdev_), 0);
    EXPECT_EQ(chk_card(icdev_), ZKIC_CARD_SLE4442);
    set_code(8, 0, 0, codes);
    EXPECT_EQ(chk_card(icdev_), ZKIC_CARD_SLE2042);
}

// A probe whose read fails is a probe that did not accept: chk_card goes on down the table. The
// fault hits the reads of the first two probes (chk_4404, chk_4406); an SLE4406 is then not
// found at all (every probe and the last power-off are made), an SLE4442 still is.
TEST_F(DetectTest, AProbeWhoseReadFailsMovesOnToTheNextRow) {
    const auto first_two_reads = [](Kind kind, uint32_t value = 0) {
        return zkic::emu::Fault{kind, value, 2, uint8_t{0x61}};
    };
    const struct {
        const char* name;
        const char* card;
        zkic::emu::Fault fault;
        int16_t expected;
    } cases[] = {
        {"SLE4406, link works", "sle4406", {}, ZKIC_CARD_SLE4406},
        {"SLE4406, no reply", "sle4406", first_two_reads(Kind::NoReply), ZKIC_CARD_UNKNOWN},
        {"SLE4406, bad BCC", "sle4406", first_two_reads(Kind::FlipBcc), ZKIC_CARD_UNKNOWN},
        {"SLE4406, reader refuses", "sle4406", first_two_reads(Kind::ForceStatus, 0xE7),
         ZKIC_CARD_UNKNOWN},
        {"SLE4442, no reply", "sle4442", first_two_reads(Kind::NoReply), ZKIC_CARD_SLE4442},
        {"SLE4442, reader refuses", "sle4442", first_two_reads(Kind::ForceStatus, 0xE7),
         ZKIC_CARD_SLE4442},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        insert(c.card);
        if (c.fault.kind != Kind::None) port_->set_fault(c.fault);
        EXPECT_EQ(chk_card(icdev_), c.expected);
        port_->clear_faults();
        if (c.expected == ZKIC_CARD_UNKNOWN) {
            const std::vector<uint8_t> sent = commands();
            EXPECT_EQ(std::count(sent.begin(), sent.end(), kTurnOff), 21);
            EXPECT_EQ(sent.back(), kTurnOff);
        }
    }
}

// No card, or no reader: every probe fails and the answer is 0, never a transport code.
TEST_F(DetectTest, NoCardAndNoReaderGiveZero) {
    insert("");
    EXPECT_EQ(chk_card(icdev_), ZKIC_CARD_UNKNOWN);
    EXPECT_EQ(chk_card(-1), ZKIC_CARD_UNKNOWN);
    insert("sle4442");
    port_->set_fault({Kind::Unplug, 0, 1});
    EXPECT_EQ(chk_card(icdev_), ZKIC_CARD_UNKNOWN);
}

}  // namespace
