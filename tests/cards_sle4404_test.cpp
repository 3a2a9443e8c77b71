// SLE4404 and SLE4406 / SLE4436 functions against the emulated chips over a pty.
#include <functional>
#include <string>

#include "code_card_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Kind = zkic::emu::Fault::Kind;
using zkic::testing::bytes_of;
using zkic::testing::kSle4406Code;

// All-ones codes of two, three and four bytes, for the user code of the SLE4404, the code of the
// SLE4406 and the erase code of the SLE4404. The freshly inserted cards of these tests accept
// them.
const uint8_t kFresh2[] = {0xFF, 0xFF};
const uint8_t kFresh3[] = {0xFF, 0xFF, 0xFF};
const uint8_t kFresh4[] = {0xFF, 0xFF, 0xFF, 0xFF};

// Every test here begins with a new, still locked SLE4404. Tests that need write access call
// unlock() themselves, so the others can check what happens without the code.
class Sle4404Test : public CodeCardTest {
  protected:
    void SetUp() override {
        CodeCardTest::SetUp();
        start("sle4404");
    }
    // Presents the all-ones user code, so it works only while that code is still in place. The
    // bare frames() call drops the compare frame, and a test that counts frames afterwards starts
    // from zero. A failed ASSERT leaves only this helper, not the calling test.
    void unlock() {
        ASSERT_EQ(csc_4404(icdev_, 2, kFresh2), 0);
        frames();
    }
};

class Sle4406Test : public CodeCardTest {
  protected:
    void SetUp() override {
        CodeCardTest::SetUp();
        start("sle4406");
    }
};

// One call that must fail in the library itself, with the status it has to return. The call
// receives the device handle as its argument, so the table can be built apart from the loop that
// runs it.
struct Refusal {
    const char* call;
    std::function<int16_t(int32_t)> run;
    int16_t status;
};

// The rows sit on the edges of the ranges. The SLE4404 has addresses 0 to 51: 52 is a bad address,
// while 51 with length 2 starts inside and ends at 53, a bad length. The SLE4406 ends at 12 in the
// same way. The 4406 calls can run with an SLE4404 inserted because none of them may reach the
// card.
TEST_F(Sle4404Test, RefusedArgumentsSendNothing) {
    uint8_t buf[64] = {};
    const Refusal cases[] = {
        {"srd addr 52", [&](int32_t d) { return srd_4404(d, 52, 1, buf); }, IC_ERR_ADDRESS},
        {"srd addr -1", [&](int32_t d) { return srd_4404(d, -1, 1, buf); }, IC_ERR_ADDRESS},
        {"srd len 0", [&](int32_t d) { return srd_4404(d, 0, 0, buf); }, IC_ERR_LENGTH},
        {"srd 51+2", [&](int32_t d) { return srd_4404(d, 51, 2, buf); }, IC_ERR_LENGTH},
        {"swr 0+53", [&](int32_t d) { return swr_4404(d, 0, 53, buf); }, IC_ERR_LENGTH},
        {"ser 14", [&](int32_t d) { return ser_4404(d, 14, 1); }, IC_ERR_ADDRESS},
        {"ser 39", [&](int32_t d) { return ser_4404(d, 39, 1); }, IC_ERR_ADDRESS},
        {"ser -1", [&](int32_t d) { return ser_4404(d, -1, 1); }, IC_ERR_ADDRESS},
        {"ser 52", [&](int32_t d) { return ser_4404(d, 52, 1); }, IC_ERR_ADDRESS},
        {"ser len 0", [&](int32_t d) { return ser_4404(d, 0, 0); }, IC_ERR_LENGTH},
        {"ser 40+13", [&](int32_t d) { return ser_4404(d, 40, 13); }, IC_ERR_LENGTH},
        {"csc len 3", [&](int32_t d) { return csc_4404(d, 3, buf); }, IC_ERR_LENGTH},
        {"wsc len 1", [&](int32_t d) { return wsc_4404(d, 1, buf); }, IC_ERR_LENGTH},
        {"rsc len 4", [&](int32_t d) { return rsc_4404(d, 4, buf); }, IC_ERR_LENGTH},
        {"cesc len 2", [&](int32_t d) { return cesc_4404(d, 2, buf); }, IC_ERR_LENGTH},
        {"wesc len 6", [&](int32_t d) { return wesc_4404(d, 6, buf); }, IC_ERR_LENGTH},
        {"resc len 3", [&](int32_t d) { return resc_4404(d, 3, buf); }, IC_ERR_LENGTH},
        {"srd_4406 addr 13", [&](int32_t d) { return srd_4406(d, 13, 1, buf); }, IC_ERR_ADDRESS},
        {"swr_4406 12+2", [&](int32_t d) { return swr_4406(d, 12, 2, buf); }, IC_ERR_LENGTH},
        {"eswc 7", [&](int32_t d) { return eswc_4406(d, 7); }, IC_ERR_ADDRESS},
        {"eswc 13", [&](int32_t d) { return eswc_4406(d, 13); }, IC_ERR_ADDRESS},
        {"csc_4406 len 2", [&](int32_t d) { return csc_4406(d, 2, buf); }, IC_ERR_LENGTH},
        {"wsc_4406 len 4", [&](int32_t d) { return wsc_4406(d, 4, buf); }, IC_ERR_LENGTH},
        {"rsc_4406 len 0", [&](int32_t d) { return rsc_4406(d, 0, buf); }, IC_ERR_LENGTH},
    };
    for (const Refusal& c : cases) {
        EXPECT_EQ(c.run(icdev_), c.status) << c.call;
        // frames() hands over what was sent since its previous call, so each row is checked on its
        // own.
        EXPECT_TRUE(frames().empty()) << c.call;
    }
}

