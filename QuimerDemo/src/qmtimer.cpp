/*
 * Tracks whether the timer runs, so Notify passes ticks only between a successful Start and Stop.
 */
#include "qmtimer.h"

QMTimer::~QMTimer()
{
    active_ = false;
    wxTimer::Stop();
}

bool QMTimer::Start(int milliseconds, bool oneShot)
{
    active_ = wxTimer::Start(milliseconds, oneShot);
    return active_;
}

void QMTimer::Stop()
{
    active_ = false;
    wxTimer::Stop();
}

void QMTimer::Notify()
{
    if (active_)
        wxTimer::Notify();
}
