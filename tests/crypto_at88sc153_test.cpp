// AT88SC153 functions against the emulated card over a pty: frames, argument checks, the card
// check, the fuse write with its read-back, codes and the mutual authentication end to end.
#include <functional>
#include <numeric>
#include <string>

#include "crypto_card_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Kind = zkic::emu::Fault::Kind;
using zkic::emu::testing::request;

// GoogleTest builds a new fixture object and runs SetUp for every test, so counters, fuses and
// codes changed by one test are not meant to carry over. The tests rely on that starting point:
// fuse byte 0x07, attempt counters 0xFF, zone 1 closed until authentication.
class At88sc153Test : public CryptoCardTest {
  protected:
    void SetUp() override {
        // The base set-up comes first, and only then is the small card started on what it
        // prepared.
        CryptoCardTest::SetUp();
        start_card(k153);
    }
};

// Builds the read command the card should receive. Zones 0 to 2 are user memory and zone 3 is the
// configuration zone, so the helper also serves the calls that read codes, counters and access
// bytes: read_frame(3, 0x3D, 3) is the second code of set 1.
Bytes read_frame(uint8_t zone, uint8_t addr, uint8_t count) {
    return request(0x61, {0x75, 0x00, zone, 0x00, addr, 0x00, count});
}

// Pins the exact bytes of each call. The reset and srfus rows spell out the whole frame, so they
// also check what request() adds: 0xAA, the command, a two-byte payload length and a closing XOR.
// For reset that is AA^63^00^07^75^04 = BF.
TEST_F(At88sc153Test, FramesOnTheWire) {
    uint8_t buf[64] = {};
    const uint8_t code[] = {0x0A, 0x0B, 0x0C};
    const uint8_t zeros[16] = {};
    // The code rows follow one layout: a code's counter sits at 0x30 + 8 * set + 4 for the second
    // code, and its three bytes come right after it. Set 1, second code gives 0x30 + 8 + 4 = 0x3C
    // for the counter and 0x3D for the code. The byte after the address in a csc frame is 0xB3 + 4
    // * set + 8 for the second code, here 0xBF. A selector other than 0, such as 7 or -1, picks
    // the second code.
    const struct {
        const char* call;
        // One signature for calls with different parameter lists. The lambdas capture the local
        // buffers by reference, so they must not outlive this test.
        std::function<int16_t(int32_t)> run;
        std::vector<Bytes> frames;
    } cases[] = {
        {"reset",
         [&](int32_t d) { return reset_153(d, 4, buf); },
         {{0xAA, 0x63, 0x00, 0x07, 0x75, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xBF}}},
        {"srfus",
         [&](int32_t d) { return srfus_153(d, 1, buf); },
         {{0xAA, 0x74, 0x00, 0x07, 0x75, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAD}}},
        {"srd zone 2, 60+4",
         [&](int32_t d) { return srd_153(d, 2, 60, 4, buf); },
         {read_frame(2, 60, 4)}},
        {"srd zone 0, 0+64",
         [&](int32_t d) { return srd_153(d, 0, 0, 64, buf); },
         {read_frame(0, 0, 64)}},
        {"swr zone 2, 10+3",
         [&](int32_t d) { return swr_153(d, 2, 10, 3, code); },
         {request(0x60, {0x75, 0x00, 0x02, 0x00, 10, 0x0A, 0x0B, 0x0C})}},
        {"srdconfig 63+1: the last configuration byte",
         [&](int32_t d) { return srdconfig_153(d, 63, 1, buf); },
         {read_frame(3, 63, 1)}},
        {"swrconfig 0x3A+2",
         [&](int32_t d) { return swrconfig_153(d, 0x3A, 2, code); },
         {request(0x60, {0x75, 0x00, 0x03, 0x00, 0x3A, 0x0A, 0x0B})}},
        {"csc set 1, second code: 0x3C, 0xBF",
         [&](int32_t d) { return csc_153(d, 1, 1, 3, code); },
         {request(0x64, {0x75, 0, 0, 0, 0, 0x3C, 0xBF, 0x0A, 0x0B, 0x0C})}},
        {"csc set 0, first code: 0x30, 0xB3",
         [&](int32_t d) { return csc_153(d, 0, 0, 3, code); },
         {request(0x64, {0x75, 0, 0, 0, 0, 0x30, 0xB3, 0x0A, 0x0B, 0x0C})}},
        {"csc set 1, first code: 0x38, 0xB7",
         [&](int32_t d) { return csc_153(d, 1, 0, 3, code); },
         {request(0x64, {0x75, 0, 0, 0, 0, 0x38, 0xB7, 0x0A, 0x0B, 0x0C})}},
        {"csc set 0, which 7 is the second code: 0x34, 0xBB",
         [&](int32_t d) { return csc_153(d, 0, 7, 3, code); },
         {request(0x64, {0x75, 0, 0, 0, 0, 0x34, 0xBB, 0x0A, 0x0B, 0x0C})}},
        {"rsc set 1, second code: 3 bytes at 0x3D",
         [&](int32_t d) { return rsc_153(d, 1, 1, 3, buf); },
         {read_frame(3, 0x3D, 3)}},
        {"rsc set 0, which -1 is the second code",
         [&](int32_t d) { return rsc_153(d, 0, -1, 3, buf); },
         {read_frame(3, 0x35, 3)}},
        {"wsc set 1, first code",
         [&](int32_t d) { return wsc_153(d, 1, 0, 3, code); },
         {request(0x60, {0x75, 0x00, 0x03, 0x00, 0x39, 0x0A, 0x0B, 0x0C})}},
        {"rsct set 1, second code",
         [&](int32_t d) { return rsct_153(d, 1, 1, 1, buf); },
         {read_frame(3, 0x3C, 1)}},
        {"rac zone 2", [&](int32_t d) { return rac_153(d, 2, 1, buf); }, {read_frame(3, 0x0E, 1)}},
        {"wac zone 0",
         [&](int32_t d) { return wac_153(d, 0, 1, code); },
         {request(0x60, {0x75, 0x00, 0x03, 0x00, 0x0C, 0x0A})}},
        {"rautht", [&](int32_t d) { return rautht_153(d, 1, buf); }, {read_frame(3, 0x20, 1)}},
        {"rdcr", [&](int32_t d) { return rdcr_153(d, 1, buf); }, {read_frame(3, 0x18, 1)}},
        {"wdcr",
         [&](int32_t d) { return wdcr_153(d, 1, code); },
         {request(0x60, {0x75, 0x00, 0x03, 0x00, 0x18, 0x0A})}},
        {"init_auth",
         [&](int32_t d) { return init_auth_153(d, 16, zeros); },
         {request(0x6D, {0x75, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}},
    };
    for (const auto& c : cases) {
        // The status is dropped on purpose: the card may refuse a call, for instance a wrong code,
        // and the frame it was sent still has to match.
        c.run(icdev_);
        // Reading frames() also empties the record, so each row is compared with its own traffic
        // only.
        EXPECT_EQ(frames(), c.frames) << c.call;
    }
}

// Bad arguments must be caught in the library, before anything reaches the card. Rows with two
// faults fix which check wins: srd and csc test the length first, while rac and wsc test the zone
// or set first. Swapping those checks changes the status callers see.
TEST_F(At88sc153Test, RefusedArgumentsSendNothing) {
    // Larger than the longest length tried, 65, so a call that wrongly went through would still
    // stay inside the buffer.
    uint8_t buf[100] = {};
    // The ranges are tried just past their edges: 60 + 5 = 65 exceeds the 64-byte zone. The
    // negative address needs its own lower bound, because -10 + 20 = 10 would pass a test of the
    // end alone.
    const struct {
        const char* call;
        std::function<int16_t(int32_t)> run;
        int16_t status;
    } cases[] = {
        {"srd len 65", [&](int32_t d) { return srd_153(d, 0, 0, 65, buf); }, IC_ERR_LENGTH},
        {"srd len 0", [&](int32_t d) { return srd_153(d, 0, 0, 0, buf); }, IC_ERR_LENGTH},
        {"srd len 65 zone 3: the length first",
         [&](int32_t d) { return srd_153(d, 3, 0, 65, buf); }, IC_ERR_LENGTH},
        {"srd zone 3", [&](int32_t d) { return srd_153(d, 3, 0, 1, buf); }, IC_ERR_ADDRESS},
        {"srd zone 2, 60+5", [&](int32_t d) { return srd_153(d, 2, 60, 5, buf); }, IC_ERR_ADDRESS},
        {"srd negative addr", [&](int32_t d) { return srd_153(d, 0, -10, 20, buf); },
         IC_ERR_ADDRESS},
        {"swr zone -1", [&](int32_t d) { return swr_153(d, -1, 0, 1, buf); }, IC_ERR_ADDRESS},
        {"swr 64+1", [&](int32_t d) { return swr_153(d, 0, 64, 1, buf); }, IC_ERR_ADDRESS},
        {"srdconfig addr 64", [&](int32_t d) { return srdconfig_153(d, 64, 1, buf); },
         IC_ERR_ADDRESS},
        {"srdconfig len 65", [&](int32_t d) { return srdconfig_153(d, 0, 65, buf); },
         IC_ERR_LENGTH},
        {"swrconfig 60+5", [&](int32_t d) { return swrconfig_153(d, 60, 5, buf); }, IC_ERR_ADDRESS},
        {"swrconfig addr -1", [&](int32_t d) { return swrconfig_153(d, -1, 1, buf); },
         IC_ERR_ADDRESS},
        {"reset len 8", [&](int32_t d) { return reset_153(d, 8, buf); }, IC_ERR_LENGTH},
        {"init_auth len 17", [&](int32_t d) { return init_auth_153(d, 17, buf); }, IC_ERR_LENGTH},
        {"rac zone 3", [&](int32_t d) { return rac_153(d, 3, 1, buf); }, IC_ERR_ADDRESS},
        {"rac zone 3 len 2: the zone first", [&](int32_t d) { return rac_153(d, 3, 2, buf); },
         IC_ERR_ADDRESS},
        {"wac len 0", [&](int32_t d) { return wac_153(d, 1, 0, buf); }, IC_ERR_LENGTH},
        {"rautht len 2", [&](int32_t d) { return rautht_153(d, 2, buf); }, IC_ERR_LENGTH},
        {"rdcr len 0", [&](int32_t d) { return rdcr_153(d, 0, buf); }, IC_ERR_LENGTH},
        {"wdcr len 2", [&](int32_t d) { return wdcr_153(d, 2, buf); }, IC_ERR_LENGTH},
        {"csc len 2 set 5: the length first", [&](int32_t d) { return csc_153(d, 5, 0, 2, buf); },
         IC_ERR_LENGTH},
        {"csc set 2", [&](int32_t d) { return csc_153(d, 2, 0, 3, buf); }, IC_ERR_ADDRESS},
        {"wsc len 2 set 5: the set first", [&](int32_t d) { return wsc_153(d, 5, 0, 2, buf); },
         IC_ERR_ADDRESS},
        {"rsc len 4", [&](int32_t d) { return rsc_153(d, 0, 0, 4, buf); }, IC_ERR_LENGTH},
        {"rsct set -1", [&](int32_t d) { return rsct_153(d, -1, 0, 1, buf); }, IC_ERR_ADDRESS},
        {"rsct len 3", [&](int32_t d) { return rsct_153(d, 0, 0, 3, buf); }, IC_ERR_LENGTH},
        {"srfus len 0", [&](int32_t d) { return srfus_153(d, 0, buf); }, IC_ERR_LENGTH},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(icdev_), c.status) << c.call;
        EXPECT_TRUE(frames().empty()) << c.call;
    }
}

// Every way the check can fail, be it a differing byte, a bad status, a lost port or an unknown
// handle, comes back as the same IC_ERR_CARD_TYPE, so callers cannot tell them apart from the
// status.
TEST_F(At88sc153Test, TheCardCheckComparesTheAnswerToReset) {
    EXPECT_EQ(chk_153(icdev_), 0);
    uint8_t atr[4] = {};
    ASSERT_EQ(reset_153(icdev_, 4, atr), 0);
    EXPECT_EQ(Bytes(atr, atr + 4), (Bytes{0x2C, 0xAA, 0x55, 0xA1}));
    // One bit is flipped in one byte per round, which shows that all four bytes take part in the
    // comparison.
    for (size_t i = 0; i < 4; ++i) {
        Bytes other = {0x2C, 0xAA, 0x55, 0xA1};
        other[i] ^= 0x10;
        set_config(0, other);
        EXPECT_EQ(chk_153(icdev_), IC_ERR_CARD_TYPE) << i;
    }
    // The right answer is put back and confirmed, so the next failure can only come from the
    // forced status and not from the bytes.
    set_config(0, {0x2C, 0xAA, 0x55, 0xA1});
    EXPECT_EQ(chk_153(icdev_), 0);
    port_->set_fault({Kind::ForceStatus, 0x42, 1});
    EXPECT_EQ(chk_153(icdev_), IC_ERR_CARD_TYPE);
    // Unplugging stays near the end because the calls after it on this handle no longer have a
    // card to reach.
    port_->unplug();
    EXPECT_EQ(chk_153(icdev_), IC_ERR_CARD_TYPE);
    EXPECT_EQ(chk_153(23456), IC_ERR_CARD_TYPE);
}

// The card's answer to reset may be longer than the 4 bytes the reset copies: 4 or more is a
// reset, whose first 4 bytes land in the caller's buffer (nothing past them), and chk_153 looks
// at those 4 alone; fewer is IC_ERR_LENGTH with nothing copied, and not this card. An answer the
// command buffer cannot hold (more than 288 data bytes) is refused the same way.
TEST_F(At88sc153Test, AnAnswerToResetOfFourBytesOrMoreIsAReset) {
    struct Answer {
        size_t length;
        uint8_t first;  // replaces the answer's first byte (0x2C)
    } answer{4, 0x2C};
    const int32_t peer = open_tampering_peer(
        {[&answer](size_t, const zkic::emu::RequestFrame& f, uint8_t&, Bytes& data) {
            if (f.command != 0x63) return;
            data[0] = answer.first;
            data.resize(answer.length, 0x77);
        }});
    const struct {
        Answer answer;
        int16_t reset, check;
    } cases[] = {
        {{0, 0x2C}, IC_ERR_LENGTH, IC_ERR_CARD_TYPE},
        {{3, 0x2C}, IC_ERR_LENGTH, IC_ERR_CARD_TYPE},
        {{4, 0x2C}, 0, 0},
        {{4, 0x3B}, 0, IC_ERR_CARD_TYPE},
        {{5, 0x2C}, 0, 0},
        {{33, 0x2C}, 0, 0},
        {{33, 0x3B}, 0, IC_ERR_CARD_TYPE},
        {{288, 0x2C}, 0, 0},
        {{289, 0x2C}, IC_ERR_LENGTH, IC_ERR_CARD_TYPE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.answer.length) + " bytes from " +
                     std::to_string(c.answer.first));
        answer = c.answer;
        Bytes out(40, 0xEE);
        EXPECT_EQ(reset_153(peer, 4, out.data()), c.reset);
        Bytes expected(40, 0xEE);
        if (c.reset == 0) {
            const Bytes atr = {c.answer.first, 0xAA, 0x55, 0xA1};
            std::copy(atr.begin(), atr.end(), expected.begin());
        }
        EXPECT_EQ(out, expected);
        EXPECT_EQ(chk_153(peer), c.check);
    }
}