// In the read and erase frames the address is followed by a two-byte length, so 52 bytes at 0 end
// in 0, 0, 52. The 4404 calls carry 0x7A as first data byte, the 4406 and 4436 calls 0x7B. The
// fuse argument is not passed through: 7 goes out as 0xFF and 0 as 0x00.
TEST_F(Sle4404Test, FramesOnTheWire) {
    const uint8_t code[] = {0x12, 0x34, 0x56, 0x78};
    uint8_t buf[52];
    int16_t count = 0;
    const struct {
        const char* call;
        std::function<int16_t(int32_t)> run;
        Bytes frame;
    } cases[] = {
        {"srd 51+1", [&](int32_t d) { return srd_4404(d, 51, 1, buf); },
         frame(0x61, {0x7A, 0, 0, 0, 51, 0, 1})},
        {"srd 0+52", [&](int32_t d) { return srd_4404(d, 0, 52, buf); },
         frame(0x61, {0x7A, 0, 0, 0, 0, 0, 52})},
        {"ser 40+12", [&](int32_t d) { return ser_4404(d, 40, 12); },
         frame(0x76, {0x7A, 0, 0, 0, 40, 0, 12})},
        {"csc", [&](int32_t d) { return csc_4404(d, 2, code); },
         frame(0x64, {0x7A, 0, 0, 0, 0, 0x12, 0x34})},
        {"cesc", [&](int32_t d) { return cesc_4404(d, 4, code); },
         frame(0x68, {0x7A, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78})},
        {"fakefus 7", [&](int32_t d) { return fakefus_4404(d, 7); },
         frame(0x80, {0x7A, 0, 0, 0, 0, 0xFF})},
        {"fakefus 0", [&](int32_t d) { return fakefus_4404(d, 0); },
         frame(0x80, {0x7A, 0, 0, 0, 0, 0x00})},
        {"psnl", [&](int32_t d) { return psnl_4404(d); }, frame(0x71, {0x7A, 0, 0, 0, 0})},
        {"eswc 8", [&](int32_t d) { return eswc_4406(d, 8); }, frame(0x70, {0x7B, 0, 0, 0, 8})},
        {"srd_4406 12+1", [&](int32_t d) { return srd_4406(d, 12, 1, buf); },
         frame(0x61, {0x7B, 0, 0, 0, 12, 0, 1})},
        // The code functions are reads and writes at the fixed places.
        {"rsc", [&](int32_t d) { return rsc_4404(d, 2, buf); },
         frame(0x61, {0x7A, 0, 0, 0, 8, 0, 2})},
        {"rsct", [&](int32_t d) { return rsct_4404(d, &count); },
         frame(0x61, {0x7A, 0, 0, 0, 10, 0, 1})},
        {"resc", [&](int32_t d) { return resc_4404(d, 4, buf); },
         frame(0x61, {0x7A, 0, 0, 0, 40, 0, 4})},
        {"resct", [&](int32_t d) { return resct_4404(d, &count); },
         frame(0x61, {0x7A, 0, 0, 0, 44, 0, 8})},
        {"chk_4404", [&](int32_t d) { return chk_4404(d); }, frame(0x61, {0x7A, 0, 0, 0, 0, 0, 3})},
        {"rsc_4406", [&](int32_t d) { return rsc_4406(d, 3, buf); },
         frame(0x61, {0x7B, 0, 0, 0, 10, 0, 3})},
        {"rsct_4406", [&](int32_t d) { return rsct_4406(d, &count); },
         frame(0x61, {0x7B, 0, 0, 0, 9, 0, 1})},
        {"wsc_4406", [&](int32_t d) { return wsc_4406(d, 3, code); },
         frame(0x60, {0x7B, 0, 0, 0, 10, 0x12, 0x34, 0x56})},
        {"chk_4436", [&](int32_t d) { return chk_4436(d); }, frame(0x61, {0x7B, 0, 0, 0, 0, 0, 3})},
    };
    for (const auto& c : cases) {
        // The status is ignored on purpose: the codes are wrong for this card and some calls
        // belong to the other chip. Only the request counts here.
        c.run(icdev_);
        const auto sent = frames();
        // Must stop the test on failure, since the next line indexes the first frame.
        ASSERT_EQ(sent.size(), 1u) << c.call;
        EXPECT_EQ(sent[0], c.frame) << c.call;
    }
}

