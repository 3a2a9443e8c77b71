// The zkic tool's detect, read, write and erase commands for the EEPROM and AT88SC1604 families,
// as a program against the emulated reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emu/cards/registry.h"
#include "tool_card_fixture.h"
#include "tool_runner.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zkic::testing::ToolRun;

// Each test puts an emulated card in the reader, runs the tool on it, and checks exit status,
// printed text and the card's image, so a command that reports success without touching the card
// still fails.
class EepromToolTest : public ToolCardTest {
  protected:
    // A file that can't be opened comes back as empty bytes, so a dump that was not written fails
    // the comparison with the card's contents.
    Bytes file(const std::string& name) {
        std::ifstream in(port_dir() / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST_F(EepromToolTest, DetectNamesTheFamilyAndItsNumber) {
    const struct {
        const char* kind;
        const char* says;
    } cases[] = {
        {"24c16", "24C16 two-wire EEPROM, 2048 bytes (5): zkic family 24c16\n"},
        {"93c46a", "93C46A three-wire EEPROM, 64 words (60): zkic family 93c46a\n"},
        {"sle4418", "SLE4428 or SLE4418 (31): zkic family 4428 (4418)\n"},
        {"at88sc1604b", "AT88SC1604B (53): zkic family 1604b\n"},
        {"93c66", "unknown: no family recognised the card, or there is none (0)\n"},
    };
    // The 93c66 row has a card inserted that detect does not recognise; that still counts as a
    // successful run, with status 0.
    for (const auto& c : cases) {
        insert(c.kind);
        // Taken before the run because detection must leave the card's contents as they were.
        const Bytes before = image();
        const ToolRun r = run_tool({"detect"});
        EXPECT_EQ(r.status, 0) << c.kind << ": " << r.err;
        EXPECT_EQ(r.out, c.says) << c.kind;
        EXPECT_EQ(image(), before) << c.kind;
    }
    const ToolRun extra = run_tool({"detect", "24c16"});
    EXPECT_EQ(extra.status, 2);
}

// Without --len a read takes the whole card; --out gets exactly its bytes.
TEST_F(EepromToolTest, AWholeCardReadsWithoutLen) {
    insert("24c64");
    Bytes card(8192);
    // The i * 7 part repeats every 256 bytes, so i >> 8 is added to tell the pages apart: byte 0
    // holds 0 and byte 256 holds 1. A read that wraps to the wrong page can't pass.
    for (size_t i = 0; i < card.size(); ++i)
        card[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    load(card);
    const ToolRun r = run_tool({"read", "24c64", "--out", (port_dir() / "dump").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file("dump"), card);

    insert("93c46a");
    load(Bytes(128, 0x3C));
    // Without a length the read runs from the address to the card's end, here 128 - 126 = 2 bytes.
    const ToolRun words = run_tool({"read", "93c46a", "--addr", "126"});
    ASSERT_EQ(words.status, 0) << words.err;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(words.out.rfind("007E  3C 3C", 0), 0u) << words.out;
    const ToolRun odd = run_tool({"read", "93c46a", "--addr", "1", "--len", "2"});
    EXPECT_EQ(odd.status, 2);
    EXPECT_NE(odd.err.find("--addr and --len must be even"), std::string::npos) << odd.err;
}

TEST_F(EepromToolTest, WriteAndEraseTheirFamilies) {
    insert("93c57");
    // The start is even but the count is odd, so the last byte, at 252, fills only half of a
    // 16-bit word.
    ToolRun w = run_tool({"write", "93c57", "--addr", "250", "--hex", "01 02 03"});
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out, "wrote 3 bytes at 250\n");
    const Bytes written = image();
    EXPECT_EQ(Bytes(written.begin() + 250, written.begin() + 253), (Bytes{1, 2, 3}));
    // This family is erased only as a whole, so an address is refused.
    EXPECT_EQ(run_tool({"erase", "93c57", "--addr", "0"}).status, 2);
    ToolRun e = run_tool({"erase", "93c57"});
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out, "erased the whole card\n");
    EXPECT_EQ(image(), Bytes(256, 0xFF));

    insert("24c02");
    EXPECT_EQ(run_tool({"erase", "24c02"}).status, 2);  // two-wire cards have no erase
    // Address 255 is the last of 256 bytes, so the second byte would fall outside.
    EXPECT_EQ(run_tool({"write", "24c02", "--addr", "255", "--hex", "01 02"}).status, 2);

    // The AT88SC1604: zone 0 with the card's code, an erase of zone 0 bytes.
    insert("at88sc1604");
    // The arguments are valid here, hence status 1 and not the 2 of a refused command line.
    const ToolRun locked = run_tool({"write", "at88sc1604", "--addr", "13", "--hex", "00"});
    EXPECT_EQ(locked.status, 1);
    EXPECT_NE(locked.err.find("needs its code"), std::string::npos) << locked.err;
    ToolRun unlocked = zkic::testing::run_tool(
        {"write", "at88sc1604", "--addr", "13", "--hex", "12 34", "--unlock", "--port", "1"},
        "FFFF");
    ASSERT_EQ(unlocked.status, 0) << unlocked.err;
    EXPECT_EQ(image()[13], 0x12);
    ToolRun erased = run_tool({"erase", "at88sc1604", "--addr", "13", "--len", "2"});
    ASSERT_EQ(erased.status, 0) << erased.err;
    EXPECT_EQ(erased.out, "erased 2 bytes at 13\n");
    EXPECT_EQ(image()[13], 0xFF);
    // A 16-byte row starting at 0100 with just two bytes puts the zone's end at 256 + 2.
    const ToolRun zone = run_tool({"read", "at88sc1604", "--zone", "4"});
    ASSERT_EQ(zone.status, 0) << zone.err;
    EXPECT_NE(zone.out.find("0100  FF FF  "), std::string::npos) << zone.out;  // 258 bytes
}

}  // namespace
