// AT88SC1608 functions against the emulated card over a pty: frames, argument checks, the split
// of long transfers across zones, codes, access bytes, personalisation and the mutual
// authentication end to end.
#include <algorithm>
#include <functional>
#include <numeric>

#include "crypto_card_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Kind = zkic::emu::Fault::Kind;

constexpr uint8_t kFree = 0xFF;

class At88sc1608Test : public CryptoCardTest {
  protected:
    void SetUp() override {
        CryptoCardTest::SetUp();
        start_card(k1608);
    }
    // Opens zone 1, which a fresh card keeps for authenticated hosts.
    void open_zone1() { set_config(0x11, {kFree}); }
};

Bytes read_frame(uint8_t zone, uint8_t addr, uint8_t count, uint8_t area = 0) {
    return zkic::emu::testing::request(0x61, {0x74, area, zone, 0x00, addr, 0x00, count});
}

Bytes write_frame(uint8_t zone, uint8_t addr, const uint8_t* data, size_t n, uint8_t area = 0) {
    Bytes payload = {0x74, area, zone, 0x00, addr};
    payload.insert(payload.end(), data, data + n);
    return zkic::emu::testing::request(0x60, payload);
}

TEST_F(At88sc1608Test, FixedFramesOnTheWire) {
    uint8_t buf[16] = {};
    const uint8_t code[] = {0x11, 0x22, 0x33};
    uint8_t values[16];
    std::iota(values, values + 16, uint8_t{0xA0});
    const struct {
        const char* call;
        std::function<int16_t(int32_t)> run;
        std::vector<Bytes> frames;
    } cases[] = {
        {"reset",
         [&](int32_t d) { return reset_1608(d, 4, buf); },
         {{0xAA, 0x63, 0x00, 0x07, 0x74, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xBE}}},
        {"chk",
         [&](int32_t d) { return chk_1608(d); },
         {{0xAA, 0x63, 0x00, 0x07, 0x74, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xBE}}},
        {"psnl",
         [&](int32_t d) { return psnl_1608(d); },
         {{0xAA, 0x71, 0x00, 0x05, 0x74, 0x00, 0x00, 0x00, 0x00, 0xAA}}},
        {"srfus",
         [&](int32_t d) { return srfus_1608(d, 1, buf); },
         {{0xAA, 0x61, 0x00, 0x07, 0x74, 0x01, 0x00, 0x00, 0x80, 0x00, 0x01, 0x38}}},
        {"init_auth",
         [&](int32_t d) { return init_auth_1608(d, 16, values); },
         {frame(0x6D, {0x74, 0,    0,    0,    0,    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5,
                       0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF})}},
        {"csc set 3, second code: counter address 0x5C, set byte 0x0B",
         [&](int32_t d) { return csc_1608(d, 3, 3, 1, code); },
         {frame(0x64, {0x74, 0, 0, 0, 0, 0x5C, 0x0B, 0x11, 0x22, 0x33})}},
        {"csc set 0, first code",
         [&](int32_t d) { return csc_1608(d, 0, 3, 0, code); },
         {frame(0x64, {0x74, 0, 0, 0, 0, 0x40, 0x00, 0x11, 0x22, 0x33})}},
        {"csc set 7, which 5 is the second code",
         [&](int32_t d) { return csc_1608(d, 7, 3, 5, code); },
         {frame(0x64, {0x74, 0, 0, 0, 0, 0x7C, 0x0F, 0x11, 0x22, 0x33})}},
        {"rsct set 7, first code: 0x78",
         [&](int32_t d) { return rsct_1608(d, 7, 1, 0, buf); },
         {read_frame(0, 0x78, 1, 1)}},
        {"rsct set 2, second code",
         [&](int32_t d) { return rsct_1608(d, 2, 1, 1, buf); },
         {read_frame(0, 0x54, 1, 1)}},
        {"rsc set 1, second code",
         [&](int32_t d) { return rsc_1608(d, 1, 3, 1, buf); },
         {read_frame(0, 0x4D, 3, 1)}},
        {"wsc set 5, first code",
         [&](int32_t d) { return wsc_1608(d, 5, 3, 0, code); },
         {write_frame(0, 0x69, code, 3, 1)}},
        {"rac zone 7",
         [&](int32_t d) { return rac_1608(d, 7, 1, buf); },
         {read_frame(0, 0x17, 1, 1)}},
        {"wac zone 2",
         [&](int32_t d) { return wac_1608(d, 2, 1, code); },
         {write_frame(0, 0x12, code, 1, 1)}},
        {"srdconfig 0x19+7",
         [&](int32_t d) { return srdconfig_1608(d, 0x19, 7, buf); },
         {read_frame(0, 0x19, 7, 1)}},
        {"swrconfig 0x30+3: payload length len + 5",
         [&](int32_t d) { return swrconfig_1608(d, 0x30, 3, code); },
         {{0xAA, 0x60, 0x00, 0x08, 0x74, 0x01, 0x00, 0x00, 0x30, 0x11, 0x22, 0x33,
           static_cast<uint8_t>(0xAA ^ 0x60 ^ 0x08 ^ 0x74 ^ 0x01 ^ 0x30 ^ 0x11 ^ 0x22 ^ 0x33)}}},
    };
    for (const auto& c : cases) {
        c.run(icdev_);
        EXPECT_EQ(frames(), c.frames) << c.call;
    }
}