// The three fuse bits go in the order 1, 2, 4, taking the byte from 7 to 6, 4 and 0. psnl_153
// writes the last value, 4, so it is refused while the earlier bits are still set.
TEST_F(At88sc153Test, FuseBitsAreClearedOneAtATimeAndReadBack) {
    uint8_t f = 0;
    ASSERT_EQ(srfus_153(icdev_, 1, &f), 0);
    EXPECT_EQ(f, 0x07);
    // Out of order: the card refuses, nothing changes.
    EXPECT_EQ(swfus_153(icdev_, 2), kProtected);
    EXPECT_EQ(psnl_153(icdev_), kProtected);
    EXPECT_EQ(fuse(), 0x07);
    // Drops the frames of the read and the two refused writes, so the next comparison starts with
    // swfus_153(1).
    frames();
    ASSERT_EQ(swfus_153(icdev_, 1), 0);
    // A successful fuse write is two commands: 0x71 with the value, then 0x74 to read the byte
    // back.
    EXPECT_EQ(frames(), (std::vector<Bytes>{request(0x71, {0x75, 0, 0, 0, 0, 0x01}),
                                            request(0x74, {0x75, 0, 0, 0, 0, 0, 1})}));
    EXPECT_EQ(fuse(), 0x06);
    ASSERT_EQ(swfus_153(icdev_, 2), 0);
    EXPECT_EQ(fuse(), 0x04);
    // Value 1 again: its bit is gone already, so the byte reads 4, not the 6 expected.
    EXPECT_EQ(swfus_153(icdev_, 1), IC_ERR_WRITE);
    frames();
    ASSERT_EQ(psnl_153(icdev_), 0);
    // Only the first frame is compared here, the write of value 4; the resulting byte is checked
    // separately below.
    EXPECT_EQ(frames().front(),
              (Bytes{0xAA, 0x71, 0x00, 0x06, 0x75, 0x00, 0x00, 0x00, 0x00, 0x04, 0xAC}));
    EXPECT_EQ(fuse(), 0x00);
    // Personalised: the issuer bytes are read-only now.
    const uint8_t b = 0x00;
    EXPECT_EQ(wac_153(icdev_, 0, 1, &b), kProtected);
    EXPECT_EQ(wdcr_153(icdev_, 1, &b), kProtected);
}

