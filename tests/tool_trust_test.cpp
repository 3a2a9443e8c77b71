// The card commands as a bench instrument: a write the card did not store is a failure, a card
// of another family is refused before it is touched, a range outside the card is refused with
// the card's own limit, and what a command prints says in words what it counted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emu/cards/registry.h"
#include "tool_card_fixture.h"
#include "tool_runner.h"

namespace {

using zkic::testing::joined;

using Bytes = std::vector<uint8_t>;
using zkic::testing::ToolRun;

class ToolTrustTest : public ToolCardTest {
  protected:
    std::string file(const std::string& name, const Bytes& bytes) {
        const std::string path = (port_dir() / name).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
};

// A write-protected EEPROM acknowledges every write and keeps its bytes: the read-back after the
// write finds it out, names the bytes and fails; --no-verify skips it and says so.
TEST_F(ToolTrustTest, AWriteTheCardDidNotStoreFails) {
    Bytes backup(2048);
    for (size_t i = 0; i < backup.size(); ++i)
        backup[i] = static_cast<uint8_t>(i);
    const std::string dump = file("backup.bin", backup);
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;  // a part of standard error ("" for none at all)
    } cases[] = {
        {{"write", "24c16", "--hex", "00 11 22 33", "--force"},
         1,
         "",
         "zkic write: the card did not store bytes 0..3: is it write-protected? (4 bytes differ; "
         "byte 0 reads FF, 00 was written)\n"},
        // Only the byte that is not FF differs: one byte, said in the singular.
        {{"write", "24c16", "--addr", "4", "--hex", "FF FF 00 FF", "--force"},
         1,
         "",
         "the card did not store byte 6: is it write-protected? (1 byte differs;"},
        // A restore from a dump fails as loudly (byte 255 of the dump is FF like the card's).
        {{"write", "24c16", "--in", dump, "--force", "--quiet"},
         1,
         "",
         "the card did not store bytes 0..2046: is it write-protected? (2040 bytes differ;"},
        {{"write", "24c16", "--hex", "00 11", "--force", "--no-verify"},
         0,
         "wrote 2 bytes at 0 (not read back: --no-verify)\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        insert("24c16-wp");
        const ToolRun r = run_tool(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.out.find("wrote 4 bytes"), std::string::npos);
    }

    // With --json the failure is the one object: no library status, the bytes it names.
    insert("24c16-wp");
    const ToolRun json = run_tool({"write", "24c16", "--hex", "01 02", "--force", "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out.rfind("{\"command\": \"write\", \"status\": null, ", 0), 0u) << json.out;
    EXPECT_NE(json.out.find("\"first_differing\": 0, \"last_differing\": 1, "
                            "\"differing_bytes\": 2}"),
              std::string::npos)
        << json.out;

    // An SLE4404 write only clears bits: writing F0 over 0F leaves 00, which the card
    // acknowledges all the same.
    insert("sle4404");
    Bytes card = image();
    card[8] = 0x9E, card[9] = 0x47, card[11] = 0x0F;  // the user code, and the byte written
    load(card);
    const ToolRun bits =
        run_tool({"write", "4404", "--addr", "11", "--hex", "F0", "--unlock"}, "9E47");
    EXPECT_EQ(bits.status, 1) << bits.err;
    EXPECT_EQ(bits.out, "");
    EXPECT_EQ(bits.err,
              "zkic write: the card did not store byte 11: is it write-protected? (1 byte differs; "
              "byte 11 reads 00, F0 was written; a write only clears bits (1 to 0) on this card: "
              "zkic erase sets them back to 1)\n");

    // A card that stores the bytes: the same commands succeed, the output as before.
    insert("24c16");
    const ToolRun good = run_tool({"write", "24c16", "--hex", "00 11 22 33"});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.out, "wrote 4 bytes at 0\n");
    const ToolRun restore = run_tool({"write", "24c16", "--in", dump, "--quiet", "--json"});
    EXPECT_EQ(restore.status, 0) << restore.err;
    EXPECT_NE(restore.out.find("\"verified\": true"), std::string::npos) << restore.out;
    const Bytes restored = image();
    EXPECT_EQ(Bytes(restored.begin(), restored.begin() + 2048), backup);
}

// A card of one family read, written, erased or counted as another answers with plausible bytes
// (open lines read FF): each command runs the family's check first and refuses, with the family
// that zkic detect finds, and leaves the card as it was. --force goes on.
TEST_F(ToolTrustTest, ACardOfAnotherFamilyIsRefusedBeforeItIsTouched) {
    insert("sle4442");
    const Bytes before = image();
    const char* kFound = "zkic detect finds SLE4442 or SLE4432 (21): zkic family 4442 (4432)";
    for (const char* family : {"4428", "4418", "1608", "153", "93c46", "93c46a", "24c16", "102",
                               "101", "4404", "4406", "1604", "1604b", "45d041", "ssf1101"}) {
        SCOPED_TRACE(family);
        const ToolRun r = run_tool({"read", family, "--len", "8"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(kFound), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("nothing was read"), std::string::npos) << r.err;
    }
    const struct {
        std::vector<std::string> args;
        const char* not_done;
    } others[] = {
        {{"write", "4428", "--addr", "40", "--hex", "01 02"}, "nothing was written"},
        {{"write", "1608", "--zone", "1", "--hex", "01 02"}, "nothing was written"},
        {{"protect", "4428", "--addr", "40", "--hex", "01"}, "nothing was written"},
        {{"erase", "93c46"}, "nothing was erased"},
        {{"erase", "102", "--zone", "1"}, "nothing was erased"},
        {{"counter", "4428"}, "the counter was not read"},
        {{"unlock", "4404"}, "no code was presented"},
    };
    for (const auto& c : others) {
        SCOPED_TRACE(joined(c.args));
        const ToolRun r = run_tool(c.args, "FFFF");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(kFound), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.not_done), std::string::npos) << r.err;
    }
    EXPECT_EQ(image(), before);