TEST_F(At88sc1608Test, LongTransfersAreCutAtZonesAndAt144Bytes) {
    open_zone1();
    // The whole user memory: 144 + 112 bytes in each of zones 0 to 7, then 128 bytes of zone 8.
    Bytes all(2176, 0);
    ASSERT_EQ(srd_1608(icdev_, 0, 0, 2176, all.data()), 0);
    std::vector<Bytes> expected;
    for (uint8_t z = 0; z < 8; ++z) {
        expected.push_back(read_frame(z, 0, 144));
        expected.push_back(read_frame(z, 144, 112));
    }
    expected.push_back(read_frame(8, 0, 128));
    EXPECT_EQ(frames(), expected);
    // Contiguous: zone 1 starts at 256 with its greeting; zone 8 is the configuration zone, whose
    // secret reads as FF.
    EXPECT_EQ(std::string(all.begin() + 256, all.begin() + 261), "Hello");
    const Bytes cfg = config();
    EXPECT_TRUE(std::equal(cfg.begin(), cfg.begin() + 0x28, all.begin() + 2048));
    EXPECT_EQ(Bytes(all.begin() + 2048 + 0x28, all.begin() + 2048 + 0x30), Bytes(8, 0xFF));

    // From zone 7 on into zone 8: 56 bytes of zone 7 at 200, 94 of zone 8 at 0.
    Bytes part(150, 0);
    ASSERT_EQ(srd_1608(icdev_, 7, 200, 150, part.data()), 0);
    EXPECT_EQ(frames(), (std::vector<Bytes>{read_frame(7, 200, 56), read_frame(8, 0, 94)}));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), all.begin() + 7 * 256 + 200));

    // A write of 200 bytes at zone 0, 100: 144 at 100, 12 at 244, 44 at zone 1, 0.
    Bytes data(200);
    std::iota(data.begin(), data.end(), uint8_t{1});
    ASSERT_EQ(swr_1608(icdev_, 0, 100, 200, data.data()), 0);
    EXPECT_EQ(frames(), (std::vector<Bytes>{write_frame(0, 100, data.data(), 144),
                                            write_frame(0, 244, data.data() + 144, 12),
                                            write_frame(1, 0, data.data() + 156, 44)}));
    Bytes back(200, 0);
    ASSERT_EQ(srd_1608(icdev_, 0, 100, 200, back.data()), 0);
    EXPECT_EQ(back, data);
    frames();

    // Zone 8 whole: 128 bytes in one command; the last zone-7 byte with the first of zone 8.
    ASSERT_EQ(srd_1608(icdev_, 8, 0, 128, all.data()), 0);
    ASSERT_EQ(srd_1608(icdev_, 7, 255, 2, all.data()), 0);
    EXPECT_EQ(frames(), (std::vector<Bytes>{read_frame(8, 0, 128), read_frame(7, 255, 1),
                                            read_frame(8, 0, 1)}));
}