TEST_F(Sle4404Test, PersonaliseReturnsTheRefusalAsAPositiveStatus) {
    // The last value limits the fault to one reply, so the second call below gets the answer of
    // the emulated chip.
    port_->set_fault({Kind::ForceStatus, 0x05, 1});
    EXPECT_EQ(psnl_4404(icdev_), 5);
    // The emulated chip itself wants the code first.
    EXPECT_EQ(psnl_4404(icdev_), zkic::emu::kStatusCodeRequired);
    unlock();
    EXPECT_EQ(psnl_4404(icdev_), 0);
    uint8_t zero = 0x00;
    // Byte 2 could be refused for want of the code as well, but the card is unlocked here, so
    // kProtected can only come from the personalisation.
    EXPECT_EQ(swr_4404(icdev_, 2, 1, &zero), kProtected);  // issuer area now read-only
    EXPECT_EQ(memory()[2], 0xFF);
}

TEST_F(Sle4404Test, ClearingAControlFlagWritesOnlyWhenItIsSet) {
    // 0x7F has bit 7 already clear, so the read is enough and no write follows. That is also why
    // this part passes without the code.
    set_bytes(14, {0x7F});
    EXPECT_EQ(clrpr_4404(icdev_), 0);
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(0x61, {0x7A, 0, 0, 0, 14, 0, 1})}));

    set_bytes(14, {0xC0});
    unlock();
    EXPECT_EQ(clrpr_4404(icdev_), 0);
    const auto sent = frames();
    ASSERT_EQ(sent.size(), 2u);
    // The first frame is the read, the second writes back the byte with only bit 7 cleared: 0xC0
    // becomes 0x40. clrrd_4404 then clears bit 6, which leaves 0x00.
    EXPECT_EQ(sent[1], frame(0x60, {0x7A, 0, 0, 0, 14, 0x40}));
    EXPECT_EQ(clrrd_4404(icdev_), 0);
    EXPECT_EQ(memory()[14], 0x00);

    // Cleared flags protect the application area and hide it without the code.
    uint8_t data = 0x0F;
    EXPECT_EQ(swr_4404(icdev_, 20, 1, &data), kProtected);
    // Puts a value straight into the emulated card, as the write above was refused. The power
    // cycle then takes the unlock away.
    set_bytes(20, {0x5A});
    power_cycle();
    // Starts at 0xEE so that the 0x00 below must come from the read. Hidden bytes do not make the
    // read fail: it returns 0 and delivers zeros.
    uint8_t back = 0xEE;
    EXPECT_EQ(srd_4404(icdev_, 20, 1, &back), 0);
    EXPECT_EQ(back, 0x00);
}

