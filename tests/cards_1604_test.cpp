// AT88SC1604 and AT88SC1604B functions against the emulated chips over a pty: frames, bounds,
// codes and zones, and the check functions on every emulated card.
#include <functional>
#include <string>
#include <vector>

#include "eeprom_card_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A refusal comes back as the negated status byte of the card's answer, so these stay below zero
// and cannot be mistaken for success, which is 0. This one answers a write or an erase tried
// before the codes it needs have been presented.
constexpr int16_t kCodeRequired = -0xF3;
constexpr int16_t kWrongCode = -0xF0;
// Differs from kCodeRequired in that presenting codes does not help: a zone whose control byte
// forbids writing gives this even after the card's code and the zone's code were accepted.
constexpr int16_t kProtected = -0xF2;
// Both bytes FF: the code that the card and its zones accept here until a test writes another one.
const uint8_t kFactoryCode[] = {0xFF, 0xFF};

class At88sc1604Test : public MemoryCardTest {};

// The five bytes that open the data of each expected frame: card type, a zero, the zone, then the
// address with its high byte first. The address counts from the start of the chip, not of the
// zone. Address 1581 in zone 4 of the 1604B gives 7D 00 04 06 2D, since 1581 is 6 * 256 + 45.
Bytes header(uint8_t type, uint8_t zone, uint16_t address) {
    return {type, 0x00, zone, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
}
// Takes head by value, so the bytes are appended to a copy and a temporary from header() can be
// passed directly.
Bytes with(Bytes head, const Bytes& tail) {
    for (uint8_t b : tail)
        head.push_back(b);
    return head;
}

// Pins the bytes sent, not only the results. Transfers are cut into pieces of at most 144 bytes,
// and each piece carries its own address: 461 bytes from 1581 go out as 144 at 1581, 144 at 1725,
// 144 at 1869 and the last 29 at 2013. The zone byte stays the same in each piece.
TEST_F(At88sc1604Test, FramesOnTheWire) {
    std::vector<uint8_t> buf(2100);
    const uint8_t code[] = {0x12, 0x34};
    int16_t count = 0;
    // Each call on a fresh card; `unlock`: the card's code presented first. `result`: what the
    // emulated card answers.
    const struct {
        const char* kind;
        const char* call;
        std::function<int16_t(int32_t)> run;
        std::vector<Bytes> frames;
        // The two defaults let a row end after its frames when the call needs no code and is
        // expected to succeed.
        bool unlock = false;
        int16_t result = 0;
    } cases[] = {
        {"at88sc1604",
         "srd_1604 zone 1, 5+3: the zone byte and the absolute address 32",
         [&](int32_t d) { return srd_1604(d, 1, 5, 3, buf.data()); },
         {frame(0x61, with(header(0x7C, 1, 32), {0, 3}))}},
        {"at88sc1604b",
         "srd_1604b zone 4, 0+461: four pieces",
         [&](int32_t d) { return srd_1604b(d, 4, 0, 461, buf.data()); },
         {frame(0x61, with(header(0x7D, 4, 1581), {0, 144})),
          frame(0x61, with(header(0x7D, 4, 1725), {0, 144})),
          frame(0x61, with(header(0x7D, 4, 1869), {0, 144})),
          frame(0x61, with(header(0x7D, 4, 2013), {0, 29}))}},
        {"at88sc1604",
         "swr_1604 zone 0, 13+2",
         [&](int32_t d) { return swr_1604(d, 0, 13, 2, code); },
         {frame(0x60, with(header(0x7C, 0, 13), {0x12, 0x34}))},
         true},
        {"at88sc1604",
         "ser_1604 zone 3, 10+4",
         [&](int32_t d) { return ser_1604(d, 3, 10, 4); },
         {frame(0x76, with(header(0x7C, 3, 1498), {0, 4}))},
         true,
         kCodeRequired},  // zone 3's code and erase code are not presented
        {"at88sc1604",
         "csc_1604 zone 0: the card's code at 10",
         [&](int32_t d) { return csc_1604(d, 0, 2, code); },
         {frame(0x64, with(header(0x7C, 0, 10), {0x12, 0x34}))},
         false,
         kWrongCode},
        {"at88sc1604",
         "csc_1604 zone 2: its code before the zone, at 1222",
         [&](int32_t d) { return csc_1604(d, 2, 2, code); },
         {frame(0x64, with(header(0x7C, 2, 1222), {0x12, 0x34}))},
         false,
         kWrongCode},
        {"at88sc1604b",
         "cesc_1604b zone 3: its erase code at 1059",
         [&](int32_t d) { return cesc_1604b(d, 3, 2, code); },
         {frame(0x68, with(header(0x7D, 3, 1059), {0x12, 0x34}))},
         false,
         kWrongCode},
        {"at88sc1604",
         "wsc_1604 zone 0: erase, then the write after erase",
         [&](int32_t d) { return wsc_1604(d, 0, 2, code); },
         {frame(0x76, with(header(0x7C, 0, 10), {0, 2})),
          frame(0x66, with(header(0x7C, 0, 10), {0x12, 0x34}))},
         true},
        {"at88sc1604",
         "rsc_1604 zone 1",
         [&](int32_t d) { return rsc_1604(d, 1, 2, buf.data()); },
         {frame(0x61, with(header(0x7C, 1, 22), {0, 2}))}},
        {"at88sc1604b",
         "resc_1604b zone 1",
         [&](int32_t d) { return resc_1604b(d, 1, 2, buf.data()); },
         {frame(0x61, with(header(0x7D, 1, 23), {0, 2}))}},
        {"at88sc1604",
         "rsct_1604 zone 3",
         [&](int32_t d) { return rsct_1604(d, 3, &count); },
         {frame(0x61, with(header(0x7C, 3, 1487), {0, 1}))}},
        {"at88sc1604",
         "resct_1604 zone 3: the zone's one counter",
         [&](int32_t d) { return resct_1604(d, 3, &count); },
         {frame(0x61, with(header(0x7C, 3, 1487), {0, 1}))}},
        {"at88sc1604b",
         "resct_1604b zone 1: its own counter",
         [&](int32_t d) { return resct_1604b(d, 1, &count); },
         {frame(0x61, with(header(0x7D, 1, 26), {0, 1}))}},
        {"at88sc1604",
         "clrrd_1604 zone 1 on a fresh card: read, then write the byte with bit 6 clear",
         [&](int32_t d) { return clrrd_1604(d, 1); },
         {frame(0x61, with(header(0x7C, 1, 27), {0, 1})),
          frame(0x60, with(header(0x7C, 1, 27), {0xBF}))},
         true},
        {"at88sc1604b",
         "fakefus_1604b 1",
         [&](int32_t d) { return fakefus_1604b(d, 1); },
         {frame(0x80, with(header(0x7D, 0, 0), {0xFF}))}},
        {"at88sc1604",
         "psnl_1604",
         [&](int32_t d) { return psnl_1604(d); },
         {frame(0x73, header(0x7C, 0, 0))},
         true},
        {"at88sc1604b",
         "chk_1604b",
         [&](int32_t d) { return chk_1604b(d); },
         {frame(0x61, with(header(0x7D, 0, 0), {0, 2}))}},
    };
    // A card is inserted for each row, because several rows change it: a wrong code uses up an
    // attempt, and wsc_1604 and clrrd_1604 write to it. Carried over, that state would change what
    // later rows get back.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        insert(c.kind);
        if (c.unlock) {
            ASSERT_EQ(csc_1604(icdev_, 0, 2, kFactoryCode), 0);
            // Reading the frames also empties the list, so this drops the code's own frame and
            // leaves only those of the call under test.
            frames();
        }
        // Run before the frames are compared, and with EXPECT, so a row with an unexpected result
        // still shows what it sent and the remaining rows still run.
        EXPECT_EQ(c.run(icdev_), c.result);
        EXPECT_EQ(frames(), c.frames);
    }
}

