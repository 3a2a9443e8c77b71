// AT88SC101 and AT88SC102 functions against the emulated chips over a pty.
#include <functional>

#include "code_card_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Kind = zkic::emu::Fault::Kind;
using zkic::testing::bytes_of;
using zkic::testing::kAt88sc101EraseCode;
using zkic::testing::kAt88sc102Code;

// Calls the _101 and _102 card functions against an emulated chip and compares the frames sent,
// the status returned and the chip's memory afterwards. The fixtures differ in the chip they
// start. frames() hands over the frames collected so far and forgets them, so a bare call drops
// earlier traffic before a step that is compared. Chip state carries over within a test: writes
// need the card code first, and application zone erases need an erase code too. The six 0xFF bytes
// below serve as the unchanged code of a new chip, whether two, four or six bytes are used.
const uint8_t kFresh[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

class At88sc101Test : public CodeCardTest {
  protected:
    void SetUp() override {
        CodeCardTest::SetUp();
        start("at88sc101");
    }
};

class At88sc102Test : public CodeCardTest {
  protected:
    void SetUp() override {
        CodeCardTest::SetUp();
        start("at88sc102");
    }
};

// Checks how calls become frames, including the split of long transfers: a read of 172 bytes goes
// out as 144 bytes from 0 and 28 bytes from 144.
TEST_F(At88sc101Test, FramesOnTheWire) {
    uint8_t buf[200];
    // Longer than csc needs: with a length of 2 just 0x12 0x34 may appear in its frame, while cesc
    // sends all four bytes.
    const uint8_t code[] = {0x12, 0x34, 0x56, 0x78};
    const struct {
        const char* call;
        std::function<int16_t(int32_t)> run;
        // A frame is 0xAA, the command, a two-byte length, the data and a check byte that is the
        // XOR of everything before it. For srd 0+2 the data is 7 bytes long, and AA ^ 61 ^ 07 ^ 71
        // ^ 02 = BF. Some rows spell this out in full, so that they do not lean on the frame()
        // helper.
        std::vector<Bytes> frames;
    } cases[] = {
        {"srd 0+2",
         [&](int32_t d) { return srd_101(d, 0, 2, buf); },
         {{0xAA, 0x61, 0x00, 0x07, 0x71, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xBF}}},
        {"srd 171+1",
         [&](int32_t d) { return srd_101(d, 171, 1, buf); },
         {frame(0x61, {0x71, 0x00, 0x00, 0x00, 0xAB, 0x00, 0x01})}},
        {"srd 0+172",
         [&](int32_t d) { return srd_101(d, 0, 172, buf); },
         {frame(0x61, {0x71, 0, 0, 0, 0, 0, 144}), frame(0x61, {0x71, 0, 0, 0, 144, 0, 28})}},
        {"fakefus 5",
         [&](int32_t d) { return fakefus_101(d, 5); },
         {{0xAA, 0x80, 0x00, 0x06, 0x71, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xA2}}},
        {"psnl",
         [&](int32_t d) { return psnl_101(d); },
         {{0xAA, 0x73, 0x00, 0x05, 0x71, 0x00, 0x00, 0x00, 0x00, 0xAD}}},
        {"csc",
         [&](int32_t d) { return csc_101(d, 2, code); },
         {frame(0x64, {0x71, 0, 0, 0, 0, 0x12, 0x34})}},
        {"cesc",
         [&](int32_t d) { return cesc_101(d, 4, code); },
         {frame(0x68, {0x71, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78})}},
    };
    for (const auto& c : cases) {
        // The status is dropped on purpose. The cases run one after another on the same card, and
        // some, such as the wrong code for csc, are not meant to succeed; what counts is what was
        // sent.
        c.run(icdev_);
        EXPECT_EQ(frames(), c.frames) << c.call;
    }
}

// The zone number travels in the frame, but the address sent is already the chip's own: zone 1
// starts at 22 and zone 2 at 92. So address 5 in zone 1 becomes 27 (0x1B), and address 85 in zone
// 2 becomes 177, the last byte.
TEST_F(At88sc102Test, FramesOnTheWire) {
    uint8_t buf[200] = {};
    // The six bytes are 1 to 6, so the frames show how many of them each function takes; code + 5
    // in the swr case is the single byte 0x06.
    const uint8_t* code = kAt88sc102Code.data();
    const struct {
        const char* call;
        std::function<int16_t(int32_t)> run;
        std::vector<Bytes> frames;
    } cases[] = {
        {"srd 1,5+3",
         [&](int32_t d) { return srd_102(d, 1, 5, 3, buf); },
         {frame(0x61, {0x72, 0x00, 0x01, 0x00, 0x1B, 0x00, 0x03})}},
        {"srd 0,0+178",
         [&](int32_t d) { return srd_102(d, 0, 0, 178, buf); },
         {frame(0x61, {0x72, 0, 0, 0, 0, 0, 144}), frame(0x61, {0x72, 0, 0, 0, 144, 0, 34})}},
        {"swr 2,85+1",
         [&](int32_t d) { return swr_102(d, 2, 85, 1, code + 5); },
         {frame(0x60, {0x72, 0, 2, 0, 177, 0x06})}},
        {"ser 2,0+86",
         [&](int32_t d) { return ser_102(d, 2, 0, 86); },
         {frame(0x76, {0x72, 0, 2, 0, 92, 0, 86})}},
        {"csc",
         [&](int32_t d) { return csc_102(d, 2, code); },
         {{0xAA, 0x64, 0x00, 0x07, 0x72, 0x00, 0x00, 0x00, 0x0A, 0x01, 0x02, 0xB2}}},
        {"cesc 1",
         [&](int32_t d) { return cesc_102(d, 1, 6, code); },
         {frame(0x68, {0x72, 0, 1, 0, 86, 1, 2, 3, 4, 5, 6})}},
        {"cesc 2",
         [&](int32_t d) { return cesc_102(d, 2, 4, code); },
         {frame(0x68, {0x72, 0, 2, 0, 156, 1, 2, 3, 4})}},
        {"fakefus 0",
         [&](int32_t d) { return fakefus_102(d, 0); },
         {frame(0x80, {0x72, 0, 0, 0, 0, 0x00})}},
        {"psnl",
         [&](int32_t d) { return psnl_102(d); },
         {{0xAA, 0x73, 0x00, 0x05, 0x72, 0x00, 0x00, 0x00, 0xC2, 0x6C}}},
    };
    for (const auto& c : cases) {
        c.run(icdev_);
        EXPECT_EQ(frames(), c.frames) << c.call;
    }
}

// Arguments are tested before anything is sent, which is why the _101 functions can be called here
// with an AT88SC102 in the reader.
TEST_F(At88sc102Test, RefusedArgumentsSendNothing) {
    uint8_t buf[200] = {};
    int16_t n = 0;
    // Reads are limited by the end of the chip, 178 bytes, and writes by their zone. From zone 1,
    // which starts at 22, 156 bytes can be read, so 157 is refused, while a write of 71 already
    // exceeds the zone's 70. A start outside the zone gives the address error, and a good start
    // with too many bytes gives the length error.
    const struct {
        const char* call;
        std::function<int16_t(int32_t)> run;
        int16_t status;
    } cases[] = {
        {"srd_101 addr 172", [&](int32_t d) { return srd_101(d, 172, 1, buf); }, IC_ERR_ADDRESS},
        {"srd_101 0+173", [&](int32_t d) { return srd_101(d, 0, 173, buf); }, IC_ERR_LENGTH},
        {"swr_101 -1", [&](int32_t d) { return swr_101(d, -1, 1, buf); }, IC_ERR_ADDRESS},
        {"ser_101 100+73", [&](int32_t d) { return ser_101(d, 100, 73); }, IC_ERR_LENGTH},
        {"csc_101 len 3", [&](int32_t d) { return csc_101(d, 3, buf); }, IC_ERR_LENGTH},
        {"wsc_101 len 1", [&](int32_t d) { return wsc_101(d, 1, buf); }, IC_ERR_LENGTH},
        {"cesc_101 len 2", [&](int32_t d) { return cesc_101(d, 2, buf); }, IC_ERR_LENGTH},
        {"wesc_101 len 6", [&](int32_t d) { return wesc_101(d, 6, buf); }, IC_ERR_LENGTH},
        // Zones: the length is tested first, and an unknown zone differs by function.
        {"srd zone 3", [&](int32_t d) { return srd_102(d, 3, 0, 1, buf); }, IC_ERR_ADDRESS},
        {"srd zone 3 len 0", [&](int32_t d) { return srd_102(d, 3, 0, 0, buf); }, IC_ERR_LENGTH},
        {"srd zone -1", [&](int32_t d) { return srd_102(d, -1, 0, 1, buf); }, IC_ERR_ADDRESS},
        {"swr zone 3", [&](int32_t d) { return swr_102(d, 3, 0, 1, buf); }, IC_ERR_LENGTH},
        {"ser zone 3", [&](int32_t d) { return ser_102(d, 3, 0, 1); }, IC_ERR_LENGTH},
        {"srd 1,70", [&](int32_t d) { return srd_102(d, 1, 70, 1, buf); }, IC_ERR_ADDRESS},
        {"srd 1,0+157", [&](int32_t d) { return srd_102(d, 1, 0, 157, buf); }, IC_ERR_LENGTH},
        {"srd 2,1+86", [&](int32_t d) { return srd_102(d, 2, 1, 86, buf); }, IC_ERR_LENGTH},
        {"swr 0,0+23", [&](int32_t d) { return swr_102(d, 0, 0, 23, buf); }, IC_ERR_LENGTH},
        {"swr 1,0+71", [&](int32_t d) { return swr_102(d, 1, 0, 71, buf); }, IC_ERR_LENGTH},
        {"ser 0,22", [&](int32_t d) { return ser_102(d, 0, 22, 1); }, IC_ERR_ADDRESS},
        {"csc_102 len 1", [&](int32_t d) { return csc_102(d, 1, buf); }, IC_ERR_LENGTH},
        {"cesc zone 0", [&](int32_t d) { return cesc_102(d, 0, 4, buf); }, IC_ERR_ADDRESS},
        {"cesc zone 3 len 0", [&](int32_t d) { return cesc_102(d, 3, 0, buf); }, IC_ERR_LENGTH},
        {"cesc 1 len 4", [&](int32_t d) { return cesc_102(d, 1, 4, buf); }, IC_ERR_LENGTH},
        {"cesc 2 len 6", [&](int32_t d) { return cesc_102(d, 2, 6, buf); }, IC_ERR_LENGTH},
        {"wesc zone 3", [&](int32_t d) { return wesc_102(d, 3, 4, buf); }, IC_ERR_ADDRESS},
        {"wesc 2 len 6", [&](int32_t d) { return wesc_102(d, 2, 6, buf); }, IC_ERR_LENGTH},
        {"resc zone 0", [&](int32_t d) { return resc_102(d, 0, 4, buf); }, IC_ERR_ADDRESS},
        {"resc 1 len 0", [&](int32_t d) { return resc_102(d, 1, 0, buf); }, IC_ERR_LENGTH},
        {"resct zone 1", [&](int32_t d) { return resct_102(d, 1, &n); }, IC_ERR_ADDRESS},
        {"clrpr zone 0", [&](int32_t d) { return clrpr_102(d, 0); }, IC_ERR_ADDRESS},
        {"clrrd zone 3", [&](int32_t d) { return clrrd_102(d, 3); }, IC_ERR_ADDRESS},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(icdev_), c.status) << c.call;
        // An empty list proves that the refusal came from the library and not from the card.
        EXPECT_TRUE(frames().empty()) << c.call;
    }
}

