// The supervision state of the engine's service slots, on a clock the test
// gives: how many restarts a minute allows, and when a down slot may try a
// new start.
#include <gtest/gtest.h>

#include "qmsservicesupervisor.h"

namespace {

using Supervisor = QMsServiceSupervisor;

TEST(QMsServiceSupervisor, RestartsAreCountedPerMinuteAndPerSlot)
{
    Supervisor supervisor;
    const int64_t start = 1000000;
    for (int32_t restart = 0; restart < Supervisor::RestartsPerWindow; ++restart)
        EXPECT_TRUE(supervisor.mayRestart(Supervisor::RenderSlot, start + restart * 1000)) << restart;
    EXPECT_FALSE(supervisor.mayRestart(Supervisor::RenderSlot, start + 5000));
    // Another slot has its own count.
    EXPECT_TRUE(supervisor.mayRestart(Supervisor::PlayerSlot, start + 5000));
    // Once a minute has passed since the ends before, a new start is allowed.
    EXPECT_TRUE(supervisor.mayRestart(Supervisor::RenderSlot, start + 5000 + Supervisor::RestartWindowMs + 1));
}

TEST(QMsServiceSupervisor, TheMinuteSlidesWithEachEnd)
{
    // Ends straddling the edge of a minute counted from the first end: the
    // fourth end within 50 s .. 61 s leaves the slot down.
    struct End {
        int64_t atMs;
        bool restarted;
    };
    const End ends[] = {{0, true}, {50000, true}, {55000, true}, {60500, true}, {61000, false}, {62000, false}};
    Supervisor supervisor;
    const int64_t start = 1000000;
    for (const End& end : ends)
        EXPECT_EQ(supervisor.mayRestart(Supervisor::UtilitiesSlot, start + end.atMs), end.restarted) << end.atMs;
    // A minute after the last three ends, ends are restarted again.
    EXPECT_TRUE(supervisor.mayRestart(Supervisor::UtilitiesSlot, start + 62000 + Supervisor::RestartWindowMs + 1));
}

TEST(QMsServiceSupervisor, ADownSlotMayStartAgainOnceItsPauseHasPassed)
{
    Supervisor supervisor;
    supervisor.setRetryPause(2000);
    EXPECT_FALSE(supervisor.isDown(Supervisor::UtilitiesSlot));
    EXPECT_FALSE(supervisor.retryDue(Supervisor::UtilitiesSlot, 0)) << "a running slot needs no new start";
    supervisor.down(Supervisor::UtilitiesSlot, 10000, "it ended with status 3");
    EXPECT_TRUE(supervisor.isDown(Supervisor::UtilitiesSlot));
    EXPECT_EQ(supervisor.reason(Supervisor::UtilitiesSlot), "it ended with status 3");
    EXPECT_FALSE(supervisor.retryDue(Supervisor::UtilitiesSlot, 11999));
    EXPECT_TRUE(supervisor.retryDue(Supervisor::UtilitiesSlot, 12000));
    supervisor.running(Supervisor::UtilitiesSlot);
    EXPECT_FALSE(supervisor.isDown(Supervisor::UtilitiesSlot));
    EXPECT_TRUE(supervisor.reason(Supervisor::UtilitiesSlot).empty());
}

} // namespace