// The bounds differ between reading and writing. A read has to start inside its zone but may run
// on to the end of the chip: zone 1 starts at 27, so 1980 bytes reach 2007, the chip's size. A
// write stays in the zone: zone 1 holds 1195 bytes, so address 1194 is the last one and a length
// of 1196 is refused. A start at or past the zone's end is an address error; a good start with too
// many bytes is a length error.
TEST_F(At88sc1604Test, ArgumentChecksComeBeforeAnyFrame) {
    insert("at88sc1604");
    // Larger than the longest read accepted below, 2007 bytes, so the calls that pass the checks
    // have room for their data.
    std::vector<uint8_t> buf(2100);
    uint8_t* b = buf.data();
    int16_t n = 0;
    const int32_t h = icdev_;
    const ArgumentCase cases[] = {
        {"srd_1604 0,0,2007", [&] { return srd_1604(h, 0, 0, 2007, b); }, 0},
        {"srd_1604 0,0,2008", [&] { return srd_1604(h, 0, 0, 2008, b); }, IC_ERR_LENGTH},
        {"srd_1604 4,257,1", [&] { return srd_1604(h, 4, 257, 1, b); }, 0},
        {"srd_1604 4,257,2", [&] { return srd_1604(h, 4, 257, 2, b); }, IC_ERR_LENGTH},
        {"srd_1604 4,258,1", [&] { return srd_1604(h, 4, 258, 1, b); }, IC_ERR_ADDRESS},
        {"srd_1604 1,0,1980", [&] { return srd_1604(h, 1, 0, 1980, b); }, 0},
        {"srd_1604 5,0,1", [&] { return srd_1604(h, 5, 0, 1, b); }, IC_ERR_ADDRESS},
        {"srd_1604 -1,0,1", [&] { return srd_1604(h, -1, 0, 1, b); }, IC_ERR_ADDRESS},
        {"srd_1604 5,0,0: the length first", [&] { return srd_1604(h, 5, 0, 0, b); },
         IC_ERR_LENGTH},
        {"swr_1604 0,20,2", [&] { return swr_1604(h, 0, 20, 2, b); }, IC_ERR_LENGTH},
        {"swr_1604 1,1194,1", [&] { return swr_1604(h, 1, 1194, 1, b); }, 0},
        {"swr_1604 1,0,1196", [&] { return swr_1604(h, 1, 0, 1196, b); }, IC_ERR_LENGTH},
        {"ser_1604 2,0,257", [&] { return ser_1604(h, 2, 0, 257); }, IC_ERR_LENGTH},
        {"ser_1604b 4,0,462", [&] { return ser_1604b(h, 4, 0, 462); }, IC_ERR_LENGTH},
        {"swr_1604b 1,0,512", [&] { return swr_1604b(h, 1, 0, 512, b); }, 0},
        {"srd_1604b 0,0,2043", [&] { return srd_1604b(h, 0, 0, 2043, b); }, IC_ERR_LENGTH},
        {"csc_1604 5", [&] { return csc_1604(h, 5, 2, b); }, IC_ERR_ADDRESS},
        {"csc_1604 len 3", [&] { return csc_1604(h, 0, 3, b); }, IC_ERR_LENGTH},
        {"wsc_1604b len 1", [&] { return wsc_1604b(h, 4, 1, b); }, IC_ERR_LENGTH},
        {"rsc_1604 -1", [&] { return rsc_1604(h, -1, 2, b); }, IC_ERR_ADDRESS},
        {"rsct_1604 5", [&] { return rsct_1604(h, 5, &n); }, IC_ERR_ADDRESS},
        {"cesc_1604 zone 0", [&] { return cesc_1604(h, 0, 2, b); }, IC_ERR_ADDRESS},
        {"wesc_1604 len 4", [&] { return wesc_1604(h, 1, 4, b); }, IC_ERR_LENGTH},
        {"resc_1604b zone 5", [&] { return resc_1604b(h, 5, 2, b); }, IC_ERR_ADDRESS},
        {"resct_1604 zone 0", [&] { return resct_1604(h, 0, &n); }, IC_ERR_ADDRESS},
        {"clrpr_1604 zone 0", [&] { return clrpr_1604(h, 0); }, IC_ERR_ADDRESS},
        {"clrrd_1604b zone 5", [&] { return clrrd_1604b(h, 5); }, IC_ERR_ADDRESS},
    };
    // The lambdas hold references to the locals above, so they have to be run before this test
    // returns.
    expect_argument_checks(cases);
}