TEST_F(At88sc153Test, AFuseValueWithoutAnExpectedReadBackFailsAfterReachingTheCard) {
    // Value 3 clears the bits of 1 and 2 in order; the card takes it, the library has no
    // expected byte for it.
    EXPECT_EQ(swfus_153(icdev_, 3), IC_ERR_WRITE);
    // The read-back is sent even for a value the library cannot judge.
    EXPECT_EQ(frames(), (std::vector<Bytes>{request(0x71, {0x75, 0, 0, 0, 0, 0x03}),
                                            request(0x74, {0x75, 0, 0, 0, 0, 0, 1})}));
    // The error does not undo the write: 7 with bits 1 and 2 cleared leaves 4. A caller must not
    // take IC_ERR_WRITE to mean that the card is unchanged.
    EXPECT_EQ(fuse(), 0x04);
    // A value the card refuses comes back as the card's status.
    EXPECT_EQ(swfus_153(icdev_, 0x10), kMalformed);
}

// Separates the library's verdict from the card's: the write is reported as accepted whatever
// happens, and the result then depends on the byte read back. The expected bytes are 6 after value
// 1, 4 after value 2 and 0 after value 4.
TEST_F(At88sc153Test, TheFuseReadBackDecides) {
    // A card whose fuse byte reads 6 or 4 after a write of 2.
    uint8_t shown = 0;
    // The hook holds shown by reference, so assigning it between calls changes what the next
    // read-back returns.
    const int32_t peer = open_tampering_peer(
        {[&shown](size_t, const zkic::emu::RequestFrame& f, uint8_t& status, Bytes& data) {
            // Without the forced success, a write the card refuses would come back as the card's
            // status and the read-back comparison would not be reached.
            if (f.command == 0x71) status = 0;
            if (f.command == 0x74) data = {shown};
        }});
    shown = 0x04;
    EXPECT_EQ(swfus_153(peer, 2), 0);
    shown = 0x06;
    EXPECT_EQ(swfus_153(peer, 2), IC_ERR_WRITE);
    shown = 0x00;
    EXPECT_EQ(swfus_153(peer, 4), 0);
    EXPECT_EQ(swfus_153(peer, 1), IC_ERR_WRITE);
    // Every call wrote, then read.
    EXPECT_EQ(peer_frames().size(), 8u);
}

