// Two-wire (24C01A to 24C64) and three-wire (93C46A to 93C66) EEPROM cards against the emulated
// chips over a pty: frames, bounds, and every check function on every emulated card.
#include <functional>
#include <string>
#include <vector>

#include "eeprom_card_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

class EepromTest : public MemoryCardTest {};

// The requests the transfers put on the wire, piece by piece.
TEST_F(EepromTest, FramesOnTheWire) {
    std::vector<uint8_t> buf(9000);
    const Bytes data(600, 0x5A);
    auto read_frame = [](uint8_t type, uint16_t a, uint8_t n) {
        return frame(0x61,
                     {type, 0, 0, static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a), 0, n});
    };
    auto write_frame = [&](uint8_t command, uint8_t type, uint16_t a, size_t n) {
        Bytes p = {type, 0, 0, static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
        p.insert(p.end(), data.begin(), data.begin() + static_cast<long>(n));
        return frame(command, p);
    };
    const struct {
        const char* kind;
        const char* call;
        std::function<int16_t(int32_t)> run;
        std::vector<Bytes> frames;
    } cases[] = {
        {"24c02",
         "srd_24c02 0+256",
         [&](int32_t d) { return srd_24c02(d, 0, 256, buf.data()); },
         {read_frame(0x61, 0, 144), read_frame(0x61, 144, 112)}},
        {"24c01a",
         "srd_24c01a 0+128",
         [&](int32_t d) { return srd_24c01a(d, 0, 128, buf.data()); },
         {read_frame(0x60, 0, 128)}},
        {"24c01a",
         "swr_24c01a 127+1",
         [&](int32_t d) { return swr_24c01a(d, 127, 1, data.data()); },
         {write_frame(0x62, 0x60, 127, 1)}},
        {"24c08",
         "swr_24c08 1000+24: two-byte address",
         [&](int32_t d) { return swr_24c08(d, 1000, 24, data.data()); },
         {write_frame(0x62, 0x62, 1000, 24)}},
        {"24c16",
         "srd_24c16 1900+148",
         [&](int32_t d) { return srd_24c16(d, 1900, 148, buf.data()); },
         {read_frame(0x64, 1900, 144), read_frame(0x64, 2044, 4)}},
        {"24c32",
         "swr_24c32 4000+96",
         [&](int32_t d) { return swr_24c32(d, 4000, 96, data.data()); },
         {write_frame(0x62, 0x65, 4000, 96)}},
        {"93c46a",
         "srd_93c46a 63+1: one word, two bytes",
         [&](int32_t d) { return srd_93c46a(d, 63, 1, buf.data()); },
         {read_frame(0x68, 63, 1)}},
        {"93c46a",
         "swr_93c46a 0+64: one frame of 128 bytes",
         [&](int32_t d) { return swr_93c46a(d, 0, 64, data.data()); },
         {write_frame(0x60, 0x68, 0, 128)}},
        {"93c46",
         "srd_93c46 0+128",
         [&](int32_t d) { return srd_93c46(d, 0, 128, buf.data()); },
         {read_frame(0x69, 0, 128)}},
        {"93c57",
         "swr_93c57 0+256",
         [&](int32_t d) { return swr_93c57(d, 0, 256, data.data()); },
         {write_frame(0x60, 0x6A, 0, 144), write_frame(0x60, 0x6A, 144, 112)}},
        {"93c66",
         "swr_93c66 0+512: four frames with 0x62",
         [&](int32_t d) { return swr_93c66(d, 0, 512, data.data()); },
         {write_frame(0x62, 0x6B, 0, 144), write_frame(0x62, 0x6B, 144, 144),
          write_frame(0x62, 0x6B, 288, 144), write_frame(0x62, 0x6B, 432, 80)}},
        {"93c66",
         "srd_93c66 300+2",
         [&](int32_t d) { return srd_93c66(d, 300, 2, buf.data()); },
         {read_frame(0x6B, 300, 2)}},
        {"93c46",
         "eral_93c46",
         [&](int32_t d) { return eral_93c46(d); },
         {frame(0x78, {0x69, 0, 0, 0, 0})}},
        {"93c46a",
         "eral_93c46a",
         [&](int32_t d) { return eral_93c46a(d); },
         {frame(0x78, {0x68, 0, 0, 0, 0})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        insert(c.kind);
        EXPECT_EQ(c.run(icdev_), 0);
        EXPECT_EQ(frames(), c.frames);
    }
}

TEST_F(EepromTest, AWhole24C64Is57Frames) {
    insert("24c64");
    Bytes card = pattern(8192, 3);
    load(card);
    Bytes out(8192);
    ASSERT_EQ(srd_24c64(icdev_, 0, 8192, out.data()), 0);
    EXPECT_EQ(out, card);
    const auto sent = frames();
    ASSERT_EQ(sent.size(), 57u);
    for (size_t k = 0; k < sent.size(); ++k) {
        const uint16_t a = static_cast<uint16_t>(144 * k);
        const uint8_t n = k < 56 ? 144 : 128;
        EXPECT_EQ(sent[k], frame(0x61, {0x66, 0, 0, static_cast<uint8_t>(a >> 8),
                                        static_cast<uint8_t>(a), 0, n}))
            << k;
    }
}

// The order of a check's frames: command, type byte and address of each. chk_24c16 reads 2047 and
// 1023, then byte 15 (where the 24C32 commands land on a 24C16) before its first write, runs its
// own test and the 24C32 test, and writes byte 15 back last.
TEST_F(EepromTest, Chk24c16KeepsByte15AsItGoes) {
    insert("24c16");
    ASSERT_EQ(chk_24c16(icdev_), 0);
    struct Step {
        uint8_t command, type;
        uint16_t address;
    };
    std::vector<Step> steps;
    for (const Bytes& f : frames())
        steps.push_back({f[1], f[4], static_cast<uint16_t>((f[7] << 8) | f[8])});
    const uint8_t R = 0x61, W = 0x62;
    const std::vector<Step> expected = {
        {R, 0x64, 2047}, {R, 0x64, 1023}, {R, 0x64, 15},   {W, 0x64, 2047}, {R, 0x64, 2047},
        {R, 0x64, 1023}, {W, 0x64, 2047}, {R, 0x65, 4095}, {R, 0x65, 3840}, {W, 0x65, 4095},
        {R, 0x65, 4095}, {R, 0x65, 3840}, {W, 0x65, 4095}, {W, 0x64, 15},
    };
    ASSERT_EQ(steps.size(), expected.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].command, expected[i].command) << i;
        EXPECT_EQ(steps[i].type, expected[i].type) << i;
        EXPECT_EQ(steps[i].address, expected[i].address) << i;
    }
}