TEST_F(At88sc102Test, ChecksAndCounters) {
    EXPECT_EQ(chk_102(icdev_), 0);  // 71 55
    // A table entry adds to the built-in pairs and does not replace them: the card's 71 55 still
    // passes with 12 34 in row 0, and then 12 34 passes as well.
    const uint8_t codes[] = {0x12, 0x34};
    set_code(0, 1, 2, codes);
    EXPECT_EQ(chk_102(icdev_), 0);
    set_bytes(0, {0x12, 0x34});
    EXPECT_EQ(chk_102(icdev_), 0);
    // A count of 0 empties the row, so the same 12 34 is now refused, while the built-in pair 77
    // 57 needs no table at all.
    set_code(0, 0, 0, codes);
    EXPECT_EQ(chk_102(icdev_), IC_ERR_CARD_TYPE);
    set_bytes(0, {0x77, 0x57});
    EXPECT_EQ(chk_102(icdev_), 0);

    int16_t n = -1;
    // The AT88SC102 has four attempts, counted as the set bits in the upper half of byte 12. 0xF3
    // is 1111 0011 and gives 4, not 6; 0x0F gives 0 although four bits are set.
    set_bytes(12, {0xF3});
    ASSERT_EQ(rsct_102(icdev_, &n), 0);
    EXPECT_EQ(n, 4);
    set_bytes(12, {0x0F});
    ASSERT_EQ(rsct_102(icdev_, &n), 0);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(resct_102(icdev_, 2, &n), 0);
    // Zone 2's erase counter is 16 bytes from address 160, right after the four-byte erase code at
    // 156. With every bit still set that makes 16 * 8 = 128.
    EXPECT_EQ(n, 128);
    EXPECT_EQ(frames().back(), frame(0x61, {0x72, 0, 2, 0, 160, 0, 16}));

    // The count is left alone when the read fails.
    n = 77;
    port_->set_fault({Kind::ForceStatus, 0x21, 1});
    EXPECT_EQ(rsct_102(icdev_, &n), -0x21);
    EXPECT_EQ(n, 77);
}