TEST_F(At88sc1608Test, APartThatFailsEndsTheTransferWithThePartsBeforeItDone) {
    // Zone 1 is closed on a fresh card: a read from zone 0 into it stops there.
    Bytes out(300, 0xEE);
    EXPECT_EQ(srd_1608(icdev_, 0, 0, 300, out.data()), kAuthRequired);
    EXPECT_EQ(frames().size(), 3u);
    EXPECT_EQ(out[0], 0xFF);    // zone 0 was read
    EXPECT_EQ(out[299], 0xEE);  // zone 1 was not
    Bytes data(300, 0x5A);
    EXPECT_EQ(swr_1608(icdev_, 0, 0, 300, data.data()), kAuthRequired);
    Bytes zone0(256);
    ASSERT_EQ(srd_1608(icdev_, 0, 0, 256, zone0.data()), 0);
    EXPECT_EQ(zone0, Bytes(256, 0x5A));
}

TEST_F(At88sc1608Test, RefusedArgumentsSendNothing) {
    uint8_t buf[300] = {};
    const struct {
        const char* call;
        std::function<int16_t(int32_t)> run;
        int16_t status;
    } cases[] = {
        {"srd len 0 zone 9: the length first", [&](int32_t d) { return srd_1608(d, 9, 0, 0, buf); },
         IC_ERR_LENGTH},
        {"srd zone 9", [&](int32_t d) { return srd_1608(d, 9, 0, 1, buf); }, IC_ERR_ADDRESS},
        {"srd zone -1", [&](int32_t d) { return srd_1608(d, -1, 0, 1, buf); }, IC_ERR_ADDRESS},
        {"srd zone 8 0+129", [&](int32_t d) { return srd_1608(d, 8, 0, 129, buf); },
         IC_ERR_ADDRESS},
        {"srd zone 7 0+385", [&](int32_t d) { return srd_1608(d, 7, 0, 385, buf); },
         IC_ERR_ADDRESS},
        {"srd negative addr", [&](int32_t d) { return srd_1608(d, 0, -100, 300, buf); },
         IC_ERR_ADDRESS},
        {"srd addr past its zone", [&](int32_t d) { return srd_1608(d, 0, 256, 1, buf); },
         IC_ERR_ADDRESS},
        {"srd zone 8 addr 128", [&](int32_t d) { return srd_1608(d, 8, 128, 1, buf); },
         IC_ERR_ADDRESS},
        {"swr len -1", [&](int32_t d) { return swr_1608(d, 0, 0, -1, buf); }, IC_ERR_LENGTH},
        {"swr zone 7 200+150: writes end with zone 7",
         [&](int32_t d) { return swr_1608(d, 7, 200, 150, buf); }, IC_ERR_ADDRESS},
        {"swr zone 8 100+29", [&](int32_t d) { return swr_1608(d, 8, 100, 29, buf); },
         IC_ERR_ADDRESS},
        {"swr zone 9", [&](int32_t d) { return swr_1608(d, 9, 0, 1, buf); }, IC_ERR_ADDRESS},
        {"swr negative addr", [&](int32_t d) { return swr_1608(d, 1, -1, 2, buf); },
         IC_ERR_ADDRESS},
        {"srdconfig len 0", [&](int32_t d) { return srdconfig_1608(d, 0, 0, buf); }, IC_ERR_LENGTH},
        {"srdconfig 0x80+2", [&](int32_t d) { return srdconfig_1608(d, 0x80, 2, buf); },
         IC_ERR_ADDRESS},
        {"srdconfig 0+256", [&](int32_t d) { return srdconfig_1608(d, 0, 256, buf); },
         IC_ERR_ADDRESS},
        {"srdconfig addr -1", [&](int32_t d) { return srdconfig_1608(d, -1, 1, buf); },
         IC_ERR_ADDRESS},
        {"swrconfig 0+300", [&](int32_t d) { return swrconfig_1608(d, 0, 300, buf); },
         IC_ERR_ADDRESS},
        {"swrconfig len -5", [&](int32_t d) { return swrconfig_1608(d, 0, -5, buf); },
         IC_ERR_LENGTH},
        {"reset len 3", [&](int32_t d) { return reset_1608(d, 3, buf); }, IC_ERR_LENGTH},
        {"init_auth len 15", [&](int32_t d) { return init_auth_1608(d, 15, buf); }, IC_ERR_LENGTH},
        {"srfus len 2", [&](int32_t d) { return srfus_1608(d, 2, buf); }, IC_ERR_LENGTH},
        {"csc len 2 set 9: the length first", [&](int32_t d) { return csc_1608(d, 9, 2, 0, buf); },
         IC_ERR_LENGTH},
        {"csc set 8", [&](int32_t d) { return csc_1608(d, 8, 3, 0, buf); }, IC_ERR_ADDRESS},
        {"wsc len 2 set 9: the set first", [&](int32_t d) { return wsc_1608(d, 9, 2, 0, buf); },
         IC_ERR_ADDRESS},
        {"wsc len 2", [&](int32_t d) { return wsc_1608(d, 1, 2, 0, buf); }, IC_ERR_LENGTH},
        {"rsc set -1", [&](int32_t d) { return rsc_1608(d, -1, 3, 0, buf); }, IC_ERR_ADDRESS},
        {"rsct len 3 set 9", [&](int32_t d) { return rsct_1608(d, 9, 3, 0, buf); }, IC_ERR_ADDRESS},
        {"rsct len 3", [&](int32_t d) { return rsct_1608(d, 0, 3, 0, buf); }, IC_ERR_LENGTH},
        {"rac zone 8", [&](int32_t d) { return rac_1608(d, 8, 1, buf); }, IC_ERR_ADDRESS},
        {"rac len 2", [&](int32_t d) { return rac_1608(d, 0, 2, buf); }, IC_ERR_LENGTH},
        {"wac zone -1", [&](int32_t d) { return wac_1608(d, -1, 1, buf); }, IC_ERR_ADDRESS},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(icdev_), c.status) << c.call;
        EXPECT_TRUE(frames().empty()) << c.call;
    }
}

