// Faults the reliability campaign (fuzzing, soak, unplugging) found, each held by a test here.
#include <gtest/gtest.h>

#include <vector>

#include "eeprom_card_fixture.h"
#include "emu/faults.h"
#include "tests/test_clock.h"
#include "zkic.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zkic::emu::Fault;
using zkic::testing::ms_since;

const uint8_t kFactoryCode[] = {0xFF, 0xFF};

class ReliabilityRegression : public MemoryCardTest {};

// The AT88SC1604 programs its EEPROM before the reader answers a write or an erase, which can
// take the reader several seconds: those replies are waited for with the long receive (8000 ms
// for the first byte), where they used to time out after 2000 ms. A read keeps the standard
// limit.
TEST_F(ReliabilityRegression, An1604WriteOrEraseWaitsForTheLongReply) {
    insert("at88sc1604");
    ASSERT_EQ(csc_1604(icdev_, 0, 2, kFactoryCode), 0);
    ASSERT_EQ(csc_1604(icdev_, 1, 2, kFactoryCode), 0);
    ASSERT_EQ(cesc_1604(icdev_, 1, 2, kFactoryCode), 0);  // erases of zone 1
    const Bytes data = {0x2A, 0x4B, 0x6C};
    struct Case {
        const char* name;
        uint8_t command;
        std::function<int16_t()> call;
        int16_t expected;
    };
    const Case cases[] = {
        {"write", 0x60, [&] { return swr_1604(icdev_, 1, 4, 3, data.data()); }, 0},
        {"erase", 0x76, [&] { return ser_1604(icdev_, 1, 8, 2); }, 0},
        {"code write (erase, then write)", 0x76,
         [&] { return wsc_1604(icdev_, 1, 2, kFactoryCode); }, 0},
        {"read", 0x61,
         [&] {
             Bytes out(3);
             return srd_1604(icdev_, 1, 4, 3, out.data());
         },
         IC_ERR_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(port_->set_fault(Fault{Fault::Kind::DelayFirst, 5000, 1, c.command}));
        const auto start = zkic::testing::clock_now();
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_GE(ms_since(start).count(), c.expected == 0 ? 5000 : 2000);
        port_->clear_faults();
    }
    Bytes back(3);
    ASSERT_EQ(srd_1604(icdev_, 1, 4, 3, back.data()), 0);
    EXPECT_EQ(back, data);
}

}  // namespace