    const ToolRun json = run_tool({"read", "4428", "--json"});
    EXPECT_EQ(json.out.rfind("{\"command\": \"read\", \"status\": -133, ", 0), 0u) << json.out;
    EXPECT_NE(json.out.find("\"card_type\": 21, \"detected_family\": \"4442\"}"), std::string::npos)
        << json.out;
    const ToolRun forced = run_tool({"read", "4428", "--len", "2", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.out.rfind("0000  FF FF", 0), 0u) << forced.out;

    // Without a card anything it recognises, detect says so too.
    insert("cpu");
    const ToolRun none = run_tool({"read", "4442"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("zkic detect recognises no family either (is there a card?"),
              std::string::npos)
        << none.err;
}

// Every family's check accepts a card of its own kind, and a write-protected EEPROM is told
// apart from a card of another family in words.
TEST_F(ToolTrustTest, EveryFamilyPassesItsOwnCheck) {
    const struct {
        const char* kind;
        const char* family;
    } cards[] = {
        {"sle4442", "4442"},    {"sle4432", "4432"},      {"sle4428", "4428"},
        {"sle4418", "4418"},    {"sle4404", "4404"},      {"sle4406", "4406"},
        {"sle4436", "4436"},    {"at88sc101", "101"},     {"at88sc102", "102"},
        {"at88sc1604", "1604"}, {"at88sc1604b", "1604b"}, {"at88sc1608", "1608"},
        {"at88sc153", "153"},   {"24c01a", "24c01a"},     {"24c02", "24c02"},
        {"24c04", "24c04"},     {"24c08", "24c08"},       {"24c16", "24c16"},
        {"24c32", "24c32"},     {"24c64", "24c64"},       {"93c46a", "93c46a"},
        {"93c46", "93c46"},     {"93c57", "93c57"},       {"93c66", "93c66"},
        {"at45d041", "45d041"}, {"ssf1101", "ssf1101"},
    };
    for (const auto& c : cards) {
        SCOPED_TRACE(c.kind);
        insert(c.kind);
        const Bytes before = image();
        const ToolRun r = run_tool({"read", c.family, "--len", "2"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(image(), before);
    }
    insert("24c16-wp");
    const ToolRun wp = run_tool({"read", "24c16", "--len", "2"});
    EXPECT_EQ(wp.status, 1);
    EXPECT_NE(wp.err.find("so a write-protected EEPROM fails it"), std::string::npos) << wp.err;
    EXPECT_EQ(run_tool({"read", "24c16", "--len", "2", "--force"}).status, 0);
}

// The crypto-memory checks read the card instead of resetting it, which would end an unlock or
// an authentication from an earlier run of the tool.
TEST_F(ToolTrustTest, TheCryptoMemoryChecksDoNotResetTheCard) {
    for (const char* kind : {"at88sc1608", "at88sc153"}) {
        SCOPED_TRACE(kind);
        insert(kind);
        port_->clear_log();
        const ToolRun r = run_tool({"read", kind, "--len", "2"});
        EXPECT_EQ(r.status, 0) << r.err;
        for (const auto& f : port_->log())
            EXPECT_NE(f.frame.command, 0x63) << "the card was reset";
    }
}

// A range or zone outside the card is refused before the reader is opened, with the card's own
// limit in words; a write never points at a --len it does not take.
TEST_F(ToolTrustTest, RangesAndZonesAreRefusedWithTheCardsLimit) {
    insert("sle4442");
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"read", "4442", "--addr", "250", "--len", "16"},
         "zkic read: the SLE4442 has 256 bytes: --addr + --len must not pass 256\n"},
        {{"read", "4442", "--addr", "256"},
         "zkic read: the SLE4442 has 256 bytes: --addr must be 0 to 255\n"},
        {{"write", "4442", "--addr", "250", "--hex", "00 11 22 33 44 55 66 77"},
         "zkic write: the SLE4442 has 256 bytes: --addr + the 8 bytes of data must not pass "
         "256\n"},
        {{"protect", "4442", "--addr", "40", "--hex", "00"},
         "zkic protect: the SLE4442 protects bytes 0\u201331 only: --addr must be 0 to 31\n"},
        {{"protect", "4442", "--addr", "31", "--hex", "00 00"},
         "zkic protect: the SLE4442 protects bytes 0\u201331 only: --addr + the 2 bytes of data "
         "must not pass 32\n"},
        {{"write", "4428", "--addr", "1020", "--hex", "00 11"},
         "zkic write: the SLE4428 takes writes in bytes 0\u20131020 only: --addr + the 2 bytes of "
         "data must not pass 1021\n"},
        {{"erase", "4404", "--addr", "50", "--len", "5"},
         "zkic erase: the SLE4404 has 52 bytes: --addr + --len must not pass 52\n"},
        {{"erase", "4404", "--addr", "20", "--len", "1"},
         "zkic erase: the SLE4404 never erases bytes 14\u201339: --addr must not be 14 to 39\n"},
        {{"read", "102", "--zone", "1", "--addr", "60", "--len", "100"},
         "zkic read: zone 1 of the AT88SC102 has 70 bytes, and reads may run on into the zones "
         "after it, up to 156 bytes from its start: --addr + --len must not pass 156\n"},
        {{"write", "102", "--zone", "1", "--addr", "60", "--hex", "0001020304050607080910"},
         "zkic write: zone 1 of the AT88SC102 has 70 bytes: --addr + the 11 bytes of data must "
         "not pass 70\n"},
        {{"write", "1608", "--zone", "8", "--addr", "127", "--hex", "01 02"},
         "zkic write: zone 8 of the AT88SC1608 has 128 bytes: --addr + the 2 bytes of data must "
         "not pass 128\n"},
        {{"read", "ssf1101", "--addr", "524000", "--len", "1000"},
         "zkic read: the SSF1101 has 524288 bytes: --addr + --len must not pass 524288\n"},
        {{"read", "93c46a", "--addr", "1", "--len", "2"},
         "zkic read: the 93C46A holds words of 2 bytes: --addr and --len must be even\n"},
        {{"read", "102", "--zone", "5"}, "zkic read: --zone 5: the AT88SC102 has zones 0 to 2\n"},
        {{"read", "4442", "--zone", "1"}, "zkic read: --zone: the SLE4442 has no zones\n"},
        {{"counter", "102", "--zone", "1"},
         "zkic counter: --zone 1: the AT88SC102 has counters in zones 0 and 2\n"},
        {{"counter", "1608", "--zone", "8"},
         "zkic counter: --zone 8: the AT88SC1608 has password sets 0 to 7 (for unlock and "
         "counter, --zone names a password set)\n"},
        {{"unlock", "153", "--zone", "2"},
         "zkic unlock: --zone 2: the AT88SC153 has password sets 0 and 1 (for unlock and "
         "counter, --zone names a password set)\n"},
        {{"write", "1604", "--zone", "7", "--hex", "00"},
         "zkic write: --zone 7: the AT88SC1604 has zones 0 to 4\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        port_->clear_log();
        const ToolRun r = run_tool(c.args, "FFFFFF");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.says);
        EXPECT_TRUE(port_->log().empty()) << "the reader was asked";
        if (c.args[0] == "write" || c.args[0] == "protect") {
            EXPECT_EQ(r.err.find("--len"), std::string::npos);
        }
    }
    // The last bytes of the card are in range.
    EXPECT_EQ(run_tool({"read", "4442", "--addr", "240", "--len", "16"}).status, 0);
}

// zkic erase names the families it works on, in its refusal and in its help, the same ones.
TEST_F(ToolTrustTest, EraseNamesTheFamiliesItWorksOn) {
    const ToolRun r = run_tool({"erase", "4442"});
    EXPECT_EQ(r.status, 2);
    const std::string prefix = "zkic erase: the SLE4442 cannot be erased: zkic erase works on ";
    ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    const std::string help = zkic::testing::run_tool({"erase", "--help"}).out;
    std::string names = r.err.substr(prefix.size());
    for (char& ch : names)
        if (ch == ',' || ch == '(' || ch == ')' || ch == '\n') ch = ' ';
    size_t named = 0;
    std::istringstream words(names);
    for (std::string word; words >> word;) {
        if (std::string(" a range of bytes and the whole card only ").find(" " + word + " ") !=
            std::string::npos)
            continue;
        ++named;
        EXPECT_NE(help.find(" " + word), std::string::npos) << word << " is not in the help";
        EXPECT_EQ(run_tool({"erase", word, "--addr", "99999"}).err.find("cannot be erased"),
                  std::string::npos)
            << word;
    }
    EXPECT_EQ(named, 10u) << r.err;
}

// With nothing recognised, detect says where to look next.
TEST_F(ToolTrustTest, DetectWithNothingRecognisedSuggestsStatusAndAtr) {
    insert("at88sc1608");
    const ToolRun r = run_tool({"detect"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "unknown: no family recognised the card, or there is none (0)\n");
    for (const char* next : {"'zkic status'", "'zkic atr'", "'zkic read 1608'"})
        EXPECT_NE(r.err.find(next), std::string::npos) << next << " in " << r.err;
    EXPECT_EQ(run_tool({"detect", "--quiet"}).err, "");
}

// What a count is, in words and in the right number.
TEST_F(ToolTrustTest, CountersSayWhatTheyCount) {
    const struct {
        const char* kind;
        std::vector<std::string> args;
        const char* out;
    } cases[] = {
        {"sle4442", {"counter", "4442"}, "3 attempts left of the card's code\n"},
        {"sle4428", {"counter", "4428"}, "8 attempts left of the card's code\n"},
        {"sle4404", {"counter", "4404"}, "4 attempts left of the user code\n"},
        {"at88sc102",
         {"counter", "102", "--zone", "2"},
         "128 erases left of zone 2 (its erase counter)\n"},
        {"at88sc1604",
         {"counter", "1604", "--zone", "1"},
         "8 attempts left of the code of zone 1\n"},
        {"at88sc1608",
         {"counter", "1608", "--zone", "4"},
         "8 attempts left of the write code of password set 4\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        insert(c.kind);
        const ToolRun r = run_tool(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    insert("sle4442");
    Bytes card = image();
    card[260] = 0x01;  // one attempt left
    load(card);
    EXPECT_EQ(run_tool({"counter", "4442"}).out, "1 attempt left of the card's code\n");
    const ToolRun json = run_tool({"counter", "4442", "--json"});
    EXPECT_NE(json.out.find("\"attempts_left\": 1, \"counts\": \"1 attempt left of the card's "
                            "code\"}"),
              std::string::npos)
        << json.out;
}

// zkic diff counts the differing bytes in the right number.
TEST(ToolDiffWords, OneByteDiffersTwoBytesDiffer) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "zkic-diff-words";
    std::filesystem::create_directories(dir);
    auto write = [&](const char* name, const std::string& bytes) {
        std::ofstream((dir / name).string(), std::ios::binary) << bytes;
        return (dir / name).string();
    };
    const std::string a = write("a", "ABCD");
    const struct {
        std::string b;
        const char* last_line;
    } cases[] = {
        {"ABCE", "1 byte differs\n"},
        {"ABXY", "2 bytes differ\n"},
        {"ABC", "1 byte differs (the sizes differ: 4 and 3 bytes)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.b);
        const ToolRun r = zkic::testing::run_tool({"diff", a, write("b", c.b)});
        EXPECT_EQ(r.status, 1);
        const size_t last = r.out.rfind('\n', r.out.size() - 2);
        EXPECT_EQ(r.out.substr(last + 1), c.last_line) << r.out;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
