#include "qmguitest.h"

#include <wx/stopwatch.h>

#include "qmtimer.h"

namespace {

struct TickCounter : wxEvtHandler {
    int ticks = 0;
    TickCounter() { Bind(wxEVT_TIMER, [this](wxTimerEvent&) { ++ticks; }); }
};

// Pumps until the owner has seen a tick or a generous deadline passed.
bool waitForTick(TickCounter& owner)
{
    wxStopWatch watch;
    while (owner.ticks == 0 && watch.Time() < 20000)
        qmPumpEvents(1);
    return owner.ticks > 0;
}

TEST(QMTimer, StoppedTimerDropsPendingTicks)
{
    TickCounter owner;
    QMTimer timer(&owner, 7);
    EXPECT_FALSE(timer.isActive());
    timer.Notify();  // never started: nothing reaches the owner
    EXPECT_EQ(owner.ticks, 0);

    ASSERT_TRUE(timer.Start(5, wxTIMER_CONTINUOUS));
    EXPECT_TRUE(timer.isActive());
    ASSERT_TRUE(waitForTick(owner));

    timer.Stop();
    EXPECT_FALSE(timer.isActive());
    int seen = owner.ticks;
    timer.Notify();  // a tick the toolkit had queued before the stop
    qmPumpEvents();
    EXPECT_EQ(owner.ticks, seen);

    owner.ticks = 0;
    ASSERT_TRUE(timer.Start(5, wxTIMER_CONTINUOUS));
    EXPECT_TRUE(waitForTick(owner));
    timer.Notify();
    EXPECT_GE(owner.ticks, 2);
}

}  // namespace