// Bounds: a refused call sends nothing; a call at the edge goes out.
TEST_F(EepromTest, ArgumentChecksComeBeforeAnyFrame) {
    insert("24c64");
    std::vector<uint8_t> buf(9000, 0x11);
    uint8_t* b = buf.data();
    const int32_t h = icdev_;
    const ArgumentCase cases[] = {
        {"srd_24c01a 127,1", [&] { return srd_24c01a(h, 127, 1, b); }, 0},
        {"srd_24c01a 127,2", [&] { return srd_24c01a(h, 127, 2, b); }, IC_ERR_LENGTH},
        {"srd_24c01a 128,1", [&] { return srd_24c01a(h, 128, 1, b); }, IC_ERR_ADDRESS},
        {"swr_24c01a -1,1", [&] { return swr_24c01a(h, -1, 1, b); }, IC_ERR_ADDRESS},
        {"srd_24c02 0,0", [&] { return srd_24c02(h, 0, 0, b); }, IC_ERR_LENGTH},
        {"swr_24c02 255,2", [&] { return swr_24c02(h, 255, 2, b); }, IC_ERR_LENGTH},
        {"swr_24c04 500,20", [&] { return swr_24c04(h, 500, 20, b); }, IC_ERR_ADDRESS},
        {"srd_24c04 500,20", [&] { return srd_24c04(h, 500, 20, b); }, IC_ERR_LENGTH},
        {"swr_24c04 500,0", [&] { return swr_24c04(h, 500, 0, b); }, IC_ERR_LENGTH},
        {"swr_24c04 512,1", [&] { return swr_24c04(h, 512, 1, b); }, IC_ERR_ADDRESS},
        {"swr_24c04 500,12", [&] { return swr_24c04(h, 500, 12, b); }, 0},
        {"srd_24c08 1023,1", [&] { return srd_24c08(h, 1023, 1, b); }, 0},
        {"swr_24c08 1000,25", [&] { return swr_24c08(h, 1000, 25, b); }, IC_ERR_LENGTH},
        {"srd_24c16 2048,1", [&] { return srd_24c16(h, 2048, 1, b); }, IC_ERR_ADDRESS},
        {"srd_24c32 0,4097", [&] { return srd_24c32(h, 0, 4097, b); }, IC_ERR_LENGTH},
        {"swr_24c64 8191,1", [&] { return swr_24c64(h, 8191, 1, b); }, 0},
        {"swr_24c64 8191,2", [&] { return swr_24c64(h, 8191, 2, b); }, IC_ERR_LENGTH},
        {"srd_24c64 -5,1", [&] { return srd_24c64(h, -5, 1, b); }, IC_ERR_ADDRESS},
        {"srd_93c46a 63,1", [&] { return srd_93c46a(h, 63, 1, b); }, 0},
        {"srd_93c46a 63,2", [&] { return srd_93c46a(h, 63, 2, b); }, IC_ERR_LENGTH},
        {"srd_93c46a 64,1", [&] { return srd_93c46a(h, 64, 1, b); }, IC_ERR_ADDRESS},
        {"swr_93c46a 0,65", [&] { return swr_93c46a(h, 0, 65, b); }, IC_ERR_LENGTH},
        {"srd_93c46 127,2", [&] { return srd_93c46(h, 127, 2, b); }, IC_ERR_LENGTH},
        {"swr_93c46 128,1", [&] { return swr_93c46(h, 128, 1, b); }, IC_ERR_ADDRESS},
        {"srd_93c57 200,100", [&] { return srd_93c57(h, 200, 100, b); }, IC_ERR_ADDRESS},
        {"srd_93c57 200,0", [&] { return srd_93c57(h, 200, 0, b); }, IC_ERR_LENGTH},
        {"srd_93c57 255,1", [&] { return srd_93c57(h, 255, 1, b); }, 0},
        {"swr_93c57 200,100", [&] { return swr_93c57(h, 200, 100, b); }, IC_ERR_LENGTH},
        {"srd_93c66 511,1", [&] { return srd_93c66(h, 511, 1, b); }, 0},
        {"swr_93c66 511,2", [&] { return swr_93c66(h, 511, 2, b); }, IC_ERR_LENGTH},
        {"swr_93c66 512,1", [&] { return swr_93c66(h, 512, 1, b); }, IC_ERR_ADDRESS},
    };
    expect_argument_checks(cases);
}

