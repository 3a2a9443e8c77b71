// Scripts held in memory (zkic_script_run_text) and the read-backs of ZKIC_SCRIPT_VERIFY and
// ZKIC_SCRIPT_VERIFY_ONLY, against emulated cards over a pty, with the files of a script in a
// temporary directory that is the current one.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "eeprom_card_fixture.h"
#include "emu/faults.h"
#include "file_bytes.h"
#include "script/runner.h"
#include "script_fixture.h"
#include "zkic.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using zkic::emu::Fault;
using zkic::testing::listing;
using zkic::testing::read_file;
using zkic::testing::slice;
using zkic::testing::write_file;

constexpr int16_t kRefused = 254;

// What the report said of one block.
struct Told {
    int32_t index = 0;
    std::string head, problem;
    int16_t status = 0;
    int32_t verified = 0;
    int32_t attempts_left = 0;
};

struct Ran {
    int16_t status = 0;
    int16_t failed = 0;
    std::vector<Told> told;
    const Told& last() const { return told.back(); }
};

void remember(const zkic_script_block* b, void* user) {
    static_cast<std::vector<Told>*>(user)->push_back({b->index, b->head,
                                                      b->problem ? b->problem : "", b->status,
                                                      b->verified, b->attempts_left});
}

class VerifyTest : public ScriptWorkDirTest {
  protected:
    // Runs `text` from memory with `flags`.
    Ran run(std::string_view text, uint32_t flags) {
        Ran r;
        r.failed = 99;
        r.status = zkic_script_run_text(icdev_, text.data(), static_cast<int32_t>(text.size()),
                                        flags, &r.failed, remember, nullptr, &r.told);
        return r;
    }
    // The same script as a file, through zkic_script_run_checked.
    Ran run_file(std::string_view text, uint32_t flags) {
        write_file(work_ / "script.txt", text);
        Ran r;
        r.failed = 99;
        r.status = zkic_script_run_checked(icdev_, "script.txt", flags, &r.failed, remember,
                                           nullptr, &r.told);
        fs::remove(work_ / "script.txt");
        return r;
    }

    // The card answers every request with command byte `command` as if it had done it, and
    // does nothing.
    void drop(uint8_t command) {
        ASSERT_TRUE(port_->set_fault(Fault{Fault::Kind::Refuse, 0, -1, command}));
    }

    // The card forgets every code presented.
    void power_cycle() {
        ASSERT_EQ(turn_off(icdev_), 0);
        ASSERT_EQ(turn_on(icdev_), 0);
        port_->clear_log();
    }

    // Whether a frame of `sent` carries `command`.
    static bool carries(const std::vector<Bytes>& sent, uint8_t command) {
        return std::any_of(sent.begin(), sent.end(),
                           [&](const Bytes& f) { return f.size() > 1 && f[1] == command; });
    }
};

// The name of a block's command: its head up to '('.
std::string command_of(const std::string& block) {
    const size_t start = block.find_first_not_of(" \n");
    return block.substr(start, block.find('(') - start);
}

// Every write with a read counterpart: the blocks that let the card take it (codes presented),
// the write, the command byte of its write request, and the range the runner names when the
// card does not store it.
struct Verifiable {
    const char* kind;
    const char* prep;
    const char* block;
    uint8_t command;
    const char* range;
    bool checks_itself = false;  // the export reads back on its own: a dropped write is its
                                 // IC_ERR_WRITE, with no problem from the runner
};