TEST_F(At88sc101Test, ChecksCountersAndControlFlags) {
    EXPECT_EQ(chk_101(icdev_), 0);
    set_bytes(0, {0x0F, 0x0E});
    EXPECT_EQ(chk_101(icdev_), IC_ERR_CARD_TYPE);

    int16_t n = -1;
    // The same byte as in the AT88SC102 test, but this chip has eight attempts and all eight bits
    // count: 1111 0011 has six set bits.
    set_bytes(12, {0xF3});
    ASSERT_EQ(rsct_101(icdev_, &n), 0);
    EXPECT_EQ(n, 6);
    ASSERT_EQ(resct_101(icdev_, &n), 0);
    EXPECT_EQ(n, 128);

    // Bit 7 is already clear in 0x7F, so clrpr_101 has nothing to change and stops after reading
    // the byte.
    set_bytes(22, {0x7F});
    EXPECT_EQ(clrpr_101(icdev_), 0);
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(0x61, {0x71, 0, 0, 0, 22, 0, 1})}));
    // With bit 7 set the byte is read and written back without it: 0xC0 becomes 0x40, and bit 6
    // keeps its value. The write needs the card code, hence the csc_101 call.
    set_bytes(22, {0xC0});
    ASSERT_EQ(csc_101(icdev_, 2, kFresh), 0);
    frames();
    EXPECT_EQ(clrpr_101(icdev_), 0);
    EXPECT_EQ(frames().back(), frame(0x60, {0x71, 0, 0, 0, 22, 0x40}));
    // The application zone is now write-protected.
    const uint8_t data = 0x00;
    EXPECT_EQ(swr_101(icdev_, 30, 1, &data), kProtected);
}