// The emulated chips hold what is written, each at its own address, and wrap round their size.
TEST_F(EepromTest, ChipsHoldTheirBytesAndWrapRoundTheirSize) {
    insert("24c02");
    const Bytes data = {1, 2, 3};
    ASSERT_EQ(swr_24c02(icdev_, 100, 3, data.data()), 0);
    Bytes back(3);
    ASSERT_EQ(srd_24c02(icdev_, 100, 3, back.data()), 0);
    EXPECT_EQ(back, data);
    // A 24C04 write at 356 is a write at 100 on the 24C02.
    const Bytes other = {7, 8};
    ASSERT_EQ(swr_24c04(icdev_, 356, 2, other.data()), 0);
    ASSERT_EQ(srd_24c02(icdev_, 100, 3, back.data()), 0);
    EXPECT_EQ(back, (Bytes{7, 8, 3}));

    insert("93c46a");
    const Bytes words = {0x12, 0x34, 0x56, 0x78};
    ASSERT_EQ(swr_93c46a(icdev_, 10, 2, words.data()), 0);
    Bytes w(4);
    ASSERT_EQ(srd_93c46a(icdev_, 10, 2, w.data()), 0);
    EXPECT_EQ(w, words);
    const Bytes chip = image();
    EXPECT_EQ(Bytes(chip.begin() + 20, chip.begin() + 24), words);
    ASSERT_EQ(eral_93c46a(icdev_), 0);
    EXPECT_EQ(image(), Bytes(128, 0xFF));

    insert("93c46");
    ASSERT_EQ(swr_93c57(icdev_, 255, 1, data.data()), 0);  // lands on 127
    Bytes one(1);
    ASSERT_EQ(srd_93c46(icdev_, 127, 1, one.data()), 0);
    EXPECT_EQ(one[0], 1);
}

// Card images: the memory as it is, saved and loaded through files; another size is refused.
TEST_F(EepromTest, ImagesAreTheMemory) {
    const struct {
        const char* kind;
        size_t size;
    } kinds[] = {{"24c01a", 128},
                 {"24c64-wp", 8192},
                 {"93c46a", 128},
                 {"93c66", 512},
                 {"at88sc1604b", 2043}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        const auto path = port_dir() / (std::string(k.kind) + ".img");
        auto card = zkic::emu::make_card(k.kind);
        Bytes bytes = pattern(k.size, 5);
        bytes.back() = 0;  // the AT88SC1604B's state byte: not personalised
        ASSERT_TRUE(card->load_image(bytes));
        zkic::emu::save_card(*card, path);
        EXPECT_EQ(zkic::emu::load_card(k.kind, path)->save_image(), bytes);
        EXPECT_FALSE(card->load_image(Bytes(k.size - 1, 0xFF)));
        EXPECT_FALSE(card->load_image(Bytes(k.size + 1, 0xFF)));
        EXPECT_EQ(card->save_image(), bytes);
    }
}