const Verifiable kVerifiable[] = {
    {"24c01a", "", "swr_24c01a(0, 10, 0) { 0x11 0x22 0x33 }", 0x62, "bytes 10..12"},
    {"24c02", "", "swr_24c02(0, 200, 0) { 0x11 0x22 0x33 }", 0x62, "bytes 200..202"},
    {"24c04", "", "swr_24c04(0, 300, 0) { 0x11 0x22 0x33 }", 0x62, "bytes 300..302"},
    {"24c08", "", "swr_24c08(0, 1000, 0) { 0x11 0x22 }", 0x62, "bytes 1000..1001"},
    {"24c16", "", "swr_24c16(0, 2000, 0) { 0x11 0x22 }", 0x62, "bytes 2000..2001"},
    {"24c64", "", "swr_24c64(0, 100, 0) { (0x5A)*2200 }", 0x62, "bytes 100..2299"},
    {"93c46a", "", "swr_93c46a(0, 2, 0) { 1 2 3 4 }", 0x60, "words 2..3"},
    {"93c46", "", "swr_93c46(0, 5, 0) { 1 2 3 }", 0x60, "bytes 5..7"},
    {"at45d041", "", "swr_45d041(0, 1, 10, 0) { (0x5A)*2200 }", 0x60,
     "bytes 274..2473 (page 1 offset 10 to page 9 offset 97)"},
    {"at45d041", "", "write_45(0, 2, 0, 0) { 1 2 3 }", 0x60,
     "bytes 528..530 (page 2 offset 0 to page 2 offset 2)"},
    {"sle4442", "csc_4442(0, 3) { 0xFF 0xFF 0xFF }", "swr_4442(0, 32, 0) { 1 2 3 }", 0x60,
     "bytes 32..34"},
    {"sle4442", "csc_4442(0, 3) { 0xFF 0xFF 0xFF }", "pwr_4442(0, 16, 0) { 0x41 0x42 }", 0x75,
     "bytes 16..17", true},
    {"sle4442", "csc_4442(0, 3) { 0xFF 0xFF 0xFF }", "wsc_4442(0, 3) { 0x12 0x34 0x56 }", 0x66,
     "bytes 0..2 of the code"},
    {"sle4432", "", "swr_4432(0, 32, 0) { 1 2 3 }", 0x60, "bytes 32..34"},
    {"sle4432", "", "pwr_4432(0, 16, 0) { 0x41 0x42 }", 0x75, "bytes 16..17", true},
    {"sle4428", "csc_4428(0, 2) { 0xFF 0xFF }", "swr_4428(0, 100, 0) { 1 2 3 }", 0x60,
     "bytes 100..102"},
    {"sle4428", "csc_4428(0, 2) { 0xFF 0xFF }", "wrwpb_4428(0, 100, 0) { 1 2 3 }", 0x6D,
     "bytes 100..102"},
    {"sle4428", "csc_4428(0, 2) { 0xFF 0xFF }\nswr_4428(0, 100, 0) { 1 2 3 }",
     "pwr_4428(0, 100, 0) { 1 2 3 }", 0x6F, "bytes 100..102"},
    {"sle4428", "csc_4428(0, 2) { 0xFF 0xFF }", "wsc_4428(0, 2) { 0x12 0x34 }", 0x60,
     "bytes 0..1 of the code"},
    {"sle4418", "", "swr_4418(0, 1000, 0) { 1 2 3 }", 0x60, "bytes 1000..1002"},
    {"sle4418", "", "wrwpb_4418(0, 1000, 0) { 1 2 3 }", 0x6D, "bytes 1000..1002"},
    {"sle4418", "swr_4418(0, 1000, 0) { 1 2 3 }", "pwr_4418(0, 1000, 0) { 1 2 3 }", 0x6F,
     "bytes 1000..1002"},
    {"sle4404", "csc_4404(0, 2) { 0xFF 0xFF }", "swr_4404(0, 11, 0) { 0x12 0x34 }", 0x60,
     "bytes 11..12"},
    {"sle4404", "csc_4404(0, 2) { 0xFF 0xFF }", "wsc_4404(0, 2) { 0x12 0x34 }", 0x60,
     "bytes 0..1 of the code"},
    {"sle4404", "csc_4404(0, 2) { 0xFF 0xFF }\ncesc_4404(0, 4) { 0xFF 0xFF 0xFF 0xFF }",
     "wesc_4404(0, 4) { 0x12 0x34 0x56 0x78 }", 0x60, "bytes 0..3 of the code"},
    {"sle4406", "csc_4406(0, 3) { 0xFF 0xFF 0xFF }", "swr_4406(0, 2, 0) { 0x12 0x34 }", 0x60,
     "bytes 2..3"},
    {"sle4406", "csc_4406(0, 3) { 0xFF 0xFF 0xFF }", "wsc_4406(0, 3) { 0xA1 0xB2 0xC3 }", 0x60,
     "bytes 0..2 of the code"},
    {"at88sc102", "csc_102(0, 2) { 0xFF 0xFF }", "swr_102(0, 1, 1, 0) { 0x12 0x34 }", 0x60,
     "bytes 1..2 of zone 1"},
    {"at88sc102", "csc_102(0, 2) { 0xFF 0xFF }", "wsc_102(0, 2) { 0x12 0x34 }", 0x66,
     "bytes 0..1 of the code"},
    {"at88sc102", "csc_102(0, 2) { 0xFF 0xFF }\ncesc_102(0, 1, 6) { (0xFF)*6 }",
     "wesc_102(0, 1, 6) { 1 2 3 4 5 6 }", 0x66, "bytes 0..5 of the code"},
    {"at88sc1604b", "csc_1604b(0, 0, 2) { 0xFF 0xFF }\ncsc_1604b(0, 1, 2) { 0xFF 0xFF }",
     "swr_1604b(0, 1, 1, 0) { 0x12 0x34 }", 0x60, "bytes 1..2 of zone 1"},
    {"at88sc1604b", "csc_1604b(0, 0, 2) { 0xFF 0xFF }\ncsc_1604b(0, 1, 2) { 0xFF 0xFF }",
     "wsc_1604b(0, 1, 2) { 0x12 0x34 }", 0x66, "bytes 0..1 of the code"},
    {"at88sc1604b",
     "csc_1604b(0, 0, 2) { 0xFF 0xFF }\ncsc_1604b(0, 1, 2) { 0xFF 0xFF }\n"
     "cesc_1604b(0, 1, 2) { 0xFF 0xFF }",
     "wesc_1604b(0, 1, 2) { 0x12 0x34 }", 0x66, "bytes 0..1 of the code"},
    {"at88sc1604", "csc_1604(0, 0, 2) { 0xFF 0xFF }\ncsc_1604(0, 1, 2) { 0xFF 0xFF }",
     "swr_1604(0, 1, 1, 0) { 0x12 0x34 }", 0x60, "bytes 1..2 of zone 1"},
    {"at88sc1604", "csc_1604(0, 0, 2) { 0xFF 0xFF }\ncsc_1604(0, 1, 2) { 0xFF 0xFF }",
     "wsc_1604(0, 1, 2) { 0x12 0x34 }", 0x66, "bytes 0..1 of the code"},
    {"at88sc1604",
     "csc_1604(0, 0, 2) { 0xFF 0xFF }\ncsc_1604(0, 1, 2) { 0xFF 0xFF }\n"
     "cesc_1604(0, 1, 2) { 0xFF 0xFF }",
     "wesc_1604(0, 1, 2) { 0x12 0x34 }", 0x66, "bytes 0..1 of the code"},
    {"sle4442", "", "swr_eeprom(0, 16, 0) { 1 2 3 }", 0xB6, "bytes 16..18"},
    {"sle4442", "", "swr_dvsc(0, 3) { 0xC1 0xC2 0xC3 }", 0xB6, "bytes 0..2 of the code", true},
};