TEST_F(At88sc1608Test, ACheckFailsWithCardTypeWhateverWentWrong) {
    EXPECT_EQ(chk_1608(icdev_), 0);
    uint8_t atr[4];
    ASSERT_EQ(reset_1608(icdev_, 4, atr), 0);
    EXPECT_EQ(Bytes(atr, atr + 4), (Bytes{0x3B, 0xB2, 0x11, 0x00}));
    port_->set_fault({Kind::ForceStatus, 0x42, 1});
    EXPECT_EQ(chk_1608(icdev_), IC_ERR_CARD_TYPE);
    // No reader: the port gone, and a handle that is no open port.
    port_->unplug();
    EXPECT_EQ(chk_1608(icdev_), IC_ERR_CARD_TYPE);
    EXPECT_EQ(chk_1608(12345), IC_ERR_CARD_TYPE);
}

// The card's answer to reset may be longer than the 4 bytes the reset copies: 4 or more is a
// reset, whose first 4 bytes land in the caller's buffer (nothing past them), and chk_1608 accepts
// the card; fewer is IC_ERR_LENGTH with nothing copied, and not this card. An answer the command
// buffer cannot hold (more than 288 data bytes) is refused the same way.
TEST_F(At88sc1608Test, AnAnswerToResetOfFourBytesOrMoreIsAReset) {
    size_t length = 4;
    const int32_t peer = open_tampering_peer(
        {[&length](size_t, const zkic::emu::RequestFrame& f, uint8_t&, Bytes& data) {
            if (f.command == 0x63) data.resize(length, 0x77);
        }});
    const Bytes atr = {0x3B, 0xB2, 0x11, 0x00};
    const struct {
        size_t length;
        int16_t reset, check;
    } cases[] = {
        {0, IC_ERR_LENGTH, IC_ERR_CARD_TYPE},
        {1, IC_ERR_LENGTH, IC_ERR_CARD_TYPE},
        {3, IC_ERR_LENGTH, IC_ERR_CARD_TYPE},
        {4, 0, 0},
        {5, 0, 0},
        {16, 0, 0},
        {33, 0, 0},
        {288, 0, 0},
        {289, IC_ERR_LENGTH, IC_ERR_CARD_TYPE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        length = c.length;
        Bytes out(40, 0xEE);
        EXPECT_EQ(reset_1608(peer, 4, out.data()), c.reset);
        Bytes expected(40, 0xEE);
        if (c.reset == 0) std::copy(atr.begin(), atr.end(), expected.begin());
        EXPECT_EQ(out, expected);
        EXPECT_EQ(chk_1608(peer), c.check);
    }
}

TEST_F(At88sc1608Test, AConfigurationReadNeverCopiesMoreThanItAsked) {
    // A reader answering with more or fewer bytes than asked: the call fails, and the caller's
    // buffer past the asked length is never touched.
    const int32_t peer =
        open_tampering_peer({[](size_t, const zkic::emu::RequestFrame&, uint8_t&, Bytes& data) {
            if (data.size() == 3) data.resize(200, 0x77);
            if (data.size() == 5) data.resize(2);
        }});
    Bytes out(200, 0xEE);
    EXPECT_EQ(srdconfig_1608(peer, 0x41, 3, out.data()), IC_ERR_LENGTH);
    EXPECT_EQ(rsc_1608(peer, 0, 3, 0, out.data()), IC_ERR_LENGTH);
    EXPECT_EQ(srdconfig_1608(peer, 0x19, 5, out.data()), IC_ERR_LENGTH);
    EXPECT_EQ(out, Bytes(200, 0xEE));
    EXPECT_EQ(srdconfig_1608(peer, 0x19, 7, out.data()), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), (Bytes{0x16, 0x08, 0, 0, 0, 0, 0x01}));
    EXPECT_EQ(out[7], 0xEE);
}