TEST_F(At88sc101Test, CodesAttemptsAndErase) {
    const uint8_t wrong[] = {0x00, 0x00};
    int16_t n = -1;
    const uint8_t data[] = {0x5A, 0xA5};
    EXPECT_EQ(swr_101(icdev_, 30, 2, data), kCodeRequired);

    // New code without the old one: the erase is refused and nothing more is sent.
    const uint8_t code[] = {0xA1, 0xB2};
    frames();
    EXPECT_EQ(wsc_101(icdev_, 2, code), kCodeRequired);
    // One frame means that the refused erase ended the call. Had the write followed, the code
    // bytes could have been programmed over the old code without an erase.
    EXPECT_EQ(frames().size(), 1u);

    // A wrong code takes one of the eight attempts, leaving 7, and the right code that follows
    // gives all eight back.
    EXPECT_EQ(csc_101(icdev_, 2, wrong), kWrongCode);
    ASSERT_EQ(rsct_101(icdev_, &n), 0);
    EXPECT_EQ(n, 7);
    ASSERT_EQ(csc_101(icdev_, 2, kFresh), 0);
    ASSERT_EQ(rsct_101(icdev_, &n), 0);
    EXPECT_EQ(n, 8);

    ASSERT_EQ(swr_101(icdev_, 30, 2, data), 0);
    uint8_t back[4] = {};
    ASSERT_EQ(srd_101(icdev_, 30, 2, back), 0);
    EXPECT_EQ(Bytes(back, back + 2), (Bytes{0x5A, 0xA5}));

    // The code-writing functions: erase, then the write after erase.
    frames();
    ASSERT_EQ(wsc_101(icdev_, 2, code), 0);
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(0x76, {0x71, 0, 0, 0, 10, 0, 2}),
                                            frame(0x66, {0x71, 0, 0, 0, 10, 0xA1, 0xB2})}));
    ASSERT_EQ(rsc_101(icdev_, 2, back), 0);
    EXPECT_EQ(Bytes(back, back + 2), (Bytes{0xA1, 0xB2}));

    // The application zone is erased only with the erase code; wrong ones use the counter up.
    EXPECT_EQ(ser_101(icdev_, 30, 2), kCodeRequired);
    // This uses one of the 128 erase attempts. The right erase code is then accepted, and the
    // erase that was refused before goes through.
    const uint8_t wrong4[] = {1, 2, 3, 4};
    EXPECT_EQ(cesc_101(icdev_, 4, wrong4), kWrongCode);
    ASSERT_EQ(resct_101(icdev_, &n), 0);
    EXPECT_EQ(n, 127);
    ASSERT_EQ(cesc_101(icdev_, 4, kFresh), 0);
    ASSERT_EQ(ser_101(icdev_, 30, 2), 0);
    EXPECT_EQ(memory()[30], 0xFF);
    ASSERT_EQ(wesc_101(icdev_, 4, kAt88sc101EraseCode.data()), 0);
    ASSERT_EQ(resc_101(icdev_, 4, back), 0);
    EXPECT_EQ(Bytes(back, back + 4), bytes_of(kAt88sc101EraseCode));

    // Eight wrong codes lock the card for good.
    power_cycle();
    // The card code is A1 B2 since wsc_101 above. After eight wrong tries even this right code is
    // answered with kLocked, so the refusal comes from the used-up counter and not from a
    // mismatch.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(csc_101(icdev_, 2, wrong), kWrongCode);
    EXPECT_EQ(csc_101(icdev_, 2, code), kLocked);
    EXPECT_EQ(swr_101(icdev_, 30, 2, data), kLocked);
    ASSERT_EQ(rsct_101(icdev_, &n), 0);
    EXPECT_EQ(n, 0);
}