// The table above holds every write the runner reads back.
TEST(ScriptVerifyTable, EveryCommandWithACounterpartIsTested) {
    std::set<std::string> tested, verified;
    for (const Verifiable& v : kVerifiable)
        tested.insert(command_of(v.block));
    for (std::string_view name : zkic::script::command_names())
        if (zkic::script::is_verified(name)) verified.insert(std::string(name));
    EXPECT_EQ(tested, verified);
    // Code writes need their code presented: VERIFY_ONLY reads back every other write alone.
    for (const std::string& name : verified) {
        const bool code_write = name.starts_with("wsc_") || name.starts_with("wesc_");
        EXPECT_EQ(zkic::script::is_verified_in_place(name), !code_write) << name;
    }
}

// Each write with VERIFY: the same card and the same write frames as without, then the read-back
// frames (no further write), status 0 and verified 1. With VERIFY_ONLY on the card so made, after
// a power cycle, the whole script: the same result with no write sent and the card unchanged;
// the blocks before (code presentations) and a code write, skipped, are verified 0.
TEST_F(VerifyTest, EveryWriteIsReadBackAndMatches) {
    for (const Verifiable& v : kVerifiable) {
        SCOPED_TRACE(v.block);
        insert(v.kind);
        ASSERT_EQ(run(v.prep, 0).status, 0);
        frames();
        ASSERT_EQ(run(v.block, 0).status, 0);
        const Bytes plain_card = image();
        const std::vector<Bytes> plain = frames();

        insert(v.kind);
        ASSERT_EQ(run(v.prep, 0).status, 0);
        frames();
        const Ran verified = run(v.block, ZKIC_SCRIPT_VERIFY);
        ASSERT_EQ(verified.status, 0) << verified.last().problem;
        EXPECT_EQ(verified.last().verified, 1);
        EXPECT_EQ(verified.last().problem, "");
        EXPECT_EQ(image(), plain_card);
        const std::vector<Bytes> sent = frames();
        ASSERT_GT(sent.size(), plain.size());
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), sent.begin()));
        EXPECT_FALSE(
            carries({sent.begin() + static_cast<long>(plain.size()), sent.end()}, v.command));

        power_cycle();
        const Bytes before = image();
        const Ran only = run(std::string(v.prep) + "\n" + v.block, ZKIC_SCRIPT_VERIFY_ONLY);
        ASSERT_EQ(only.status, 0) << only.last().problem;
        for (const Told& t : only.told) {
            EXPECT_EQ(t.status, 0) << t.head;
            EXPECT_EQ(t.verified, zkic::script::is_verified_in_place(command_of(t.head)) ? 1 : 0)
                << t.head;
        }
        EXPECT_FALSE(carries(frames(), v.command));
        EXPECT_EQ(image(), before);
    }
}