// Walks zone 1 through closed, refused, open and closed again. A failed attempt clears the lowest
// set bit of the counter, FF to FE, and a successful one restores it to FF.
TEST_F(At88sc153Test, MutualAuthenticationOnTheSmallCard) {
    uint8_t buf[64] = {};
    EXPECT_EQ(srd_153(icdev_, 1, 0, 5, buf), kAuthRequired);
    Block wrong = kDevelopmentSecret;
    // A single flipped bit in the secret has to be enough for a refusal.
    wrong[3] ^= 0x80;
    Attempt refused = authenticate(wrong);
    EXPECT_EQ(refused.status, kAuthRefused);
    uint8_t counter = 0;
    ASSERT_EQ(rautht_153(icdev_, 1, &counter), 0);
    EXPECT_EQ(counter, 0xFE);

    Attempt ok = authenticate(kDevelopmentSecret, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.after, confirmed(ok.next));
    ASSERT_EQ(rautht_153(icdev_, 1, &counter), 0);
    EXPECT_EQ(counter, 0xFF);
    ASSERT_EQ(srd_153(icdev_, 1, 0, 5, buf), 0);
    EXPECT_EQ(std::string(buf, buf + 5), "Hello");
    // A reset ends the authentication, so the same read that just succeeded is refused again.
    EXPECT_EQ(reset_153(icdev_, 4, buf), 0);
    EXPECT_EQ(srd_153(icdev_, 1, 0, 5, buf), kAuthRequired);
}

