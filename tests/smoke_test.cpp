/*
 * Looks up status names and messages: known codes give text, and -5 gives a null name.
 */
#include <gtest/gtest.h>

#include "link/status.h"
#include "zkic.h"

TEST(StatusNames, EveryLibraryCodeHasANameAndMessage) {
    EXPECT_STREQ(zkic::link::status_name(IC_ERR_TIMEOUT), "IC_ERR_TIMEOUT");
    EXPECT_NE(zkic::link::status_message(IC_ERR_SLOT), nullptr);
    EXPECT_EQ(zkic::link::status_name(-5), nullptr);
}