TEST_F(At88sc1608Test, MutualAuthenticationOpensTheZoneAndMovesTheCryptogramOn) {
    uint8_t buf[64] = {};
    EXPECT_EQ(srd_1608(icdev_, 1, 0, 5, buf), kAuthRequired);
    EXPECT_EQ(swr_1608(icdev_, 1, 0, 1, buf), kAuthRequired);

    // A wrong secret: refused, one attempt used, the cryptogram otherwise unchanged.
    Block wrong = kDevelopmentSecret;
    wrong[7] ^= 0x01;
    Attempt refused = authenticate(wrong);
    EXPECT_EQ(refused.status, kAuthRefused);
    EXPECT_EQ(refused.after, (Bytes{0xFE, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(srd_1608(icdev_, 1, 0, 5, buf), kAuthRequired);

    // The right one: accepted, the cryptogram moves on to FF and bytes 1..7 of Ci_next, and the
    // zone opens for reads and writes.
    Attempt ok = authenticate(kDevelopmentSecret);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.after, confirmed(ok.next));
    EXPECT_NE(ok.after, (Bytes{0xFE, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(srd_1608(icdev_, 1, 0, 5, buf), 0);
    EXPECT_EQ(std::string(buf, buf + 5), "Hello");
    const uint8_t news[] = {'n', 'e', 'w', 's'};
    ASSERT_EQ(swr_1608(icdev_, 1, 60, 4, news), 0);

    // The next authentication starts from the new cryptogram: the same Q gives other values.
    Attempt again = authenticate(kDevelopmentSecret);
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.next, ok.next);
    EXPECT_EQ(again.after, confirmed(again.next));

    // A reset (chk_1608 makes one) or a power cycle closes the zone again.
    EXPECT_EQ(chk_1608(icdev_), 0);
    EXPECT_EQ(srd_1608(icdev_, 1, 60, 4, buf), kAuthRequired);
    ASSERT_EQ(authenticate(kDevelopmentSecret).status, 0);
    power_cycle();
    EXPECT_EQ(srd_1608(icdev_, 1, 60, 4, buf), kAuthRequired);
    ASSERT_EQ(authenticate(kDevelopmentSecret).status, 0);
    ASSERT_EQ(srd_1608(icdev_, 1, 60, 4, buf), 0);
    EXPECT_EQ(Bytes(buf, buf + 4), Bytes(news, news + 4));
    // A failed attempt withdraws the authentication.
    EXPECT_EQ(authenticate(wrong).status, kAuthRefused);
    EXPECT_EQ(srd_1608(icdev_, 1, 60, 4, buf), kAuthRequired);
}

TEST_F(At88sc1608Test, WrongAuthenticationsCountDownAndLock) {
    Block wrong = kDevelopmentSecret;
    wrong[0] = 0x00;
    const uint8_t counters[] = {0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0x80, 0x00};
    for (uint8_t expected : counters) {
        Attempt a = authenticate(wrong);
        EXPECT_EQ(a.status, kAuthRefused);
        EXPECT_EQ(a.after[0], expected);
    }
    // Locked for good: even the right secret is refused, and nothing changes.
    const Bytes before = config();
    EXPECT_EQ(authenticate(kDevelopmentSecret).status, kLocked);
    EXPECT_EQ(config(), before);
    uint8_t buf[4];
    EXPECT_EQ(srd_1608(icdev_, 1, 0, 4, buf), kAuthRequired);
}

TEST_F(At88sc1608Test, PasswordsOpenTheirZonesAndLockTheirSet) {
    // Zone 2: writes need set 3's first code (password mode 10); zone 3: reads need set 5's
    // first or second code, writes its first (mode 00).
    const uint8_t write3[] = {0x31, 0x32, 0x33}, read5[] = {0x51, 0x52, 0x53},
                  write5[] = {0x55, 0x56, 0x57}, bad[] = {0, 0, 0};
    ASSERT_EQ(wsc_1608(icdev_, 3, 3, 0, write3), 0);
    ASSERT_EQ(wsc_1608(icdev_, 5, 3, 0, write5), 0);
    ASSERT_EQ(wsc_1608(icdev_, 5, 3, 1, read5), 0);
    const uint8_t zone2 = 0xBB, zone3 = 0x3D;  // 10 11 1 011, 00 11 1 101
    ASSERT_EQ(wac_1608(icdev_, 2, 1, &zone2), 0);
    ASSERT_EQ(wac_1608(icdev_, 3, 1, &zone3), 0);
    uint8_t b = 0;
    ASSERT_EQ(rac_1608(icdev_, 3, 1, &b), 0);
    EXPECT_EQ(b, zone3);

    uint8_t buf[4] = {};
    const uint8_t data[] = {1, 2, 3, 4};
    EXPECT_EQ(srd_1608(icdev_, 2, 0, 4, buf), 0);  // reads stay free
    EXPECT_EQ(swr_1608(icdev_, 2, 0, 4, data), kCodeRequired);
    EXPECT_EQ(srd_1608(icdev_, 3, 0, 4, buf), kCodeRequired);

    // A wrong code costs one attempt of that code's counter byte (lowest bit first).
    EXPECT_EQ(csc_1608(icdev_, 3, 3, 0, bad), kWrongCode);
    ASSERT_EQ(rsct_1608(icdev_, 3, 1, 0, &b), 0);
    EXPECT_EQ(b, 0xFE);
    ASSERT_EQ(csc_1608(icdev_, 3, 3, 0, write3), 0);
    ASSERT_EQ(rsct_1608(icdev_, 3, 1, 0, &b), 0);
    EXPECT_EQ(b, 0xFF);  // restored
    EXPECT_EQ(swr_1608(icdev_, 2, 0, 4, data), 0);

    // The read code opens reads only; the write code opens both.
    ASSERT_EQ(csc_1608(icdev_, 5, 3, 1, read5), 0);
    EXPECT_EQ(srd_1608(icdev_, 3, 0, 4, buf), 0);
    EXPECT_EQ(swr_1608(icdev_, 3, 0, 4, data), kCodeRequired);
    ASSERT_EQ(csc_1608(icdev_, 5, 3, 0, write5), 0);
    EXPECT_EQ(swr_1608(icdev_, 3, 0, 4, data), 0);
    // A wrong code withdraws what that code had opened.
    EXPECT_EQ(csc_1608(icdev_, 3, 3, 0, bad), kWrongCode);
    EXPECT_EQ(swr_1608(icdev_, 2, 0, 4, data), kCodeRequired);

    // Eight wrong codes lock set 3's first code for good; its second code keeps its own counter.
    for (int i = 1; i < 8; ++i)
        EXPECT_EQ(csc_1608(icdev_, 3, 3, 0, bad), kWrongCode) << i;
    ASSERT_EQ(rsct_1608(icdev_, 3, 1, 0, &b), 0);
    EXPECT_EQ(b, 0x00);
    EXPECT_EQ(csc_1608(icdev_, 3, 3, 0, write3), kLocked);
    EXPECT_EQ(swr_1608(icdev_, 2, 0, 4, data), kCodeRequired);
    ASSERT_EQ(rsct_1608(icdev_, 3, 1, 1, &b), 0);
    EXPECT_EQ(b, 0xFF);

    // Codes and openings are forgotten at power-off.
    power_cycle();
    EXPECT_EQ(srd_1608(icdev_, 3, 0, 4, buf), kCodeRequired);
}

TEST_F(At88sc1608Test, PersonalisationLocksTheIssuerBytesAndHidesTheCodes) {
    const uint8_t* code = zkic::testing::kAt88sc1608WriteCode.data();
    ASSERT_EQ(wsc_1608(icdev_, 6, 3, 0, code), 0);
    uint8_t b[3] = {};
    ASSERT_EQ(rsc_1608(icdev_, 6, 3, 0, b), 0);
    EXPECT_EQ(Bytes(b, b + 3), Bytes(code, code + 3));
    // The secret never reads back, personalised or not; the manufacturer bytes never change.
    uint8_t gc[8];
    ASSERT_EQ(srdconfig_1608(icdev_, 0x28, 8, gc), 0);
    EXPECT_EQ(Bytes(gc, gc + 8), Bytes(8, 0xFF));
    EXPECT_EQ(swrconfig_1608(icdev_, 0x02, 1, code), kProtected);
    EXPECT_EQ(swrconfig_1608(icdev_, 0x80, 1, code), kProtected);  // fuses only by personalising

    uint8_t fuse = 0;
    ASSERT_EQ(srfus_1608(icdev_, 1, &fuse), 0);
    EXPECT_EQ(fuse, 0x07);
    ASSERT_EQ(psnl_1608(icdev_), 0);
    ASSERT_EQ(srfus_1608(icdev_, 1, &fuse), 0);
    EXPECT_EQ(fuse, 0x00);

    const uint8_t access = 0x00;
    EXPECT_EQ(wac_1608(icdev_, 0, 1, &access), kProtected);
    EXPECT_EQ(swrconfig_1608(icdev_, 0x28, 8, gc), kProtected);
    EXPECT_EQ(swrconfig_1608(icdev_, 0x19, 1, code), kProtected);
    EXPECT_EQ(swrconfig_1608(icdev_, 0x30, 2, code), 0);  // free bytes stay free
    // The codes read as FF and refuse writes until the set's first code is presented.
    ASSERT_EQ(rsc_1608(icdev_, 6, 3, 0, b), 0);
    EXPECT_EQ(Bytes(b, b + 3), Bytes(3, 0xFF));
    EXPECT_EQ(wsc_1608(icdev_, 6, 3, 1, code), kCodeRequired);
    ASSERT_EQ(csc_1608(icdev_, 6, 3, 0, code), 0);
    ASSERT_EQ(rsc_1608(icdev_, 6, 3, 0, b), 0);
    EXPECT_EQ(Bytes(b, b + 3), Bytes(code, code + 3));
    EXPECT_EQ(wsc_1608(icdev_, 6, 3, 1, code), 0);
    // Authentication still works, and moves the cryptogram on.
    Attempt a = authenticate(kDevelopmentSecret);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.after, confirmed(a.next));
}

TEST_F(At88sc1608Test, TheCardRefusesMalformedVerifications) {
    // Counter address and set byte that do not name the same code, or name none.
    const struct {
        uint8_t address, set_byte;
    } cases[] = {{0x5C, 0x03}, {0x5C, 0x0C}, {0x41, 0x00}, {0x3C, 0x00}, {0x80, 0x00}};
    for (const auto& c : cases) {
        const Bytes f = frame(0x64, {0x74, 0, 0, 0, 0, c.address, c.set_byte, 0xFF, 0xFF, 0xFF});
        port_->with_reader([&](zkic::emu::Reader& r) {
            auto reply =
                r.card()->command(0x64, std::span<const uint8_t>(f).subspan(4, f.size() - 5));
            EXPECT_EQ(reply.status, zkic::emu::kStatusMalformed)
                << std::hex << int{c.address} << " " << int{c.set_byte};
        });
    }
    EXPECT_EQ(config()[0x5C], 0xFF);  // no counter was touched
}

TEST_F(At88sc1608Test, TheCardImageRoundTripsAndRefusesImpossibleFuses) {
    ASSERT_EQ(authenticate(kDevelopmentSecret).status, 0);
    port_->with_reader([](zkic::emu::Reader& r) {
        Bytes image = r.card()->save_image();
        ASSERT_EQ(image.size(), 2177u);
        EXPECT_TRUE(r.card()->load_image(image));
        EXPECT_EQ(r.card()->save_image(), image);
        for (uint8_t fuse : {0x05, 0x03, 0x08, 0xFF}) {
            image.back() = fuse;
            EXPECT_FALSE(r.card()->load_image(image)) << int{fuse};
        }
    });
}

}  // namespace
