// The AT88SC1608 and AT88SC153 are two rows of one family table under one set of functions. The
// same cases run against both emulated cards, each case stated in the family's own sizes, with
// the frames and status each family must give: where the rows differ (how far a transfer may run
// on, the longest transfer, the configuration zone's size and where it is reached), a row that
// took the other family's value fails here.
#include <functional>
#include <numeric>
#include <ostream>
#include <string>

#include "crypto_card_fixture.h"
#include "crypto_cards/crypto_memory.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A family as the host sees it, from its documentation (not from the library's table).
struct Row {
    const CryptoFamily* family;
    size_t index;  // into Case::expected: 0 AT88SC1608, 1 AT88SC153
    uint8_t type;
    int16_t zone_size;  // zones 0 to last_zone - 1
    int16_t last_zone, last_zone_size;
    uint8_t config_area, config_zone;  // how the configuration zone is reached
    int16_t config_size;
    int16_t (*srd)(int32_t, int16_t, int16_t, int16_t, uint8_t*);
    int16_t (*swr)(int32_t, int16_t, int16_t, int16_t, const uint8_t*);
    int16_t (*swrconfig)(int32_t, int16_t, int16_t, const uint8_t*);
};

void PrintTo(const Row& r, std::ostream* os) {
    *os << r.family->kind;
}

const Row kRow1608{&k1608, 0,    0x74, 256,      8,        128,
                   0x01,   0x00, 0x81, srd_1608, swr_1608, swrconfig_1608};
const Row kRow153{&k153, 1, 0x75, 64, 2, 64, 0x00, 0x03, 64, srd_153, swr_153, swrconfig_153};

// One command of a case: a read or write of `count` bytes at `addr` of user zone `zone`, or of
// the configuration zone.
struct Part {
    bool config;
    uint8_t zone;
    uint8_t addr;
    uint8_t count;
};
constexpr Part in_zone(uint8_t zone, uint8_t addr, uint8_t count) {
    return {false, zone, addr, count};
}
constexpr Part in_config(uint8_t addr, uint8_t count) {
    return {true, 0, addr, count};
}

struct Outcome {
    int16_t status;
    std::vector<Part> parts;  // sent in this order; none for a refused argument
};

// The frames of `parts` for this family; a write carries the next bytes of `data`.
std::vector<Bytes> frames_of(const Row& r, bool write, const std::vector<Part>& parts,
                             const uint8_t* data) {
    std::vector<Bytes> frames;
    size_t offset = 0;
    for (const Part& p : parts) {
        Bytes payload = {r.type, p.config ? r.config_area : uint8_t{0x00},
                         p.config ? r.config_zone : p.zone, 0x00, p.addr};
        if (write) {
            payload.insert(payload.end(), data + offset, data + offset + p.count);
            offset += p.count;
        } else {
            payload.insert(payload.end(), {0x00, p.count});
        }
        frames.push_back(zkic::emu::testing::request(write ? 0x60 : 0x61, payload));
    }
    return frames;
}

class CryptoFamilyRowsTest : public CryptoCardTest, public ::testing::WithParamInterface<Row> {
  protected:
    void SetUp() override {
        CryptoCardTest::SetUp();
        start_card(*GetParam().family);
        // An authenticated host: zone 1, closed on a fresh card, opens.
        ASSERT_EQ(authenticate(kDevelopmentSecret).status, 0);
        frames();
    }
};