TEST_F(At88sc153Test, WrongPasswordsLockTheirSet) {
    // Zone 0: reads and writes need set 1's codes (password mode 00, set bit 1).
    const uint8_t* write1 = zkic::testing::kAt88sc153WriteCode.data();
    const uint8_t bad[] = {1, 2, 3};
    ASSERT_EQ(wsc_153(icdev_, 1, 0, 3, write1), 0);
    const uint8_t access = 0x3F;
    ASSERT_EQ(wac_153(icdev_, 0, 1, &access), 0);
    uint8_t buf[4];
    EXPECT_EQ(srd_153(icdev_, 0, 0, 4, buf), kCodeRequired);
    const uint8_t counters[] = {0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0x80, 0x00};
    for (uint8_t expected : counters) {
        EXPECT_EQ(csc_153(icdev_, 1, 0, 3, bad), kWrongCode);
        uint8_t c = 0;
        ASSERT_EQ(rsct_153(icdev_, 1, 0, 1, &c), 0);
        EXPECT_EQ(c, expected);
    }
    EXPECT_EQ(csc_153(icdev_, 1, 0, 3, write1), kLocked);
    EXPECT_EQ(srd_153(icdev_, 0, 0, 4, buf), kCodeRequired);
    // Set 0 is untouched.
    uint8_t c = 0;
    ASSERT_EQ(rsct_153(icdev_, 0, 0, 1, &c), 0);
    EXPECT_EQ(c, 0xFF);
}