TEST_F(Sle4404Test, CountersCountTheirOwnBits) {
    set_bytes(10, {0x3F});  // bits 4 and 5 of the user counter left; the low nibble does not count
    // Each set bit in the eight bytes from 44 is one attempt: 0x01 and 0x80 give one each and 0x03
    // gives two, so the count is 4.
    set_bytes(44, {0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x03});
    int16_t n = -1;
    EXPECT_EQ(rsct_4404(icdev_, &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(resct_4404(icdev_, &n), 0);
    EXPECT_EQ(n, 4);
}

TEST_F(Sle4404Test, WrongUserCodesCostAttemptsAndLockTheCard) {
    const uint8_t wrong[] = {0x00, 0x00};
    uint8_t data = 0x00;
    int16_t n = -1;
    EXPECT_EQ(swr_4404(icdev_, 11, 1, &data), kCodeRequired);
    // Four attempts on a new card: the count after each wrong code is 3, 2, 1 and 0. The counter
    // stays readable when none is left.
    for (int left = 3; left >= 0; --left) {
        EXPECT_EQ(csc_4404(icdev_, 2, wrong), kWrongCode);
        ASSERT_EQ(rsct_4404(icdev_, &n), 0);
        EXPECT_EQ(n, left);
    }
    // The right code no longer helps once the count is 0, and the write now reports kLocked where
    // it reported kCodeRequired before.
    EXPECT_EQ(csc_4404(icdev_, 2, kFresh2), kLocked);
    EXPECT_EQ(swr_4404(icdev_, 11, 1, &data), kLocked);
    EXPECT_EQ(memory()[11], 0xFF);
}

TEST_F(Sle4404Test, RightCodeRestoresAttemptsThenWriteReadBackAndNewCodes) {
    const uint8_t wrong[] = {0x00, 0x00};
    // Takes the count from 4 to 3, so the 4 read after unlock() shows that the right code restored
    // it.
    EXPECT_EQ(csc_4404(icdev_, 2, wrong), kWrongCode);
    unlock();
    int16_t n = -1;
    ASSERT_EQ(rsct_4404(icdev_, &n), 0);
    EXPECT_EQ(n, 4);

    // Bits go from 1 to 0 only; erase brings them back.
    const uint8_t data[] = {0x0F, 0xF0};
    ASSERT_EQ(swr_4404(icdev_, 11, 2, data), 0);
    const uint8_t ones[] = {0xFF, 0x3C};
    // Writing ones over zeros succeeds without effect, because the card keeps the AND of old and
    // new: 0x0F with 0xFF stays 0x0F, and 0xF0 with 0x3C gives 0x30. A status of 0 therefore does
    // not prove that the data is on the card.
    ASSERT_EQ(swr_4404(icdev_, 11, 2, ones), 0);
    uint8_t back[2] = {};
    ASSERT_EQ(srd_4404(icdev_, 11, 2, back), 0);
    EXPECT_EQ(Bytes(back, back + 2), (Bytes{0x0F, 0x30}));
    ASSERT_EQ(ser_4404(icdev_, 11, 2), 0);
    ASSERT_EQ(srd_4404(icdev_, 11, 2, back), 0);
    EXPECT_EQ(Bytes(back, back + 2), (Bytes{0xFF, 0xFF}));

    // New user code: erase, then write; it holds after a power cycle and reads as 0 until given.
    const uint8_t code[] = {0x12, 0x34};
    frames();
    // The erase has to come first, since a write alone could not turn a 0 bit of the old code back
    // into 1.
    ASSERT_EQ(wsc_4404(icdev_, 2, code), 0);
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(0x76, {0x7A, 0, 0, 0, 8, 0, 2}),
                                            frame(0x60, {0x7A, 0, 0, 0, 8, 0x12, 0x34})}));
    power_cycle();
    // The read succeeds although the code is hidden, so zeros here say nothing about the stored
    // code. The same read after the right compare returns 12 34.
    ASSERT_EQ(rsc_4404(icdev_, 2, back), 0);
    EXPECT_EQ(Bytes(back, back + 2), (Bytes{0, 0}));
    EXPECT_EQ(csc_4404(icdev_, 2, kFresh2), kWrongCode);
    ASSERT_EQ(csc_4404(icdev_, 2, code), 0);
    ASSERT_EQ(rsc_4404(icdev_, 2, back), 0);
    EXPECT_EQ(Bytes(back, back + 2), (Bytes{0x12, 0x34}));

    // The erase code guards its own area; a wrong one costs one of 64 attempts.
    const uint8_t erase_code[] = {1, 2, 3, 4};
    frames();
    // The user code has been accepted just before, so this shows that it does not open the erase
    // code area. When the erase fails, the function stops and leaves the old erase code as it was,
    // which is why the all-ones code still works next.
    EXPECT_EQ(wesc_4404(icdev_, 4, erase_code), kCodeRequired);
    EXPECT_EQ(frames().size(), 1u);  // the refused erase, no write
    ASSERT_EQ(cesc_4404(icdev_, 4, kFresh4), 0);
    ASSERT_EQ(wesc_4404(icdev_, 4, erase_code), 0);
    uint8_t got[4] = {};
    ASSERT_EQ(resc_4404(icdev_, 4, got), 0);
    EXPECT_EQ(Bytes(got, got + 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(cesc_4404(icdev_, 4, kFresh4), kWrongCode);
    ASSERT_EQ(resct_4404(icdev_, &n), 0);
    EXPECT_EQ(n, 63);

    // The application area is never erased, even by the chip.
    const uint8_t one = 0x00;
    ASSERT_EQ(swr_4404(icdev_, 30, 1, &one), 0);
    // The start is 13 because the library itself refuses 14 before sending. This range passes that
    // check and runs into the application area, so the refusal comes from the chip.
    EXPECT_EQ(ser_4404(icdev_, 13, 2), kProtected);
    EXPECT_EQ(memory()[30], 0x00);
}

TEST_F(Sle4404Test, CheckAcceptsKnownIdsAndTableCodes) {
    EXPECT_EQ(chk_4404(icdev_), 0);
    // A second pair of identification bytes that is accepted without any entry in the code table.
    set_bytes(0, {0x81, 0x24});
    EXPECT_EQ(chk_4404(icdev_), 0);
    set_bytes(0, {0x12, 0x34});
    EXPECT_EQ(chk_4404(icdev_), IC_ERR_CARD_TYPE);
    // The pair 12 34 stands second in the entry, so the check has to look beyond the first pair to
    // accept the card.
    const uint8_t codes[] = {0x55, 0x66, 0x12, 0x34};
    set_code(3, 2, 4, codes);
    EXPECT_EQ(chk_4404(icdev_), 0);
    // With the entry empty again, 12 34 would give IC_ERR_CARD_TYPE. Getting -0x21 shows that the
    // failed read is reported before any identification bytes are judged.
    set_code(3, 0, 0, codes);
    port_->set_fault({Kind::ForceStatus, 0x21, 1});
    EXPECT_EQ(chk_4404(icdev_), -0x21);  // a failed read is passed on
}

TEST_F(Sle4406Test, CodeEraseWithCarryAndPersonalisation) {
    int16_t n = -1;
    const uint8_t wrong[] = {1, 2, 3};
    EXPECT_EQ(csc_4406(icdev_, 3, wrong), kWrongCode);
    EXPECT_EQ(frames().size(), 1u);  // the refused compare ends it
    ASSERT_EQ(rsct_4406(icdev_, &n), 0);
    EXPECT_EQ(n, 7);

    // A compare the reader reports as accepted is still checked against the code area.
    port_->set_fault({Kind::ForceStatus, 0x00, 1});
    EXPECT_EQ(csc_4406(icdev_, 3, wrong), IC_ERR_WRITE);
    frames();

    ASSERT_EQ(csc_4406(icdev_, 3, kFresh3), 0);
    const auto sent = frames();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], frame(0x64, {0x7B, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(sent[1], frame(0x61, {0x7B, 0, 0, 0, 10, 0, 3}));
    ASSERT_EQ(rsct_4406(icdev_, &n), 0);
    EXPECT_EQ(n, 8);

    ASSERT_EQ(wsc_4406(icdev_, 3, kSle4406Code.data()), 0);
    uint8_t back[3] = {};
    ASSERT_EQ(rsc_4406(icdev_, 3, back), 0);
    EXPECT_EQ(Bytes(back, back + 3), bytes_of(kSle4406Code));

    // Erase with carry: one bit of the stage goes, the next stage is erased.
    // (the stages here are the last code bytes, so the code becomes A1 B2 00)
    set_bytes(11, {0xB2, 0x00});
    const uint8_t staged[] = {0xA1, 0xB2, 0x00};
    ASSERT_EQ(csc_4406(icdev_, 3, staged), 0);
    ASSERT_EQ(eswc_4406(icdev_, 11), 0);
    EXPECT_EQ(memory()[11], 0x32);
    EXPECT_EQ(memory()[12], 0xFF);

    const uint8_t id = 0x00;
    ASSERT_EQ(swr_4406(icdev_, 3, 1, &id), 0);
    frames();
    ASSERT_EQ(psnl_4406(icdev_), 0);
    EXPECT_EQ(memory()[8] & 0x80, 0);
    EXPECT_EQ(psnl_4406(icdev_), 0);
    EXPECT_EQ(frames().size(), 3u);  // read + write, then only the read
    EXPECT_EQ(swr_4406(icdev_, 4, 1, &id), kProtected);

    for (int i = 0; i < 8; ++i)
        csc_4406(icdev_, 3, wrong);
    EXPECT_EQ(csc_4406(icdev_, 3, staged), kLocked);
}

TEST_F(Sle4406Test, ChecksOfTheTwoCards) {
    EXPECT_EQ(chk_4406(icdev_), 0);
    EXPECT_EQ(chk_4436(icdev_), IC_ERR_CARD_TYPE);
    set_bytes(0, {0x00, 0x00, 0x22});
    EXPECT_EQ(chk_4406(icdev_), 0);
    set_bytes(0, {0xE8, 0x31, 0x00});
    EXPECT_EQ(chk_4436(icdev_), 0);
    EXPECT_EQ(chk_4406(icdev_), IC_ERR_CARD_TYPE);
    const uint8_t codes[] = {0xE8, 0x31};
    set_code(4, 1, 2, codes);
    EXPECT_EQ(chk_4406(icdev_), 0);
    set_code(4, 0, 0, codes);
}

// The SLE4406 and SLE4436 checks answer only "this card" or "not this card": a read that fails,
// on the link or at the reader, is IC_ERR_CARD_TYPE. The SLE4404's check passes the failure on.
TEST_F(Sle4406Test, ChecksTakeAFailedReadAsAnotherCard) {
    struct Case {
        const char* name;
        zkic::emu::Fault fault;
        int16_t chk_4404;  // what the SLE4404 check returns with the same fault
    };
    const Case cases[] = {
        {"no reply", {Kind::NoReply}, IC_ERR_TIMEOUT},
        {"reply cut after its header", {Kind::CutAfter, 4}, IC_ERR_TIMEOUT},
        {"bad BCC", {Kind::FlipBcc}, IC_ERR_BCC},
        {"wrong start byte", {Kind::WrongStart}, IC_ERR_FRAME},
        {"reader refuses", {Kind::ForceStatus, 0xE7}, -0xE7},
        {"reader refuses before the card", {Kind::Refuse, 0x21}, -0x21},
    };
    set_bytes(0, {0xE8, 0x31, 0x22});  // both checks accept this card while the link works
    const struct {
        const char* name;
        int16_t (*check)(int32_t);
        bool passes_failure_on;
    } checks[] = {
        {"chk_4406", chk_4406, false}, {"chk_4436", chk_4436, false}, {"chk_4404", chk_4404, true}};
    for (const Case& c : cases) {
        for (const auto& k : checks) {
            SCOPED_TRACE(std::string(c.name) + " " + k.name);
            port_->set_fault(c.fault);
            const int16_t expected = k.passes_failure_on ? c.chk_4404 : int16_t{IC_ERR_CARD_TYPE};
            EXPECT_EQ(k.check(icdev_), expected);
            port_->clear_faults();
            if (!k.passes_failure_on) {
                EXPECT_EQ(k.check(icdev_), 0);  // the link works again
            }
        }
    }
    // No reader: the port gone, and a handle that is no open port.
    port_->unplug();
    EXPECT_EQ(chk_4406(icdev_), IC_ERR_CARD_TYPE);
    EXPECT_EQ(chk_4436(icdev_), IC_ERR_CARD_TYPE);
    EXPECT_EQ(chk_4406(12345), IC_ERR_CARD_TYPE);
    EXPECT_EQ(chk_4436(12345), IC_ERR_CARD_TYPE);
}

// Works on the card objects alone, without reader or port. The last image byte is checked on
// loading: 1 is accepted and must survive the round trip, 7 is refused although the size is right.
TEST(CodeCardImage, RoundTripAndRefusals) {
    for (const char* kind : {"sle4404", "sle4406", "sle4436", "at88sc101", "at88sc102"}) {
        auto card = zkic::emu::make_card(kind);
        ASSERT_NE(card, nullptr) << kind;
        auto image = card->save_image();
        image[5] = 0x12;
        image.back() = 1;
        ASSERT_TRUE(card->load_image(image)) << kind;
        EXPECT_EQ(card->save_image(), image) << kind;
        // The extra byte goes into a copy, as the image is needed at its proper size for the last
        // refusal.
        auto longer = image;
        longer.push_back(0);
        EXPECT_FALSE(card->load_image(longer)) << kind;
        image.back() = 7;
        EXPECT_FALSE(card->load_image(image)) << kind;
    }
}

}  // namespace