// Walks one card through the zone rules in order. Later steps rely on codes presented and changed
// earlier, so moving a step can change the status that another one gets.
TEST_F(At88sc102Test, ZonesEraseCodesFuseAndPersonalisation) {
    const uint8_t code[] = {0xFF, 0xFF};
    ASSERT_EQ(csc_102(icdev_, 2, code), 0);

    // Zone addresses land at zone base + address.
    const uint8_t data[] = {0x11, 0x22, 0x33};
    ASSERT_EQ(swr_102(icdev_, 1, 5, 3, data), 0);
    const Bytes chip = memory();
    // Zone 1 starts at 22, so its addresses 5 to 7 are chip bytes 27 to 29.
    EXPECT_EQ(Bytes(chip.begin() + 27, chip.begin() + 30), (Bytes{0x11, 0x22, 0x33}));
    uint8_t back[8] = {};
    ASSERT_EQ(srd_102(icdev_, 1, 5, 3, back), 0);
    EXPECT_EQ(Bytes(back, back + 3), (Bytes{0x11, 0x22, 0x33}));

    // Each zone's erase needs its own erase code.
    EXPECT_EQ(ser_102(icdev_, 1, 5, 3), kCodeRequired);
    // Opening zone 2 must not open zone 1: the erase of zone 1 is refused once more before its own
    // six-byte code is given.
    ASSERT_EQ(cesc_102(icdev_, 2, 4, kFresh), 0);
    EXPECT_EQ(ser_102(icdev_, 1, 5, 3), kCodeRequired);
    ASSERT_EQ(cesc_102(icdev_, 1, 6, kFresh), 0);
    ASSERT_EQ(ser_102(icdev_, 1, 5, 3), 0);
    EXPECT_EQ(memory()[27], 0xFF);

    const uint8_t ez2[] = {0xC0, 0xFF, 0xEE, 0x01};
    frames();
    ASSERT_EQ(wesc_102(icdev_, 2, 4, ez2), 0);
    EXPECT_EQ(frames(),
              (std::vector<Bytes>{frame(0x76, {0x72, 0, 2, 0, 156, 0, 4}),
                                  frame(0x66, {0x72, 0, 2, 0, 156, 0xC0, 0xFF, 0xEE, 0x01})}));
    ASSERT_EQ(resc_102(icdev_, 2, 4, back), 0);
    EXPECT_EQ(Bytes(back, back + 4), (Bytes{0xC0, 0xFF, 0xEE, 0x01}));
    int16_t n = -1;
    // Four 0xFF bytes were the right code until wesc_102 replaced them. Now they are wrong and
    // cost one of zone 2's 128 attempts.
    EXPECT_EQ(cesc_102(icdev_, 2, 4, kFresh), kWrongCode);
    ASSERT_EQ(resct_102(icdev_, 2, &n), 0);
    EXPECT_EQ(n, 127);

    // Control flag of zone 2: writes there are refused once bit 7 is clear.
    ASSERT_EQ(clrpr_102(icdev_, 2), 0);
    EXPECT_EQ(memory()[92], 0x7F);
    // Zone 2's flag byte is its first, at 92. With bit 7 clear the write is refused although the
    // card code was accepted at the start.
    EXPECT_EQ(swr_102(icdev_, 2, 10, 1, data), kProtected);
    // This clears bit 6 and leaves the rest: 0xFF becomes 0xBF in byte 22, the first byte of zone
    // 1.
    ASSERT_EQ(clrrd_102(icdev_, 1), 0);
    EXPECT_EQ(memory()[22], 0xBF);

    // The fuse signal makes the issuer area read-only until it is withdrawn; personalisation
    // does so for good, and the card file keeps it.
    const uint8_t zero = 0x00;
    ASSERT_EQ(fakefus_102(icdev_, 1), 0);
    EXPECT_EQ(swr_102(icdev_, 0, 3, 1, &zero), kProtected);
    ASSERT_EQ(fakefus_102(icdev_, 0), 0);
    ASSERT_EQ(swr_102(icdev_, 0, 3, 1, &zero), 0);
    ASSERT_EQ(psnl_102(icdev_), 0);
    // Address 4 has not been written so far, so the refusal is due to the personalisation and not
    // to the zero put at address 3.
    EXPECT_EQ(swr_102(icdev_, 0, 4, 1, &zero), kProtected);
    const auto image =
        port_->with_reader([](zkic::emu::Reader& r) { return r.card()->save_image(); });
    // The image is the 178 bytes of the chip plus one byte at the end, which is 1 once the card
    // has been personalised.
    EXPECT_EQ(image.size(), 179u);
    EXPECT_EQ(image.back(), 1);

    // Four wrong codes lock it.
    power_cycle();
    const uint8_t wrong[] = {0x12, 0x34};
    // Half as many tries as on the AT88SC101. The card code was never changed in this test, so the
    // two 0xFF bytes refused afterwards are the right code.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(csc_102(icdev_, 2, wrong), kWrongCode);
    EXPECT_EQ(csc_102(icdev_, 2, code), kLocked);
    ASSERT_EQ(rsct_102(icdev_, &n), 0);
    EXPECT_EQ(n, 0);
}