// A card that does not store a write (here one that answers the write as done and drops it):
// IC_ERR_WRITE with the first and last address that differ, the run stopped, verified 0. Without
// VERIFY the same script succeeds. VERIFY_ONLY on a fresh card, which holds none of the bytes,
// names the same range, and sends no write.
TEST_F(VerifyTest, AWriteTheCardDidNotStoreFailsWithItsRange) {
    for (const Verifiable& v : kVerifiable) {
        SCOPED_TRACE(v.block);
        const std::string block = std::string(v.block) + "\nchk_4418(0) {}";
        const std::string not_stored = std::string("the card did not store ") + v.range;

        insert(v.kind);
        ASSERT_EQ(run(v.prep, 0).status, 0);
        drop(v.command);
        EXPECT_EQ(run(block, 0).status, v.checks_itself ? IC_ERR_WRITE : 0);
        const Ran dropped = run(block, ZKIC_SCRIPT_VERIFY);
        port_->clear_faults();
        EXPECT_EQ(dropped.status, IC_ERR_WRITE);
        EXPECT_EQ(dropped.failed, 0);
        ASSERT_EQ(dropped.told.size(), 1u);  // the run stopped at the write
        EXPECT_EQ(dropped.last().problem, v.checks_itself ? "" : not_stored);
        EXPECT_EQ(dropped.last().verified, 0);

        if (!zkic::script::is_verified_in_place(command_of(v.block))) continue;
        insert(v.kind);
        const Bytes fresh = image();
        const Ran only = run(block, ZKIC_SCRIPT_VERIFY_ONLY);
        EXPECT_EQ(only.status, IC_ERR_WRITE);
        EXPECT_EQ(only.failed, 0);
        EXPECT_EQ(only.last().problem, not_stored);
        EXPECT_FALSE(carries(frames(), v.command));
        EXPECT_EQ(image(), fresh);
    }
}

// The card's own refusal to store: an SLE4404's cells only turn bits from 1 to 0 until they are
// erased, and the card answers a write as done whatever it kept. Only the read-back sees it.
TEST_F(VerifyTest, BytesTheCardCouldNotTakeAreNamed) {
    insert("sle4404");
    const std::string text =
        "csc_4404(0, 2) { 0xFF 0xFF }\nswr_4404(0, 11, 0) { 0x0F 0xFF 0x0F }\n"
        "swr_4404(0, 11, 0) { 0x0F 0x0F 0xF0 }\nchk_4404(0) {}";
    EXPECT_EQ(run(text, 0).status, 0);
    EXPECT_EQ(slice(image(), 11, 3), (Bytes{0x0F, 0x0F, 0x00}));
    insert("sle4404");
    const Ran r = run(text, ZKIC_SCRIPT_VERIFY);
    EXPECT_EQ(r.status, IC_ERR_WRITE);
    EXPECT_EQ(r.failed, 2);
    EXPECT_EQ(r.last().problem, "the card did not store bytes 13..13");
    EXPECT_EQ(r.told[1].verified, 1);
}