TEST_F(At88sc153Test, ImageAndSizes) {
    port_->with_reader([](zkic::emu::Reader& r) {
        const Bytes image = r.card()->save_image();
        // Three user zones of 64 bytes, 64 configuration bytes and the fuse byte: 192 + 64 + 1 =
        // 257.
        EXPECT_EQ(image.size(), 257u);
        EXPECT_EQ(image.back(), 0x07);
        // The saved image holds the real secret at configuration offset 0x28, since it is taken
        // straight from the emulated card. Treat an image as secret material.
        EXPECT_EQ(Bytes(image.begin() + 192 + 0x28, image.begin() + 192 + 0x30),
                  Bytes(kDevelopmentSecret.begin(), kDevelopmentSecret.end()));
    });
    // The configuration zone is also zone 3 of the user-memory read, with the same masks.
    uint8_t cfg[64];
    ASSERT_EQ(srdconfig_153(icdev_, 0, 64, cfg), 0);
    // Read through the card's commands, the same eight bytes are masked as FF.
    EXPECT_EQ(Bytes(cfg + 0x28, cfg + 0x30), Bytes(8, 0xFF));
    EXPECT_EQ(Bytes(cfg + 0x19, cfg + 0x20), (Bytes{0x01, 0x53, 0, 0, 0, 0, 0x01}));
}

}  // namespace