TEST_F(At88sc102Test, CheckTriesTheKnownPairsThenTableRowZero) {
    const struct {
        Bytes id;
        int16_t status;
    } cases[] = {
        {{0x0F, 0x0F}, 0},
        {{0x71, 0x55}, 0},
        {{0x17, 0xAA}, 0},
        {{0x77, 0x57}, 0},
        {{0x55, 0x71}, IC_ERR_CARD_TYPE},  // byte order counts
        {{0x12, 0x34}, IC_ERR_CARD_TYPE},
    };
    for (const auto& c : cases) {
        set_bytes(0, c.id);
        EXPECT_EQ(chk_102(icdev_), c.status) << int(c.id[0]) << " " << int(c.id[1]);
        // A single two-byte read from address 0 is sent whatever the result, so the comparison
        // with the known pairs and the table happens without further traffic.
        EXPECT_EQ(frames(), (std::vector<Bytes>{frame(0x61, {0x72, 0, 0, 0, 0, 0, 2})}));
    }
    // Code i of the row is bytes 2i and 2i + 1; the count limits what is compared.
    const uint8_t codes[] = {0xAB, 0xCD, 0x12, 0x34};
    // The card still holds 12 34 from the last case. With a count of 1 just AB CD is compared and
    // the check fails; a count of 2 reaches the second pair.
    set_code(0, 1, 4, codes);
    EXPECT_EQ(chk_102(icdev_), IC_ERR_CARD_TYPE);
    set_code(0, 2, 4, codes);
    EXPECT_EQ(chk_102(icdev_), 0);
    set_code(0, 0, 0, codes);
    // A failed read is passed on unchanged, by both checks.
    port_->set_fault({Kind::ForceStatus, 0x21, 2});
    // The fault was set for two frames, one for each check, so both calls have to send exactly one
    // read.
    EXPECT_EQ(chk_102(icdev_), -0x21);
    EXPECT_EQ(chk_101(icdev_), -0x21);
}