// What a card of another protocol gives: a two-wire command finds no chip to acknowledge it; a
// three-wire one reads the idle data line.
TEST_F(EepromTest, AnotherProtocolMeetsAnEmptyBus) {
    insert("sle4442");
    Bytes buf(4);
    EXPECT_EQ(srd_24c02(icdev_, 0, 1, buf.data()), -zkic::emu::kStatusNoAcknowledge);
    EXPECT_EQ(swr_24c64(icdev_, 0, 1, buf.data()), -zkic::emu::kStatusNoAcknowledge);
    ASSERT_EQ(srd_93c46(icdev_, 0, 4, buf.data()), 0);
    EXPECT_EQ(buf, Bytes(4, 0xFF));
    EXPECT_EQ(eral_93c66(icdev_), 0);
    // The word chip and the byte chips are different command formats.
    insert("93c46");
    ASSERT_EQ(srd_93c46a(icdev_, 0, 2, buf.data()), 0);
    EXPECT_EQ(buf, Bytes(4, 0xFF));
}

// ---------------------------------------------------------------------------------------------
// Every check function on every emulated card: it accepts its own chip only, answers only 0 or
// IC_ERR_CARD_TYPE, and leaves the card's bytes as they were.

struct CheckRow {
    const char* name;
    int16_t (*check)(int32_t);
    const char* own;  // the one kind it accepts
};

const CheckRow kChecks[] = {
    {"chk_24c01a", chk_24c01a, "24c01a"}, {"chk_24c02", chk_24c02, "24c02"},
    {"chk_24c04", chk_24c04, "24c04"},    {"chk_24c08", chk_24c08, "24c08"},
    {"chk_24c16", chk_24c16, "24c16"},    {"chk_24c32", chk_24c32, "24c32"},
    {"chk_24c64", chk_24c64, "24c64"},    {"chk_93c46a", chk_93c46a, "93c46a"},
    {"chk_93c46", chk_93c46, "93c46"},    {"chk_93c57", chk_93c57, "93c57"},
    {"chk_93c66", chk_93c66, "93c66"},
};

bool is_eeprom(const std::string& kind) {
    return kind.starts_with("24c") || kind.starts_with("93c");
}

class EepromCheckTest : public MemoryCardTest, public ::testing::WithParamInterface<CheckRow> {};

TEST_P(EepromCheckTest, AcceptsItsOwnChipOnlyAndLeavesEveryByte) {
    const CheckRow& row = GetParam();
    for (const std::string& kind : zkic::emu::card_kinds()) {
        insert(kind);
        // Fresh cards (all 0xFF for the EEPROMs), and EEPROMs holding data that differs from
        // byte to byte.
        std::vector<Bytes> images = {image()};
        if (is_eeprom(kind))
            for (unsigned seed : {1u, 2u})
                images.push_back(pattern(images[0].size(), seed));
        for (size_t i = 0; i < images.size(); ++i) {
            SCOPED_TRACE(kind + " image " + std::to_string(i));
            load(images[i]);
            EXPECT_EQ(row.check(icdev_), kind == row.own ? 0 : IC_ERR_CARD_TYPE);
            const Bytes after = image();
            ASSERT_EQ(after.size(), images[i].size());
            for (size_t a = 0; a < after.size(); ++a)
                EXPECT_EQ(after[a], images[i][a]) << "byte " << a;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Checks, EepromCheckTest, ::testing::ValuesIn(kChecks),
                         [](const auto& info) { return std::string(info.param.name); });

// A write-protected chip fails every check, also when its top byte already holds the value a
// test would write (the low byte plus one).
TEST_F(EepromTest, AWriteProtectedChipFailsEveryCheck) {
    for (const char* kind : {"24c01a-wp", "24c02-wp", "24c16-wp", "24c64-wp"}) {
        insert(kind);
        // The top byte holds the byte half-way down plus one: the value the chip's own size test
        // would write.
        Bytes card = pattern(image().size(), 4);
        const size_t n = card.size();
        card[n - 1] = static_cast<uint8_t>(card[n / 2 - 1] + 1);
        load(card);
        for (const CheckRow& row : kChecks) {
            SCOPED_TRACE(std::string(kind) + " " + row.name);
            EXPECT_EQ(row.check(icdev_), IC_ERR_CARD_TYPE);
        }
        EXPECT_EQ(image(), card);
        // Reads work; writes are acknowledged and change nothing.
        Bytes b(1);
        ASSERT_EQ(srd_24c01a(icdev_, 0, 1, b.data()), 0);
        EXPECT_EQ(b[0], card[0]);
    }
}

// The checks answer IC_ERR_CARD_TYPE for every failure on the way, a missing reader included.
TEST(EepromNoReader, ChecksGiveCardTypeWithoutAReader) {
    for (const CheckRow& row : kChecks)
        EXPECT_EQ(row.check(-1), IC_ERR_CARD_TYPE) << row.name;
}

}  // namespace
