/*
 * Checks the comma-separated text that TIMRobots::StatusLine makes of an account filled in by
 * hand.
 */
#include <gtest/gtest.h>

#include "robots/f_IMRobots.hpp"

using namespace vesk;

TEST(RobotStatus, LineCountsConnectedSecondsFromCreationPlusStoredDuration) {
    TIMAccount account;
    account.RobotID = "r";
    account.Owner = "o";
    account.ProviderType = 1;
    account.State = asLogin;
    account.TotalMessageNo = 12;
    account.TotalBlockMessageNo = 3;
    account.TotalDuration = 600;
    // TDateTime counts days, so 90.0 / 86400.0 is 90 seconds; with the stored 600 the last field
    // becomes 690.
    const TDateTime now = account.CreateTime + 90.0 / 86400.0;
    EXPECT_EQ(TIMRobots::StatusLine(account, now), "r,o,1,5,12,3,690");
    account.TotalMessageNo = 4294967295u;  // counters are shown unsigned
    EXPECT_EQ(TIMRobots::StatusLine(account, now), "r,o,1,5,4294967295,3,690");
}