// A protecting write is stored when its bytes hold the data and are protected: bytes that hold
// the data but are still open are not (VERIFY_ONLY on a card written without the protection).
TEST_F(VerifyTest, AProtectingWriteNeedsItsBytesProtected) {
    const struct {
        const char* kind;
        const char* written;  // the data, unprotected
        const char* block;
        const char* problem;
    } cases[] = {
        {"sle4442", "csc_4442(0, 3) { 0xFF 0xFF 0xFF }\nswr_4442(0, 16, 0) { 0x41 0x42 }",
         "pwr_4442(0, 16, 0) { 0x41 0x42 }", "the card did not store bytes 16..17"},
        {"sle4442", "csc_4442(0, 3) { 0xFF 0xFF 0xFF }\npwr_4442(0, 17, 0) { 0x42 }",
         "pwr_4442(0, 16, 0) { 0xFF 0x42 }", "the card did not store bytes 16..16"},
        {"sle4428", "csc_4428(0, 2) { 0xFF 0xFF }\nswr_4428(0, 100, 0) { 1 2 3 }",
         "pwr_4428(0, 100, 0) { 1 2 3 }", "the card did not store bytes 100..102"},
        {"sle4428",
         "csc_4428(0, 2) { 0xFF 0xFF }\nswr_4428(0, 100, 0) { 1 2 3 }\n"
         "pwr_4428(0, 100, 2) { 1 2 }",
         "wrwpb_4428(0, 100, 0) { 1 2 3 }", "the card did not store bytes 102..102"},
        {"sle4418", "swr_4418(0, 5, 0) { 1 2 3 }", "wrwpb_4418(0, 5, 0) { 1 2 3 }",
         "the card did not store bytes 5..7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        insert(c.kind);
        ASSERT_EQ(run(c.written, 0).status, 0);
        const Ran r = run(c.block, ZKIC_SCRIPT_VERIFY_ONLY);
        EXPECT_EQ(r.status, IC_ERR_WRITE);
        EXPECT_EQ(r.last().problem, c.problem);
        // Written, it is stored.
        EXPECT_EQ(run(c.block, ZKIC_SCRIPT_VERIFY).status, 0);
        EXPECT_EQ(run(c.block, ZKIC_SCRIPT_VERIFY_ONLY).last().verified, 1);
    }
}

// A read-back that fails gives the read's status and says so; the write was made.
TEST_F(VerifyTest, AReadBackThatFailsGivesTheReadsStatus) {
    const struct {
        const char* block;
        uint8_t read_command;
        Bytes stored;  // bytes 32 to 34 after the block
    } cases[] = {
        {"swr_4442(0, 32, 0) { 1 2 3 }", 0x61, {1, 2, 3}},
        {"wsc_4442(0, 3) { 0x12 0x34 0x56 }", 0x65, {0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        insert("sle4442");
        ASSERT_EQ(run("csc_4442(0, 3) { 0xFF 0xFF 0xFF }", 0).status, 0);
        ASSERT_TRUE(port_->set_fault(Fault{Fault::Kind::Refuse, 0x83, -1, c.read_command}));
        const Ran r = run(c.block, ZKIC_SCRIPT_VERIFY);
        port_->clear_faults();
        EXPECT_EQ(r.status, IC_ERR_STATUS_83);
        EXPECT_EQ(r.last().problem, std::string("the write could not be read back: ") +
                                        zkic_strerror(IC_ERR_STATUS_83));
        EXPECT_EQ(r.last().verified, 0);
        EXPECT_EQ(slice(image(), 32, 3), c.stored);
    }
}

// Reads, erases, code presentations and plain commands are not verified: with VERIFY they send
// the frames they send without it, and report verified 0.
TEST_F(VerifyTest, BlocksWithoutACounterpartAreNotVerified) {
    const struct {
        const char* kind;
        const char* text;
    } cases[] = {
        {"sle4442", "srd_4442(0, 0, 8, \"o.bin\") {}"},
        {"sle4442", "csc_4442(0, 3) { 0xFF 0xFF 0xFF }"},
        {"sle4442", "chk_4442(0) {}"},
        {"sle4442", "rsct_4442(0, \"o.bin\") {}"},
        {"sle4404", "csc_4404(0, 2) { 0xFF 0xFF }\nser_4404(0, 11, 2) {}"},
        {"at88sc102", "csc_102(0, 2) { 0xFF 0xFF }\nfakefus_102(0, 1) {}"},
        {"93c46", "eral_93c46(0) {}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        insert(c.kind);
        ASSERT_EQ(run(c.text, 0).status, 0);
        const std::vector<Bytes> plain = frames();
        fs::remove(work_ / "o.bin");
        insert(c.kind);
        const Ran r = run(c.text, ZKIC_SCRIPT_VERIFY);
        ASSERT_EQ(r.status, 0) << r.last().problem;
        for (const Told& t : r.told) {
            EXPECT_EQ(t.verified, 0) << t.head;
            EXPECT_FALSE(zkic::script::is_verified(command_of(t.head)));
        }
        EXPECT_EQ(frames(), plain);
        fs::remove(work_ / "o.bin");
    }
}

// VERIFY_ONLY changes nothing: code presentations, code writes, erases, plain commands and reads
// with output files are skipped (no exchange, no file, status 0, verified 0, no counter read with
// COUNT_ATTEMPTS); only the writes are read back. After a crash it tells whether the card holds
// what the script writes: the last block verified, every verifiable block matched.
TEST_F(VerifyTest, VerifyOnlyReadsBackTheWritesAndSkipsTheRest) {
    insert("sle4442");
    const std::string text =
        "chk_4442(0) {}\ncsc_4442(0, 3) { 0xFF 0xFF 0xFF }\nswr_4442(0, 32, 0) { \"CARD 0001\" }\n"
        "srd_4442(0, 0, 16, \"dump.bin\") {}\npwr_4442(0, 8, 0) { 0x21 0x22 }\n"
        "wsc_4442(0, 3) { 0x12 0x34 0x56 }\nswr_4442(0, 64, 0) { (0x77)*4 }";
    const uint32_t flags = ZKIC_SCRIPT_VERIFY_ONLY | ZKIC_SCRIPT_COUNT_ATTEMPTS;

    // A fresh card: the first write does not match, nothing is written, the run stops there.
    Ran r = run(text, flags);
    EXPECT_EQ(r.status, IC_ERR_WRITE);
    EXPECT_EQ(r.failed, 2);
    EXPECT_EQ(r.last().problem, "the card did not store bytes 32..40");
    std::vector<Bytes> sent = frames();
    ASSERT_FALSE(sent.empty());
    for (const Bytes& f : sent)
        EXPECT_EQ(f[1], 0x61) << "only the read-back is sent";

    // A card that ran the script up to the protection, then "crashed": the protection does not
    // match.
    ASSERT_EQ(run(text.substr(0, text.find("pwr_4442")), 0).status, 0);
    fs::remove(work_ / "dump.bin");
    power_cycle();
    r = run(text, flags);
    EXPECT_EQ(r.status, IC_ERR_WRITE);
    EXPECT_EQ(r.failed, 4);
    EXPECT_EQ(r.last().problem, "the card did not store bytes 8..9");
    EXPECT_FALSE(fs::exists(work_ / "dump.bin"));

    // The whole script ran: everything matches, the last block verified.
    ASSERT_EQ(run(text, 0).status, 0);
    fs::remove(work_ / "dump.bin");
    power_cycle();
    const Bytes card = image();
    r = run(text, flags);
    EXPECT_EQ(r.status, 0) << r.last().problem;
    ASSERT_EQ(r.told.size(), 7u);
    const int32_t verified[] = {0, 0, 1, 0, 1, 0, 1};
    for (size_t i = 0; i < r.told.size(); ++i) {
        SCOPED_TRACE(r.told[i].head);
        EXPECT_EQ(r.told[i].status, 0);
        EXPECT_EQ(r.told[i].verified, verified[i]);
        EXPECT_EQ(r.told[i].attempts_left, -1);
    }
    sent = frames();
    EXPECT_FALSE(carries(sent, 0x64));  // no code presented
    EXPECT_FALSE(carries(sent, 0x67));  // no counter read
    EXPECT_FALSE(carries(sent, 0x60));
    EXPECT_FALSE(carries(sent, 0x66));
    EXPECT_EQ(image(), card);
    EXPECT_FALSE(fs::exists(work_ / "dump.bin"));

    // VERIFY with it changes nothing; CHECK_ONLY with it is refused before anything is sent.
    EXPECT_EQ(run(text, flags | ZKIC_SCRIPT_VERIFY).status, 0);
    frames();
    r = run(text, ZKIC_SCRIPT_VERIFY_ONLY | ZKIC_SCRIPT_CHECK_ONLY);
    EXPECT_EQ(r.status, kRefused);
    EXPECT_EQ(r.failed, 0);
    ASSERT_EQ(r.told.size(), 1u);
    EXPECT_EQ(r.last().index, -1);
    EXPECT_NE(r.last().problem.find("cannot be given together"), std::string::npos);
    EXPECT_TRUE(frames().empty());
}

// A script in memory runs exactly as the same script in a file: the same results, reports,
// frames and output files. Nothing of it touches the file system: the current directory holds
// afterwards only what its blocks wrote.
TEST_F(VerifyTest, AScriptInMemoryRunsAsTheSameScriptInAFile) {
    write_file(work_ / "inc.bin", std::string("\x01\x02\x03\x04", 4));
    const std::string text =
        "csc_4442(0, 3) { 0xFF 0xFF 0xFF }\nswr_4442(0, 32, 0) { <inc.bin>[1] \"AB\" }\n"
        "srd_4442(0, 32, 5, \"out.bin/wb\") {}\nswr_4442(0, 300, 1) { 1 }";
    const uint32_t flags = ZKIC_SCRIPT_STRICT | ZKIC_SCRIPT_COUNT_ATTEMPTS | ZKIC_SCRIPT_VERIFY;
    insert("sle4442");
    const Ran from_file = run_file(text, flags);
    const Bytes file_card = image();
    const std::vector<Bytes> file_frames = frames();
    const Bytes file_out = read_file(work_ / "out.bin");
    fs::remove(work_ / "out.bin");

    insert("sle4442");
    const Ran from_memory = run(text, flags);
    EXPECT_EQ(from_memory.status, IC_ERR_ADDRESS);
    EXPECT_EQ(from_memory.status, from_file.status);
    EXPECT_EQ(from_memory.failed, 3);
    EXPECT_EQ(from_memory.failed, from_file.failed);
    ASSERT_EQ(from_memory.told.size(), from_file.told.size());
    for (size_t i = 0; i < from_memory.told.size(); ++i) {
        EXPECT_EQ(from_memory.told[i].head, from_file.told[i].head);
        EXPECT_EQ(from_memory.told[i].status, from_file.told[i].status);
        EXPECT_EQ(from_memory.told[i].verified, from_file.told[i].verified);
        EXPECT_EQ(from_memory.told[i].attempts_left, from_file.told[i].attempts_left);
    }
    EXPECT_EQ(image(), file_card);
    EXPECT_EQ(frames(), file_frames);
    EXPECT_EQ(read_file(work_ / "out.bin"), file_out);
    EXPECT_EQ(file_out, (Bytes{2, 3, 4, 'A', 'B'}));
    EXPECT_EQ(listing(work_), (std::set<std::string>{"inc.bin", "out.bin"}));
}

// The text is `text_len` bytes: a NUL among them is a byte like any other (in a quoted text it is
// data), and nothing past them is looked at. What no length can describe is refused with 254,
// nothing run; a null text of length 0 is an empty script.
TEST_F(VerifyTest, TheTextIsItsLengthInBytes) {
    insert("sle4442");
    const std::string unlock = "csc_4442(0, 3) { 0xFF 0xFF 0xFF }\n";
    static constexpr char kBlock[] = "swr_4442(0, 32, 0) { \"A\0B\" }\0\0";
    const std::string with_nul = unlock + std::string(kBlock, sizeof kBlock - 1);
    Ran r = run(with_nul, ZKIC_SCRIPT_VERIFY);
    EXPECT_EQ(r.status, 0) << r.last().problem;
    EXPECT_EQ(slice(image(), 32, 4), (Bytes{'A', 0, 'B', 0xFF}));

    // Only the first block is within the length.
    insert("sle4442");
    const std::string two = unlock + "swr_4442(0, 32, 0) { 7 }";
    int16_t failed = 99;
    EXPECT_EQ(zkic_script_run_text(icdev_, two.data(), static_cast<int32_t>(unlock.size()), 0,
                                   &failed, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(slice(image(), 32, 1), Bytes{0xFF});
    frames();

    const struct {
        const char* name;
        const char* text;
        int32_t len;
        int16_t status;
        const char* problem;
    } cases[] = {
        {"a negative length", two.data(), -1, kRefused, "the script's length -1 is negative"},
        {"a null text with a length", nullptr, 5, kRefused, "no script text (a null pointer)"},
        {"a null text of length 0", nullptr, 0, 0, nullptr},
        {"an empty text", two.data(), 0, 0, nullptr},
        {"an empty text, strictly", two.data(), 0, kRefused, "the script has no block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Told> told;
        failed = 99;
        const uint32_t flags =
            std::string_view(c.name).ends_with("strictly") ? ZKIC_SCRIPT_STRICT : 0;
        EXPECT_EQ(
            zkic_script_run_text(icdev_, c.text, c.len, flags, &failed, remember, nullptr, &told),
            c.status);
        EXPECT_EQ(failed, 0);
        if (c.problem) {
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].index, -1);
            EXPECT_EQ(told[0].problem.rfind(c.problem, 0), 0u) << told[0].problem;
        } else {
            EXPECT_TRUE(told.empty());
        }
        EXPECT_TRUE(frames().empty());
    }

    // 64 MiB are taken (here blanks: no block), one byte more is refused.
    std::string big(size_t{64} << 20, ' ');
    EXPECT_EQ(zkic_script_run_text(icdev_, big.data(), static_cast<int32_t>(big.size()), 0, nullptr,
                                   nullptr, nullptr, nullptr),
              0);
    big += ' ';
    std::vector<Told> told;
    EXPECT_EQ(zkic_script_run_text(icdev_, big.data(), static_cast<int32_t>(big.size()), 0, nullptr,
                                   remember, nullptr, &told),
              kRefused);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].problem, "the script is longer than 67108864 bytes");
}

// A problem never quotes the text of a data part, which may be a secret value filled into the
// script: an item that cannot be parsed is named by its line and column, a name that runs into
// the data part is not shown.
TEST_F(VerifyTest, AProblemNeverQuotesTheData) {
    insert("sle4442");
    const struct {
        const char* text;
        int32_t index;
        const char* problem;
    } cases[] = {
        {"chk_4442(0) {}\nswr_4442(0, 32, 0) { 0x5A\n  0xA5 0xC3G }", 1,
         "the data part: a byte written 0x holds a character that is no hexadecimal digit (line "
         "3, column 8)"},
        {"chk_4442(0) {}\nswr_4442(0, 32, 0) { 5AA5 }", 1,
         "the data part: a number holds a character that is no digit (line 2, column 22)"},
        {"chk_4442(0) {}\nswr_4442(0, 32, 0) { (0x5A)*A5 }", 1,
         "the data part: the count after ')*' is no number of repeats (line 2, column 27)"},
        {"chk_4442(0) {}\nswr_4442(0, 32, 0) { <key5AA5.bin> }", 1,
         "the data part: an include cannot be read: No such file or directory (line 2, column "
         "22)"},
        {"chk_4442(0) {}\n{ \"5AA5\" (1)*2 }", 1,
         "no command is named so: the name runs into the data part (the head has no '(' before "
         "its '{')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        for (const bool from_file : {false, true}) {
            const Ran r = from_file ? run_file(c.text, 0) : run(c.text, 0);
            EXPECT_EQ(r.status, kRefused);
            EXPECT_EQ(r.last().index, c.index);
            EXPECT_EQ(r.last().problem, c.problem);
            EXPECT_EQ(r.last().problem.find("5A"), std::string::npos);
            EXPECT_EQ(r.last().problem.find("5a"), std::string::npos);
        }
    }
}

}  // namespace