TEST_P(CryptoFamilyRowsTest, TransfersReachAsFarAsTheirFamilyLets) {
    const Row& r = GetParam();
    Bytes data(400);
    std::iota(data.begin(), data.end(), uint8_t{1});
    Bytes out(400);
    const auto z = r.zone_size;
    const auto last = r.last_zone;
    const auto before_last = static_cast<int16_t>(last - 1);
    const struct {
        const char* what;
        bool write;
        std::function<int16_t()> run;
        Outcome expected[2];  // AT88SC1608, AT88SC153
    } cases[] = {
        {"a read of 8 bytes from 4 before the end of zone 0",
         false,
         [&] { return r.srd(icdev_, 0, z - 4, 8, out.data()); },
         {{0, {in_zone(0, 252, 4), in_zone(1, 0, 4)}}, {IC_ERR_ADDRESS, {}}}},
        {"a write of 8 bytes from 4 before the end of zone 0",
         true,
         [&] { return r.swr(icdev_, 0, z - 4, 8, data.data()); },
         {{0, {in_zone(0, 252, 4), in_zone(1, 0, 4)}}, {IC_ERR_ADDRESS, {}}}},
        {"a read of zone 0 and one byte more",
         false,
         [&] { return r.srd(icdev_, 0, 0, z + 1, out.data()); },
         {{0, {in_zone(0, 0, 144), in_zone(0, 144, 112), in_zone(1, 0, 1)}}, {IC_ERR_LENGTH, {}}}},
        {"a write of zone 0 and one byte more",
         true,
         [&] { return r.swr(icdev_, 0, 0, z + 1, data.data()); },
         {{0, {in_zone(0, 0, 144), in_zone(0, 144, 112), in_zone(1, 0, 1)}}, {IC_ERR_LENGTH, {}}}},
        {"a read from the zone before the last on into the last",
         false,
         [&] { return r.srd(icdev_, before_last, z - 4, 8, out.data()); },
         {{0, {in_zone(7, 252, 4), in_zone(8, 0, 4)}}, {IC_ERR_ADDRESS, {}}}},
        {"a write from the zone before the last on into the last",
         true,
         [&] { return r.swr(icdev_, before_last, z - 4, 8, data.data()); },
         {{IC_ERR_ADDRESS, {}}, {IC_ERR_ADDRESS, {}}}},
        {"a read of the last zone whole",
         false,
         [&] { return r.srd(icdev_, last, 0, r.last_zone_size, out.data()); },
         {{0, {in_zone(8, 0, 128)}}, {0, {in_zone(2, 0, 64)}}}},
        {"a read from the last zone past its end",
         false,
         [&] { return r.srd(icdev_, last, r.last_zone_size - 4, 8, out.data()); },
         {{IC_ERR_ADDRESS, {}}, {IC_ERR_ADDRESS, {}}}},
        {"the whole configuration zone in one command",
         false,
         [&] { return r.family->read_config(icdev_, 0, r.config_size, out.data()); },
         {{0, {in_config(0, 0x81)}}, {0, {in_config(0, 64)}}}},
        {"a configuration read of one byte more than the zone",
         false,
         [&] {
             return r.family->read_config(icdev_, 0, static_cast<int16_t>(r.config_size + 1),
                                          out.data());
         },
         {{IC_ERR_ADDRESS, {}}, {IC_ERR_LENGTH, {}}}},
        {"a configuration write of one byte more than the zone",
         true,
         [&] {
             return r.swrconfig(icdev_, 0, static_cast<int16_t>(r.config_size + 1), data.data());
         },
         {{IC_ERR_ADDRESS, {}}, {IC_ERR_LENGTH, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome& expected = c.expected[r.index];
        EXPECT_EQ(c.run(), expected.status);
        EXPECT_EQ(frames(), frames_of(r, c.write, expected.parts, data.data()));
    }
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, CryptoFamilyRowsTest, ::testing::Values(kRow1608, kRow153),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.family->kind);
                         });

// The shared functions of the places and commands a family has no export for, should a family
// descriptor ever offer them: a family without them refuses, nothing sent.
using CryptoFamilyGapsTest = CryptoCardTest;

TEST_F(CryptoFamilyGapsTest, WhatTheAt88sc1608LacksIsRefusedWithNothingSent) {
    namespace crypto = zkic::crypto_cards;
    start_card(k1608);
    uint8_t b = 0;
    EXPECT_EQ(crypto::rdcr(crypto::k1608, icdev_, 1, &b), IC_ERR_ADDRESS);
    EXPECT_EQ(crypto::wdcr(crypto::k1608, icdev_, 1, &b), IC_ERR_ADDRESS);
    // A fuse write would reach the card as its personalisation.
    EXPECT_EQ(crypto::swfus(crypto::k1608, icdev_, 1), IC_ERR_CARD_TYPE);
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(fuse(), 0x07);
}

}  // namespace