TEST_F(At88sc102Test, CodeFunctionsWorkAtTheirFixedPlaces) {
    const uint8_t fresh2[] = {0xFF, 0xFF};
    ASSERT_EQ(csc_102(icdev_, 2, fresh2), 0);
    // Erasing zone 1's erase code takes that same code first, since it lies inside the zone: 22 +
    // 64 = 86. Without this call the wesc_102 below would be refused.
    ASSERT_EQ(cesc_102(icdev_, 1, 6, kFresh), 0);
    frames();

    const uint8_t code[] = {0x5C, 0x3A};
    ASSERT_EQ(wsc_102(icdev_, 2, code), 0);
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(0x76, {0x72, 0, 0, 0, 10, 0, 2}),
                                            frame(0x66, {0x72, 0, 0, 0, 10, 0x5C, 0x3A})}));
    uint8_t back[6] = {};
    ASSERT_EQ(rsc_102(icdev_, 2, back), 0);
    EXPECT_EQ(Bytes(back, back + 2), (Bytes{0x5C, 0x3A}));

    const uint8_t* ez1 = kAt88sc102Code.data();
    frames();
    ASSERT_EQ(wesc_102(icdev_, 1, 6, ez1), 0);
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(0x76, {0x72, 0, 1, 0, 86, 0, 6}),
                                            frame(0x66, {0x72, 0, 1, 0, 86, 1, 2, 3, 4, 5, 6})}));
    ASSERT_EQ(resc_102(icdev_, 1, 6, back), 0);
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(0x61, {0x72, 0, 1, 0, 86, 0, 6})}));
    EXPECT_EQ(Bytes(back, back + 6), bytes_of(kAt88sc102Code));
    // Zone 1's erase code has no attempt limit: the new one works after a wrong one.
    EXPECT_EQ(cesc_102(icdev_, 1, 6, kFresh), kWrongCode);
    EXPECT_EQ(cesc_102(icdev_, 1, 6, ez1), 0);

    int16_t n = -1;
    frames();
    ASSERT_EQ(rsct_102(icdev_, &n), 0);
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(0x61, {0x72, 0, 0, 0, 12, 0, 1})}));

    // Clearing a zone flag: read the control byte, write it back without the bit.
    ASSERT_EQ(clrrd_102(icdev_, 1), 0);
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(0x61, {0x72, 0, 1, 0, 22, 0, 1}),
                                            frame(0x60, {0x72, 0, 1, 0, 22, 0xBF})}));
    // Bit 6 is already clear, so the second call reads the control byte and writes nothing.
    ASSERT_EQ(clrrd_102(icdev_, 1), 0);
    EXPECT_EQ(frames().size(), 1u);

    // A whole-card erase from zone 0 runs on past the zones in two pieces; the chip refuses
    // the manufacturer bytes, so nothing is erased.
    EXPECT_EQ(ser_102(icdev_, 0, 0, 178), kProtected);
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(0x76, {0x72, 0, 0, 0, 0, 0, 144})}));
    // From 13 to 21 is the rest of zone 0, behind the manufacturer bytes and the attempt counter
    // at 12, and this erase is accepted.
    ASSERT_EQ(ser_102(icdev_, 0, 13, 9), 0);
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(0x76, {0x72, 0, 0, 0, 13, 0, 9})}));
}