// The card's code unlocks the card, a zone's code its zone; wrong codes count down.
TEST_F(At88sc1604Test, CodesGuardTheCardAndItsZones) {
    insert("at88sc1604");
    const Bytes data = {0x11, 0x22};
    // Nothing has been presented yet, so the first write is refused; the same call is repeated
    // after each code to show which one opens zone 1.
    EXPECT_EQ(swr_1604(icdev_, 1, 1, 2, data.data()), kCodeRequired);
    ASSERT_EQ(csc_1604(icdev_, 0, 2, kFactoryCode), 0);
    EXPECT_EQ(swr_1604(icdev_, 0, 13, 2, data.data()), 0);  // zone 0: the card's code alone
    EXPECT_EQ(swr_1604(icdev_, 1, 1, 2, data.data()), kCodeRequired);
    // The card's code was accepted above and stays in force, so the zone's code is the one still
    // lacking. Both are needed for a write to zone 1.
    ASSERT_EQ(csc_1604(icdev_, 1, 2, kFactoryCode), 0);
    ASSERT_EQ(swr_1604(icdev_, 1, 1, 2, data.data()), 0);
    Bytes back(2);
    ASSERT_EQ(srd_1604(icdev_, 1, 1, 2, back.data()), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(swr_1604(icdev_, 2, 1, 2, data.data()), kCodeRequired);  // zone 2 has its own

    // A wrong code of zone 2 costs an attempt of the zone's one counter.
    const uint8_t wrong[] = {0x01, 0x02};
    // A fresh counter gives 8 attempts and one wrong code leaves 7. resct_1604 then gives 7 as
    // well, because on this card it reads the same counter byte as rsct_1604.
    int16_t left = 0;
    ASSERT_EQ(rsct_1604(icdev_, 2, &left), 0);
    EXPECT_EQ(left, 8);
    EXPECT_EQ(csc_1604(icdev_, 2, 2, wrong), kWrongCode);
    ASSERT_EQ(rsct_1604(icdev_, 2, &left), 0);
    EXPECT_EQ(left, 7);
    ASSERT_EQ(resct_1604(icdev_, 2, &left), 0);
    EXPECT_EQ(left, 7);

    // A new card code reads back while the card is unlocked.
    const uint8_t fresh[] = {0x42, 0x43};
    // Works without presenting the card's code again: the wrong code for zone 2 cost an attempt
    // there but did not lock the card.
    ASSERT_EQ(wsc_1604(icdev_, 0, 2, fresh), 0);
    ASSERT_EQ(rsc_1604(icdev_, 0, 2, back.data()), 0);
    EXPECT_EQ(back, (Bytes{0x42, 0x43}));

    // Clearing bit 7 of zone 1's control byte protects the zone.
    ASSERT_EQ(clrpr_1604(icdev_, 1), 0);
    // Zone 1's code is still accepted at this point, so the answer is kProtected and not
    // kCodeRequired.
    EXPECT_EQ(swr_1604(icdev_, 1, 1, 1, data.data()), kProtected);
}

// On the 1604B a wrong erase code lowers only the erase counter: the code counter stays at 8 while
// the erase counter drops to 7. On the 1604 both functions would show the same number.
TEST_F(At88sc1604Test, The1604BCountsErasesApart) {
    insert("at88sc1604b");
    const uint8_t wrong[] = {0x01, 0x02};
    EXPECT_EQ(cesc_1604b(icdev_, 2, 2, wrong), kWrongCode);
    int16_t codes = 0, erases = 0;
    ASSERT_EQ(rsct_1604b(icdev_, 2, &codes), 0);
    ASSERT_EQ(resct_1604b(icdev_, 2, &erases), 0);
    EXPECT_EQ(codes, 8);
    EXPECT_EQ(erases, 7);
    // Erasing zone 2 needs the card's code, the zone's code and its erase code.
    ASSERT_EQ(csc_1604b(icdev_, 0, 2, kFactoryCode), 0);
    ASSERT_EQ(csc_1604b(icdev_, 2, 2, kFactoryCode), 0);
    // Tried with two of the three codes presented, to show that the erase code is needed on top of
    // them.
    EXPECT_EQ(ser_1604b(icdev_, 2, 1, 4), kCodeRequired);
    ASSERT_EQ(cesc_1604b(icdev_, 2, 2, kFactoryCode), 0);
    EXPECT_EQ(ser_1604b(icdev_, 2, 1, 4), 0);
}

// The checks accept their own family, and with rows 1 and 2 of the code table other batches.
TEST_F(At88sc1604Test, ChecksAcceptTheirFamilyAndTheCodesOfTheirRow) {
    // Each check must accept its own card and refuse the other emulated kinds. The image is
    // compared before and after, since a check that wrote to a foreign card would damage it.
    for (const std::string& kind : zkic::emu::card_kinds()) {
        SCOPED_TRACE(kind);
        insert(kind);
        const Bytes before = image();
        EXPECT_EQ(chk_1604(icdev_), kind == "at88sc1604" ? 0 : IC_ERR_CARD_TYPE);
        EXPECT_EQ(chk_1604b(icdev_), kind == "at88sc1604b" ? 0 : IC_ERR_CARD_TYPE);
        EXPECT_EQ(image(), before);
    }
    insert("at88sc1604");
    Bytes card = image();
    // Bytes 0 and 1 are the ones the checks read. With a pair that is in neither the built-in list
    // nor the table, the card is refused first, which shows that the later acceptance comes from
    // the table.
    card[0] = 0x12;
    card[1] = 0x34;
    load(card);
    EXPECT_EQ(chk_1604(icdev_), IC_ERR_CARD_TYPE);
    const uint8_t codes[] = {0x55, 0x66, 0x12, 0x34};
    // Row 1 with two codes in four bytes: 55 66 and 12 34. The card matches the second, so the
    // search has to go past the first.
    set_code(1, 2, 4, codes);
    EXPECT_EQ(chk_1604(icdev_), 0);
    EXPECT_EQ(chk_1604b(icdev_), IC_ERR_CARD_TYPE);  // row 2 is the 1604B's
    set_code(2, 2, 4, codes);
    EXPECT_EQ(chk_1604b(icdev_), IC_ERR_CARD_TYPE);  // another protocol: the idle bus reads FF
    // A count of 0 empties the row. The card still holds 12 34 and is refused again, so nothing of
    // the earlier match is kept.
    set_code(1, 0, 0, codes);
    set_code(2, 0, 0, codes);
    EXPECT_EQ(chk_1604(icdev_), IC_ERR_CARD_TYPE);
}

}  // namespace