TEST_F(At88sc101Test, LongWritesAndErasesGoInTwoPieces) {
    // Both codes are needed: the card code for the long write and the erase code for the erase
    // after it.
    ASSERT_EQ(csc_101(icdev_, 2, kFresh), 0);
    ASSERT_EQ(cesc_101(icdev_, 4, kFresh), 0);
    // 149 bytes are what is left of the chip's 172 from address 23 on, so the range ends exactly
    // at the last byte.
    Bytes data(149);
    // Stepping by 7 modulo 256 gives 149 different values, so a piece written to the wrong place
    // or sent twice could not pass unnoticed.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    frames();

    // 23 to 171: 144 bytes at 23, 5 at 167.
    ASSERT_EQ(swr_101(icdev_, 23, 149, data.data()), 0);
    auto sent = frames();
    ASSERT_EQ(sent.size(), 2u);
    Bytes first{0x71, 0, 0, 0, 23};
    first.insert(first.end(), data.begin(), data.begin() + 144);
    Bytes second{0x71, 0, 0, 0, 167};
    second.insert(second.end(), data.begin() + 144, data.end());
    EXPECT_EQ(sent[0], frame(0x60, first));
    EXPECT_EQ(sent[1], frame(0x60, second));
    Bytes back(149);
    ASSERT_EQ(srd_101(icdev_, 23, 149, back.data()), 0);
    EXPECT_EQ(back, data);

    ASSERT_EQ(ser_101(icdev_, 23, 149), 0);
    // The two reads belong to the srd_101 call above, whose frames had not been collected yet. The
    // erase itself sends the two 0x76 frames.
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(0x61, {0x71, 0, 0, 0, 23, 0, 144}),
                                            frame(0x61, {0x71, 0, 0, 0, 167, 0, 5}),
                                            frame(0x76, {0x71, 0, 0, 0, 23, 0, 144}),
                                            frame(0x76, {0x71, 0, 0, 0, 167, 0, 5})}));
    const Bytes chip = memory();
    EXPECT_EQ(Bytes(chip.begin() + 23, chip.end()), Bytes(149, 0xFF));
}

TEST_F(At88sc101Test, AnUnplugBetweenPiecesKeepsTheFirstPieceOnly) {
    ASSERT_EQ(csc_101(icdev_, 2, kFresh), 0);
    Bytes data(149);
    // The bytes of the second piece come out as 0x60 to 0x64. None of them is 0xFF, so 0xFF found
    // in their place means that they were not written.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(0xF0 ^ i);
    port_->set_fault({Kind::Unplug, 0, 1});
    // Any negative status will do. The caller learns that the write failed, but not that the first
    // 144 bytes are already on the card.
    EXPECT_LT(swr_101(icdev_, 23, 149, data.data()), 0);
    // memory() answers while the port is unplugged, so it looks at the emulated chip itself and
    // not through the broken link.
    Bytes chip = memory();
    EXPECT_EQ(Bytes(chip.begin() + 23, chip.begin() + 167),
              Bytes(data.begin(), data.begin() + 144));
    EXPECT_EQ(Bytes(chip.begin() + 167, chip.end()), Bytes(5, 0xFF));

    // After re-plugging the next call works; the card kept its power and its unlock.
    port_->replug();
    // The old handle belongs to the connection that was lost, so it is closed and a new one stored
    // in icdev_ for the calls that follow.
    zkic::link::close_port(icdev_);
    icdev_ = zkic::link::open_port(0, 115200);
    ASSERT_GT(icdev_, 0);
    // The whole range is written again without a new csc_101 and without an erase. The first 144
    // bytes already hold these values, so the repeat completes the card.
    ASSERT_EQ(swr_101(icdev_, 23, 149, data.data()), 0);
    chip = memory();
    EXPECT_EQ(Bytes(chip.begin() + 23, chip.end()), data);
}

}  // namespace
